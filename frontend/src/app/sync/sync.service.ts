import { Injectable, computed, inject, signal } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { errorText } from '../core/bridge-records';
import { DemoService } from '../core/demo.service';
import { ToastService } from '../core/toast.service';
import { AuthService } from '../account/auth.service';
import { ShortcutService } from '../library/shortcut.service';
import { SoundboardService } from '../library/soundboard.service';
import { MixerService } from '../mixer/mixer.service';
import { type AccountActionError, type SyncProgress, copySummary, notSyncedText } from './sync-texts';

export interface SyncState {
  phase: string;
  user_id: string | null;
  enabled: boolean;
  confirmation_required: boolean;
  erased_elsewhere: boolean;
  profile_required: boolean;
  current_profile_id: string | null;
  conflict_count: number;
  held_deletion_count: number;
  not_synced_count: number;
  last_synced_at: number | null;
  last_error: string | null;
}

export const INITIAL_SYNC_STATE: SyncState = {
  phase: 'signed_out',
  user_id: null,
  enabled: false,
  confirmation_required: false,
  erased_elsewhere: false,
  profile_required: false,
  current_profile_id: null,
  conflict_count: 0,
  held_deletion_count: 0,
  not_synced_count: 0,
  last_synced_at: null,
  last_error: null,
};

export interface SyncConflict {
  kind: string;
  key: string;
  name: string;
  local: Record<string, unknown> | null;
  cloud: Record<string, unknown> | null;
}

export interface HeldDeletion {
  kind: string;
  key: string;
  name: string;
}

export interface RemovedShortcut {
  profile_id: string;
  sound_id: string;
  shortcut: string;
  reason: string;
}

export interface DeviceProfile {
  id: string;
  name: string;
  is_current: boolean;
  is_this_machine: boolean;
  shortcut_count: number;
  pending_shortcut_count: number;
}

export interface ReloadRequest {
  sounds: boolean;
  folders: boolean;
  settings: boolean;
  generation: number;
}

export const RETRY_BASE_MS = 1000;
export const RETRY_CAP_MS = 60_000;

export function isSignedIn(state: SyncState): boolean {
  return state.user_id !== null && state.phase !== 'session_expired';
}

export function conflictId(c: Pick<SyncConflict, 'kind' | 'key'>): string {
  return `${c.kind}/${c.key}`;
}

export function mergeReload(a: ReloadRequest | null, b: ReloadRequest): ReloadRequest {
  if (!a) return { ...b };
  return {
    sounds: a.sounds || b.sounds,
    folders: a.folders || b.folders,
    settings: a.settings || b.settings,
    generation: Math.max(a.generation, b.generation),
  };
}

/** Timers of the reload retries (replaceable in tests). */
export const syncTimers = { setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms) };

function toState(raw: unknown): SyncState {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const last = r['last_synced_at'];
  return {
    ...INITIAL_SYNC_STATE,
    ...(r as Partial<SyncState>),
    last_synced_at: typeof last === 'number' ? last : typeof last === 'string' ? Date.parse(last) || null : null,
  };
}

const list = <T>(raw: unknown): T[] => (Array.isArray(raw) ? (raw as T[]) : []);

/** The page's single view of cloud sync. */
@Injectable({ providedIn: 'root' })
export class SyncService {
  private readonly bridge = inject(BackendBridge);
  private readonly demo = inject(DemoService).isDemoMode;
  private readonly toasts = inject(ToastService);
  private readonly auth = inject(AuthService);
  private readonly library = inject(SoundboardService);
  private readonly mixer = inject(MixerService);
  private readonly shortcuts = inject(ShortcutService);

  private readonly statusSig = signal<SyncState>(INITIAL_SYNC_STATE);
  private readonly progressSig = signal<SyncProgress | null>(null);
  private readonly conflictsSig = signal<readonly SyncConflict[]>([]);
  private readonly soundStatusesSig = signal<ReadonlyMap<string, { status: string; reason?: string | null }>>(new Map());
  private readonly profilesSig = signal<readonly DeviceProfile[]>([]);
  private readonly removedSig = signal<readonly RemovedShortcut[]>([]);
  private readonly heldSig = signal<readonly HeldDeletion[]>([]);
  private readonly conflictDialogOpen = signal(false);
  private readonly profileDialogOpen = signal(false);

