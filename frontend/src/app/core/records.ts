import { openDialog, readClipboardText, type OpenDialogOptions } from '../platform/platform';

/** Clamping, validation and normalising of records that come from outside the page. */

export const MIN_SPEED = 0.5;
export const MAX_SPEED = 2;
export const ORDER_STEP = 1024;
export const TRIM_EPSILON = 0.001;
export const MIN_TRIM_LENGTH = 0.1;
export const ORIGIN_TEXT_CAP = 500;
export const ATTRIBUTION_CAP = 1000;
const RESPACE_LIMIT = 0.000001;

export interface TrimRange {
  start: number;
  end: number;
}

export interface LicenseRecord {
  code: string;
  name: string;
  url: string | null;
}

export type WebSource = 'youtube' | 'freesound' | 'myinstants';

/** One web search hit, as the search commands and demo mode answer it. */
export interface WebResult {
  key: string;
  source: WebSource;
  title: string;
  duration: number | null;
  thumbnailUrl: string | null;
  pageUrl: string;
  author: string | null;
  license: LicenseRecord | null;
  attribution: string | null;
  videoId?: string;
  previewUrl?: string;
  downloadUrl?: string;
}

export type OriginProvider = 'youtube' | 'freesound' | 'myinstants' | 'web';

export interface OriginRecord {
  provider: OriginProvider;
  url: string;
  title?: string;
  author?: string;
  license?: LicenseRecord;
  attribution?: string;
}

/** The fields of a sound record these helpers read. */
export interface SoundLike {
  id: string;
  name: string;
  customName?: string;
  duration?: unknown;
  trimStart?: unknown;
  trimEnd?: unknown;
  order?: unknown;
}

// ---- numbers

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function positiveDuration(value: unknown): number {
  return isFiniteNumber(value) && value > 0 ? value : 0;
}

/** Not-a-number (or an absent value) gives `low`. */
export function clamp(value: unknown, low: number, high: number): number {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (Number.isNaN(n)) return low;
  return Math.min(high, Math.max(low, n));
}

export function optionalNonNegative(value: unknown): number | undefined {
  return isFiniteNumber(value) && value >= 0 ? value : undefined;
}

// ---- sound timing

export function trimWindow(sound: Pick<SoundLike, 'duration' | 'trimStart' | 'trimEnd'>): TrimRange {
  const d = positiveDuration(sound.duration);
  if (d === 0) {
    const start = isFiniteNumber(sound.trimStart) ? Math.max(0, sound.trimStart) : 0;
    const end = isFiniteNumber(sound.trimEnd) && sound.trimEnd >= 0 ? sound.trimEnd : undefined;
    return end !== undefined && end > start ? { start, end } : { start: 0, end: 0 };
  }
  const start = clamp(sound.trimStart ?? 0, 0, d);
  const end = clamp(sound.trimEnd ?? d, 0, d);
  return end <= start ? { start: 0, end: d } : { start, end };
}

export function trimmedLength(sound: Pick<SoundLike, 'duration' | 'trimStart' | 'trimEnd'>): number {
  const w = trimWindow(sound);
  return w.end - w.start;
}

export function playTimeMs(
  sound: Pick<SoundLike, 'duration' | 'trimStart' | 'trimEnd'>,
  speed: unknown,
): number | undefined {
  const length = trimmedLength(sound);
  if (!(length > 0)) return undefined;
  const s = isFiniteNumber(speed) ? clamp(speed, MIN_SPEED, MAX_SPEED) : 1;
  return (length / s) * 1000;
}

export interface TrimFields {
  trimStart?: number;
  trimEnd?: number;
}

export function trimFields(trimStart: unknown, trimEnd: unknown, duration: unknown): TrimFields {
  const d = positiveDuration(duration);
  const out: TrimFields = {};
  if (d === 0) {
    const start = optionalNonNegative(trimStart) ?? 0;
    const end = optionalNonNegative(trimEnd);
    if (end !== undefined && end <= start) return out;
    if (start > TRIM_EPSILON) out.trimStart = start;
    if (end !== undefined) out.trimEnd = end;
    return out;
  }
  const start = trimStart === undefined ? undefined : clamp(trimStart, 0, d);
  const end = trimEnd === undefined ? undefined : clamp(trimEnd, 0, d);
  if ((end ?? d) <= (start ?? 0)) return out;
  if (start !== undefined && start > TRIM_EPSILON) out.trimStart = start;
  if (end !== undefined && end < d - TRIM_EPSILON) out.trimEnd = end;
  return out;
}

