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
