import { DOCUMENT, Injectable, InjectionToken, NgZone, OnDestroy, inject } from '@angular/core';
import { ThemeService } from './theme.service';
import { UI_CLOCK } from './tokens';

export interface FrameScheduler {
  request(callback: (time: number) => void): unknown;
  cancel(handle: unknown): void;
  /** A callback after `ms` milliseconds, between frames (default: a timer). */
  wait?(callback: () => void, ms: number): unknown;
  cancelWait?(handle: unknown): void;
}

export const FRAME_SCHEDULER = new InjectionToken<FrameScheduler>('FRAME_SCHEDULER', {
  providedIn: 'root',
  factory: () => ({
    request: (callback) => requestAnimationFrame(callback),
    cancel: (handle) => cancelAnimationFrame(handle as number),
    wait: (callback, ms) => setTimeout(callback, ms),
    cancelWait: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  }),
});

export type FrameTask = (time: number, delta: number) => void;
export type FrameVerdict = 'pending' | 'smooth' | 'slow';

/**
 * Judges windows of frames: slow when too many frames cost more than the budget. A frame's cost is
 * what the page itself spent on it; the window is measured in time passed, which is the cost
 * unless given apart (a frame drawn for new data, after a wait of the page's own choosing).
 */
export class FrameMonitor {
  private frames = 0;
  private slow = 0;
  private elapsed = 0;

  constructor(
    private readonly windowMs = 2000,
    private readonly maxSlowShare = 0.1,
    private readonly budgetMs = 25,
  ) {}

  recordFrame(cost: number, passed = cost): FrameVerdict {
    if (!Number.isFinite(cost) || cost <= 0 || !Number.isFinite(passed) || passed <= 0) return 'pending';
    this.frames++;
    if (cost > this.budgetMs) this.slow++;
    this.elapsed += passed;
    if (this.elapsed < this.windowMs) return 'pending';
    const verdict = this.slow > this.frames * this.maxSlowShare ? 'slow' : 'smooth';
    this.reset();
    return verdict;
  }

  reset(): void {
    this.frames = 0;
    this.slow = 0;
    this.elapsed = 0;
  }
}

const PAUSE_MS = 250;
const SLOW_WINDOWS_FOR_DOWNGRADE = 2;
/**
 * Tasks that draw data run on the frame after the data changed (see `changed`) and, while none
 * comes, at this interval: above the engine's report interval, so that a stream of reports alone
 * paces them.
 */
export const DATA_IDLE_MS = 50;

export interface FrameOptions {
  /** Counts this task's frames for the dropped-frame watch. */
  measure?: boolean;
  /**
   * Runs the task at the rate of the data it draws, not on every display frame: on the frame after
   * `changed` and, without new data, every DATA_IDLE_MS. Its delta is the time since it last ran.
   */
  paced?: boolean;
}

interface Registration {
  task: FrameTask;
  measure: boolean;
  paced: boolean;
  live: boolean;
}

/**
 * The one per-frame loop of the page; runs only while tasks exist and the page is visible. With
 * paced tasks only, it asks for a frame only when new data came or their interval passed.
 */
@Injectable({ providedIn: 'root' })
export class FrameLoop implements OnDestroy {
  private readonly scheduler = inject(FRAME_SCHEDULER);
  private readonly zone = inject(NgZone);
  private readonly document = inject(DOCUMENT);
  private readonly theme = inject(ThemeService);
  private readonly clock = inject(UI_CLOCK);

  private readonly registrations = new Set<Registration>();
  private snapshot: Registration[] = [];
  private measuring = 0;
  private everyFrame = 0;
  private handle: unknown = undefined;
  private waitHandle: unknown = undefined;
  private requestedAt = 0;
  private running = false;
  private lastTime: number | undefined;
  private lastPaced: number | undefined;
  private lastMeasured: number | undefined;
  private dataChanged = false;
  private readonly monitor = new FrameMonitor();
  private warmedUp = false;
  private badWindows = 0;
  private readonly onVisibility = () => (this.document.hidden ? this.stop() : this.ensureRunning());

  constructor() {
    this.document.addEventListener('visibilitychange', this.onVisibility);
  }

  add(task: FrameTask, options: FrameOptions = {}): () => void {
    const reg: Registration = { task, measure: options.measure === true, paced: options.paced === true, live: true };
    this.registrations.add(reg);
    this.snapshot = [...this.registrations];
    if (reg.measure) this.measuring++;
    if (!reg.paced) this.everyFrame++;
    if (!this.running && this.waitHandle !== undefined && !reg.paced) this.requestNow();
    this.ensureRunning();
    return () => {
      if (!reg.live) return;
      reg.live = false;
      this.registrations.delete(reg);
      this.snapshot = [...this.registrations];
      if (reg.measure) this.measuring--;
      if (!reg.paced) this.everyFrame--;
      if (this.registrations.size === 0) this.stop();
    };
  }

