import { Injectable, InjectionToken, inject, signal } from '@angular/core';
import * as platform from '../platform/platform';
import type { FileDragHandlers, UnlistenFn } from '../platform/platform';
import {
  errorText,
  fromSettings,
  fromVoiceProcessing,
  toDevice,
  toLoadedSoundFile,
  toMixerConfig,
  toSettings,
  toVoiceProcessing,
  type AudioDevice,
  type BatchItem,
  type EngineStatus,
  type ImportedSound,
  type PlayingSound,
  type LoadedSoundFile,
  type MixerChannel,
  type MixerConfig,
  type Settings,
} from './bridge-records';
import * as demo from './demo-fixtures';
import { DemoService } from './demo.service';
import { clamp, type NoiseMode, type TrimRange, type VoiceProcessing } from './records';

/** The invoke and listen primitives the bridge sends through (replaceable in tests). */
/**
 * What the desktop made of a shortcut: bound (the desktop portal on Wayland, with its trigger),
 * refused or lost (with a reason), or limited: held, but not system-wide on this desktop (why).
 */
export interface DesktopShortcutStatus {
  shortcut: string;
  soundId: string;
  state: 'bound' | 'refused' | 'lost' | 'limited';
  trigger: string | null;
  reason: string | null;
}

/** A press of a key the desktop gives another program, where the desktop tells (KDE). */
export interface HeldElsewhere {
  shortcut: string | null;
  holder: string;
  action: string;
}

export interface BridgeChannel {
  /** `bytes` go beside the arguments, as the command's argument of bytes. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, bytes?: Uint8Array): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>;
  readClipboardText(): Promise<string>;
  listenFileDrag(handlers: FileDragHandlers): Promise<UnlistenFn>;
  onCloseRequested(handler: () => Promise<void> | void): Promise<UnlistenFn>;
}

export const BRIDGE_CHANNEL = new InjectionToken<BridgeChannel>('BRIDGE_CHANNEL', {
  providedIn: 'root',
  factory: () => ({
    invoke: platform.invoke,
    listen: platform.listen,
    readClipboardText: platform.readClipboardText,
    listenFileDrag: platform.listenFileDrag,
    onCloseRequested: platform.onCloseRequested,
  }),
});

/** Timers of the demo level simulation (replaceable in tests). */
export interface DemoTimers {
  now(): number;
  every(ms: number, tick: () => void): () => void;
}

export const DEMO_TIMERS = new InjectionToken<DemoTimers>('DEMO_TIMERS', {
  providedIn: 'root',
  factory: () => ({
    now: () => performance.now(),
    every: (ms, tick) => {
      const handle = setInterval(tick, ms);
      return () => clearInterval(handle);
    },
  }),
});

export const SYNC_DEMO_ERROR = 'Sync is not available in demo mode';
const LEVEL_TICK_MS = 33;

interface DeviceAnswer {
  success?: boolean;
  data?: unknown;
  error?: string | null;
}

type Trim = Partial<TrimRange> | undefined;
type Handler<T> = (payload: T) => void;
const noop: UnlistenFn = () => undefined;

/** Every back-end command and event the page uses, in one place. */
@Injectable({ providedIn: 'root' })
export class BackendBridge {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demoMode = inject(DemoService).isDemoMode;
  private readonly timers = inject(DEMO_TIMERS);

  private readonly imagesDirSignal = signal<string | null>(null);
  readonly imagesDir = this.imagesDirSignal.asReadonly();
  private imagesDirRequest: Promise<string> | undefined;

  private demoMixing = false;
  private demoSpectrum = false;
  private readonly demoLevelListeners = new Set<Handler<demo.LevelRecord>>();
  private stopDemoTimer: (() => void) | undefined;

  private call<T>(cmd: string, args?: Record<string, unknown>, bytes?: Uint8Array): Promise<T> {
    return bytes ? this.channel.invoke<T>(cmd, args ?? {}, bytes) : this.channel.invoke<T>(cmd, args ?? {});
  }

  private async devices(cmd: string, fallback: string): Promise<AudioDevice[]> {
    const answer = await this.call<DeviceAnswer>(cmd);
    if (!answer?.success || !Array.isArray(answer.data)) throw new Error(answer?.error || fallback);
    return answer.data.map(toDevice);
  }

  private async demoOr<T>(value: () => T, real: () => Promise<T>): Promise<T> {
    return this.demoMode ? value() : real();
  }

