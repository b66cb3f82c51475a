import { Injectable, computed, inject, signal } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { errorText, type AudioDevice, type EngineStatus, type MixerChannel, type MixerConfig, type Settings } from '../core/bridge-records';
import { ToastService } from '../core/toast.service';
import { NOISE_MODES } from '../core/records';

/** The texts shown for each lost stream of a running engine, in stream order. */
export function deviceProblems(status: EngineStatus | null): string[] {
  if (!status?.running) return [];
  const out: string[] = [];
  if (status.input?.state === 'lost') {
    out.push(`Microphone "${status.input.device ?? ''}" is not available. Your voice is not being sent.`);
  }
  if (status.output?.state === 'lost') {
    out.push(`Output "${status.output.device ?? ''}" is not available. Nothing is reaching the virtual microphone.`);
  }
  if (status.monitoring?.state === 'lost') {
    const device = status.monitoring.device;
    const name = device === 'default' ? 'The system default output' : `Preview device "${device ?? ''}"`;
    out.push(`${name} is not available. You will not hear the mix.`);
  }
  return out;
}

/** Follows and drives the audio engine: mixing, stream status, devices and the three main volumes. */
@Injectable({ providedIn: 'root' })
export class MixerService {
  private readonly bridge = inject(BackendBridge);

  private readonly configSig = signal<MixerConfig | null>(null);
  private readonly runningSig = signal(false);
  private readonly devicesSig = signal<readonly AudioDevice[]>([]);
  private readonly driverSig = signal<boolean | null>(null);
  private readonly loadingSig = signal(false);
  private readonly errorSig = signal<string | null>(null);
  private readonly soundboardSig = signal(1);
  private readonly monitoringSig = signal(1);
  private readonly statusSig = signal<EngineStatus | null>(null);
  private listening = false;

  readonly config = this.configSig.asReadonly();
  readonly isRunning = this.runningSig.asReadonly();
  readonly devices = this.devicesSig.asReadonly();
  readonly virtualDriverInstalled = this.driverSig.asReadonly();
  readonly loading = this.loadingSig.asReadonly();
  readonly error = this.errorSig.asReadonly();
  readonly soundboardVolume = this.soundboardSig.asReadonly();
  readonly monitoringVolume = this.monitoringSig.asReadonly();
  readonly engineStatus = this.statusSig.asReadonly();
  readonly settingsRevision = signal(0);
  readonly deviceSelectionRevision = signal(0);
  readonly devicesRevision = signal(0);

  readonly masterVolume = computed(() => this.configSig()?.masterVolume ?? 1);
  readonly channels = computed<readonly MixerChannel[]>(() => this.configSig()?.channels ?? []);
  readonly inputDevices = computed(() => this.devicesSig().filter((d) => d.deviceType === 'InputPhysical'));
  readonly deviceProblems = computed(() => deviceProblems(this.statusSig()));
  readonly inputLost = computed(() => this.statusSig()?.input?.state === 'lost');
  readonly outputLost = computed(() => this.statusSig()?.output?.state === 'lost');
  readonly monitoringLost = computed(() => this.statusSig()?.monitoring?.state === 'lost');

  private fail(error: unknown): void {
    this.errorSig.set(errorText(error));
  }

