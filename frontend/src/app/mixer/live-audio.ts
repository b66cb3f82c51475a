import { Injectable, NgZone, inject } from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { UI_CLOCK } from '../theme/tokens';
import { FrameLoop } from '../theme/frame-loop';

export const SPECTRUM_BANDS = 14;
export const LEVEL_GAIN = 3;
export const SILENCE = 0.001;
export const STALE_MS = 500;
export const DUCKING_CEILING_DB = 30;
export const ATTACK_MS = 40;
export const RELEASE_MS = 250;
export const PEAK_HOLD_MS = 600;
export const PEAK_FALL_PER_S = 0.8;
/** The engine's interval between level reports: readers draw no more often than this. */
export const REPORT_INTERVAL_MS = 33;

/** A reported level as drawn: raised by the gain and kept within 0..1. */
export function gained(value: unknown): number {
  const x = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  return Math.min(Math.max(x, 0) * LEVEL_GAIN, 1);
}

/** One step of the rise-fast, fall-slow smoothing. */
export function smoothToward(value: number, target: number, dt: number): number {
  if (!(dt > 0)) return value;
  if (!Number.isFinite(value)) return 0;
  if (!Number.isFinite(target)) return value;
  const tau = target > value ? ATTACK_MS : RELEASE_MS;
  return value + (target - value) * (1 - Math.exp(-dt / tau));
}

/** A peak that stays for a while, then falls at a fixed speed, never below the level. */
export class PeakHold {
  value = 0;
  private held = 0;

  constructor(
    private readonly holdMs = PEAK_HOLD_MS,
    private readonly fallPerS = PEAK_FALL_PER_S,
  ) {}

  update(level: number, dt: number): number {
    const l = Number.isFinite(level) ? level : 0;
    const d = Number.isFinite(dt) && dt > 0 ? dt : 0;
    if (l >= this.value) {
      this.value = l;
      this.held = 0;
      return this.value;
    }
    this.held += d;
    const beyond = Math.min(d, this.held - this.holdMs);
    if (beyond > 0) this.value = Math.max(l, this.value - (this.fallPerS * beyond) / 1000);
    return this.value;
  }

  reset(): void {
    this.value = 0;
    this.held = 0;
  }
}

export interface LiveLevels {
  input: number;
  output: number;
  monitoring: number;
  preview: number;
  sounds: number;
  inputPeak: number;
  outputPeak: number;
  soundsPeak: number;
  duckingDb: number;
  spectrum: Float32Array;
}

type LevelName = 'input' | 'output' | 'monitoring' | 'preview' | 'sounds';
type PeakName = 'input' | 'output' | 'sounds';
const LEVELS: readonly LevelName[] = ['input', 'output', 'monitoring', 'preview', 'sounds'];
const PEAKS: readonly PeakName[] = ['input', 'output', 'sounds'];
const PEAK_KEY = { input: 'inputPeak', output: 'outputPeak', sounds: 'soundsPeak' } as const;

/** The engine's level reports as smoothed values that can be drawn on every frame. */
@Injectable({ providedIn: 'root' })
export class LiveAudio {
  private readonly bridge = inject(BackendBridge);
  private readonly frames = inject(FrameLoop);
  private readonly zone = inject(NgZone);
  private readonly clock = inject(UI_CLOCK);

  readonly levels: LiveLevels = {
    input: 0,
    output: 0,
    monitoring: 0,
    preview: 0,
    sounds: 0,
    inputPeak: 0,
    outputPeak: 0,
    soundsPeak: 0,
    duckingDb: 0,
    spectrum: new Float32Array(SPECTRUM_BANDS),
  };
  private readonly targets: Record<LevelName, number> = { input: 0, output: 0, monitoring: 0, preview: 0, sounds: 0 };
  private readonly peakTargets: Record<PeakName, number> = { input: 0, output: 0, sounds: 0 };
  private readonly spectrumTargets = new Float32Array(SPECTRUM_BANDS);
  private readonly holds: Record<PeakName, PeakHold> = { input: new PeakHold(), output: new PeakHold(), sounds: new PeakHold() };
  private owners = 0;
  private startCount = 0;
  private pending: Promise<void> | null = null;
  private unlisten: (() => void)[] = [];
  private lastReport = 0;
  private reports = 0;
  private drawnReports = 0;
  private lastDue = -Infinity;
  private due = true;
  private readonly wakeListeners = new Set<() => void>();
  private removeTask: (() => void) | null = null;

  get active(): boolean {
    return this.removeTask !== null;
  }

  /**
   * Whether readers draw on this frame: once for each new report, and while the values settle
   * after the reports stop, at the report rate. Between reports the values change too little to show.
   */
  get drawDue(): boolean {
    return this.due || !this.active;
  }

  acquire(): { started: Promise<void>; release: () => void } {
    this.owners++;
    let released = false;
    return {
      started: this.start(),
      release: () => {
        if (released) return;
        released = true;
        if (--this.owners <= 0) {
          this.owners = 0;
          this.stop();
        }
      },
    };
  }

  start(): Promise<void> {
    if (this.pending) return this.pending;
    if (this.unlisten.length > 0) return Promise.resolve();
    const count = ++this.startCount;
    const keep = (remove: () => void) => {
      if (count === this.startCount) this.unlisten.push(remove);
      else remove();
    };
    const run = async () => {
      try {
        keep(await this.bridge.listenSyncEvent<Record<string, unknown>>('audio-levels', (p) => this.onLevels(p)));
        if (count !== this.startCount) return;
        keep(await this.bridge.listenSyncEvent<number>('preview-level', (p) => this.onPreview(p)));
      } catch (error) {
        if (count === this.startCount) {
          this.stop();
          throw error;
        }
      } finally {
        if (count === this.startCount) this.pending = null;
      }
    };
    const started = run();
    this.pending = started;
    return started;
  }

