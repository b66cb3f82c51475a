import { Injectable, InjectionToken, computed, effect, inject, signal } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import type { ImportedSound, PlayingSound } from '../core/bridge-records';
import { errorText } from '../core/bridge-records';
import {
  AUDIO_EXTENSIONS,
  MAX_SPEED,
  MIN_SPEED,
  clamp,
  nextOrder,
  openFileDialog,
  playTimeMs,
  sanitiseOrigin,
  sortSounds,
  trimFields,
  type OriginRecord,
} from '../core/records';
import type { OpenDialogOptions } from '../platform/platform';
import { UI_CLOCK } from '../theme/tokens';
import { LatestWrite } from '../core/latest-write';
import {
  ALL_FOLDER_ID,
  ALL_FOLDER_NAME,
  TRANSIENT_KEYS,
  boardCells,
  emptySummary,
  importFailure,
  shortReadNote,
  wrapHue,
  type FolderRecord,
  type ImportSummary,
  type PadCell,
  type PadImageRef,
  type SoundRecord,
} from './sound-records';

export const PENDING_DELETIONS_KEY = 'tessarindo.pendingDeletions';
export const PRELOAD_COUNT = 64;
export const PRELOAD_DELAY_MS = 1000;
export const DUPLICATE_ERROR = 'This sound already exists in your library';
// Every format the back end's decoder reads, then everything (it probes the content, not the name).
const AUDIO_FILTERS = [
  { name: 'Audio', extensions: [...AUDIO_EXTENSIONS] },
  { name: 'All files', extensions: ['*'] },
];

/** Local storage of the page as the library uses it (replaceable in tests). */
export interface LibraryStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const LIBRARY_STORAGE = new InjectionToken<LibraryStorage>('LIBRARY_STORAGE', {
  providedIn: 'root',
  factory: () => window.localStorage,
});

/** The system file-open dialog (replaceable in tests). */
export const FILE_PICKER = new InjectionToken<(options: OpenDialogOptions) => Promise<string | string[] | null>>(
  'FILE_PICKER',
  { providedIn: 'root', factory: () => openFileDialog },
);

/** Milliseconds since 1970 (replaceable in tests). */
export const WALL_CLOCK = new InjectionToken<() => number>('WALL_CLOCK', {
  providedIn: 'root',
  factory: () => () => Date.now(),
});

export interface FolderRemoval {
  folder: FolderRecord;
  index: number;
  memberIds: string[];
}

type SoundMap = ReadonlyMap<string, SoundRecord>;
type Changes = { [K in keyof SoundRecord]?: SoundRecord[K] | undefined };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isEmptyAnswer = (v: unknown) => v === null || v === undefined || v === '' || (Array.isArray(v) && v.length === 0);

function allFolder(createdAt: number): FolderRecord {
  return { id: ALL_FOLDER_ID, name: ALL_FOLDER_NAME, createdAt };
}

function withAllFolder(list: FolderRecord[]): FolderRecord[] {
  return list.some((f) => f.id === ALL_FOLDER_ID) ? list : [allFolder(0), ...list];
}

