/** Texts shared by the sync and account screens. */

export interface SyncProgress {
  stage: string;
  direction: string;
  current: number;
  total: number;
  name?: string | null;
}

const PHASES: Record<string, string> = {
  signed_out: 'Sign in to sync',
  disabled: 'Sync is off',
  idle: 'Up to date',
  syncing: 'Syncing...',
  offline: 'Offline, will retry',
  session_expired: 'Session expired',
  error: 'Sync error',
};

export const SIGNED_OUT_TEXT = 'Sign in to sync your sounds across your computers.';
export const SESSION_EXPIRED_TEXT = 'Your session expired, so sync is paused. Sign in again to resume it.';

export function phaseLabel(phase: string): string {
  return PHASES[phase] ?? phase;
}

export function progressLabel(p: SyncProgress): string {
  const verb = p.direction === 'download' ? 'Downloading' : p.direction === 'upload' ? 'Uploading' : 'Syncing';
  return `${verb} ${p.current}/${p.total}`;
}

export function counted(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

const REMOVAL_REASONS: Record<string, string> = {
  invalid_combination: 'This key combination does not exist on this keyboard.',
  already_used: 'Another sound in this profile already uses it.',
  registration_refused: 'The system or another application holds this shortcut. You can set it again.',
};

export function removalReasonText(reason: string): string {
  return REMOVAL_REASONS[reason] ?? reason;
}

export function storeLabel(store: string): string {
  if (store === 'soundboard.json') return 'your sounds and folders';
  if (store === 'settings.json') return 'your settings';
  return store;
}

const NOT_SYNCED: Record<string, string> = {
  file_missing: 'Not synced: a file of this sound is missing on this computer.',
  file_too_large: 'Not synced: this sound or its image is too large.',
  record_too_large: 'Not synced: the settings of this sound are too large.',
};

export function notSyncedText(reason: string | null | undefined): string {
  return NOT_SYNCED[reason ?? ''] ?? 'Not synced: this sound could not be sent to the cloud.';
}

export interface AccountActionError {
  code: string;
  teams: string[];
}

export function accountActionText(error: AccountActionError): string {
  switch (error.code) {
    case 'team_has_members': {
      const names = error.teams.length ? error.teams.join(', ') : 'your teams';
      return `Remove the members of ${names}, or delete ${error.teams.length === 1 ? 'that team' : 'those teams'}, before deleting your account.`;
    }
    case 'offline':
      return 'The Tessarindo cloud cannot be reached. Nothing was deleted. Try again later.';
    case 'storage_unavailable':
      return 'The cloud storage is unavailable, so your data was not erased. Try again later.';
    case 'session_expired':
      return 'Your session expired. Sign in again, then try again.';
    default:
      return 'Something went wrong. Try again later.';
  }
}

export function copySummary(result: { applied: number; pending: number; removed_shortcuts?: unknown[] }): string {
  const parts: string[] = [];
  if (result.applied > 0) parts.push(`${counted(result.applied, 'shortcut')} copied.`);
  if (result.pending > 0) {
    const arrive = result.pending === 1 ? 'its sound arrives' : 'their sounds arrive';
    parts.push(`${counted(result.pending, 'shortcut')} will apply when ${arrive} on this computer.`);
  }
  const removed = result.removed_shortcuts?.length ?? 0;
  if (removed > 0) parts.push(`${counted(removed, 'shortcut')} could not be used here.`);
  return parts.length ? parts.join(' ') : 'No shortcut to copy.';
}

export function heldDeletionQuestion(items: readonly { kind: string }[]): string {
  const count = (kind: string) => items.filter((i) => i.kind === kind).length;
  const parts = [
    [count('sound'), 'sound'],
    [count('folder'), 'folder'],
    [count('device_profile'), 'device profile'],
  ]
    .filter(([n]) => (n as number) > 0)
    .map(([n, noun]) => counted(n as number, noun as string));
  return `Delete ${parts.join(' and ')} from all your machines?`;
}

export interface ConflictRow {
  label: string;
  local: string;
  cloud: string;
}

export interface ConflictDescription {
  kindLabel: string;
  deletedOn: 'this_machine' | 'cloud' | null;
  rows: ConflictRow[];
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string => (typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : 'None');
const percent = (v: unknown): string => (typeof v === 'number' && Number.isFinite(v) ? `${Math.round(v * 100)}%` : 'None');
const onOff = (v: unknown): string => (typeof v === 'boolean' ? (v ? 'On' : 'Off') : 'None');
const NOISE_LABELS: Record<string, string> = { standard: 'Standard', strong: 'Strong', advanced: 'Advanced', maximum: 'Maximum' };
const VOICE_LABELS: Record<string, string> = { natural: 'Natural', warm: 'Warm', presence: 'Presence', broadcast: 'Broadcast' };

function soundFields(v: Obj, folderName: (id: string) => string): [string, string][] {
  const image = obj(v['image']);
  const origin = obj(v['origin']);
  const folders = Array.isArray(v['folderIds']) ? (v['folderIds'] as unknown[]).map((id) => folderName(String(id))).sort() : [];
  return [
    ['Name', text(v['customName'] || v['name'])],
    ['Original name', text(v['name'])],
    ['Volume', percent(v['volume'])],
    ['Speed', typeof v['speed'] === 'number' ? `${Math.round((v['speed'] as number) * 100) / 100}x` : 'None'],
    ['Folders', folders.length ? folders.join(', ') : 'None'],
    ['Image', text(image['attribution'] || image['localPath'])],
    ['Source', typeof origin['attribution'] === 'string' && origin['attribution'] ? (origin['attribution'] as string) : text(origin['url'])],
  ];
}

function profileFields(v: Obj): [string, string][] {
  const s = obj(v['settings']);
  const d = obj(v['devices']);
  const shortcuts = Object.values(obj(v['shortcuts'])).map(String).sort();
  const noise = (() => {
    if (!('noise_suppression_enabled' in s) && !('noise_suppression' in s)) return 'None';
    if (s['noise_suppression_enabled'] === false) return 'Off';
    return NOISE_LABELS[String(s['noise_suppression'])] ?? 'Standard';
  })();
  const voice = typeof s['voice_enhancement'] === 'string' ? (VOICE_LABELS[s['voice_enhancement'] as string] ?? 'Off') : 'None';
  const ducking = typeof s['ducking_db'] === 'number' ? ((s['ducking_db'] as number) > 0 ? `-${s['ducking_db']} dB` : 'Off') : 'None';
  return [
    ['Name', text(v['name'])],
    ['Shortcuts', shortcuts.length ? shortcuts.join(', ') : 'None'],
    ['Master volume', percent(s['master_volume'])],
    ['Mic volume', percent(s['mic_volume'])],
    ['Soundboard volume', percent(s['soundboard_volume'])],
    ['Monitoring volume', percent(s['monitoring_volume'])],
    ['Noise suppression', noise],
    ['Voice gate', onOff(s['voice_gate_enabled'])],
    ['Echo cancellation', onOff(s['echo_cancellation'])],
    ['Low cut', onOff(s['low_cut'])],
    ['Global hotkeys', onOff(s['global_hotkeys_enabled'])],
    ['Voice enhancement', voice],
    ['Lower sounds while speaking', ducking],
    ['Input device', text(d['input_device_id'])],
    ['Output device', text(d['output_device_id'])],
    ['Preview device', text(d['preview_device_id'])],
  ];
}

function folderFields(v: Obj): [string, string][] {
  const created = typeof v['createdAt'] === 'number' ? new Date(v['createdAt'] as number) : null;
  const when = created
    ? created.toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' })
    : 'None';
  return [
    ['Name', text(v['name'])],
    ['Created', when],
  ];
}

const KIND_LABELS: Record<string, string> = { sound: 'Sound', folder: 'Folder', device_profile: 'Device profile' };

export function describeConflict(
  conflict: { kind: string; local: unknown; cloud: unknown },
  folderName: (id: string) => string,
): ConflictDescription {
  const kindLabel = KIND_LABELS[conflict.kind] ?? conflict.kind;
  if (conflict.local === null || conflict.local === undefined) return { kindLabel, deletedOn: 'this_machine', rows: [] };
  if (conflict.cloud === null || conflict.cloud === undefined) return { kindLabel, deletedOn: 'cloud', rows: [] };
  const fields = (v: Obj) =>
    conflict.kind === 'sound' ? soundFields(v, folderName) : conflict.kind === 'folder' ? folderFields(v) : conflict.kind === 'device_profile' ? profileFields(v) : [];
  const local = fields(obj(conflict.local));
  const cloud = fields(obj(conflict.cloud));
  const rows = local
    .map(([label, l], i) => ({ label, local: l, cloud: cloud[i]?.[1] ?? 'None' }))
    .filter((r) => r.local !== r.cloud);
  return { kindLabel, deletedOn: null, rows };
}