export function dragTrimHandle(
  window: TrimRange,
  handle: 'start' | 'end',
  value: number,
  duration: unknown,
): TrimRange {
  const d = positiveDuration(duration);
  if (d <= MIN_TRIM_LENGTH) return { start: 0, end: d };
  if (handle === 'start') {
    const end = clamp(window.end, MIN_TRIM_LENGTH, d);
    return { start: clamp(value, 0, end - MIN_TRIM_LENGTH), end };
  }
  const start = clamp(window.start, 0, d - MIN_TRIM_LENGTH);
  return { start, end: clamp(value, start + MIN_TRIM_LENGTH, d) };
}

// ---- pad hue

/** 32-bit FNV-1a over UTF-16 code units, unsigned. */
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export function hueFromName(text: string): number {
  return fnv1a(text) % 360;
}

// ---- voice processing

export type NoiseMode = 'off' | 'standard' | 'strong' | 'advanced' | 'maximum';
export type VoiceEnhancement = 'off' | 'natural' | 'warm' | 'presence' | 'broadcast';

export interface VoiceProcessing {
  echoCancellation: boolean;
  lowCut: boolean;
  voiceEnhancement: VoiceEnhancement;
  duckingDb: number;
}

export const VOICE_PROCESSING_DEFAULTS: Readonly<VoiceProcessing> = Object.freeze({
  echoCancellation: false,
  lowCut: false,
  voiceEnhancement: 'off',
  duckingDb: 0,
});

export interface NoiseModeInfo {
  mode: NoiseMode;
  label: string;
  note: string;
  experimental: boolean;
  heavy: boolean;
}

export const NOISE_MODES: readonly NoiseModeInfo[] = [
  { mode: 'off', label: 'Off', note: 'No processing, and no delay.', experimental: false, heavy: false },
  {
    mode: 'standard',
    label: 'Standard',
    note: 'RNNoise. Adds 20 ms. About 0.5% of a CPU core.',
    experimental: false,
    heavy: false,
  },
  {
    mode: 'strong',
    label: 'Strong',
    note: 'More off loud fans, knocks and typing. Adds 30 ms. About 1% of a CPU core.',
    experimental: true,
    heavy: false,
  },
  {
    mode: 'advanced',
    label: 'Advanced',
    note:
      'DeepFilterNet3. Best on typing, clicks and knocks, and on sound that loops back into the mic. ' +
      'Can soften quiet words and whispers. Adds about 50 ms. About 4% of a CPU core.',
    experimental: true,
    heavy: true,
  },
  {
    mode: 'maximum',
    label: 'Maximum',
    note:
      'DPDFNet2. Not available in this build: no model for it ships or can be built in.',
    experimental: true,
    heavy: true,
  },
];

export const VOICE_ENHANCEMENTS: readonly { value: VoiceEnhancement; label: string; note: string }[] = [
  { value: 'off', label: 'Off', note: 'Your voice as your mic gives it.' },
  { value: 'natural', label: 'Natural', note: 'Evens your level and softens harsh S sounds, without changing your tone.' },
  { value: 'warm', label: 'Warm', note: 'Natural, with more body and softer highs.' },
  { value: 'presence', label: 'Presence', note: 'Natural, clearer: less boom, more of what makes words easy to follow.' },
  { value: 'broadcast', label: 'Broadcast', note: 'Stronger levelling, with body and presence, like a radio voice.' },
];

export const DUCKING_OPTIONS: readonly { value: number; label: string }[] = [
  { value: 0, label: 'Off' },
  { value: 6, label: 'Light (-6 dB)' },
  { value: 12, label: 'Medium (-12 dB)' },
  { value: 18, label: 'Strong (-18 dB)' },
];

export function sanitiseEnhancement(value: unknown): VoiceEnhancement {
  return VOICE_ENHANCEMENTS.some((e) => e.value === value) ? (value as VoiceEnhancement) : 'off';
}

export function sanitiseDucking(value: unknown): number {
  return isFiniteNumber(value) ? clamp(value, 0, 30) : 0;
}

export function noiseModeFrom(enabled: unknown, mode: unknown): NoiseMode {
  if (enabled === false) return 'off';
  if (typeof mode === 'string' && mode !== 'off' && NOISE_MODES.some((m) => m.mode === mode)) return mode as NoiseMode;
  return 'standard';
}

// ---- shortcuts

export interface ParsedShortcut {
  key: string;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  meta: boolean;
}

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export function parseShortcut(text: string): ParsedShortcut {
  const parts = text.split('+');
  const key = parts[parts.length - 1] ?? '';
  const has = (...names: string[]) => parts.some((p) => names.includes(p.toLowerCase()));
  return { key, ctrl: has('ctrl'), alt: has('alt'), shift: has('shift'), meta: has('meta', 'cmd') };
}