/** Applies changes to a record; an undefined value removes its key. */
function merged(record: SoundRecord, changes: Changes): SoundRecord {
  const next: Record<string, unknown> = { ...record };
  for (const [key, value] of Object.entries(changes)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as SoundRecord;
}

function stored(record: SoundRecord): Record<string, unknown> {
  const out: Record<string, unknown> = { ...record };
  for (const key of TRANSIENT_KEYS) delete out[key];
  return out;
}

/** Builds records from the stored `sounds` object; `keep` carries run-time fields over. */
function recordsFrom(raw: unknown, keep?: SoundMap): Map<string, SoundRecord> {
  const out = new Map<string, SoundRecord>();
  if (!isObject(raw)) return out;
  for (const [id, value] of Object.entries(raw)) {
    if (!isObject(value)) continue;
    const record: Record<string, unknown> = { ...value, id };
    if ('origin' in record) {
      const origin = sanitiseOrigin(record['origin']);
      if (origin) record['origin'] = origin;
      else delete record['origin'];
    }
    if (!Array.isArray(record['folderIds'])) record['folderIds'] = [];
    for (const key of TRANSIENT_KEYS) delete record[key];
    const current = keep?.get(id);
    if (current?.isPlaying) {
      record['isPlaying'] = true;
      if (current.startedAt !== undefined) record['startedAt'] = current.startedAt;
      if (current.playDurationMs !== undefined) record['playDurationMs'] = current.playDurationMs;
    } else {
      record['isPlaying'] = false;
    }
    out.set(id, record as unknown as SoundRecord);
  }
  return out;
}

/** The page's one store of the sound library. */
@Injectable({ providedIn: 'root' })
export class SoundboardService {
  private readonly bridge = inject(BackendBridge);
  private readonly storage = inject(LIBRARY_STORAGE);
  private readonly pickFiles = inject(FILE_PICKER);
  private readonly clock = inject(UI_CLOCK);
  private readonly now = inject(WALL_CLOCK);

  private readonly soundsSig = signal<SoundMap>(new Map());
  private readonly foldersSig = signal<readonly FolderRecord[]>([allFolder(this.now())]);
  private readonly activeSig = signal(ALL_FOLDER_ID);
  private readonly loadingSig = signal(false);
  private readonly errorSig = signal<string | null>(null);
  private readonly loadFailedSig = signal(false);
  private readonly hiddenSig = signal<ReadonlySet<string>>(new Set());
  private readonly bornSig = signal<ReadonlySet<string>>(new Set());
  private readonly previewingSig = signal<string | null>(null);
  private readonly previewDeviceSig = signal<string | null>(null);

  readonly sounds = this.soundsSig.asReadonly();
  readonly folders = this.foldersSig.asReadonly();
  readonly activeFolderId = this.activeSig.asReadonly();
  readonly loading = this.loadingSig.asReadonly();
  readonly error = this.errorSig.asReadonly();
  readonly loadFailed = this.loadFailedSig.asReadonly();
  readonly hiddenIds = this.hiddenSig.asReadonly();
  readonly bornIds = this.bornSig.asReadonly();
  readonly previewingSoundId = this.previewingSig.asReadonly();
  readonly previewDeviceId = this.previewDeviceSig.asReadonly();

  readonly visibleSounds = computed(() => {
    const hidden = this.hiddenSig();
    return [...this.soundsSig().values()].filter((s) => !hidden.has(s.id));
  });
  private lastCells: PadCell[] = [];
  readonly pads = computed(() => {
    const folder = this.activeSig();
    const shown = folder === ALL_FOLDER_ID ? this.visibleSounds() : this.visibleSounds().filter((s) => s.folderIds.includes(folder));
    return (this.lastCells = boardCells(sortSounds(shown), this.lastCells));
  });
  readonly viewIds = computed(() => this.pads().flatMap((c) => (c.sound ? [c.sound.id] : [])));
  readonly playingCount = computed(() => [...this.soundsSig().values()].filter((s) => s.isPlaying).length);
  private readonly preloadPaths = computed(() =>
    this.pads()
      .flatMap((c) => (c.sound ? [c.sound.path] : []))
      .slice(0, PRELOAD_COUNT),
  );

  private initialised = false;
  private readyPromise: Promise<void> = Promise.resolve();
  private saveCount = 0;
  private lastSave: Promise<void> = Promise.resolve();
  private lastCleanup: Promise<void> = Promise.resolve();
  private pendingRemovals = new Set<string>();
  private readonly generations = new Map<string, number>();
  private nextGeneration = 1;
  private readonly pendingPlays = new Map<string, Promise<void>>();
  /** Sounds that ended while the page asked what plays (id:generation). */
  private endedWhileAsking: Set<string> | null = null;
  private lastPreload = '';
  private preloadTimer: ReturnType<typeof setTimeout> | undefined;

  constructor() {
    this.readyPromise = this.load();
    this.listen(() => this.bridge.listenPreviewStarted((id) => this.previewingSig.set(id ?? null)), 'Failed to follow previews:');
    this.listen(() => this.bridge.listenPreviewStopped(() => this.previewingSig.set(null)), 'Failed to follow previews:');
    this.listen(
      () => this.bridge.listenSoundFinished((id, generation) => this.onFinished(id, generation)),
      'Failed to initialize sound-finished listener:',
    );
    effect(() => {
      const paths = this.preloadPaths();
      clearTimeout(this.preloadTimer);
      this.preloadTimer = setTimeout(() => this.preload(paths), PRELOAD_DELAY_MS);
    });
  }

  private listen(start: () => Promise<unknown>, failure: string): void {
    try {
      start().catch((error) => console.error(failure, error));
    } catch (error) {
      console.error(failure, error);
    }
  }

  /** Resolves when the running load has ended. */
  ready(): Promise<void> {
    return this.readyPromise;
  }

  // ---- reading

  getSound(id: string): SoundRecord | undefined {
    return this.soundsSig().get(id);
  }

  clearError(): void {
    this.errorSig.set(null);
  }

  async whenSaved(): Promise<void> {
    for (;;) {
      const saves = this.lastSave;
      const cleanups = this.lastCleanup;
      await Promise.all([saves, cleanups]);
      if (saves === this.lastSave && cleanups === this.lastCleanup) return;
    }
  }

  // ---- loading

  private async load(): Promise<void> {
    try {
      const folders = await this.bridge.loadFolders();
      if (Array.isArray(folders) && folders.length > 0) this.foldersSig.set(withAllFolder(folders as FolderRecord[]));

      const data = await this.bridge.loadSoundboardState();
      let converted = false;
      if (Array.isArray(data)) {
        if (data.length > 0) {
          this.soundsSig.set(await this.convertOldForm(data));
          converted = true;
        }
      } else if (isObject(data) && 'sounds' in data) {
        this.soundsSig.set(recordsFrom(data['sounds']));
      } else if (!isEmptyAnswer(data)) {
        throw new Error('Unexpected soundboard data');
      }

      this.initialised = true;
      this.loadFailedSig.set(false);
      if (converted) this.saveSounds();
      this.finishPendingDeletions();
      await this.followPlaying();
      await this.moveIntoSoundsFolder();
    } catch (error) {
      console.error('Failed to load state:', error);
      this.loadFailedSig.set(true);
    }
    try {
      const settings = await this.bridge.loadSettings();
      this.previewDeviceSig.set(settings.audio.previewDeviceId);
    } catch (error) {
      console.error('Failed to load preview device:', error);
    }
  }

  async retryLoad(): Promise<boolean> {
    await this.readyPromise;
    if (this.initialised) return true;
    this.readyPromise = this.load();
    await this.readyPromise;
    return this.initialised;
  }

  private async convertOldForm(pads: unknown[]): Promise<Map<string, SoundRecord>> {
    console.log('Migrating from old pad format to new sound format...');
    const out = new Map<string, SoundRecord>();
    for (const raw of pads) {
      if (!isObject(raw) || !isObject(raw['sound'])) continue;
      const sound = raw['sound'];
      try {
        const id = await this.bridge.hashFile(sound['path'] as string);
        if (out.has(id)) continue;
        const record: SoundRecord = {
          id,
          name: sound['name'] as string,
          path: sound['path'] as string,
          duration: typeof sound['duration'] === 'number' ? sound['duration'] : 0,
          volume: typeof raw['volume'] === 'number' ? raw['volume'] : 1,
          speed: typeof raw['speed'] === 'number' ? raw['speed'] : 1,
          folderIds: Array.isArray(raw['folderIds']) ? (raw['folderIds'] as string[]) : [],
          isPlaying: false,
          addedAt: this.now(),
        };
        for (const key of ['hotkey', 'customName', 'image'] as const) {
          if (raw[key] !== undefined && raw[key] !== null) (record as unknown as Record<string, unknown>)[key] = raw[key];
        }
        out.set(id, record);
      } catch (error) {
        console.error(`Failed to migrate sound ${String(sound['name'])}:`, error);
      }
    }
    console.log(`Migration complete: ${out.size} sounds migrated`);
    return out;
  }

  private async moveIntoSoundsFolder(): Promise<void> {
    let dir: string;
    try {
      dir = await this.bridge.getSoundsDir();
    } catch (error) {
      // Expected without a back end (demo mode): nothing to move.
      console.warn('Failed to migrate sounds:', error);
      return;
    }
    let moved = 0;
    for (const sound of [...this.soundsSig().values()]) {
      if (typeof sound.path === 'string' && sound.path.startsWith(dir)) continue;
      console.log(`Migrating sound: ${sound.name} (${sound.path})`);
      try {
        const path = await this.bridge.migrateSoundToNormalized(sound.path, sound.id);
        this.patch(sound.id, { path });
        moved++;
      } catch (error) {
        console.error(`Failed to migrate sound ${sound.name}:`, error);
      }
    }
    if (moved > 0) {
      console.log(`Migrated ${moved} sounds to normalized format`);
      this.saveSounds();
    }
  }

  // ---- saving

  private chainSave(work: Promise<void>): void {
    this.saveCount++;
    this.lastSave = Promise.all([this.lastSave, work]).then(() => undefined);
  }

  private readonly soundsWrite = new LatestWrite(() => {
    const out: Record<string, unknown> = {};
    for (const [id, sound] of this.soundsSig()) if (!this.pendingRemovals.has(id)) out[id] = stored(sound);
    return this.bridge.saveSoundboardState({ sounds: out }).catch((error) => console.error('Failed to save state:', error));
  });

  private readonly foldersWrite = new LatestWrite(() =>
    this.bridge.saveFolders([...this.foldersSig()]).catch((error) => console.error('Failed to save folders:', error)),
  );

  private saveSounds(): void {
    if (this.initialised) this.chainSave(this.soundsWrite.request());
  }

  private saveFolders(): void {
    if (this.initialised) this.chainSave(this.foldersWrite.request());
  }

  private deleteImageOf(id: string): void {
    const work = this.bridge.deletePadImage(id).catch((error) => console.error('Failed to delete the pad image:', error));
    this.lastCleanup = Promise.all([this.lastCleanup, work]).then(() => undefined);
  }

  /** Reads after the saves started so far have settled, again when a save started meanwhile. */
  private async readAfterSaves<T>(read: () => Promise<T>): Promise<T> {
    await this.readyPromise;
    let answer!: T;
    for (let attempt = 1; attempt <= 3; attempt++) {
      await this.lastSave;
      const count = this.saveCount;
      answer = await read();
      if (this.saveCount === count) break;
    }
    return answer;
  }

  private async ensureLoaded(): Promise<void> {
    if (!(await this.retryLoad())) throw new Error('The library could not be loaded');
  }

  async reloadSounds(): Promise<void> {
    await this.ensureLoaded();
    const data = await this.readAfterSaves(() => this.bridge.loadSoundboardState());
    if (!isObject(data) || !('sounds' in data)) return;
    const current = this.soundsSig();
    const next = recordsFrom(data['sounds'], current);
    const removals = new Set<string>();
    for (const [id, sound] of current) {
      if (!next.has(id) && sound.isPlaying) {
        next.set(id, sound);
        removals.add(id);
      }
    }
    this.pendingRemovals = removals;
    this.soundsSig.set(next);
  }

  async reloadFolders(): Promise<void> {
    await this.ensureLoaded();
    const data = await this.readAfterSaves(() => this.bridge.loadFolders());
    if (data === null || data === undefined) return;
    const list = withAllFolder(Array.isArray(data) ? (data as FolderRecord[]) : []);
    this.foldersSig.set(list);
    if (!list.some((f) => f.id === this.activeSig())) this.activeSig.set(ALL_FOLDER_ID);
  }

  // ---- edits of one sound

  private patch(id: string, changes: Changes): boolean {
    const current = this.soundsSig().get(id);
    if (!current) return false;
    this.soundsSig.set(new Map(this.soundsSig()).set(id, merged(current, changes)));
    return true;
  }

  private patchAndSave(id: string, changes: Changes): void {
    if (this.patch(id, changes)) this.saveSounds();
  }

  addSound(record: SoundRecord): void {
    this.soundsSig.set(new Map(this.soundsSig()).set(record.id, record));
  }

  updateSound(id: string, changes: Changes): void {
    this.patch(id, changes);
  }

  removeSound(id: string): void {
    if (!this.soundsSig().has(id)) return;
    const next = new Map(this.soundsSig());
    next.delete(id);
    this.soundsSig.set(next);
    this.generations.delete(id);
    if (this.hiddenSig().has(id)) this.setHidden(this.without(this.hiddenSig(), id));
    this.saveSounds();
  }

  setSoundVolume(id: string, value: number): void {
    const volume = clamp(value, 0, 2);
    if (!this.patch(id, { volume })) return;
    this.saveSounds();
    if (this.getSound(id)?.isPlaying || this.previewingSig() === id) {
      this.bridge.setPlayingSoundVolume(id, volume).catch((error) => console.error('Failed to change the level:', error));
    }
  }

  setSoundSpeed(id: string, value: number): void {
    this.patchAndSave(id, { speed: clamp(value, MIN_SPEED, MAX_SPEED) });
  }

  setSoundHotkey(id: string, shortcut: string | null | undefined): void {
    if (!this.soundsSig().has(id)) return;
    const next = new Map(this.soundsSig());
    if (shortcut) {
      for (const [other, sound] of next) {
        if (other !== id && sound.hotkey === shortcut) next.set(other, merged(sound, { hotkey: undefined }));
      }
    }
    next.set(id, merged(next.get(id)!, { hotkey: shortcut || undefined }));
    this.soundsSig.set(next);
    this.saveSounds();
  }

  setSoundCustomName(id: string, text: string | null | undefined): void {
    this.patchAndSave(id, { customName: text || undefined });
  }

  setSoundImage(id: string, image: PadImageRef | null): void {
    this.patchAndSave(id, { image: image ?? undefined });
  }

  setSoundOrigin(id: string, origin: OriginRecord | null): void {
    this.patchAndSave(id, { origin: origin ?? undefined });
  }

  setSoundTrim(id: string, start: number | null | undefined, end: number | null | undefined): void {
    const sound = this.getSound(id);
    if (!sound) return;
    const fields = trimFields(start ?? 0, end ?? Number.POSITIVE_INFINITY, sound.duration);
    this.patchAndSave(id, { trimStart: fields.trimStart, trimEnd: fields.trimEnd });
  }

  setSoundEmoji(id: string, emoji: string | null | undefined): void {
    this.patchAndSave(id, { emoji: emoji || undefined });
  }

  setSoundHue(id: string, hue: unknown): void {
    this.patchAndSave(id, { hue: wrapHue(hue) ?? undefined });
  }

  resetSound(id: string): void {
    const sound = this.getSound(id);
    if (!sound) return;
    this.patchAndSave(id, {
      volume: 1,
      speed: 1,
      customName: undefined,
      trimStart: undefined,
      trimEnd: undefined,
      emoji: undefined,
      hue: undefined,
    });
    if (!sound.image) return;
    const work = this.bridge.deletePadImage(id).then(
      () => this.patchAndSave(id, { image: undefined }),
      (error) => console.error('Failed to remove image:', error),
    );
    this.lastCleanup = Promise.all([this.lastCleanup, work]).then(() => undefined);
  }

  applyOrders(orders: ReadonlyMap<string, number | undefined>): void {
    const next = new Map(this.soundsSig());
    let changed = false;
    for (const [id, order] of orders) {
      const sound = next.get(id);
      if (!sound || sound.order === order) continue;
      next.set(id, merged(sound, { order }));
      changed = true;
    }
    if (!changed) return;
    this.soundsSig.set(next);
    this.saveSounds();
  }

  // ---- deletions that can be undone

  private without(set: ReadonlySet<string>, id: string): Set<string> {
    const next = new Set(set);
    next.delete(id);
    return next;
  }

  private setHidden(ids: ReadonlySet<string>): void {
    this.hiddenSig.set(ids);
    try {
      if (ids.size === 0) this.storage.removeItem(PENDING_DELETIONS_KEY);
      else this.storage.setItem(PENDING_DELETIONS_KEY, JSON.stringify([...ids]));
    } catch (error) {
      console.error('Failed to record the pending deletions:', error);
    }
  }

  hideSound(id: string): void {
    if (!this.soundsSig().has(id) || this.hiddenSig().has(id)) return;
    this.setHidden(new Set(this.hiddenSig()).add(id));
  }

  unhideSound(id: string): void {
    if (!this.hiddenSig().has(id)) return;
    this.setHidden(this.without(this.hiddenSig(), id));
  }

  removeHiddenSound(id: string): void {
    const sound = this.getSound(id);
    this.removeSound(id);
    if (sound?.image) this.deleteImageOf(id);
  }

  private finishPendingDeletions(): void {
    let ids: string[] = [];
    try {
      const text = this.storage.getItem(PENDING_DELETIONS_KEY);
      this.storage.removeItem(PENDING_DELETIONS_KEY);
      const value: unknown = text === null ? [] : JSON.parse(text);
      if (Array.isArray(value)) ids = value.filter((v): v is string => typeof v === 'string');
    } catch {
      ids = [];
    }
    const present = ids.filter((id) => this.soundsSig().has(id));
    if (present.length === 0) return;
    const next = new Map(this.soundsSig());
    for (const id of present) {
      if (next.get(id)?.image) this.deleteImageOf(id);
      next.delete(id);
    }
    this.soundsSig.set(next);
    this.saveSounds();
  }

  markBorn(ids: readonly string[]): void {
    if (ids.length === 0) return;
    const next = new Set(this.bornSig());
    for (const id of ids) next.add(id);
    this.bornSig.set(next);
  }

  clearBorn(id: string): void {
    if (this.bornSig().has(id)) this.bornSig.set(this.without(this.bornSig(), id));
  }

  // ---- playback

  private markStopped(ids: Iterable<string>): void {
    const next = new Map(this.soundsSig());
    let changed = false;
    for (const id of ids) {
      const sound = next.get(id);
      if (!sound?.isPlaying) continue;
      next.set(id, merged(sound, { isPlaying: false, startedAt: undefined, playDurationMs: undefined }));
      changed = true;
    }
    for (const id of this.pendingRemovals) {
      if (next.has(id) && !next.get(id)!.isPlaying) {
        next.delete(id);
        changed = true;
      }
    }
    this.pendingRemovals = new Set([...this.pendingRemovals].filter((id) => next.has(id)));
    if (changed) this.soundsSig.set(next);
  }

  async playSound(id: string): Promise<void> {
    const sound = this.getSound(id);
    if (!sound || this.hiddenSig().has(id)) return;
    if (sound.isPlaying) return this.stopSound(id);
    const generation = this.nextGeneration++;
    this.generations.set(id, generation);
    const request = this.bridge.playSound(id, sound.path, sound.volume, sound.speed, generation, {
      start: sound.trimStart,
      end: sound.trimEnd,
    });
    const settled = request.then(
      () => undefined,
      () => undefined,
    );
    this.pendingPlays.set(id, settled);
    try {
      const answer = await request;
      if (this.generations.get(id) !== generation) return;
      if (answer === true) {
        const current = this.getSound(id);
        if (current) {
          this.patch(id, { isPlaying: true, startedAt: this.clock(), playDurationMs: playTimeMs(current, current.speed) });
        }
      } else {
        this.generations.delete(id);
      }
    } catch (error) {
      if (this.generations.get(id) === generation) this.generations.delete(id);
      console.error('Failed to play sound:', error);
      this.errorSig.set('Failed to play sound');
    } finally {
      if (this.pendingPlays.get(id) === settled) this.pendingPlays.delete(id);
    }
  }

  async stopSound(id: string): Promise<void> {
    if (!this.soundsSig().has(id)) return;
    this.generations.delete(id);
    const pending = this.pendingPlays.get(id);
    if (pending) await pending;
    if (this.generations.has(id)) return;
    try {
      await this.bridge.stopSound(id);
      this.markStopped([id]);
    } catch (error) {
      console.error('Failed to stop sound:', error);
    }
  }

  async stopAll(): Promise<void> {
    this.generations.clear();
    try {
      await this.bridge.stopAllSounds();
      this.markStopped(this.soundsSig().keys());
    } catch (error) {
      console.error('Failed to stop all sounds:', error);
    }
  }

  /**
   * The sounds the engine plays already, shown as playing: after the page's web process ended
   * and the page came back, they go on in the engine.
   */
  private async followPlaying(): Promise<void> {
    const ended = new Set<string>();
    this.endedWhileAsking = ended;
    let playing: PlayingSound[];
    try {
      playing = await this.bridge.getPlayingSounds();
    } catch (error) {
      console.warn('Could not learn what is playing:', error);
      return;
    } finally {
      this.endedWhileAsking = null;
    }
    const now = this.clock();
    const next = new Map(this.soundsSig());
    let changed = false;
    for (const p of Array.isArray(playing) ? playing : []) {
      const sound = next.get(p.id);
      if (!sound || sound.isPlaying || this.generations.has(p.id) || ended.has(`${p.id}:${p.generation}`)) continue;
      this.generations.set(p.id, p.generation);
      this.nextGeneration = Math.max(this.nextGeneration, p.generation + 1);
      const elapsed = Number.isFinite(p.elapsedMs) ? Math.max(0, p.elapsedMs) : 0;
      next.set(p.id, merged(sound, { isPlaying: true, startedAt: now - elapsed, playDurationMs: playTimeMs(sound, sound.speed) }));
      changed = true;
    }
    if (changed) this.soundsSig.set(next);
  }

  private onFinished(id: string, generation: number): void {
    this.endedWhileAsking?.add(`${id}:${generation}`);
    if (this.generations.get(id) !== generation) return;
    this.generations.delete(id);
    if (this.soundsSig().has(id)) this.markStopped([id]);
  }

  async previewSound(id: string): Promise<void> {
    const sound = this.getSound(id);
    if (!sound || this.hiddenSig().has(id)) return;
    try {
      if (this.previewingSig() === id) {
        await this.bridge.stopPreview();
        this.previewingSig.set(null);
        return;
      }
      await this.bridge.previewSound(sound.path, this.previewDeviceSig() ?? 'default', id, sound.volume, {
        start: sound.trimStart,
        end: sound.trimEnd,
      });
      this.previewingSig.set(id);
    } catch (error) {
      console.error('Failed to preview sound:', error);
    }
  }

  async stopPreview(): Promise<void> {
    try {
      await this.bridge.stopPreview();
      this.previewingSig.set(null);
    } catch (error) {
      this.errorSig.set(errorText(error) || 'Failed to stop preview');
    }
  }

  async setPreviewDevice(deviceId: string | null): Promise<void> {
    this.previewDeviceSig.set(deviceId);
    try {
      await this.bridge.setPreviewDevice(deviceId);
    } catch (error) {
      this.errorSig.set(errorText(error) || 'Failed to set preview device');
    }
  }

  private preload(paths: readonly string[]): void {
    const joined = paths.join('\n');
    if (joined === '' || joined === this.lastPreload) return;
    this.lastPreload = joined;
    this.bridge.preloadSounds([...paths]).catch((error) => console.error('Failed to load sounds ahead:', error));
  }

  // ---- folders

  setActiveFolder(id: string): void {
    if (this.foldersSig().some((f) => f.id === id)) this.activeSig.set(id);
  }

  private nameTaken(name: string, except?: string): boolean {
    const lower = name.toLowerCase();
    return this.foldersSig().some((f) => f.id !== except && f.name.toLowerCase() === lower);
  }

  createFolder(name: string): FolderRecord | undefined {
    const trimmed = name.trim();
    if (!trimmed || this.nameTaken(trimmed)) return undefined;
    const createdAt = this.now();
    const folder = { id: `folder-${createdAt}`, name: trimmed, createdAt };
    this.foldersSig.set([...this.foldersSig(), folder]);
    this.saveFolders();
    return folder;
  }

  renameFolder(id: string, name: string): void {
    const trimmed = name.trim();
    if (id === ALL_FOLDER_ID || !trimmed || this.nameTaken(trimmed, id)) return;
    if (!this.foldersSig().some((f) => f.id === id)) return;
    this.foldersSig.set(this.foldersSig().map((f) => (f.id === id ? { ...f, name: trimmed } : f)));
    this.saveFolders();
  }

  deleteFolder(id: string): FolderRemoval | undefined {
    const index = this.foldersSig().findIndex((f) => f.id === id);
    if (id === ALL_FOLDER_ID || index < 0) return undefined;
    const folder = this.foldersSig()[index]!;
    const memberIds: string[] = [];
    const next = new Map(this.soundsSig());
    for (const [soundId, sound] of next) {
      if (!sound.folderIds.includes(id)) continue;
      memberIds.push(soundId);
      next.set(soundId, { ...sound, folderIds: sound.folderIds.filter((f) => f !== id) });
    }
    this.soundsSig.set(next);
    this.foldersSig.set(this.foldersSig().filter((f) => f.id !== id));
    if (this.activeSig() === id) this.activeSig.set(ALL_FOLDER_ID);
    this.saveFolders();
    this.saveSounds();
    return { folder, index, memberIds };
  }

  restoreFolder(removal: FolderRemoval): void {
    const list = this.foldersSig();
    if (list.some((f) => f.id === removal.folder.id)) return;
    const at = Math.min(Math.max(0, removal.index), list.length);
    this.foldersSig.set([...list.slice(0, at), removal.folder, ...list.slice(at)]);
    const next = new Map(this.soundsSig());
    let changed = false;
    for (const soundId of removal.memberIds) {
      const sound = next.get(soundId);
      if (!sound || sound.folderIds.includes(removal.folder.id)) continue;
      next.set(soundId, { ...sound, folderIds: [...sound.folderIds, removal.folder.id] });
      changed = true;
    }
    this.saveFolders();
    if (changed) {
      this.soundsSig.set(next);
      this.saveSounds();
    }
  }

  toggleSoundFolder(soundId: string, folderId: string): void {
    const sound = this.getSound(soundId);
    if (folderId === ALL_FOLDER_ID || !sound) return;
    const folderIds = sound.folderIds.includes(folderId)
      ? sound.folderIds.filter((f) => f !== folderId)
      : [...sound.folderIds, folderId];
    this.patchAndSave(soundId, { folderIds });
  }

  addSoundToFolder(soundId: string, folderId: string): boolean {
    const sound = this.getSound(soundId);
    if (folderId === ALL_FOLDER_ID || !sound || sound.folderIds.includes(folderId)) return false;
    this.patchAndSave(soundId, { folderIds: [...sound.folderIds, folderId] });
    return true;
  }

  removeSoundFromFolder(soundId: string, folderId: string): boolean {
    const sound = this.getSound(soundId);
    if (!sound || !sound.folderIds.includes(folderId)) return false;
    this.patchAndSave(soundId, { folderIds: sound.folderIds.filter((f) => f !== folderId) });
    return true;
  }

  // ---- import

  importTargetFolders(): string[] {
    const active = this.activeSig();
    return active === ALL_FOLDER_ID ? [] : [active];
  }

  addNewSound(imported: ImportedSound, origin?: OriginRecord): boolean {
    if (this.soundsSig().has(imported.hash)) return false;
    const record: SoundRecord = {
      id: imported.hash,
      name: imported.name,
      path: imported.path,
      duration: imported.duration,
      volume: 1,
      speed: 1,
      folderIds: this.importTargetFolders(),
      addedAt: this.now(),
      isPlaying: false,
    };
    const order = nextOrder([...this.soundsSig().values()]);
    if (order !== undefined) record.order = order;
    if (origin) record.origin = origin;
    this.addSound(record);
    return true;
  }

  addImportedSound(imported: ImportedSound & { origin?: OriginRecord }): string | null {
    if (!this.addNewSound(imported, imported.origin)) {
      console.log('Sound already exists:', imported.name);
      return null;
    }
    this.saveSounds();
    return imported.hash;
  }

  /** One file picked and imported: its summary, or null when nothing was added (the error says why). */
  async importSound(onPicked?: (paths: string[]) => void): Promise<ImportSummary | null> {
    this.loadingSig.set(true);
    this.errorSig.set(null);
    let path: string | undefined;
    try {
      const chosen = await this.pickFiles({ multiple: false, title: 'Import a sound', filters: AUDIO_FILTERS });
      path = (Array.isArray(chosen) ? chosen[0] : chosen) ?? undefined;
      if (!path) return null;
      onPicked?.([path]);
      const imported = await this.bridge.importAndNormalizeSound(path);
      if (!this.addNewSound(imported)) {
        this.errorSig.set(DUPLICATE_ERROR);
        return null;
      }
      this.saveSounds();
      const summary: ImportSummary = { imported: 1, importedIds: [imported.hash], skippedDuplicates: 0, errors: [] };
      const note = shortReadNote(path, imported);
      if (note) summary.warnings = [note];
      return summary;
    } catch (error) {
      console.error('Failed to import sound:', error);
      this.errorSig.set(path ? `Could not import ${importFailure(path, errorText(error))}` : 'Failed to import sound');
      return null;
    } finally {
      this.loadingSig.set(false);
    }
  }

  async importMultipleSounds(onPicked?: (paths: string[]) => void): Promise<ImportSummary> {
    try {
      const chosen = await this.pickFiles({ multiple: true, title: 'Import sounds', filters: AUDIO_FILTERS });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length === 0) return emptySummary();
      onPicked?.(paths);
      return await this.importSoundsFromPaths(paths);
    } catch (error) {
      console.error('Failed to import sounds:', error);
      return emptySummary([errorText(error)]);
    }
  }

  async importSoundsFromPaths(paths: readonly string[]): Promise<ImportSummary> {
    this.loadingSig.set(true);
    try {
      const items = await this.bridge.importMultipleAndNormalize([...paths]);
      const summary = emptySummary();
      for (const [index, item] of items.entries()) {
        if (item.err !== undefined) summary.errors.push(importFailure(paths[index] ?? '', item.err));
        else if (this.addNewSound(item.ok)) {
          summary.imported++;
          summary.importedIds.push(item.ok.hash);
          const note = shortReadNote(paths[index] ?? '', item.ok);
          if (note) (summary.warnings ??= []).push(note);
        } else {
          summary.skippedDuplicates++;
        }
      }
      if (summary.imported > 0) this.saveSounds();
      return summary;
    } catch (error) {
      return emptySummary([errorText(error)]);
    } finally {
      this.loadingSig.set(false);
    }
  }
}