  private async demoLog(message: string, value: unknown, real: () => Promise<void>): Promise<void> {
    if (this.demoMode) {
      console.log(message, value);
      return;
    }
    return real();
  }

  private async nothing(cmd: string, args?: Record<string, unknown>): Promise<void> {
    if (this.demoMode) return;
    await this.call(cmd, args);
  }

  // ---- devices and settings

  getAudioDevices(): Promise<AudioDevice[]> {
    return this.demoOr(
      () => [...demo.DEMO_INPUTS, ...demo.DEMO_VIRTUAL_OUTPUTS, ...demo.DEMO_PHYSICAL_OUTPUTS],
      () => this.devices('get_audio_devices', 'Failed to get audio devices'),
    );
  }
  getInputDevices(): Promise<AudioDevice[]> {
    return this.demoOr(() => [...demo.DEMO_INPUTS], () => this.devices('get_input_devices', 'Failed to get input devices'));
  }
  getVirtualOutputDevices(): Promise<AudioDevice[]> {
    return this.demoOr(
      () => [...demo.DEMO_VIRTUAL_OUTPUTS],
      () => this.devices('get_virtual_output_devices', 'Failed to get virtual output devices'),
    );
  }
  getPhysicalOutputDevices(): Promise<AudioDevice[]> {
    return this.demoOr(
      () => [...demo.DEMO_PHYSICAL_OUTPUTS],
      () => this.devices('get_physical_output_devices', 'Failed to get physical output devices'),
    );
  }
  getVirtualOutputsByPriority(): Promise<AudioDevice[]> {
    return this.demoOr(
      () => [...demo.DEMO_VIRTUAL_OUTPUTS],
      () => this.devices('get_virtual_outputs_by_priority', 'Failed to get virtual outputs by priority'),
    );
  }
  checkVirtualDriver(): Promise<boolean> {
    return this.demoOr(
      () => true,
      async () => {
        const answer = await this.call<DeviceAnswer>('check_virtual_driver');
        return answer?.success === true && answer.data === true;
      },
    );
  }
  getSettings(): Promise<Settings> {
    return this.demoOr(demo.demoSettings, async () => toSettings(await this.call('get_settings')));
  }
  loadSettings(): Promise<Settings> {
    return this.demoOr(demo.demoSettings, async () => toSettings(await this.call('load_settings')));
  }
  saveSettings(settings: Settings): Promise<void> {
    return this.nothing('save_settings', { settings: fromSettings(settings) });
  }
  setInputDevice(id: string): Promise<void> {
    return this.nothing('set_input_device', { deviceId: id });
  }
  setOutputDevice(id: string): Promise<void> {
    return this.nothing('set_output_device', { deviceId: id });
  }
  setPreviewDevice(id: string | null): Promise<void> {
    return this.nothing('set_preview_device', { deviceId: id });
  }
  setMicMonitoring(on: boolean): Promise<void> {
    return this.nothing('set_mic_monitoring', { enabled: on });
  }

  // ---- mixer and engine