  /**
   * New data for the paced tasks: they run on the next frame, which sets the idle wait again from
   * there: while data comes more often than the interval, the wait never ends.
   */
  changed(): void {
    this.dataChanged = true;
    if (!this.running && this.waitHandle !== undefined && this.handle === undefined && !this.document.hidden) this.request();
  }

  ngOnDestroy(): void {
    this.document.removeEventListener('visibilitychange', this.onVisibility);
    for (const reg of this.registrations) reg.live = false;
    this.registrations.clear();
    this.snapshot = [];
    this.measuring = 0;
    this.stop();
  }

  private ensureRunning(): void {
    if (this.running || this.handle !== undefined || this.waitHandle !== undefined) return;
    if (this.registrations.size === 0 || this.document.hidden) return;
    this.lastTime = this.lastPaced = this.lastMeasured = undefined;
    this.monitor.reset();
    this.warmedUp = false;
    this.badWindows = 0;
    this.request();
  }

  private stop(): void {
    if (this.handle !== undefined) {
      this.scheduler.cancel(this.handle);
      this.handle = undefined;
    }
    this.cancelWait();
    if (!this.running) this.lastTime = this.lastPaced = this.lastMeasured = undefined;
  }

  private cancelWait(): void {
    if (this.waitHandle === undefined) return;
    if (this.scheduler.cancelWait) this.scheduler.cancelWait(this.waitHandle);
    else clearTimeout(this.waitHandle as ReturnType<typeof setTimeout>);
    this.waitHandle = undefined;
  }

  private request(): void {
    this.requestedAt = this.clock();
    this.zone.runOutsideAngular(() => {
      this.handle = this.scheduler.request((time) => this.frame(time));
    });
  }

  private requestNow(): void {
    this.cancelWait();
    if (this.handle === undefined && !this.document.hidden) this.request();
  }

  /** The next frame: at once while a task wants every frame, else when the paced tasks are due. */
  private scheduleNext(): void {
    if (this.registrations.size === 0 || this.document.hidden || this.handle !== undefined || this.waitHandle !== undefined)
      return;
    const wait = this.lastPaced === undefined ? 0 : this.lastPaced + DATA_IDLE_MS - this.clock();
    if (this.everyFrame > 0 || this.dataChanged || wait <= 0) {
      this.request();
      return;
    }
    const run = () => {
      this.waitHandle = undefined;
      this.scheduleNext();
    };
    this.zone.runOutsideAngular(() => {
      this.waitHandle = this.scheduler.wait ? this.scheduler.wait(run, wait) : setTimeout(run, wait);
    });
  }

  private frame(time: number): void {
    this.handle = undefined;
    this.running = true;
    // The page's own share of the frame: from asking for it to its tasks' end.
    const asked = this.requestedAt;
    try {
      const delta = this.lastTime === undefined ? 0 : time - this.lastTime;
      this.lastTime = time;
      const pacedDue =
        this.dataChanged || this.lastPaced === undefined || time - this.lastPaced >= DATA_IDLE_MS - 1;
      const pacedDelta = this.lastPaced === undefined ? 0 : time - this.lastPaced;
      if (pacedDue) {
        this.lastPaced = time;
        this.dataChanged = false;
        // Ending a wait wakes the page for nothing while data keeps coming.
        this.cancelWait();
      }
      const paused = (pacedDue ? Math.max(delta, pacedDelta) : delta) > PAUSE_MS;
      const measured = this.measuring > 0;
      for (const reg of this.snapshot) {
        if (!reg.live || (reg.paced && !pacedDue)) continue;
        try {
          reg.task(time, paused ? 0 : reg.paced ? pacedDelta : delta);
        } catch (error) {
          console.error('Frame task failed:', error);
        }
      }
      if (paused) {
        this.monitor.reset();
        this.badWindows = 0;
        this.lastMeasured = undefined;
      } else if (measured) {
        const passed = this.lastMeasured === undefined ? 0 : time - this.lastMeasured;
        this.lastMeasured = time;
        if (passed > 0) this.judge(this.monitor.recordFrame(Math.max(this.clock(), time) - asked, passed));
      }
    } finally {
      this.running = false;
      this.scheduleNext();
    }
  }

  private judge(verdict: FrameVerdict): void {
    if (verdict === 'pending') return;
    if (!this.warmedUp) {
      this.warmedUp = true;
      return;
    }
    if (verdict === 'smooth') {
      this.badWindows = 0;
      return;
    }
    if (++this.badWindows >= SLOW_WINDOWS_FOR_DOWNGRADE) {
      this.badWindows = 0;
      try {
        this.theme.downgradeAuto();
      } catch (error) {
        console.error('Frame task failed:', error);
      }
    }
  }
}