  async initialize(): Promise<void> {
    this.loadingSig.set(true);
    this.errorSig.set(null);
    try {
      if (!this.listening) {
        this.listening = true;
        await this.bridge.listenEngineStatus((status) => this.applyEngineStatus(status));
        await this.bridge.listenDevicesChanged(() => {
          void this.refreshDevices().then(() => this.devicesRevision.update((n) => n + 1));
        });
      }
      const [config, devices, driver, status] = await Promise.all([
        this.bridge.getMixerConfig(),
        this.bridge.getAudioDevices(),
        this.bridge.checkVirtualDriver(),
        this.bridge.getEngineStatus(),
      ]);
      this.configSig.set(config);
      this.devicesSig.set(devices);
      this.driverSig.set(driver);
      this.applyEngineStatus(status);

      const settings = await this.bridge.loadSettings();
      this.takeVolumes(settings);
      await this.bridge.applySavedLevels();

      if (!status?.running) {
        if (settings.audio.inputDeviceId && settings.audio.outputDeviceId) {
          console.log('[MixerService] Auto-starting mixer...');
          await this.start();
        } else {
          console.log('[MixerService] Cannot auto-start: missing input or output device');
        }
      }
    } catch (error) {
      console.error('Failed to initialize mixer:', error);
      this.fail(error);
    } finally {
      this.loadingSig.set(false);
    }
  }

  private takeVolumes(settings: Settings): void {
    this.soundboardSig.set(settings.audio.soundboardVolume ?? 1);
    this.monitoringSig.set(settings.audio.monitoringVolume ?? 1);
    this.showMasterVolume(settings.audio.masterVolume ?? 1);
  }

  /** Takes a stream status unless an older one arrived after a newer one. */
  applyEngineStatus(status: EngineStatus | null | undefined): void {
    if (!status) return;
    const held = this.statusSig();
    if (held && status.revision < held.revision) return;
    this.statusSig.set(status);
    this.runningSig.set(status.running === true);
  }

  async refreshDevices(): Promise<void> {
    try {
      this.devicesSig.set(await this.bridge.getAudioDevices());
    } catch (error) {
      this.fail(error);
    }
  }

  notifyDeviceSelectionChanged(): void {
    this.deviceSelectionRevision.update((n) => n + 1);
  }

  async setMasterVolume(v: number): Promise<void> {
    await this.bridge.setMasterVolume(v);
    this.showMasterVolume(v);
  }

  async setSoundboardVolume(v: number): Promise<void> {
    await this.bridge.setSoundboardVolume(v);
    this.soundboardSig.set(v);
  }

  async setMonitoringVolume(v: number): Promise<void> {
    await this.bridge.setMonitoringVolume(v);
    this.monitoringSig.set(v);
  }

  showMasterVolume(v: number): void {
    const config = this.configSig();
    if (config) this.configSig.set({ ...config, masterVolume: v });
  }

  async applySyncedSettings(settings: Settings): Promise<void> {
    this.takeVolumes(settings);
    try {
      await this.bridge.applySavedLevels();
    } catch (error) {
      console.error('Failed to apply the synced levels:', error);
    }
    await this.startOrRestartWithDevices();
    this.settingsRevision.update((n) => n + 1);
  }

  async start(): Promise<void> {
    try {
      this.applyEngineStatus(await this.bridge.startMixing());
      this.errorSig.set(null);
    } catch (error) {
      this.fail(error);
    }
  }

  async stop(): Promise<void> {
    try {
      await this.bridge.stopMixing();
      this.runningSig.set(false);
    } catch (error) {
      this.fail(error);
    }
  }

  async startOrRestartWithDevices(): Promise<void> {
    let settings: Settings;
    try {
      settings = await this.bridge.loadSettings();
    } catch (error) {
      this.fail(error);
      return;
    }
    if (!settings.audio.inputDeviceId || !settings.audio.outputDeviceId) {
      console.log('[MixerService] Cannot start: missing input or output device');
      await this.stop();
      return;
    }
    await this.start();
  }

  clearError(): void {
    this.errorSig.set(null);
  }

  async refreshConfig(): Promise<void> {
    try {
      this.configSig.set(await this.bridge.getMixerConfig());
    } catch (error) {
      console.error('Failed to refresh config:', error);
    }
  }

  async addMicrophoneChannel(name: string): Promise<MixerChannel | null> {
    return this.addChannel(`mic_${Date.now()}`, name, (id) => this.bridge.addMicrophoneChannel(id, name));
  }

