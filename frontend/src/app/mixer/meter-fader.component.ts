import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  NgZone,
  afterNextRender,
  computed,
  effect,
  inject,
  input,
  output,
  viewChild,
} from '@angular/core';
import { FrameLoop } from '../theme/frame-loop';
import { LiveAudio, PeakHold } from './live-audio';

export type MeterSource = 'input' | 'sounds' | 'output' | 'monitoring';

const SMALL_STEP = 0.01;
const LARGE_STEP = 0.1;
const REDRAW = 0.002;

/** A value clamped to 0..max and taken to two decimals. */
export function faderValue(value: number, max: number): number {
  const v = Math.min(Math.max(Number.isFinite(value) ? value : 0, 0), max);
  return Math.round(v * 100) / 100;
}

/** The value a key asks for, or null when the fader does not use the key. */
export function faderKeyValue(key: string, value: number, max: number): number | null {
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowDown':
      return faderValue(value - SMALL_STEP, max);
    case 'ArrowRight':
    case 'ArrowUp':
      return faderValue(value + SMALL_STEP, max);
    case 'PageDown':
      return faderValue(value - LARGE_STEP, max);
    case 'PageUp':
      return faderValue(value + LARGE_STEP, max);
    case 'Home':
      return 0;
    case 'End':
      return faderValue(max, max);
    default:
      return null;
  }
}

/** The value under the pointer on a track. */
export function faderPointerValue(x: number, left: number, width: number, max: number): number {
  const fraction = width > 0 ? Math.min(Math.max((x - left) / width, 0), 1) : 0;
  return faderValue(fraction * max, max);
}

export function meterLevel(source: MeterSource, levels: LiveAudio['levels']): number {
  const raw = source === 'monitoring' ? Math.max(levels.monitoring, levels.preview) : levels[source];
  return Math.min(Math.max(raw, 0), 1);
}

