import { Injectable, computed, effect, inject, signal, untracked } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { errorText, type AudioDevice, type Settings } from '../core/bridge-records';
import {
  NOISE_MODES,
  VOICE_ENHANCEMENTS,
  VOICE_PROCESSING_DEFAULTS,
  type NoiseMode,
  type VoiceEnhancement,
  type VoiceProcessing,
} from '../core/records';
import { ToastService } from '../core/toast.service';
import { SoundboardService } from '../library/soundboard.service';
import { MixerService, NoiseFallbackNotices, noiseModeLabel } from './mixer.service';

export interface NoiseBenchmark {
  affordable?: boolean;
  [key: string]: unknown;
}

/** The time the back end records when nothing could be measured. */
const UNMEASURED_US = 4294967295;

/** What a benchmark record says of its mode: runs, too heavy, or absent from this build (its model did not load). */
export function benchmarkVerdict(b: NoiseBenchmark | undefined): 'affordable' | 'too_heavy' | 'not_available' | null {
  if (!b) return null;
  if (b.affordable !== false) return 'affordable';
  return b['meanUs'] === UNMEASURED_US && b['p99Us'] === UNMEASURED_US ? 'not_available' : 'too_heavy';
}

/** What a measured mode costs on this computer, e.g. "Measured here: 0.9 ms per 10 ms, 9% of a core". */
export function measuredCostText(b: NoiseBenchmark | undefined): string | null {
  const mean = b?.['meanUs'];
  if (benchmarkVerdict(b) !== 'affordable' || typeof mean !== 'number' || !Number.isFinite(mean)) return null;
  const share = Math.max(1, Math.round(mean / 100));
  return `Measured here: ${(mean / 1000).toFixed(1)} ms per 10 ms, ${share}% of a core`;
}

const GATE_DELAY_MS: Record<NoiseMode, number> = { off: 20, standard: 20, strong: 10, advanced: 0, maximum: 0 };

export function isHeavyMode(mode: string): boolean {
  return NOISE_MODES.find((m) => m.mode === mode)?.heavy === true;
}

/** The notification text of a refused heavy noise mode, or null when the failure is another one. */
export function noiseRefusalText(asked: string, current: string, error: unknown): string | null {
  const text = errorText(error);
  if (text.startsWith('not_available:')) {
    return `${noiseModeLabel(asked)} is not available in this build, so it stays on ${noiseModeLabel(current)}.`;
  }
  if (!text.startsWith('too_heavy:')) return null;
  let detail = text.slice('too_heavy:'.length).trim();
  if (detail) {
    detail = detail[0].toUpperCase() + detail.slice(1);
    if (!/[.!?]$/.test(detail)) detail += '.';
  }
  const head = `${noiseModeLabel(asked)} is too heavy for this computer, so it stays on ${noiseModeLabel(current)}.`;
  return detail ? `${head} ${detail}` : head;
}

/**
 * Why a mode cannot be chosen, from what its measurement on this computer already says; null
 * while it may be tried. The words are those of the back end's refusal.
 */
export function knownNoiseRefusal(asked: string, current: string, b: NoiseBenchmark | undefined): string | null {
  const verdict = benchmarkVerdict(b);
  if (verdict === 'not_available') return noiseRefusalText(asked, current, 'not_available:');
  if (verdict !== 'too_heavy') return null;
  const ms = (key: 'meanUs' | 'p99Us') => {
    const v = b?.[key];
    return typeof v === 'number' && Number.isFinite(v) ? (v / 1000).toFixed(1) : null;
  };
  const mean = ms('meanUs');
  const p99 = ms('p99Us');
  const detail = mean && p99 ? ` this computer took ${mean} ms per 10 ms on average, and ${p99} ms for the slowest 1%` : '';
  return noiseRefusalText(asked, current, `too_heavy:${detail}`);
}

/** Name of the selected device in its list: the id when it is not listed, the fallback when none is chosen. */
function deviceName(list: readonly AudioDevice[], id: string, none: string): string {
  if (!id) return none;
  const name = list.find((d) => d.id === id)?.name;
  return name || id;
}

function missingId(list: readonly AudioDevice[], id: string): string | null {
  return id && !list.some((d) => d.id === id) ? id : null;
}

/** The device choices and the voice processing, as the user set them. */
@Injectable({ providedIn: 'root' })
export class AudioControlsService {
  private readonly bridge = inject(BackendBridge);
  private readonly mixer = inject(MixerService);
  private readonly toasts = inject(ToastService);
  private readonly library = inject(SoundboardService);

  readonly inputDevices = signal<readonly AudioDevice[]>([]);
  readonly virtualOutputDevices = signal<readonly AudioDevice[]>([]);
  readonly physicalOutputDevices = signal<readonly AudioDevice[]>([]);
  readonly settings = signal<Settings | null>(null);
  readonly loading = signal(true);
  readonly loaded = signal(false);
  readonly micVolume = signal(1);
  readonly micMuted = signal(false);
  readonly noiseSuppression = signal<NoiseMode>('standard');
  readonly noiseModeTesting = signal<NoiseMode | null>(null);
  readonly noiseBenchmarks = signal<ReadonlyMap<string, NoiseBenchmark>>(new Map());
  readonly voiceGate = signal(false);
  readonly voiceProcessing = signal<VoiceProcessing>({ ...VOICE_PROCESSING_DEFAULTS });

