import { DestroyRef, Directive, ElementRef, NgZone, effect, inject, input, untracked } from '@angular/core';

/** The fill's rows for a progress: the empty rows at the top, the filled rest below. */
export function emptyRows(progress: number, height: number): number {
  return Math.min(height, Math.max(0, Math.round(progress * height)));
}

/**
 * A pad's playback fill drawn on a canvas from the `--p` the pad writes on it: full at 0, empty
 * at 1, its top edge going down. A step draws or clears only the rows between the old edge and the
 * new one, so that the window repaints that strip of the pad, not the whole fill and everything in
 * it (a box whose edge moves is repainted whole).
 */
@Directive({ selector: 'canvas[appProgressFill]' })
export class ProgressFillDirective {
  /** The pad's hue: the gradient runs from hsl(hue 85% 48%) at the top to hsl(hue + 40 80% 36%). */
  readonly hue = input<number>(265, { alias: 'appProgressFill' });

  private readonly canvas = inject<ElementRef<HTMLCanvasElement>>(ElementRef).nativeElement;
  private ctx: CanvasRenderingContext2D | null | undefined;
  private width = 0;
  private height = 0;
  /** Empty rows at the top of what is drawn; null when nothing is. */
  private drawnEdge: number | null = null;
  private stale = true;

  constructor() {
    const zone = inject(NgZone);
    const destroyRef = inject(DestroyRef);
    zone.runOutsideAngular(() => {
      const styleWatch = new MutationObserver(() => this.update());
      styleWatch.observe(this.canvas, { attributes: true, attributeFilter: ['style'] });
      const sizeWatch = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => this.resize());
      sizeWatch?.observe(this.canvas);
      destroyRef.onDestroy(() => {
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

  private context(): CanvasRenderingContext2D | null {
    if (this.ctx === undefined) {
      try {
        this.ctx = this.canvas.getContext('2d');
      } catch {
        this.ctx = null;
      }
    }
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

  private update(): void {
    const value = this.canvas.style.getPropertyValue('--p').trim();
    const progress = value === '' ? NaN : Number(value);
    const ctx = this.width > 0 && this.height > 0 ? this.context() : null;
    if (!ctx) return;
    const { width, height } = this;
    if (this.stale) {
      this.stale = false;
      // Setting the size clears the canvas.
      if (this.canvas.width !== width || this.canvas.height !== height) {
        this.canvas.width = width;
        this.canvas.height = height;
      } else {
        ctx.clearRect(0, 0, width, height);
      }
      const hue = this.hue();
      const gradient = ctx.createLinearGradient(0, 0, 0, height);
      gradient.addColorStop(0, `hsl(${hue} 85% 48%)`);
      gradient.addColorStop(1, `hsl(${hue + 40} 80% 36%)`);
      ctx.fillStyle = gradient;
      this.drawnEdge = null;
    }
    if (!Number.isFinite(progress)) {
      if (this.drawnEdge !== null && this.drawnEdge < height) ctx.clearRect(0, this.drawnEdge, width, height - this.drawnEdge);
      this.drawnEdge = null;
      return;
    }
    const edge = emptyRows(progress, height);
    const was = this.drawnEdge ?? height;
    if (edge > was) ctx.clearRect(0, was, width, edge - was);
    else if (edge < was) ctx.fillRect(0, edge, width, was - edge);
    this.drawnEdge = edge;
  }
}