/** A horizontal fader that is also a live level meter with a held peak. */
@Component({
  selector: 'app-meter-fader',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    :host { display: block; }
    .tsn-fader { position: relative; height: 1.9rem; border-radius: var(--tsn-radius-sm, 0.5rem); background: var(--tsn-surface);
      border: 1px solid var(--tsn-edge); cursor: pointer; touch-action: none; outline: none; overflow: hidden; }
    .tsn-fader:focus-visible { box-shadow: 0 0 0 2px var(--tsn-accent-2); }
    .tsn-fader-fill { position: absolute; inset: 0 auto 0 0; width: calc(var(--v) * 100%); background: var(--tsn-chip-hover); }
    /* The level and its peak move by their transforms on layers of their own: a report moves them
       without painting the fader, its text or what shows through the panel. */
    .tsn-fader-level { position: absolute; left: 0; right: 0; bottom: 0; height: 3px; transform-origin: left; transform: scaleX(0);
      background: linear-gradient(90deg, var(--tsn-accent-1), var(--tsn-accent-3)); will-change: transform; }
    .is-muted .tsn-fader-level { opacity: 0.15; }
    .tsn-fader-peak { position: absolute; bottom: 0; left: 0; width: 2px; height: 7px; background: var(--tsn-text); will-change: transform; }
    .tsn-fader-thumb { position: absolute; top: 0; bottom: 0; left: calc(var(--v) * 100% - 1px); width: 2px; background: var(--tsn-text); }
    .tsn-fader-text { position: absolute; inset: 0; display: flex; justify-content: space-between; align-items: center;
      padding: 0 0.55rem; font-size: 0.75rem; pointer-events: none; }
  `,
  template: `
    <div
      #track
      class="tsn-fader"
      role="slider"
      tabindex="0"
      [class.is-muted]="muted()"
      [style.--v]="fraction()"
      [attr.aria-label]="label()"
      aria-valuemin="0"
      [attr.aria-valuemax]="max() * 100"
      [attr.aria-valuenow]="percent()"
      [attr.aria-valuetext]="valueText()"
      (keydown)="onKey($event)"
      (pointerdown)="onDown($event)"
      (pointermove)="onMove($event)"
      (pointerup)="onUp($event)"
      (pointercancel)="onUp($event)"
      (dblclick)="valueChange.emit(faderValue(1, max()))"
    >
      <div class="tsn-fader-fill"></div>
      <div #level class="tsn-fader-level"></div>
      <div #peak class="tsn-fader-peak"></div>
      <div class="tsn-fader-thumb"></div>
      <div class="tsn-fader-text">
        <span>{{ showLabel() ? label() : '' }}</span>
        <span>{{ muted() ? 'Muted' : percent() + '%' }}</span>
      </div>
    </div>
  `,
})
export class MeterFaderComponent {
  readonly label = input.required<string>();
  readonly value = input.required<number>();
  readonly max = input(1);
  readonly meter = input<MeterSource | null>(null);
  readonly muted = input(false);
  readonly showLabel = input(true);
  readonly valueChange = output<number>();

  private readonly live = inject(LiveAudio);
  private readonly frames = inject(FrameLoop);
  private readonly zone = inject(NgZone);
  private readonly track = viewChild.required<ElementRef<HTMLElement>>('track');
  private readonly levelBar = viewChild<ElementRef<HTMLElement>>('level');
  private readonly peakMark = viewChild<ElementRef<HTMLElement>>('peak');
  private readonly hold = new PeakHold();
  private dragging: number | null = null;
  private shownLevel = -1;
  private shownPeak = -1;
  private trackWidth = 0;
  private pendingDt = 0;
  private stopTask: (() => void) | null = null;
  private removeWake: (() => void) | null = null;
  protected readonly faderValue = faderValue;

  readonly fraction = computed(() => {
    const max = this.max();
    return max > 0 ? Math.min(Math.max(this.value() / max, 0), 1) : 0;
  });
  readonly percent = computed(() => Math.round(this.value() * 100));
  readonly valueText = computed(() => (this.muted() ? `Muted, ${this.percent()}%` : `${this.percent()}%`));

  constructor() {
    const destroy = inject(DestroyRef);
    afterNextRender(() => {
      const el = this.track().nativeElement;
      this.trackWidth = el.getBoundingClientRect().width;
      if (typeof ResizeObserver !== 'undefined') {
        const observer = new ResizeObserver(() => {
          this.trackWidth = el.getBoundingClientRect().width;
          this.shownPeak = -1;
        });
        this.zone.runOutsideAngular(() => observer.observe(el));
        destroy.onDestroy(() => observer.disconnect());
      }
    });
    effect((onCleanup) => {
      if (!this.meter()) {
        this.rest();
        return;
      }
      this.removeWake = this.live.onWake(() => this.startTask());
      if (this.live.active) this.startTask();
      onCleanup(() => {
        this.removeWake?.();
        this.removeWake = null;
        this.stopTaskNow();
      });
    });
    destroy.onDestroy(() => this.stopTaskNow());
  }

  private startTask(): void {
    if (this.stopTask) return;
    this.zone.runOutsideAngular(() => {
      this.stopTask = this.frames.add((_, dt) => this.frame(dt), { paced: true });
    });
  }

  private stopTaskNow(): void {
    this.stopTask?.();
    this.stopTask = null;
  }

  private frame(frameDt: number): void {
    const source = this.meter();
    if (!source) return;
    // Redrawn for new levels only, with the time of the frames skipped since.
    this.pendingDt += frameDt;
    if (!this.live.drawDue) return;
    const dt = this.pendingDt;
    this.pendingDt = 0;
    const level = meterLevel(source, this.live.levels);
    if (Math.abs(level - this.shownLevel) > REDRAW) {
      this.shownLevel = level;
      const bar = this.levelBar()?.nativeElement;
      if (bar) bar.style.transform = `scaleX(${level})`;
    }
    const peak = Math.min(Math.max(this.hold.update(level, dt), 0), 1);
    if (Math.abs(peak - this.shownPeak) > REDRAW) {
      this.shownPeak = peak;
      const x = Math.round(peak * Math.max(this.trackWidth - 2, 0) * 10) / 10;
      const mark = this.peakMark()?.nativeElement;
      if (mark) mark.style.transform = `translateX(${x}px)`;
    }
    if (level === 0 && peak === 0 && !this.live.active) {
      this.stopTaskNow();
      this.rest();
    }
  }

  private rest(): void {
    this.hold.reset();
    this.shownLevel = 0;
    this.shownPeak = 0;
    const bar = this.levelBar()?.nativeElement;
    if (bar) bar.style.transform = 'scaleX(0)';
    const mark = this.peakMark()?.nativeElement;
    if (mark) mark.style.transform = 'translateX(0px)';
  }

  protected onKey(event: KeyboardEvent): void {
    const next = faderKeyValue(event.key, this.value(), this.max());
    if (next === null) return;
    event.preventDefault();
    this.valueChange.emit(next);
  }

  private pointerValue(event: PointerEvent): number {
    const rect = this.track().nativeElement.getBoundingClientRect();
    return faderPointerValue(event.clientX, rect.left, rect.width, this.max());
  }

  protected onDown(event: PointerEvent): void {
    if (event.button !== 0) return;
    this.dragging = event.pointerId;
    this.track().nativeElement.setPointerCapture?.(event.pointerId);
    this.valueChange.emit(this.pointerValue(event));
  }

  protected onMove(event: PointerEvent): void {
    if (this.dragging !== event.pointerId) return;
    this.valueChange.emit(this.pointerValue(event));
  }

  protected onUp(event: PointerEvent): void {
    if (this.dragging !== event.pointerId) return;
    this.dragging = null;
    this.track().nativeElement.releasePointerCapture?.(event.pointerId);
  }
}