export function formatShortcut(s: ParsedShortcut): string {
  const parts: string[] = [];
  if (s.ctrl) parts.push('Ctrl');
  if (s.alt) parts.push('Alt');
  if (s.shift) parts.push('Shift');
  if (s.meta) parts.push('Cmd');
  parts.push(s.key);
  return parts.join('+');
}

export function keyName(event: Pick<KeyLike, 'key' | 'code'>): string {
  const { key, code } = event;
  if (key === ' ') return 'Space';
  if (key.length === 1 && /^[A-Za-z0-9]$/.test(key)) return key.toUpperCase();
  if (key.length > 1 && key !== 'Dead' && key !== 'Unidentified') return key;
  if (code.startsWith('Digit')) return code.slice(5);
  if (code.startsWith('Key')) return code.slice(3);
  return code;
}

export function shortcutFromEvent(event: KeyLike): ParsedShortcut {
  return { key: keyName(event), ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey };
}

export function eventMatchesShortcut(event: KeyLike, text: string): boolean {
  const s = parseShortcut(text);
  return (
    keyName(event) === s.key &&
    event.ctrlKey === s.ctrl &&
    event.altKey === s.alt &&
    event.shiftKey === s.shift &&
    event.metaKey === s.meta
  );
}

const LEGACY_KEYS: Readonly<Record<string, string>> = {
  'É': '2', 'È': '7', 'Ç': '9', 'À': '0', '°': 'Minus', '²': 'Backquote',
  '¨': 'BracketLeft', '£': 'BracketRight', 'Ù': 'Quote', 'µ': 'Backslash', '§': 'Slash',
};
const LEGACY_UNSHIFTED_KEYS: Readonly<Record<string, string>> = {
  '&': '1', '"': '3', '(': '5', '_': '8', ')': 'Minus',
};

export function normaliseLegacyShortcut(text: string): string {
  const s = parseShortcut(text);
  const mapped = LEGACY_KEYS[s.key] ?? (s.shift ? undefined : LEGACY_UNSHIFTED_KEYS[s.key]);
  return formatShortcut(mapped === undefined ? s : { ...s, key: mapped });
}

export function isModifierKey(key: string): boolean {
  return ['Control', 'Alt', 'AltGraph', 'Shift', 'Meta', 'Command', 'Cmd'].includes(key);
}

// ---- ordering of sounds

export function displayKey(sound: Pick<SoundLike, 'name' | 'customName'>): string {
  return (sound.customName ? sound.customName : sound.name ?? '').toLowerCase();
}

export function hasOrder(sound: Pick<SoundLike, 'order'>): sound is { order: number } {
  return isFiniteNumber(sound.order);
}

const plainCompare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function compareSounds(a: SoundLike, b: SoundLike): number {
  const ao = hasOrder(a), bo = hasOrder(b);
  if (ao && bo && a.order !== b.order) return (a.order as number) - (b.order as number);
  if (ao !== bo) return ao ? -1 : 1;
  const byName = displayKey(a).localeCompare(displayKey(b));
  return byName !== 0 ? byName : plainCompare(a.id, b.id);
}

export function sortSounds<T extends SoundLike>(list: readonly T[]): T[] {
  return [...list].sort(compareSounds);
}

export function nextOrder(list: readonly SoundLike[]): number | undefined {
  const orders = list.filter(hasOrder).map((s) => s.order as number);
  return orders.length ? Math.max(...orders) + ORDER_STEP : undefined;
}

export function spacedOrders(ids: readonly string[]): Map<string, number> {
  return new Map(ids.map((id, i) => [id, (i + 1) * ORDER_STEP]));
}

export function changedOrders(list: readonly SoundLike[], orders: ReadonlyMap<string, number>): Map<string, number> {
  const out = new Map<string, number>();
  for (const sound of list) {
    const next = orders.get(sound.id);
    if (next !== undefined && next !== sound.order) out.set(sound.id, next);
  }
  return out;
}