  readonly status = this.statusSig.asReadonly();
  readonly progress = this.progressSig.asReadonly();
  readonly conflicts = this.conflictsSig.asReadonly();
  readonly soundStatuses = this.soundStatusesSig.asReadonly();
  readonly profiles = this.profilesSig.asReadonly();
  readonly removedShortcuts = this.removedSig.asReadonly();
  readonly heldDeletions = this.heldSig.asReadonly();
  readonly conflictCount = computed(() => this.conflictsSig().length);
  readonly conflictDialogVisible = computed(() => this.conflictDialogOpen() && this.conflictsSig().length > 0);
  readonly profileDialogVisible = this.profileDialogOpen.asReadonly();
  readonly currentProfile = computed(() => this.profilesSig().find((p) => p.is_current) ?? null);
  readonly signedIn = computed(() => isSignedIn(this.statusSig()));
  readonly soundsArriving = computed<{ title: string; detail: string | null } | null>(() => {
    const s = this.statusSig();
    if (s.phase !== 'syncing') return null;
    const p = this.progressSig();
    const empty = this.library.sounds().size === 0;
    const fresh = s.last_synced_at === null;
    if (p && p.stage === 'transferring' && p.direction === 'download' && (fresh || empty)) {
      const verb = `Downloading ${p.current}/${p.total}`;
      return { title: 'Your sounds are arriving', detail: p.name ? `${verb}: ${p.name}` : verb };
    }
    if (fresh && empty) return { title: 'Looking for your sounds in the cloud', detail: null };
    return null;
  });

  private initialized = false;
  private profileDialogDismissed = false;
  private pending: ReloadRequest | null = null;
  private reloading = false;
  retryDelay = 0;
  private refreshToken = 0;
  private versions = { conflicts: 0, removed: 0, held: 0 };

  async initialize(): Promise<void> {
    if (this.initialized || this.demo) return;
    this.initialized = true;
    try {
      const on = <T>(event: string, handler: (p: T) => void) => this.bridge.listenSyncEvent<T>(event, handler);
      await on<unknown>('sync-state-changed', (p) => this.applyState(toState(p)));
      await on<SyncProgress>('sync-progress', (p) => this.progressSig.set(p && p.stage !== 'done' ? p : null));
      await on<ReloadRequest>('sync-data-changed', (p) => this.queueReload(p));
      await on<unknown>('sync-conflicts-changed', (p) => this.onConflicts(list<SyncConflict>(p)));
      await on<unknown>('sync-shortcuts-removed', (p) => void this.onRemoved(list<RemovedShortcut>(p)));
      await on<unknown>('sync-deletions-held', (p) => this.onHeld(list<HeldDeletion>(p)));
      this.applyState(toState(await this.bridge.syncGetState()));
      if (this.statusSig().enabled) {
        this.queueReload({ sounds: true, folders: true, settings: true, generation: 0 });
      } else {
        const generation = Number(await this.bridge.syncGetDataGeneration()) || 0;
        if (generation > 0) this.queueReload({ sounds: true, folders: false, settings: false, generation: 0 });
      }
    } catch (error) {
      console.error('Failed to start following sync:', error);
    }
  }

  applyState(next: SyncState): void {
    const before = this.statusSig();
    this.statusSig.set(next);
    if (next.phase !== 'syncing') this.progressSig.set(null);
    if (next.profile_required) {
      if (next.phase !== 'syncing' && !this.profileDialogDismissed) this.profileDialogOpen.set(true);
    } else {
      this.profileDialogDismissed = false;
      this.profileDialogOpen.set(false);
    }
    if (next.phase === 'session_expired' && before.phase !== 'session_expired') void this.auth.reloadSession();
    if (next.user_id === null) {
      this.clearDetails();
      return;
    }
    const cycleEnded = before.phase === 'syncing' && next.phase !== 'syncing';
    const changed =
      before.user_id !== next.user_id ||
      before.enabled !== next.enabled ||
      before.current_profile_id !== next.current_profile_id ||
      before.conflict_count !== next.conflict_count ||
      before.held_deletion_count !== next.held_deletion_count;
    if (cycleEnded || changed) void this.refreshDetails();
  }

  private clearDetails(): void {
    this.refreshToken++;
    this.versions.conflicts++;
    this.versions.removed++;
    this.versions.held++;
    this.progressSig.set(null);
    this.conflictsSig.set([]);
    this.removedSig.set([]);
    this.heldSig.set([]);
    this.profilesSig.set([]);
    this.soundStatusesSig.set(new Map());
    this.conflictDialogOpen.set(false);
    this.profileDialogOpen.set(false);
    this.profileDialogDismissed = false;
  }

  async refreshDetails(): Promise<void> {
    const token = ++this.refreshToken;
    const seen = { ...this.versions };
    const [conflicts, statuses, profiles, removed, held] = await Promise.allSettled([
      this.bridge.syncGetConflicts(),
      this.bridge.syncGetSoundStatuses(),
      this.bridge.syncListProfiles(),
      this.bridge.syncGetRemovedShortcuts(),
      this.bridge.syncGetHeldDeletions(),
    ]);
    if (token !== this.refreshToken) return;
    if (conflicts.status === 'fulfilled' && seen.conflicts === this.versions.conflicts) {
      this.conflictsSig.set(list(conflicts.value));
    }
    if (statuses.status === 'fulfilled') {
      const raw = statuses.value && typeof statuses.value === 'object' ? (statuses.value as Record<string, never>) : {};
      this.soundStatusesSig.set(new Map(Object.entries(raw)));
    }
    if (profiles.status === 'fulfilled') this.profilesSig.set(list(profiles.value));
    if (removed.status === 'fulfilled' && seen.removed === this.versions.removed) this.removedSig.set(list(removed.value));
    if (held.status === 'fulfilled' && seen.held === this.versions.held) this.heldSig.set(list(held.value));
  }

