import { DOCUMENT, Injectable, InjectionToken, NgZone, OnDestroy, inject } from '@angular/core';
import { ThemeService } from './theme.service';

export interface FrameScheduler {
  request(callback: (time: number) => void): unknown;
  cancel(handle: unknown): void;
}

export const FRAME_SCHEDULER = new InjectionToken<FrameScheduler>('FRAME_SCHEDULER', {
  providedIn: 'root',
  factory: () => ({
    request: (callback) => requestAnimationFrame(callback),
    cancel: (handle) => cancelAnimationFrame(handle as number),
  }),
});

export type FrameTask = (time: number, delta: number) => void;
export type FrameVerdict = 'pending' | 'smooth' | 'slow';

/** Judges windows of frame times: slow when too many frames overran the budget. */
export class FrameMonitor {
  private frames = 0;
  private slow = 0;
  private elapsed = 0;

  constructor(
    private readonly windowMs = 2000,
    private readonly maxSlowShare = 0.1,
    private readonly budgetMs = 25,
  ) {}

  recordFrame(delta: number): FrameVerdict {
    if (!Number.isFinite(delta) || delta <= 0) return 'pending';
    this.frames++;
    if (delta > this.budgetMs) this.slow++;
    this.elapsed += delta;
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

interface Registration {
  task: FrameTask;
  measure: boolean;
  live: boolean;
}

/** The one per-frame loop of the page; runs only while tasks exist and the page is visible. */
@Injectable({ providedIn: 'root' })
export class FrameLoop implements OnDestroy {
  private readonly scheduler = inject(FRAME_SCHEDULER);
  private readonly zone = inject(NgZone);
  private readonly document = inject(DOCUMENT);
  private readonly theme = inject(ThemeService);

  private readonly registrations = new Set<Registration>();
  private snapshot: Registration[] = [];
  private measuring = 0;
  private handle: unknown = undefined;
  private running = false;
  private lastTime: number | undefined;
  private readonly monitor = new FrameMonitor();
  private warmedUp = false;
  private badWindows = 0;
  private readonly onVisibility = () => (this.document.hidden ? this.stop() : this.ensureRunning());

  constructor() {
    this.document.addEventListener('visibilitychange', this.onVisibility);
  }

  add(task: FrameTask, options: { measure?: boolean } = {}): () => void {
    const reg: Registration = { task, measure: options.measure === true, live: true };
    this.registrations.add(reg);
    this.snapshot = [...this.registrations];
    if (reg.measure) this.measuring++;
    this.ensureRunning();
    return () => {
      if (!reg.live) return;
      reg.live = false;
      this.registrations.delete(reg);
      this.snapshot = [...this.registrations];
      if (reg.measure) this.measuring--;
      if (this.registrations.size === 0) this.stop();
    };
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
    if (this.running || this.handle !== undefined || this.registrations.size === 0 || this.document.hidden) return;
    this.lastTime = undefined;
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
    if (!this.running) this.lastTime = undefined;
  }

  private request(): void {
    this.zone.runOutsideAngular(() => {
      this.handle = this.scheduler.request((time) => this.frame(time));
    });
  }

  private frame(time: number): void {
    this.handle = undefined;
    this.running = true;
    try {
      const delta = this.lastTime === undefined ? 0 : time - this.lastTime;
      this.lastTime = time;
      const paused = delta > PAUSE_MS;
      const measured = this.measuring > 0;
      for (const reg of this.snapshot) {
        if (!reg.live) continue;
        try {
          reg.task(time, paused ? 0 : delta);
        } catch (error) {
          console.error('Frame task failed:', error);
        }
      }
      if (paused) {
        this.monitor.reset();
        this.badWindows = 0;
      } else if (measured) {
        this.judge(this.monitor.recordFrame(delta));
      }
    } finally {
      this.running = false;
      if (this.registrations.size > 0 && !this.document.hidden && this.handle === undefined) this.request();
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
