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
import { ThemeService } from '../theme/theme.service';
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

/**
 * Where a meter strip `width` by `height` device pixels draws: the level's bar (3 CSS pixels tall,
 * from the left) and the peak's mark (2 CSS pixels wide, the strip's height, inside the strip).
 */
export function meterStrip(level: number, peak: number, width: number, height: number, dpr = 1) {
  const clamp = (v: number) => (Number.isFinite(v) ? Math.min(Math.max(v, 0), 1) : 0);
  const peakWidth = Math.min(width, Math.max(1, Math.round(2 * dpr)));
  return {
    levelWidth: Math.round(clamp(level) * width),
    levelHeight: Math.min(height, Math.max(1, Math.round(3 * dpr))),
    peakX: Math.round(clamp(peak) * Math.max(width - peakWidth, 0)),
    peakWidth,
  };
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
    /* The level and its peak are drawn on one strip: a report changes that one box, not the fader,
       its text or what shows through the panel. Moved boxes would give the window two rectangles
       each (where they were and where they are), and past ten of them in one update the whole
       span between them is painted. */
    .tsn-fader-meter { position: absolute; left: 0; right: 0; bottom: 0; width: 100%; height: 7px; display: block; }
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
      <canvas #meterStrip class="tsn-fader-meter" aria-hidden="true"></canvas>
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
  private readonly strip = viewChild<ElementRef<HTMLCanvasElement>>('meterStrip');
  private readonly theme = inject(ThemeService);
  private colours: { from: string; to: string; peak: string } | null = null;
  private readonly hold = new PeakHold();
  private dragging: number | null = null;
  private shownLevel = -1;
  private shownPeak = -1;
  /** What the strip shows, in its own pixels: a draw that would show the same is skipped. */
  private drawnLook = '';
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
      this.draw();
      if (typeof ResizeObserver !== 'undefined') {
        const observer = new ResizeObserver(() => {
          this.trackWidth = el.getBoundingClientRect().width;
          this.draw();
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
    // The theme's colours once the document carries it.
    effect(() => {
      this.theme.theme();
      this.muted();
      queueMicrotask(() => {
        this.colours = null;
        this.draw();
      });
    });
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
    const peak = Math.min(Math.max(this.hold.update(level, dt), 0), 1);
    if (Math.abs(level - this.shownLevel) > REDRAW || Math.abs(peak - this.shownPeak) > REDRAW) {
      this.shownLevel = level;
      this.shownPeak = peak;
      this.draw();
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
    this.draw();
  }

  /** The level bar along the strip's foot and the peak's mark, in device pixels. */
  private draw(): void {
    const canvas = this.strip()?.nativeElement;
    if (!canvas || this.trackWidth <= 0) return;
    const dpr = window.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * dpr);
    const height = Math.round(canvas.clientHeight * dpr);
    if (width <= 0 || height <= 0) return;
    let ctx: CanvasRenderingContext2D | null = null;
    try {
      ctx = canvas.getContext('2d');
    } catch {
      ctx = null;
    }
    if (!ctx) return;
    const colours = (this.colours ??= this.readColours(canvas));
    const strip = meterStrip(Math.max(this.shownLevel, 0), Math.max(this.shownPeak, 0), width, height, dpr);
    // A level that moves the bar and the mark by less than a pixel changes nothing on the strip:
    // not drawn, the window repaints nothing for it.
    const look = [strip.levelWidth, strip.levelHeight, strip.peakX, strip.peakWidth, this.muted(), colours.from, colours.to, colours.peak].join();
    if (canvas.width === width && canvas.height === height) {
      if (look === this.drawnLook) return;
      ctx.clearRect(0, 0, width, height);
    } else {
      canvas.width = width;
      canvas.height = height;
    }
    this.drawnLook = look;
    if (strip.levelWidth > 0) {
      const gradient = ctx.createLinearGradient(0, 0, strip.levelWidth, 0);
      gradient.addColorStop(0, colours.from);
      gradient.addColorStop(1, colours.to);
      ctx.globalAlpha = this.muted() ? 0.15 : 1;
      ctx.fillStyle = gradient;
      ctx.fillRect(0, height - strip.levelHeight, strip.levelWidth, strip.levelHeight);
      ctx.globalAlpha = 1;
    }
    ctx.fillStyle = colours.peak;
    ctx.fillRect(strip.peakX, 0, strip.peakWidth, height);
  }

  private readColours(canvas: HTMLCanvasElement): { from: string; to: string; peak: string } {
    const style = getComputedStyle(canvas);
    const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
    return { from: read('--tsn-accent-1', '#22d3ee'), to: read('--tsn-accent-3', '#f472b6'), peak: read('--tsn-text', '#fff') };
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