  getMixerConfig(): Promise<MixerConfig> {
    return this.demoOr(demo.demoMixerConfig, async () => toMixerConfig(await this.call('get_mixer_config')));
  }
  setMasterVolume(v: number): Promise<void> {
    return this.nothing('set_master_volume', { volume: clamp(v, 0, 1) });
  }
  addMicrophoneChannel(id: string, name: string): Promise<unknown> {
    return this.demoOr(() => demoChannel(id, name, 'Microphone'), () => this.call('add_microphone_channel', { id, name }));
  }
  addAudioFileChannel(id: string, name: string): Promise<unknown> {
    return this.demoOr(() => demoChannel(id, name, 'AudioFile'), () => this.call('add_audio_file_channel', { id, name }));
  }
  removeChannel(id: string): Promise<void> {
    return this.nothing('remove_channel', { channelId: id });
  }
  setChannelVolume(id: string, v: number): Promise<void> {
    return this.nothing('set_channel_volume', { channelId: id, volume: v });
  }
  toggleChannelMute(id: string): Promise<boolean> {
    return this.demoOr(() => false, () => this.call<boolean>('toggle_channel_mute', { channelId: id }));
  }
  startMixing(): Promise<EngineStatus> {
    return this.demoOr(
      () => {
        this.demoMixing = true;
        this.updateDemoTimer();
        return demo.demoEngineStatus(true);
      },
      () => this.call<EngineStatus>('start_mixing'),
    );
  }
  getEngineStatus(): Promise<EngineStatus> {
    return this.demoOr(() => demo.demoEngineStatus(this.demoMixing), () => this.call<EngineStatus>('get_audio_engine_status'));
  }
  stopMixing(): Promise<void> {
    if (this.demoMode) {
      this.demoMixing = false;
      this.updateDemoTimer();
      return Promise.resolve();
    }
    return this.nothing('stop_mixing');
  }
  isMixing(): Promise<boolean> {
    return this.demoOr(() => this.demoMixing, () => this.call<boolean>('is_mixing'));
  }
  applySavedLevels(): Promise<void> {
    return this.nothing('apply_saved_levels');
  }
  setSpectrumEnabled(on: boolean): Promise<void> {
    if (this.demoMode) {
      this.demoSpectrum = on;
      return Promise.resolve();
    }
    return this.nothing('set_spectrum_enabled', { enabled: on });
  }
  setMicVolume(v: number): Promise<void> {
    return this.nothing('set_mic_volume', { volume: clamp(v, 0, 2) });
  }
  setMicMuted(muted: boolean): Promise<void> {
    return this.nothing('set_mic_muted', { muted });
  }
  setSoundboardVolume(v: number): Promise<void> {
    return this.nothing('set_soundboard_volume', { volume: v });
  }
  setMonitoringVolume(v: number): Promise<void> {
    return this.nothing('set_monitoring_volume', { volume: clamp(v, 0, 2) });
  }
  setPlayingSoundVolume(id: string, v: number): Promise<void> {
    return this.nothing('set_playing_sound_volume', { id, volume: v });
  }

  // ---- voice processing

  getNoiseSuppression(): Promise<NoiseMode> {
    return this.demoOr(() => 'standard' as NoiseMode, () => this.call<NoiseMode>('get_noise_suppression'));
  }
  setNoiseSuppression(mode: NoiseMode): Promise<void> {
    return this.demoLog('[Demo] Noise suppression set to:', mode, () => this.nothing('set_noise_suppression', { mode }));
  }
  getNoiseBenchmarks(): Promise<unknown> {
    return this.demoOr(() => ({}), () => this.call('get_noise_benchmarks'));
  }
  getVoiceGate(): Promise<boolean> {
    return this.demoOr(() => false, () => this.call<boolean>('get_voice_gate'));
  }
  setVoiceGate(on: boolean): Promise<void> {
    return this.demoLog('[Demo] Voice gate set to:', on, () => this.nothing('set_voice_gate', { enabled: on }));
  }
  getVoiceProcessing(): Promise<VoiceProcessing> {
    return this.demoOr(demo.demoVoiceProcessing, async () => toVoiceProcessing(await this.call('get_voice_processing')));
  }
  setVoiceProcessing(p: VoiceProcessing): Promise<void> {
    return this.demoLog('[Demo] Voice processing set to:', p, () =>
      this.nothing('set_voice_processing', { processing: fromVoiceProcessing(p) }),
    );
  }

  // ---- sounds, preview and waveforms