  readonly selectedInputId = computed(() => this.settings()?.audio.inputDeviceId ?? '');
  readonly selectedOutputId = computed(() => this.settings()?.audio.outputDeviceId ?? '');
  readonly selectedPreviewId = computed(() => this.settings()?.audio.previewDeviceId ?? '');
  readonly missingInputId = computed(() => missingId(this.inputDevices(), this.selectedInputId()));
  readonly missingOutputId = computed(() => missingId(this.virtualOutputDevices(), this.selectedOutputId()));
  readonly missingPreviewId = computed(() => missingId(this.physicalOutputDevices(), this.selectedPreviewId()));
  readonly inputDeviceName = computed(() => deviceName(this.inputDevices(), this.selectedInputId(), 'Not selected'));
  readonly outputDeviceName = computed(() => deviceName(this.virtualOutputDevices(), this.selectedOutputId(), 'Not selected'));
  readonly previewDeviceName = computed(() =>
    deviceName(this.physicalOutputDevices(), this.selectedPreviewId(), 'System Default'),
  );
  readonly micMonitoring = computed(() => this.settings()?.audio.micMonitoring ?? false);
  readonly noiseSuppressionOn = computed(() => this.noiseSuppression() !== 'off');
  readonly voiceGateDelayMs = computed(() => GATE_DELAY_MS[this.noiseSuppression()] ?? 0);
  readonly voiceEnhancementNote = computed(
    () => VOICE_ENHANCEMENTS.find((e) => e.value === this.voiceProcessing().voiceEnhancement)?.note ?? '',
  );
  readonly levelsVoice = computed(() => this.voiceProcessing().voiceEnhancement !== 'off');

  private loadRequested = false;
  private reading: Promise<void> | null = null;
  private again = false;
  private seenSelection: number;

  constructor() {
    inject(NoiseFallbackNotices).onTooSlow = () => void this.refreshNoiseBenchmarks();
    this.seenSelection = untracked(() => this.selectionSum());
    effect(() => {
      const sum = this.selectionSum();
      if (sum === this.seenSelection) return;
      this.seenSelection = sum;
      if (this.loadRequested) untracked(() => void this.reload());
    });
    let seenDevices = untracked(() => this.mixer.devicesRevision());
    effect(() => {
      const revision = this.mixer.devicesRevision();
      if (revision === seenDevices) return;
      seenDevices = revision;
      if (this.loadRequested) untracked(() => void this.reloadDevices());
    });
  }

  private selectionSum(): number {
    return this.mixer.settingsRevision() + this.mixer.deviceSelectionRevision();
  }

  load(showSpinner = true): Promise<void> {
    this.loadRequested = true;
    if (!this.reading) this.reading = this.runReads(showSpinner);
    return this.reading;
  }

  reload(): Promise<void> {
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    return this.load(false);
  }

  private async runReads(showSpinner: boolean): Promise<void> {
    try {
      do {
        this.again = false;
        await this.readAll(showSpinner);
        showSpinner = false;
      } while (this.again);
    } finally {
      this.reading = null;
    }
  }

  private async readAll(showSpinner: boolean): Promise<void> {
    this.loading.set(showSpinner || !this.loaded());
    try {
      const [inputs, physical, virtual, settings] = await Promise.all([
        this.bridge.getInputDevices(),
        this.bridge.getPhysicalOutputDevices(),
        this.bridge.getVirtualOutputsByPriority(),
        this.bridge.loadSettings(),
      ]);
      this.inputDevices.set(inputs);
      this.physicalOutputDevices.set(physical);
      this.virtualOutputDevices.set(virtual);
      this.settings.set(settings);
      this.micVolume.set(settings.audio.micVolume ?? 1);
      // The devices are listed: the benchmarks below may take seconds while they are measured.
      this.loaded.set(true);
      this.noiseSuppression.set(await this.bridge.getNoiseSuppression());
      this.voiceGate.set(await this.bridge.getVoiceGate());
      this.voiceProcessing.set(await this.bridge.getVoiceProcessing());
      this.noiseBenchmarks.set(toBenchmarks(await this.bridge.getNoiseBenchmarks()));
    } catch (error) {
      console.error('Failed to load the audio controls:', error);
    } finally {
      this.loading.set(false);
      this.loaded.set(true);
    }
  }

  async reloadDevices(): Promise<void> {
    try {
      const [inputs, physical, virtual] = await Promise.all([
        this.bridge.getInputDevices(),
        this.bridge.getPhysicalOutputDevices(),
        this.bridge.getVirtualOutputsByPriority(),
      ]);
      this.inputDevices.set(inputs);
      this.physicalOutputDevices.set(physical);
      this.virtualOutputDevices.set(virtual);
    } catch (error) {
      console.error('Failed to reload the audio devices:', error);
    }
  }