/** The order changes that move one sound among the visible ones; empty when nothing moves. */
export function reorder(
  all: readonly SoundLike[],
  visibleIds: readonly string[],
  movedId: string,
  targetIndex: number,
): Map<string, number> {
  const known = new Set(all.map((s) => s.id));
  const visible = visibleIds.filter((id) => known.has(id));
  const current = visible.indexOf(movedId);
  if (current < 0) return new Map();
  const rest = visible.filter((id) => id !== movedId);
  const target = Math.min(rest.length, Math.max(0, Math.floor(Number.isFinite(targetIndex) ? targetIndex : 0)));
  if (target === current) return new Map();

  const sorted = sortSounds(all);
  const working = sorted.every(hasOrder)
    ? new Map(sorted.map((s) => [s.id, s.order as number]))
    : spacedOrders(sorted.map((s) => s.id));

  const others = sorted.filter((s) => s.id !== movedId).map((s) => s.id);
  let insertAt: number;
  if (target < rest.length) insertAt = others.indexOf(rest[target]!);
  else insertAt = others.indexOf(rest[rest.length - 1]!) + 1;

  const before = insertAt > 0 ? working.get(others[insertAt - 1]!) : undefined;
  const after = insertAt < others.length ? working.get(others[insertAt]!) : undefined;
  let next: Map<string, number>;
  if (before !== undefined && after !== undefined) {
    if ((after - before) / 2 < RESPACE_LIMIT) {
      const ids = [...others.slice(0, insertAt), movedId, ...others.slice(insertAt)];
      return changedOrders(all, spacedOrders(ids));
    }
    next = new Map(working).set(movedId, (before + after) / 2);
  } else if (before !== undefined) {
    next = new Map(working).set(movedId, before + ORDER_STEP);
  } else if (after !== undefined) {
    next = new Map(working).set(movedId, after - ORDER_STEP);
  } else {
    next = new Map(working);
  }
  return changedOrders(all, next);
}

// ---- accepted files

/** What the import dialog offers and a drop takes: one list, so a file taken by one is taken by the other. */
export const AUDIO_EXTENSIONS: readonly string[] = ['mp3', 'ogg', 'wav', 'flac', 'm4a', 'aac', 'mp4', 'opus', 'oga', 'webm'];
export const AUDIO_MEDIA_TYPES: readonly string[] = [
  'audio/mpeg', 'audio/mp3', 'audio/ogg', 'audio/wav', 'audio/wave',
  'audio/x-wav', 'audio/vnd.wave', 'audio/flac', 'audio/x-flac',
  'audio/mp4', 'audio/x-m4a', 'audio/m4a', 'audio/aac', 'audio/x-aac', 'audio/opus', 'audio/webm',
];

export function isAudioPath(path: string): boolean {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return false;
  return AUDIO_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

export function isAudioFile(name: string, type: string): boolean {
  return name ? isAudioPath(name) : AUDIO_MEDIA_TYPES.includes((type ?? '').toLowerCase());
}

// ---- provenance

const PROVIDERS: readonly OriginProvider[] = ['youtube', 'freesound', 'myinstants', 'web'];
export const LICENSE_HOST = 'creativecommons.org';

function parseUrl(text: unknown): URL | undefined {
  if (typeof text !== 'string' || text.length > ORIGIN_TEXT_CAP) return undefined;
  try {
    return new URL(text);
  } catch {
    return undefined;
  }
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const nonEmptyText = (v: unknown, cap: number): string | undefined =>
  typeof v === 'string' && v.length > 0 ? v.slice(0, cap) : undefined;

function sanitiseLicense(value: unknown): LicenseRecord | undefined {
  if (!isPlainObject(value)) return undefined;
  const code = nonEmptyText(value['code'], ORIGIN_TEXT_CAP);
  const name = nonEmptyText(value['name'], ORIGIN_TEXT_CAP);
  if (!code || !name) return undefined;
  const url = parseUrl(value['url']);
  const keep = url && url.protocol === 'https:' && url.hostname === LICENSE_HOST;
  return { code, name, url: keep ? (value['url'] as string) : null };
}

export function sanitiseOrigin(value: unknown): OriginRecord | undefined {
  if (!isPlainObject(value)) return undefined;
  const provider = value['provider'];
  if (!PROVIDERS.includes(provider as OriginProvider)) return undefined;
  const url = parseUrl(value['url']);
  if (!url || (url.protocol !== 'https:' && url.protocol !== 'http:')) return undefined;
  const out: OriginRecord = { provider: provider as OriginProvider, url: value['url'] as string };
  const title = nonEmptyText(value['title'], ORIGIN_TEXT_CAP);
  const author = nonEmptyText(value['author'], ORIGIN_TEXT_CAP);
  const attribution = nonEmptyText(value['attribution'], ATTRIBUTION_CAP);
  const license = sanitiseLicense(value['license']);
  if (title) out.title = title;
  if (author) out.author = author;
  if (license) out.license = license;
  if (attribution) out.attribution = attribution;
  return out;
}

// ---- framework wrappers

export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return openDialog(Object.freeze({ ...options }));
}

export function readClipboard(): Promise<string> {
  return readClipboardText();
}
