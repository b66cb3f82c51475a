import { DestroyRef, Directive, ElementRef, HostAttributeToken, NgZone, effect, inject, input, untracked } from '@angular/core';

/** Where a fill's moving edge lies for a progress, in pixels along an axis `length` long. */
export function edgeAt(progress: number, length: number): number {
  return Math.min(length, Math.max(0, Math.round(progress * length)));
}

/** A canvas's 2D context, or null where it has none. */
function context2d(canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
  try {
    return canvas.getContext('2d');
  } catch {
    return null;
  }
}

const fills = new WeakMap<Element, ProgressFillDirective>();

/**
 * Shows a progress on the fill drawn on `el`, when it is one, without the style change that `--p`
 * is (each one a style recalculation and an observer's callback); false where `el` is no fill.
 */
export function showProgress(el: Element, progress: string | null): boolean {
  const fill = fills.get(el);
  if (!fill) return false;
  fill.show(progress);
  return true;
}

/** Diagonal stripes of a hatch, in CSS pixels: this wide, as wide apart. */
const HATCH_STRIPE = 6;

/**
 * A pad's playback fill drawn on a canvas from the `--p` the pad writes on it. A step draws or
 * clears only the strip between the old edge and the new one, so that the window repaints that
 * strip of the pad, not the whole fill and everything in it (a box whose edge moves is repainted
 * whole).
 *
 * Set once by attributes: `fillMode` "drains-down" (the default) is full at 0 and empty at 1, its
 * top edge going down; "grows-right" is empty at 0 and full at 1, its right edge going right.
 * `fillPaint` "gradient" (the default) runs from the pad's hue; "color" paints the canvas's CSS
 * `color`, and "hatch" paints it in diagonal stripes, which stay where they are while the edge
 * moves. A new hue draws the fill again.
 */
@Directive({ selector: 'canvas[appProgressFill]' })
export class ProgressFillDirective {
  /** The pad's hue: the gradient runs from hsl(hue 85% 48%) at the top to hsl(hue + 40 80% 36%). */
  readonly hue = input<number>(265, { alias: 'appProgressFill' });
  private readonly down = inject(new HostAttributeToken('fillMode'), { optional: true }) !== 'grows-right';
  private readonly paintKind = inject(new HostAttributeToken('fillPaint'), { optional: true }) ?? 'gradient';

  private readonly canvas = inject<ElementRef<HTMLCanvasElement>>(ElementRef).nativeElement;
  private ctx: CanvasRenderingContext2D | null | undefined;
  private width = 0;
  private height = 0;
  /** Where the moving edge of what is drawn lies, along the fill's axis; null when nothing is. */
  private drawnEdge: number | null = null;
  private stale = true;
  /** The progress shown, as the text of `--p`; empty for none. */
  private shown = '';

  constructor() {
    const zone = inject(NgZone);
    const destroyRef = inject(DestroyRef);
    zone.runOutsideAngular(() => {
      const styleWatch = new MutationObserver(() => {
        this.shown = this.canvas.style.getPropertyValue('--p').trim();
        this.update();
      });
      styleWatch.observe(this.canvas, { attributes: true, attributeFilter: ['style'] });
      const sizeWatch = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => this.resize());
      sizeWatch?.observe(this.canvas);
      fills.set(this.canvas, this);
      destroyRef.onDestroy(() => {
        fills.delete(this.canvas);
        styleWatch.disconnect();
        sizeWatch?.disconnect();
      });
    });
    effect(() => {
      this.hue();
      untracked(() => {
        this.stale = true;
        this.update();
      });
    });
  }

  /** Shows `progress` (null: none); the canvas tells it in `data-progress`, as `--p` would. */
  show(progress: string | null): void {
    this.shown = progress ?? '';
    if (progress === null) this.canvas.removeAttribute('data-progress');
    else this.canvas.setAttribute('data-progress', progress);
    this.update();
  }

  private context(): CanvasRenderingContext2D | null {
    if (this.ctx === undefined) this.ctx = context2d(this.canvas);
    return this.ctx;
  }

  private resize(): void {
    const dpr = window.devicePixelRatio || 1;
    const width = Math.round(this.canvas.clientWidth * dpr);
    const height = Math.round(this.canvas.clientHeight * dpr);
    if (width === this.width && height === this.height) return;
    this.width = width;
    this.height = height;
    this.stale = true;
    this.update();
  }

  private paint(ctx: CanvasRenderingContext2D): string | CanvasGradient | CanvasPattern {
    if (this.paintKind === 'gradient') {
      const hue = this.hue();
      const gradient = ctx.createLinearGradient(0, 0, 0, this.height);
      gradient.addColorStop(0, `hsl(${hue} 85% 48%)`);
      gradient.addColorStop(1, `hsl(${hue + 40} 80% 36%)`);
      return gradient;
    }
    const color = getComputedStyle(this.canvas).color;
    if (this.paintKind !== 'hatch') return color;
    // A tile of the stripes x + y < side / 2 and side <= x + y < 1.5 side: it repeats both ways.
    const side = Math.max(2, Math.round(2 * HATCH_STRIPE * Math.SQRT2 * (window.devicePixelRatio || 1)));
    const tile = document.createElement('canvas');
    tile.width = tile.height = side;
    const t = context2d(tile);
    if (!t) return color;
    t.fillStyle = color;
    t.beginPath();
    t.moveTo(0, 0);
    t.lineTo(side / 2, 0);
    t.lineTo(0, side / 2);
    t.closePath();
    t.moveTo(side, 0);
    t.lineTo(side, side / 2);
    t.lineTo(side / 2, side);
    t.lineTo(0, side);
    t.closePath();
    t.fill();
    return ctx.createPattern(tile, 'repeat') ?? color;
  }

  private update(): void {
    const progress = this.shown === '' ? NaN : Number(this.shown);
    const ctx = this.width > 0 && this.height > 0 ? this.context() : null;
    if (!ctx) return;
    const { width, height } = this;
    const down = this.down;
    const length = down ? height : width;
    // The strip between two places on the fill's axis.
    const strip = (op: 'clearRect' | 'fillRect', from: number, to: number) => {
      if (to <= from) return;
      if (down) ctx[op](0, from, width, to - from);
      else ctx[op](from, 0, to - from, height);
    };
    if (this.stale) {
      this.stale = false;
      // Setting the size clears the canvas.
      if (this.canvas.width !== width || this.canvas.height !== height) {
        this.canvas.width = width;
        this.canvas.height = height;
      } else {
        ctx.clearRect(0, 0, width, height);
      }
      ctx.fillStyle = this.paint(ctx);
      this.drawnEdge = null;
    }
    // Nothing drawn is an edge at the fill's empty end.
    const empty = down ? length : 0;
    const was = this.drawnEdge ?? empty;
    const edge = Number.isFinite(progress) ? edgeAt(progress, length) : empty;
    const [low, high] = was < edge ? [was, edge] : [edge, was];
    // Draining down, an edge that goes down clears; growing right, an edge that goes right fills.
    strip((edge > was) === down ? 'clearRect' : 'fillRect', low, high);
    this.drawnEdge = Number.isFinite(progress) ? edge : null;
  }
}
