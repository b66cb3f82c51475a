import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  NgZone,
  afterNextRender,
  effect,
  inject,
  input,
  viewChild,
} from '@angular/core';
import { FrameLoop } from '../theme/frame-loop';
import { ThemeService } from '../theme/theme.service';
import { LiveAudio } from './live-audio';
import { WaveRaster } from './wave-raster';

const DEFAULT_COLOURS = ['#22d3ee', '#a78bfa', '#f472b6'];
const ECO_MIN_MS = 1000 / 15;
const LINE_WIDTH = 1.5;

/** A colour with an alpha: hash colours become rgba, others pass (or turn transparent at alpha 0). */
export function withAlpha(colour: string, alpha: number): string {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim());
  if (!hex) return alpha === 0 ? 'transparent' : colour;
  let digits = hex[1];
  if (digits.length === 3) digits = [...digits].map((d) => d + d).join('');
  const n = parseInt(digits, 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

export function waveCount(tier: string): number {
  return tier === 'max' ? 3 : tier === 'balanced' ? 2 : 1;
}

/** The height of wave i at x, before clamping. */
export function waveY(x: number, width: number, height: number, amplitude: number, phase: number, i: number): number {
  const u = x / width;
  const envelope = Math.sin(u * Math.PI);
  const o = amplitude * height * 0.42 * (1 - 0.2 * i);
  const y =
    height / 2 +
    Math.sin(9 * u + phase * (2.2 + 0.6 * i) + i) * o * envelope +
    Math.sin(23 * u - 3.1 * phase) * o * 0.25 * envelope;
  return Math.min(Math.max(y, 0), height);
}

/** A small wave drawn from the microphone and sounds levels. */
@Component({
  selector: 'app-ribbon',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { '[class.is-dimmed]': 'dimmed()' },
  styles: `
    :host { display: block; width: 10rem; height: 2.1rem; transition: opacity var(--tsn-dur-fade, 0.2s); }
    :host(.is-dimmed) { opacity: 0.25; }
    canvas { display: block; width: 100%; height: 100%; }
  `,
  template: `<canvas #canvas aria-hidden="true"></canvas>`,
})
export class RibbonComponent {
  readonly dimmed = input(false);
  private readonly live = inject(LiveAudio);
  private readonly frames = inject(FrameLoop);
  private readonly theme = inject(ThemeService);
  private readonly zone = inject(NgZone);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly canvas = viewChild.required<ElementRef<HTMLCanvasElement>>('canvas');
  /** Each gradient as the engine paints it: a straight RGBA colour per pixel column. */
  private columns: ArrayLike<number>[] = [];
  private raster: WaveRaster | null = null;
  private image: ImageData | null = null;
  private xs = new Float64Array(0);
  private ys = new Float64Array(0);
  private phase = 0;
  private lastDraw = -Infinity;
  private dirty = false;
  private stopTask: (() => void) | null = null;

  constructor() {
    const destroy = inject(DestroyRef);
    const removeWake = this.live.onWake(() => this.startTask());
    destroy.onDestroy(() => {
      removeWake();
      this.stopTask?.();
    });
    afterNextRender(() => {
      this.measure();
      if (typeof ResizeObserver !== 'undefined') {
        const observer = new ResizeObserver(() => this.measure());
        this.zone.runOutsideAngular(() => observer.observe(this.host.nativeElement));
        destroy.onDestroy(() => observer.disconnect());
      }
      if (this.live.active) this.startTask();
      else this.flat();
    });
    effect(() => {
      this.theme.theme();
      queueMicrotask(() => this.buildGradients());
    });
  }

  private context(): CanvasRenderingContext2D | null {
    try {
      return this.canvas().nativeElement.getContext('2d');
    } catch {
      return null;
    }
  }

  private measure(): void {
    const rect = this.host.nativeElement.getBoundingClientRect();
    const canvas = this.canvas().nativeElement;
    canvas.width = Math.round(rect.width);
    canvas.height = Math.round(rect.height);
    const { width, height } = canvas;
    const ctx = this.context();
    this.raster = null;
    this.image = null;
    if (ctx && width > 0 && height > 0) {
      this.raster = new WaveRaster(width, height);
      this.image = ctx.createImageData(width, height);
    }
    this.xs = new Float64Array(Math.floor(width / 2) + 1).map((_, k) => 2 * k);
    this.ys = new Float64Array(this.xs.length);
    this.buildGradients();
    if (!this.stopTask) this.flat();
  }

  private buildGradients(): void {
    const ctx = this.context();
    if (!ctx) return;
    const style = getComputedStyle(this.host.nativeElement);
    const colours = ['--tsn-accent-1', '--tsn-accent-2', '--tsn-accent-3'].map(
      (name, i) => style.getPropertyValue(name).trim() || DEFAULT_COLOURS[i],
    );
    const width = this.canvas().nativeElement.width || 1;
    const gradients = [
      [0, 1],
      [1, 2],
      [0, 2],
    ].map(([a, b]) => {
      const g = ctx.createLinearGradient(0, 0, width, 0);
      g.addColorStop(0, withAlpha(colours[0], 0));
      g.addColorStop(0.3, withAlpha(colours[a], 0.85));
      g.addColorStop(0.7, withAlpha(colours[b], 0.85));
      g.addColorStop(1, withAlpha(colours[2], 0));
      return g;
    });
    this.columns = gradients.map((g) => sampleColumns(g, width) ?? whiteColumns(width));
  }

  private startTask(): void {
    if (this.stopTask) return;
    this.zone.runOutsideAngular(() => {
      this.stopTask = this.frames.add((now, dt) => this.frame(now, dt), { measure: true, paced: true });
    });
  }

  private frame(now: number, dt: number): void {
    const tier = this.theme.effectiveTier();
    const a = Math.min(1, this.live.levels.input * 0.9 + this.live.levels.sounds * 0.7);
    if (a === 0 && !this.live.active) {
      this.flat();
      this.stopTask?.();
      this.stopTask = null;
      return;
    }
    if (!this.theme.reducedMotion()) this.phase += dt / 1000;
    // Drawn for new levels only; a frame in between would show the same wave.
    this.dirty ||= this.live.drawDue;
    if (!this.dirty || (tier === 'eco' && now - this.lastDraw < ECO_MIN_MS)) return;
    this.dirty = false;
    this.lastDraw = now;
    this.draw(a + 0.05, waveCount(tier));
  }

  private draw(amplitude: number, waves: number): void {
    const ctx = this.context();
    const { raster, image, xs, ys } = this;
    if (!ctx || !raster || !image) return;
    raster.clear();
    for (let i = 0; i < waves; i++) {
      for (let k = 0; k < xs.length; k++) ys[k] = waveY(xs[k], raster.width, raster.height, amplitude, this.phase, i);
      raster.stroke(xs, ys, xs.length, LINE_WIDTH, this.columns[i] ?? whiteColumns(raster.width));
    }
    // Only the rows and columns the wave was or is in: the rest of the strip has not changed.
    const changed = raster.writeTo(image.data);
    if (changed) ctx.putImageData(image, 0, 0, changed.x, changed.y, changed.width, changed.height);
  }

  /** The flat line: wave 0 without amplitude. */
  private flat(): void {
    this.draw(0, 1);
  }
}

/** The colours a gradient across `width` paints, one per pixel column, read back from a strip. */
function sampleColumns(gradient: CanvasGradient, width: number): Uint8ClampedArray | null {
  try {
    const strip = document.createElement('canvas');
    strip.width = width;
    strip.height = 1;
    const ctx = strip.getContext('2d');
    if (!ctx || width <= 0) return null;
    ctx.fillStyle = gradient;
    ctx.fillRect(0, 0, width, 1);
    return ctx.getImageData(0, 0, width, 1).data;
  } catch {
    return null;
  }
}

function whiteColumns(width: number): Uint8ClampedArray {
  return new Uint8ClampedArray(width * 4).fill(255);
}