  private patchAudio(changes: Partial<Settings['audio']>): void {
    const current = this.settings();
    if (current) this.settings.set({ ...current, audio: { ...current.audio, ...changes } });
  }

  /** Counts an own device change without making this service read everything again. */
  private notifySelection(): void {
    const seen = this.selectionSum() === this.seenSelection;
    this.mixer.notifyDeviceSelectionChanged();
    if (seen) this.seenSelection = this.selectionSum();
  }

  async setInputDevice(id: string | null): Promise<void> {
    await this.bridge.setInputDevice(id ?? '');
    this.patchAudio({ inputDeviceId: id });
    this.notifySelection();
    await this.mixer.startOrRestartWithDevices();
  }

  async setOutputDevice(id: string | null): Promise<void> {
    await this.bridge.setOutputDevice(id ?? '');
    this.patchAudio({ outputDeviceId: id });
    this.notifySelection();
    await this.mixer.startOrRestartWithDevices();
  }

  async setPreviewDevice(id: string | null): Promise<void> {
    await this.library.setPreviewDevice(id);
    this.patchAudio({ previewDeviceId: id });
    this.notifySelection();
  }

  async setMicVolume(v: number): Promise<void> {
    this.micVolume.set(v);
    await this.bridge.setMicVolume(v);
  }

  async setMicMuted(muted: boolean): Promise<void> {
    const before = this.micMuted();
    this.micMuted.set(muted);
    try {
      await this.bridge.setMicMuted(muted);
    } catch (error) {
      this.micMuted.set(before);
      console.error('Failed to mute the microphone:', error);
    }
  }

  toggleMicMute(): Promise<void> {
    return this.setMicMuted(!this.micMuted());
  }

  async setMicMonitoring(on: boolean): Promise<void> {
    await this.bridge.setMicMonitoring(on);
    this.patchAudio({ micMonitoring: on });
  }

  async refreshNoiseBenchmarks(): Promise<void> {
    try {
      this.noiseBenchmarks.set(toBenchmarks(await this.bridge.getNoiseBenchmarks()));
    } catch (error) {
      console.error('Failed to read the noise suppression tests:', error);
    }
  }

  async setNoiseSuppression(mode: NoiseMode): Promise<void> {
    const current = this.noiseSuppression();
    if (mode === current) return;
    // What the measurement already says shows at once; the back end still decides.
    const known = knownNoiseRefusal(mode, current, this.noiseBenchmarks().get(mode));
    const told = known ? this.toasts.show({ key: 'noise-mode', tone: 'error', message: known }) : null;
    const heavy = isHeavyMode(mode);
    if (heavy) this.noiseModeTesting.set(mode);
    try {
      await this.bridge.setNoiseSuppression(mode);
    } catch (error) {
      const text = noiseRefusalText(mode, current, error);
      if (text) this.toasts.show({ key: 'noise-mode', tone: 'error', message: text });
      else console.error('Failed to set noise suppression:', error);
      return;
    } finally {
      if (heavy) {
        if (this.noiseModeTesting() === mode) this.noiseModeTesting.set(null);
        void this.refreshNoiseBenchmarks();
      }
    }
    if (told) this.toasts.dismiss(told);
    this.noiseSuppression.set(mode);
    try {
      if (mode === 'off' && this.voiceGate()) {
        await this.bridge.setVoiceGate(false);
        this.voiceGate.set(false);
      }
    } catch (error) {
      console.error('Failed to toggle voice gate:', error);
    }
    await this.mixer.startOrRestartWithDevices();
  }

  async toggleVoiceGate(): Promise<void> {
    if (this.noiseSuppression() === 'off') return;
    const next = !this.voiceGate();
    try {
      await this.bridge.setVoiceGate(next);
      this.voiceGate.set(next);
      await this.mixer.startOrRestartWithDevices();
    } catch (error) {
      console.error('Failed to toggle voice gate:', error);
    }
  }

  async updateVoiceProcessing(changes: Partial<VoiceProcessing>): Promise<void> {
    const current = this.voiceProcessing();
    const next = { ...current, ...changes };
    try {
      await this.bridge.setVoiceProcessing(next);
      this.voiceProcessing.set(next);
      if (next.echoCancellation !== current.echoCancellation) await this.mixer.startOrRestartWithDevices();
    } catch (error) {
      console.error('Failed to set the voice processing:', error);
    }
  }

  setVoiceEnhancement(preset: VoiceEnhancement): Promise<void> {
    return this.updateVoiceProcessing({ voiceEnhancement: preset });
  }

  setDucking(db: number): Promise<void> {
    return this.updateVoiceProcessing({ duckingDb: Number.isFinite(db) ? db : 0 });
  }
}

function toBenchmarks(raw: unknown): Map<string, NoiseBenchmark> {
  const out = new Map<string, NoiseBenchmark>();
  if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
    for (const [mode, value] of Object.entries(raw as Record<string, unknown>)) {
      if (value && typeof value === 'object') out.set(mode, value as NoiseBenchmark);
    }
  }
  return out;
}
