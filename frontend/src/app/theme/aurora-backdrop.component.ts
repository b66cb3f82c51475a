import {
  ChangeDetectionStrategy,
  Component,
  DOCUMENT,
  DestroyRef,
  ElementRef,
  afterNextRender,
  effect,
  inject,
  signal,
  viewChild,
} from '@angular/core';
import { DRIFTS, DRIFT_STEP_MS, driftTransform } from './drift';
import { FRAME_SCHEDULER } from './frame-loop';
import { drawBackdrop, imageless } from './flat-backdrop';
import { grainTiles, rasterizeGrain } from './grain';
import { ThemeService } from './theme.service';
import { UI_CLOCK } from './tokens';

/** How long a resize waits before the still backdrop is drawn again at the new size. */
const REDRAW_AFTER_RESIZE_MS = 200;

/**
 * The page backdrop: the theme's backdrop image over its background, aurora's drifting blobs, and
 * the grain over them. While the blobs stand still and the theme has no backdrop image, all of it
 * is shown drawn once on one canvas, redrawn after a resize or a change of theme.
 */
@Component({
  selector: 'app-aurora-backdrop',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { class: 'tsn-backdrop', 'aria-hidden': 'true' },
  template: `
    <div class="tsn-blob tsn-blob-1"></div>
    <div class="tsn-blob tsn-blob-2"></div>
    <div class="tsn-blob tsn-blob-3"></div>
    <div #grain class="grain-overlay"></div>
    <canvas #flat class="tsn-backdrop-flat"></canvas>
  `,
})
export class AuroraBackdropComponent {
  private readonly grain = viewChild<ElementRef<HTMLElement>>('grain');
  private readonly flat = viewChild<ElementRef<HTMLCanvasElement>>('flat');
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly theme = inject(ThemeService);
  private readonly scheduler = inject(FRAME_SCHEDULER);
  private readonly clock = inject(UI_CLOCK);
  private readonly document = inject(DOCUMENT);
  private readonly visible = signal(!this.document.hidden);
  private readonly origin = this.clock();
  private timer: unknown = undefined;
  /** Whether the blobs stand still: the backdrop may then show as one bitmap. */
  private still = false;
  private grainReady = false;
  private flatFrame: unknown = undefined;
  private resizeTimer: ReturnType<typeof setTimeout> | undefined = undefined;

  constructor() {
    afterNextRender(() => {
      const grain = this.grain()?.nativeElement;
      if (!grain) return;
      rasterizeGrain(grain)
        .then((drawn) => {
          this.grainReady = drawn;
          this.scheduleFlat();
        })
        .catch((error) => console.warn('The grain stays a vector image:', error));
    });
    const onVisibility = () => this.visible.set(!this.document.hidden);
    this.document.addEventListener('visibilitychange', onVisibility);
    // A new size shows the live layers until the bitmap is drawn again.
    const onResize = () => {
      this.unflatten();
      clearTimeout(this.resizeTimer);
      this.resizeTimer = setTimeout(() => this.scheduleFlat(), REDRAW_AFTER_RESIZE_MS);
    };
    const view = this.document.defaultView;
    view?.addEventListener('resize', onResize);
    inject(DestroyRef).onDestroy(() => {
      this.document.removeEventListener('visibilitychange', onVisibility);
      view?.removeEventListener('resize', onResize);
      clearTimeout(this.resizeTimer);
      this.cancelFlat();
      this.stop();
    });
    // The blobs show in aurora only, and drift with every effect on and motion allowed.
    effect(() => {
      const drifting =
        this.theme.theme() === 'aurora' && this.theme.effectiveTier() === 'max' && !this.theme.reducedMotion() && this.visible();
      this.still = !drifting;
      if (drifting) {
        this.unflatten();
        this.step();
      } else {
        // The live layers show the new theme or tier until the bitmap is drawn again.
        this.unflatten();
        this.rest();
        this.scheduleFlat();
      }
    });
  }

  /** Draws the still backdrop on the frame after the theme's styles apply. */
  private scheduleFlat(): void {
    this.cancelFlat();
    this.flatFrame = this.scheduler.request(() => {
      this.flatFrame = undefined;
      this.flatten();
    });
  }

  private cancelFlat(): void {
    if (this.flatFrame === undefined) return;
    this.scheduler.cancel(this.flatFrame);
    this.flatFrame = undefined;
  }

  private flatten(): void {
    const host = this.host.nativeElement;
    const canvas = this.flat()?.nativeElement;
    const grain = this.grain()?.nativeElement;
    const win = this.document.defaultView;
    if (!this.still || !this.grainReady || !canvas || !grain || !win) return this.unflatten();
    const style = win.getComputedStyle(host);
    // A theme's backdrop image (dots, stripes) stays live.
    if (!imageless(style.backgroundImage)) return this.unflatten();
    const blobs = this.blobs()
      .filter((blob) => win.getComputedStyle(blob).display !== 'none')
      .map((blob) => ({ box: blob.getBoundingClientRect(), backgroundImage: win.getComputedStyle(blob).backgroundImage }));
    const layers = { box: host.getBoundingClientRect(), colour: style.backgroundColor, blobs, grain: grainTiles.get(grain) ?? null };
    const drawn = drawBackdrop(canvas, layers, win.devicePixelRatio > 0 ? win.devicePixelRatio : 1);
    host.classList.toggle('is-flat', drawn);
  }

  private unflatten(): void {
    this.cancelFlat();
    this.host.nativeElement.classList.remove('is-flat');
  }

  private step(): void {
    this.stop();
    const at = this.clock() - this.origin;
    this.blobs().forEach((blob, i) => {
      const drift = DRIFTS[i];
      if (drift) blob.style.transform = driftTransform(drift, at);
    });
    const next = () => {
      this.timer = undefined;
      this.step();
    };
    this.timer = this.scheduler.wait ? this.scheduler.wait(next, DRIFT_STEP_MS) : setTimeout(next, DRIFT_STEP_MS);
  }

  private stop(): void {
    if (this.timer === undefined) return;
    if (this.scheduler.cancelWait) this.scheduler.cancelWait(this.timer);
    else clearTimeout(this.timer as ReturnType<typeof setTimeout>);
    this.timer = undefined;
  }

  private rest(): void {
    this.stop();
    for (const blob of this.blobs()) blob.style.removeProperty('transform');
  }

  private blobs(): HTMLElement[] {
    return [...this.host.nativeElement.querySelectorAll<HTMLElement>('.tsn-blob')];
  }
}