  private onConflicts(next: SyncConflict[]): void {
    this.versions.conflicts++;
    const before = new Set(this.conflictsSig().map(conflictId));
    this.conflictsSig.set(next);
    if (next.some((c) => !before.has(conflictId(c)))) this.conflictDialogOpen.set(true);
  }

  private async onRemoved(added: RemovedShortcut[]): Promise<void> {
    const version = ++this.versions.removed;
    try {
      const full = list<RemovedShortcut>(await this.bridge.syncGetRemovedShortcuts());
      if (version === this.versions.removed) this.removedSig.set(full);
    } catch {
      if (version === this.versions.removed) this.removedSig.set([...this.removedSig(), ...added]);
    }
  }

  private onHeld(next: HeldDeletion[]): void {
    this.versions.held++;
    this.heldSig.set(next);
  }

  // ---- reloads after sync wrote the local files

  queueReload(request: ReloadRequest): void {
    this.pending = mergeReload(this.pending, {
      sounds: request?.sounds === true,
      folders: request?.folders === true,
      settings: request?.settings === true,
      generation: Number(request?.generation) || 0,
    });
    if (!this.reloading) void this.runReloads();
  }

  private async runReloads(): Promise<void> {
    this.reloading = true;
    try {
      while (this.pending) {
        const round = this.pending;
        this.pending = null;
        await this.reloadRound(round);
      }
    } finally {
      this.reloading = false;
    }
  }

  private async reloadRound(round: ReloadRequest): Promise<void> {
    let generation = round.generation;
    try {
      generation = Number(await this.bridge.syncGetDataGeneration());
    } catch (error) {
      console.error('Failed to read the sync generation:', error);
    }
    const failed = { sounds: false, folders: false, settings: false };
    const attempt = async (part: keyof typeof failed, run: () => Promise<void>) => {
      if (!round[part]) return false;
      try {
        await run();
        return true;
      } catch (error) {
        console.error(`Failed to reload ${part} after sync:`, error);
        failed[part] = true;
        return false;
      }
    };
    const sounds = await attempt('sounds', () => this.library.reloadSounds());
    const folders = await attempt('folders', () => this.library.reloadFolders());
    await attempt('settings', () => this.reloadSettings());
    if (sounds || folders) {
      try {
        await this.bridge.syncAckDataReload(generation, sounds, folders);
      } catch (error) {
        console.error('Failed to acknowledge the sync reload:', error);
      }
    }
    if (!failed.sounds && !failed.folders && !failed.settings) {
      this.retryDelay = 0;
    } else {
      this.retryDelay = this.retryDelay === 0 ? RETRY_BASE_MS : Math.min(this.retryDelay * 2, RETRY_CAP_MS);
      syncTimers.setTimeout(() => this.queueReload({ ...failed, generation }), this.retryDelay);
    }
    if (this.signedIn()) void this.refreshDetails();
  }

  private async reloadSettings(): Promise<void> {
    const settings = await this.bridge.loadSettings();
    await this.mixer.applySyncedSettings(settings);
    try {
      await this.shortcuts.setEnabled(settings.audio.globalHotkeysEnabled);
    } catch (error) {
      console.error('Failed to apply the synced hotkeys setting:', error);
    }
  }

  // ---- user actions

  private async act(action: string, run: () => Promise<unknown>): Promise<boolean> {
    try {
      await run();
      return true;
    } catch (error) {
      console.error(`Failed to ${action}:`, error);
      this.toasts.show({ tone: 'error', message: `Could not ${action}: ${errorText(error)}`, duration: 8000 });
      return false;
    }
  }

  setEnabled(enabled: boolean): Promise<boolean> {
    return this.act('change the sync setting', async () => this.applyState(toState(await this.bridge.syncSetEnabled(enabled))));
  }

  syncNow(): Promise<boolean> {
    return this.act('start a sync', () => this.bridge.syncNow());
  }

  resolveConflict(conflict: SyncConflict, choice: string): Promise<boolean> {
    return this.act('resolve this conflict', async () => {
      await this.bridge.syncResolveConflict(conflict.kind, conflict.key, choice);
      this.versions.conflicts++;
      this.conflictsSig.set(this.conflictsSig().filter((c) => conflictId(c) !== conflictId(conflict)));
    });
  }

