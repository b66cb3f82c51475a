import { hueFromName, type OriginRecord } from '../core/records';

/** The sound and folder records the page keeps in "soundboard.json", and the names shown for them. */

export interface PadImageRef {
  localPath: string;
  originalUrl?: string | null;
  attribution?: string | null;
}

export interface SoundRecord {
  id: string;
  name: string;
  path: string;
  duration?: number;
  volume: number;
  speed: number;
  folderIds: string[];
  addedAt?: number;
  order?: number;
  origin?: OriginRecord;
  customName?: string;
  hotkey?: string;
  image?: PadImageRef;
  emoji?: string;
  hue?: number;
  trimStart?: number;
  trimEnd?: number;
  // In memory only.
  isPlaying?: boolean;
  startedAt?: number;
  playDurationMs?: number;
}

export const TRANSIENT_KEYS = ['isPlaying', 'startedAt', 'playDurationMs'] as const;

export interface FolderRecord {
  id: string;
  name: string;
  createdAt: number;
}

export const ALL_FOLDER_ID = 'all';
export const ALL_FOLDER_NAME = 'Tous';

export interface PadCell {
  index: number;
  sound: SoundRecord | null;
  color: string;
  hue: number | null;
  matchedIndices: number[];
}

export interface ImportSummary {
  imported: number;
  importedIds: string[];
  skippedDuplicates: number;
  errors: string[];
  /** Files imported that came out far shorter than they state (cut or damaged), as "name: what". */
  warnings?: string[];
}

/** The last part of a path (after the last "/" or "\\"). */
export function pathTail(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** One failed file of an import, as "name: why", in words a user can act on. */
export function importFailure(path: string, error: string): string {
  const reason = error
    .replace(/^Failed to decode audio(?: file)?: no audio stream found$/, 'there is no sound in this file')
    .replace(/^Failed to decode audio(?: file)?: .*$/s, 'not a sound file that can be read')
    .replace(/^Too long to import: (.*)$/s, 'too long to import ($1)')
    .replace(/^Failed to (open|read) file: (.*)$/s, (_, verb: string, why: string) => `could not be ${verb === 'open' ? 'opened' : 'read'} (${why})`);
  return `${pathTail(path) || path}: ${reason}`;
}

/** The note for a file whose sound came out far shorter than the file states, or null. */
export function shortReadNote(path: string, sound: { duration: number; statedDuration?: number }): string | null {
  const stated = sound.statedDuration;
  if (typeof stated !== 'number' || !Number.isFinite(stated)) return null;
  const seconds = (s: number) => `${s < 10 ? s.toFixed(1) : Math.round(s)} s`;
  return `${pathTail(path) || path}: only ${seconds(sound.duration)} of its ${seconds(stated)} could be read, the file may be cut or damaged`;
}

export const emptySummary = (errors: string[] = []): ImportSummary => ({
  imported: 0,
  importedIds: [],
  skippedDuplicates: 0,
  errors,
});

export const PAD_COLORS: readonly string[] = [
  '#e74c3c', '#e67e22', '#f1c40f', '#2ecc71', '#1abc9c', '#3498db',
  '#9b59b6', '#e91e63', '#00bcd4', '#8bc34a', '#ff5722', '#795548',
];

export const MIN_SLOTS = 12;

/** Slots of a board: at least 12, and always four empty ones after the last group of four. */
export function slotCount(sounds: number): number {
  return Math.max(MIN_SLOTS, Math.ceil(sounds / 4) * 4 + 4);
}

export function soundHue(sound: Pick<SoundRecord, 'id' | 'hue'>): number {
  return typeof sound.hue === 'number' ? sound.hue : hueFromName(sound.id);
}

/**
 * The board's cells for the sorted sounds. A cell of `previous` with the same place and the same
 * record is kept as it was, so that a change of one pad (it plays, it stops) leaves the others'
 * views alone.
 */
export function boardCells(sorted: readonly SoundRecord[], previous: readonly PadCell[] = []): PadCell[] {
  return Array.from({ length: slotCount(sorted.length) }, (_, index) => {
    const sound = sorted[index] ?? null;
    const kept = previous[index];
    if (kept && kept.index === index && kept.sound === sound && kept.matchedIndices.length === 0) return kept;
    return {
      index,
      sound,
      color: PAD_COLORS[index % PAD_COLORS.length]!,
      hue: sound ? soundHue(sound) : null,
      matchedIndices: [],
    };
  });
}

const EXTENSION = /\.(mp3|wav|ogg|flac|m4a|aac|opus|webm)$/i;

export function cleanSoundName(fileName: string): string {
  const cleaned = fileName
    .trim()
    .replace(EXTENSION, '')
    .replace(/[_-]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  return cleaned === '' ? fileName : cleaned;
}

export function soundDisplayName(sound: Pick<SoundRecord, 'name' | 'customName'>): string {
  return sound.customName ? sound.customName : cleanSoundName(sound.name ?? '');
}

/** The name the action toasts use: the custom name, else the stored name as it is. */
export function plainName(sound: Pick<SoundRecord, 'name' | 'customName'>): string {
  return sound.customName || sound.name;
}

export function formatDuration(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0:00';
  // To the millisecond first: a trim of 0.2 to 1.2 s is 0.9999999 s long, and is 1 s.
  const seconds = Math.round(value * 1000) / 1000;
  if (seconds < 1) return `${Math.max(0.1, Math.floor(seconds * 10) / 10)}s`;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

const LETTER_FOLDS: Readonly<Record<string, string>> = {
  'Æ': 'A', 'æ': 'A', 'Ø': 'O', 'ø': 'O', 'Œ': 'O', 'œ': 'O', 'ß': 'S', '\u1E9E': 'S',
};

/** The index section of a name: "A" to "Z", else "#". */
export function indexLetter(name: string): string {
  const first = [...name.trimStart().normalize('NFD').replace(/\p{M}/gu, '')][0] ?? '';
  const letter = LETTER_FOLDS[first] ?? first.toUpperCase();
  return /^[A-Z]$/.test(letter) ? letter : '#';
}

/** Wraps a hue into 0..359; null for anything that is not a finite number. */
export function wrapHue(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  return ((Math.round(value) % 360) + 360) % 360;
}