  async loadSoundFile(path: string): Promise<LoadedSoundFile> {
    if (this.demoMode) return demo.demoSoundFile(path);
    console.log('[BackendBridge] loadSoundFile called with path:', path);
    try {
      const answer = await this.call('load_sound_file', { path });
      console.log('[BackendBridge] loadSoundFile result:', answer);
      return toLoadedSoundFile(answer);
    } catch (error) {
      console.error('[BackendBridge] loadSoundFile error:', error);
      throw error;
    }
  }
  loadMultipleSoundFiles(paths: string[]): Promise<BatchItem<LoadedSoundFile>[]> {
    return this.demoOr<BatchItem<LoadedSoundFile>[]>(
      () => paths.map((p) => ({ ok: demo.demoSoundFile(p) })),
      async () => {
        const items = await this.call<unknown[]>('load_multiple_sound_files', { paths });
        return (items ?? []).map((item) => {
          const i = (item ?? {}) as { Ok?: unknown; Err?: unknown };
          return 'Ok' in i ? { ok: toLoadedSoundFile(i.Ok) } : { err: errorText(i.Err ?? '') || 'Unknown error' };
        });
      },
    );
  }
  playSound(
    id: string,
    path: string,
    volume?: number,
    speed?: number,
    generation?: number,
    trim?: Trim,
  ): Promise<boolean> {
    return this.demoOr(
      () => true,
      () =>
        this.call<boolean>('play_sound', {
          id,
          path,
          volume: volume ?? 1,
          speed: speed ?? 1,
          generation: generation ?? 0,
          ...trimArgs(trim),
        }),
    );
  }
  preloadSounds(paths: string[]): Promise<void> {
    return this.nothing('preload_sounds', { paths });
  }
  stopSound(id: string): Promise<void> {
    return this.nothing('stop_sound', { id });
  }
  stopAllSounds(): Promise<void> {
    return this.nothing('stop_all_sounds');
  }
  /** The pad sounds the engine is playing now (a page that comes back asks). */
  getPlayingSounds(): Promise<PlayingSound[]> {
    return this.demoOr<PlayingSound[]>(() => [], () => this.call<PlayingSound[]>('get_playing_sounds'));
  }
  previewSound(path: string, deviceName: string, padId: string, volume?: number, trim?: Trim): Promise<void> {
    return this.nothing('preview_sound', { path, deviceName, padId, volume: volume ?? 1, ...trimArgs(trim) });
  }
  stopPreview(): Promise<void> {
    return this.nothing('stop_preview');
  }
  getPreviewState(): Promise<unknown> {
    return this.demoOr(() => null, () => this.call('get_preview_state'));
  }
  getWaveform(path: string, buckets: number): Promise<Uint8Array> {
    return this.demoOr(
      () => demo.demoWaveformBytes(path, buckets),
      async () => Uint8Array.from((await this.call<number[]>('get_waveform', { path, buckets })) ?? []),
    );
  }
  importSoundWithHash(path: string): Promise<ImportedSound> {
    return this.demoOr(() => demo.demoImportedSound(path), () => this.call<ImportedSound>('import_sound_with_hash', { path }));
  }
  importMultipleSoundsWithHash(paths: string[]): Promise<BatchItem<ImportedSound>[]> {
    return this.demoOr<BatchItem<ImportedSound>[]>(
      () => paths.map((p) => ({ ok: demo.demoImportedSound(p) })),
      async () => {
        const items = await this.call<unknown[]>('import_multiple_sounds_with_hash', { paths });
        return (items ?? []).map((item) => {
          const i = (item ?? {}) as { Ok?: ImportedSound; Err?: string };
          return 'Ok' in i ? { ok: i.Ok as ImportedSound } : { err: i.Err as string };
        });
      },
    );
  }
  importAndNormalizeSound(path: string): Promise<ImportedSound> {
    return this.demoOr(
      () => demo.demoImportedSound(path),
      () => this.call<ImportedSound>('import_and_normalize_sound', { path }),
    );
  }
  async importMultipleAndNormalize(paths: string[]): Promise<BatchItem<ImportedSound>[]> {
    const out: BatchItem<ImportedSound>[] = [];
    for (const path of paths) {
      try {
        out.push({ ok: await this.importAndNormalizeSound(path) });
      } catch (error) {
        out.push({ err: errorText(error) });
      }
    }
    return out;
  }
  hashFile(path: string): Promise<string> {
    return this.demoOr(() => `demo_${demo.randomBase36()}`, () => this.call<string>('hash_file', { path }));
  }
  getSoundsDir(): Promise<string> {
    return this.call<string>('get_sounds_dir');
  }
  migrateSoundToNormalized(originalPath: string, soundId: string): Promise<string> {
    return this.call<string>('migrate_sound_to_normalized', { originalPath, soundId });
  }

  // ---- soundboard, folders and images

  saveSoundboardState(pads: unknown): Promise<void> {
    return this.nothing('save_soundboard', { pads });
  }
  loadSoundboardState(): Promise<unknown> {
    return this.demoOr(demo.demoSoundboard, () => this.call('load_soundboard'));
  }
  saveFolders(folders: unknown): Promise<void> {
    return this.nothing('save_folders', { folders });
  }
  loadFolders(): Promise<unknown> {
    return this.demoOr(() => demo.demoFolders(), () => this.call('load_folders'));
  }
  getImagesDir(): Promise<string> {
    if (this.demoMode) return Promise.resolve('/demo/images');
    const known = this.imagesDirSignal();
    if (known !== null) return Promise.resolve(known);
    this.imagesDirRequest ??= this.call<string>('get_images_dir').then((dir) => {
      this.imagesDirSignal.set(dir);
      return dir;
    });
    return this.imagesDirRequest;
  }
  savePadImage(padId: string, bytes: Uint8Array | readonly number[], extension: string): Promise<string> {
    return this.demoOr(
      () => `${padId}-demo.${extension}`,
      () => this.call<string>('save_pad_image', { padId, extension }, bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)),
    );
  }
  deletePadImage(padId: string): Promise<void> {
    return this.nothing('delete_pad_image', { padId });
  }
  cleanupOrphanedImages(): Promise<number> {
    return this.demoOr(() => 0, () => this.call<number>('cleanup_orphaned_images'));
  }
  storeGetHealth(): Promise<{ store: string; health: string }[]> {
    return this.demoOr(() => [], () => this.call('store_get_health'));
  }
  storeResetDamaged(store: string): Promise<void> {
    return this.nothing('store_reset_damaged', { store });
  }