  async addAudioFileChannel(name: string): Promise<MixerChannel | null> {
    return this.addChannel(`audio_${Date.now()}`, name, (id) => this.bridge.addAudioFileChannel(id, name));
  }

  private async addChannel(id: string, name: string, add: (id: string) => Promise<unknown>): Promise<MixerChannel | null> {
    try {
      await add(id);
      await this.refreshConfig();
      return this.channels().find((c) => c.id === id) ?? { id, name, channelType: '', volume: 1, muted: false, solo: false };
    } catch (error) {
      this.fail(error);
      return null;
    }
  }

  async removeChannel(id: string): Promise<void> {
    await this.channelCommand(() => this.bridge.removeChannel(id));
  }

  async setChannelVolume(id: string, v: number): Promise<void> {
    await this.channelCommand(() => this.bridge.setChannelVolume(id, v));
  }

  async toggleChannelMute(id: string): Promise<void> {
    await this.channelCommand(() => this.bridge.toggleChannelMute(id));
  }

  private async channelCommand(run: () => Promise<unknown>): Promise<void> {
    try {
      await run();
      await this.refreshConfig();
    } catch (error) {
      this.fail(error);
    }
  }
}

export function noiseModeLabel(mode: string): string {
  return NOISE_MODES.find((m) => m.mode === mode)?.label ?? mode;
}

const FEEDBACK_TEXTS: Record<string, (n: number) => string> = {
  monitoring: (n) =>
    `Feedback loop: your speakers play your mic back into it. Mic monitoring is off for ${n} s. Use headphones, or turn mic monitoring off.`,
  microphone: (n) =>
    `Feedback loop: your microphone picks up what Tessarindo plays (an input such as Stereo Mix). Your mic is muted for ${n} s. Choose another input device.`,
};

const FALLBACK_TEXTS: Record<string, string> = {
  too_slow: ' could not keep up on this computer, so Standard runs instead. It will be tested again when you choose it.',
  too_heavy: ' is too heavy for this computer, so Standard runs instead.',
  load_failed: ' is not available in this build, so Standard runs instead.',
};

/** Turns the engine's feedback-loop guard into notifications. */
@Injectable({ providedIn: 'root' })
export class FeedbackGuardNotices {
  private readonly bridge = inject(BackendBridge);
  private readonly toasts = inject(ToastService);
  private started: Promise<unknown> | null = null;

  start(): Promise<unknown> {
    this.started ??= this.bridge.listenFeedbackGuard((payload) => this.show(payload));
    return this.started;
  }

  show(payload: { cut: string; seconds: number }): void {
    const text = FEEDBACK_TEXTS[payload?.cut];
    if (text) {
      const n = Math.max(1, Math.round(Number(payload.seconds) || 0));
      this.toasts.show({ key: 'feedback-guard', icon: '🔁', tone: 'error', message: text(n), duration: n * 1000 });
    } else if (payload?.cut === 'none') {
      this.toasts.show({ key: 'feedback-guard', icon: '🎙', message: 'Feedback loop guard: sound is back on', duration: 3000 });
    }
  }
}

/** Turns the engine's noise suppression fallbacks into notifications. */
@Injectable({ providedIn: 'root' })
export class NoiseFallbackNotices {
  private readonly bridge = inject(BackendBridge);
  private readonly toasts = inject(ToastService);
  private started: Promise<unknown> | null = null;
  /** Set by the audio controls, which read the benchmarks again after a slow mode. */
  onTooSlow: (() => void) | null = null;

  start(): Promise<unknown> {
    this.started ??= this.bridge.listenNoiseFallback((payload) => this.show(payload));
    return this.started;
  }

  show(payload: { mode: string; reason: string }): void {
    const rest = FALLBACK_TEXTS[payload?.reason];
    if (!rest) return;
    this.toasts.show({ key: 'noise-mode', tone: 'error', message: noiseModeLabel(payload.mode) + rest });
    if (payload.reason === 'too_slow') this.onTooSlow?.();
  }
}