  stop(): void {
    this.startCount++;
    for (const remove of this.unlisten.splice(0)) remove();
    this.removeTask?.();
    this.removeTask = null;
    this.pending = null;
    for (const name of LEVELS) this.targets[name] = 0;
    for (const name of PEAKS) {
      this.peakTargets[name] = 0;
      this.holds[name].reset();
    }
    this.spectrumTargets.fill(0);
    this.zeroLevels();
  }

  onWake(listener: () => void): () => void {
    this.wakeListeners.add(listener);
    return () => this.wakeListeners.delete(listener);
  }

  /** Takes one "audio-levels" report. */
  onLevels(payload: Record<string, unknown> | null | undefined): void {
    const p = payload ?? {};
    this.targets.input = gained(p['inputRms']);
    this.targets.output = gained(p['outputRms']);
    this.targets.monitoring = gained(p['monitoringRms']);
    this.targets.sounds = gained(p['soundsRms']);
    this.peakTargets.input = gained(p['inputPeak']);
    this.peakTargets.output = gained(p['outputPeak']);
    this.peakTargets.sounds = gained(p['soundsPeak']);
    const ducking = typeof p['duckingDb'] === 'number' && Number.isFinite(p['duckingDb']) ? (p['duckingDb'] as number) : 0;
    this.levels.duckingDb = Math.min(Math.max(ducking, 0), DUCKING_CEILING_DB);
    const spectrum = p['soundsSpectrum'];
    const valid =
      Array.isArray(spectrum) &&
      spectrum.length === SPECTRUM_BANDS &&
      spectrum.every((v) => typeof v === 'number' && Number.isFinite(v));
    for (let i = 0; i < SPECTRUM_BANDS; i++) {
      this.spectrumTargets[i] = valid ? Math.min(Math.max((spectrum[i] as number) / 255, 0), 1) : 0;
    }
    this.wake();
  }

  /** Takes one "preview-level" report. */
  onPreview(payload: unknown): void {
    this.targets.preview = gained(payload);
    this.wake();
  }

  private wake(): void {
    this.lastReport = this.clock();
    this.reports++;
    this.frames.changed();
    if (this.removeTask || this.silent()) return;
    this.zone.runOutsideAngular(() => {
      this.removeTask = this.frames.add((now, dt) => this.frame(dt), { paced: true });
      for (const listener of [...this.wakeListeners]) {
        try {
          listener();
        } catch (error) {
          console.error('[LiveAudio] Wake listener failed:', error);
        }
      }
    });
  }

  private silent(): boolean {
    const l = this.levels;
    for (const name of LEVELS) if (this.targets[name] >= SILENCE || l[name] !== 0) return false;
    for (const name of PEAKS) if (this.peakTargets[name] >= SILENCE || l[PEAK_KEY[name]] !== 0) return false;
    for (let i = 0; i < SPECTRUM_BANDS; i++) if (this.spectrumTargets[i] >= SILENCE || l.spectrum[i] !== 0) return false;
    return l.duckingDb === 0;
  }

  /** One frame of smoothing; public for tests that drive time by hand. */
  frame(dt: number): void {
    const l = this.levels;
    const now = this.clock();
    const quiet = now - this.lastReport > REPORT_INTERVAL_MS * 1.5;
    this.due = this.reports !== this.drawnReports || (quiet && now - this.lastDue >= REPORT_INTERVAL_MS);
    if (this.due) {
      this.drawnReports = this.reports;
      this.lastDue = now;
    }
    if (now - this.lastReport > STALE_MS) {
      for (const name of LEVELS) this.targets[name] = 0;
      for (const name of PEAKS) this.peakTargets[name] = 0;
      this.spectrumTargets.fill(0);
      l.duckingDb = 0;
    }
    for (const name of LEVELS) l[name] = settle(l[name], this.targets[name], dt);
    for (let i = 0; i < SPECTRUM_BANDS; i++) l.spectrum[i] = settle(l.spectrum[i], this.spectrumTargets[i], dt);
    let anyPeak = false;
    for (const name of PEAKS) {
      const peak = this.holds[name].update(Math.max(l[name], this.peakTargets[name]), dt);
      l[PEAK_KEY[name]] = peak;
      if (peak > SILENCE) anyPeak = true;
    }
    if (!anyPeak) for (const name of PEAKS) l[PEAK_KEY[name]] = 0;
    if (!anyPeak && l.duckingDb === 0 && LEVELS.every((n) => l[n] === 0) && l.spectrum.every((v) => v === 0)) {
      this.removeTask?.();
      this.removeTask = null;
    }
  }

  private zeroLevels(): void {
    const l = this.levels;
    for (const name of LEVELS) l[name] = 0;
    for (const name of PEAKS) l[PEAK_KEY[name]] = 0;
    l.duckingDb = 0;
    l.spectrum.fill(0);
  }
}

function settle(value: number, rawTarget: number, dt: number): number {
  const target = rawTarget < SILENCE ? 0 : rawTarget;
  const next = smoothToward(value, target, dt);
  return target === 0 && next < SILENCE ? 0 : next;
}