  // ---- shortcuts and onboarding

  registerGlobalShortcut(soundId: string, shortcut: string): Promise<void> {
    return this.nothing('register_global_shortcut', { soundId, shortcut });
  }
  unregisterGlobalShortcut(shortcut: string): Promise<void> {
    return this.nothing('unregister_global_shortcut', { shortcut });
  }
  unregisterAllShortcuts(): Promise<void> {
    return this.nothing('unregister_all_shortcuts');
  }
  setGlobalHotkeysEnabled(on: boolean): Promise<void> {
    return this.nothing('set_global_hotkeys_enabled', { enabled: on });
  }
  getGlobalHotkeysEnabled(): Promise<boolean> {
    return this.demoOr(() => true, () => this.call<boolean>('get_global_hotkeys_enabled'));
  }
  completeOnboarding(version: number): Promise<void> {
    return this.nothing('complete_onboarding', { version });
  }
  onboardingChimePath(): Promise<string> {
    return this.demoOr(() => '/demo/onboarding-chime.wav', () => this.call<string>('onboarding_chime_path'));
  }

  // ---- sync

  syncCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
    if (this.demoMode) return Promise.reject(new Error(SYNC_DEMO_ERROR));
    return this.call<T>(name, args);
  }
  syncGetState = () => this.syncCommand('sync_get_state');
  syncSetEnabled = (enabled: boolean) => this.syncCommand('sync_set_enabled', { enabled });
  syncNow = () => this.syncCommand('sync_now');
  syncGetConflicts = () => this.syncCommand('sync_get_conflicts');
  syncResolveConflict = (kind: string, key: string, choice: string) =>
    this.syncCommand('sync_resolve_conflict', { kind, key, choice });
  syncResolveAllConflicts = (choice: string) => this.syncCommand('sync_resolve_all_conflicts', { choice });
  syncGetHeldDeletions = () => this.syncCommand('sync_get_held_deletions');
  // The deletions the user was shown; the back end confirms only those.
  syncConfirmDeletions = (deletions: readonly { kind: string; key: string; name: string }[]) =>
    this.syncCommand('sync_confirm_deletions', { deletions: deletions.map(({ kind, key, name }) => ({ kind, key, name })) });
  syncRestoreDeletions = () => this.syncCommand('sync_restore_deletions');
  syncGetSoundStatuses = () => this.syncCommand('sync_get_sound_statuses');
  syncGetDataGeneration = () => this.syncCommand('sync_get_data_generation');
  syncAckDataReload = (generation: number, sounds: boolean, folders: boolean) =>
    this.syncCommand('sync_ack_data_reload', { generation, sounds, folders });
  syncListProfiles = () => this.syncCommand('sync_list_profiles');
  syncDefaultProfileName = () => this.syncCommand('sync_default_profile_name');
  syncCreateProfile = (name: string | null, copy: unknown) => this.syncCommand('sync_create_profile', { name, copy });
  syncUseProfile = (profileId: string) => this.syncCommand('sync_use_profile', { profileId });
  syncRenameProfile = (profileId: string, name: string) => this.syncCommand('sync_rename_profile', { profileId, name });
  syncDeleteProfile = (profileId: string) => this.syncCommand('sync_delete_profile', { profileId });
  syncCopyShortcuts = (fromProfileId: string) => this.syncCommand('sync_copy_shortcuts', { fromProfileId });
  syncGetRemovedShortcuts = () => this.syncCommand('sync_get_removed_shortcuts');
  syncDismissRemovedShortcuts = () => this.syncCommand('sync_dismiss_removed_shortcuts');
  syncEraseCloudData = () => this.syncCommand('sync_erase_cloud_data');
  syncDeleteAccount = () => this.syncCommand('sync_delete_account');
  syncDismissErasedElsewhere = () => this.syncCommand('sync_dismiss_erased_elsewhere');

  // ---- framework facilities

  async readClipboardText(): Promise<string> {
    if (this.demoMode) return navigator.clipboard.readText();
    return this.channel.readClipboardText();
  }
  listenFileDrag(handlers: FileDragHandlers): Promise<UnlistenFn> {
    return this.demoOr(() => noop, () => this.channel.listenFileDrag(handlers));
  }
  onCloseRequested(handler: () => Promise<void> | void): Promise<UnlistenFn> {
    return this.demoOr(() => noop, () => this.channel.onCloseRequested(handler));
  }

  // ---- events

  /** Calls the handler with each payload of the event; resolves to the remover. */
  listenSyncEvent<T = unknown>(event: string, handler: Handler<T>): Promise<UnlistenFn> {
    if (this.demoMode) {
      if (event !== 'audio-levels') return Promise.resolve(noop);
      return Promise.resolve(this.joinDemoLevels(handler as unknown as Handler<demo.LevelRecord>));
    }
    return this.channel.listen<T>(event, handler);
  }
  private listenNamed<T>(event: string, handler: Handler<T>): Promise<UnlistenFn> {
    return this.demoOr(() => noop, () => this.channel.listen<T>(event, handler));
  }
  listenEngineStatus = (handler: Handler<EngineStatus>) => this.listenNamed('audio-device-status', handler);
  listenDevicesChanged = (handler: () => void) => this.listenNamed('audio-devices-changed', () => handler());
  listenFeedbackGuard = (handler: Handler<{ cut: string; seconds: number }>) => this.listenNamed('audio-feedback-guard', handler);
  listenNoiseFallback = (handler: Handler<{ mode: string; reason: string }>) => this.listenNamed('audio-noise-fallback', handler);
  listenSoundFinished(handler: (id: string, generation: number) => void): Promise<UnlistenFn> {
    return this.listenNamed<{ id: string; generation: number }>('sound-finished', (p) => handler(p?.id, p?.generation));
  }
  listenPreviewStarted = (handler: Handler<string>) => this.listenNamed('preview-started', handler);
  listenImportProgress = (handler: Handler<{ path: string; percent: number }>) => this.listenNamed('import-progress', handler);
  listenPreviewStopped = (handler: Handler<string>) => this.listenNamed('preview-stopped', handler);
  listenGlobalShortcut = (handler: Handler<{ soundId: string; shortcut: string }>) =>
    this.listenNamed('global-shortcut-triggered', handler);
  listenShortcutStatus = (handler: Handler<DesktopShortcutStatus>) => this.listenNamed('global-shortcut-status', handler);
  listenShortcutHeldElsewhere = (handler: Handler<HeldElsewhere>) => this.listenNamed('global-shortcut-held-elsewhere', handler);

  // ---- demo level simulation

  private joinDemoLevels(handler: Handler<demo.LevelRecord>): UnlistenFn {
    const entry: Handler<demo.LevelRecord> = (levels) => handler(levels);
    this.demoLevelListeners.add(entry);
    this.updateDemoTimer();
    return () => {
      this.demoLevelListeners.delete(entry);
      this.updateDemoTimer();
    };
  }

  private updateDemoTimer(): void {
    const wanted = this.demoMixing && this.demoLevelListeners.size > 0;
    if (wanted && !this.stopDemoTimer) {
      this.stopDemoTimer = this.timers.every(LEVEL_TICK_MS, () => this.demoLevelTick());
    } else if (!wanted && this.stopDemoTimer) {
      this.stopDemoTimer();
      this.stopDemoTimer = undefined;
    }
  }

  private demoLevelTick(): void {
    const t = this.timers.now();
    const levels = demo.simulatedLevels(t);
    if (this.demoSpectrum) levels.soundsSpectrum = demo.simulatedSpectrum(levels.soundsRms, t);
    for (const listener of [...this.demoLevelListeners]) listener(levels);
  }
}

function trimArgs(trim: Trim): Record<string, number> {
  const out: Record<string, number> = {};
  if (trim?.start !== undefined) out['trimStart'] = trim.start;
  if (trim?.end !== undefined) out['trimEnd'] = trim.end;
  return out;
}

function demoChannel(id: string, name: string, channelType: string): MixerChannel {
  return { id, name, channelType, volume: 1, muted: false, solo: false };
}