  resolveAllConflicts(choice: string): Promise<boolean> {
    return this.act('resolve the conflicts', async () => {
      await this.bridge.syncResolveAllConflicts(choice);
      this.versions.conflicts++;
      this.conflictsSig.set([]);
    });
  }

  // Confirms the deletions on show; any held after them stay listed for the next question.
  confirmDeletions(): Promise<boolean> {
    const shown = this.heldSig();
    return this.act('delete these items', async () => {
      await this.bridge.syncConfirmDeletions(shown);
      this.versions.held++;
      const confirmed = new Set(shown.map(conflictId));
      this.heldSig.set(this.heldSig().filter((h) => !confirmed.has(conflictId(h))));
    });
  }

  restoreDeletions(): Promise<boolean> {
    return this.act('restore these items', async () => {
      await this.bridge.syncRestoreDeletions();
      this.versions.held++;
      this.heldSig.set([]);
    });
  }

  keepSyncOffAfterErase(): Promise<boolean> {
    return this.act('close this message', async () => {
      await this.bridge.syncDismissErasedElsewhere();
      this.statusSig.set({ ...this.statusSig(), erased_elsewhere: false });
    });
  }

  async defaultProfileName(): Promise<string> {
    return String(await this.bridge.syncDefaultProfileName());
  }

  createProfile(
    name: string,
    copy: { from_profile_id: string; shortcuts: boolean; settings: boolean } | null,
  ): Promise<boolean> {
    return this.act('create the profile', async () => {
      await this.bridge.syncCreateProfile(name.trim() || null, copy);
      this.profileAttached();
    });
  }

  useProfile(id: string): Promise<boolean> {
    return this.act('use this profile', async () => {
      await this.bridge.syncUseProfile(id);
      this.profileAttached();
    });
  }

  renameProfile(id: string, name: string): Promise<boolean> {
    return this.act('rename the profile', async () => {
      await this.bridge.syncRenameProfile(id, name);
      void this.refreshDetails();
    });
  }

  deleteProfile(id: string): Promise<boolean> {
    return this.act('delete the profile', async () => {
      await this.bridge.syncDeleteProfile(id);
      void this.refreshDetails();
    });
  }

  copyShortcuts(fromId: string): Promise<boolean> {
    return this.act('copy the shortcuts', async () => {
      const result = (await this.bridge.syncCopyShortcuts(fromId)) as { applied: number; pending: number; removed_shortcuts?: unknown[] };
      this.toasts.show({ message: copySummary(result ?? { applied: 0, pending: 0 }), duration: 8000 });
      void this.refreshDetails();
    });
  }

  dismissRemovedShortcuts(): Promise<boolean> {
    return this.act('dismiss the list', async () => {
      await this.bridge.syncDismissRemovedShortcuts();
      this.versions.removed++;
      this.removedSig.set([]);
    });
  }

  async eraseCloudData(): Promise<AccountActionError | null> {
    try {
      this.applyState(toState(await this.bridge.syncEraseCloudData()));
      this.toasts.show({ message: 'Your cloud data was erased. The sounds on this computer stay.', duration: 8000 });
      return null;
    } catch (error) {
      console.error('Failed to erase the cloud data:', error);
      return accountError(error);
    }
  }

  async deleteAccount(): Promise<AccountActionError | null> {
    try {
      await this.bridge.syncDeleteAccount();
      await this.auth.reloadSession();
      this.toasts.show({ message: 'Your account was deleted. The sounds on this computer stay.', duration: 8000 });
      return null;
    } catch (error) {
      console.error('Failed to delete the account:', error);
      return accountError(error);
    }
  }

  private profileAttached(): void {
    this.profileDialogDismissed = false;
    this.profileDialogOpen.set(false);
    void this.refreshDetails();
  }

  openConflictDialog(): void {
    this.conflictDialogOpen.set(true);
  }

  closeConflictDialog(): void {
    this.conflictDialogOpen.set(false);
  }

  openProfileDialog(): void {
    this.profileDialogDismissed = false;
    this.profileDialogOpen.set(true);
  }

  closeProfileDialog(): void {
    this.profileDialogDismissed = true;
    this.profileDialogOpen.set(false);
  }

  notSyncedReason(soundId: string): string | null {
    const entry = this.soundStatusesSig().get(soundId);
    return entry?.status === 'not_synced' ? notSyncedText(entry.reason) : null;
  }
}

function accountError(error: unknown): AccountActionError {
  if (error && typeof error === 'object' && typeof (error as { code?: unknown }).code === 'string') {
    const teams = (error as { teams?: unknown }).teams;
    return { code: (error as { code: string }).code, teams: Array.isArray(teams) ? teams.map(String) : [] };
  }
  return { code: 'failed', teams: [] };
}
