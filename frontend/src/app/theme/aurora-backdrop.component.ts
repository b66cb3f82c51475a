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
import { rasterizeGrain } from './grain';
import { ThemeService } from './theme.service';
import { UI_CLOCK } from './tokens';

/**
 * The page backdrop: the theme's backdrop image over its background, aurora's drifting blobs, and
 * the grain over them.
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
  `,
})
export class AuroraBackdropComponent {
  private readonly grain = viewChild<ElementRef<HTMLElement>>('grain');
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly theme = inject(ThemeService);
  private readonly scheduler = inject(FRAME_SCHEDULER);
  private readonly clock = inject(UI_CLOCK);
  private readonly document = inject(DOCUMENT);
  private readonly visible = signal(!this.document.hidden);
  private readonly origin = this.clock();
  private timer: unknown = undefined;

  constructor() {
    afterNextRender(() => {
      const grain = this.grain()?.nativeElement;
      if (grain) rasterizeGrain(grain).catch((error) => console.warn('The grain stays a vector image:', error));
    });
    const onVisibility = () => this.visible.set(!this.document.hidden);
    this.document.addEventListener('visibilitychange', onVisibility);
    inject(DestroyRef).onDestroy(() => {
      this.document.removeEventListener('visibilitychange', onVisibility);
      this.stop();
    });
    // The blobs show in aurora only, and drift with every effect on and motion allowed.
    effect(() => {
      const drifting =
        this.theme.theme() === 'aurora' && this.theme.effectiveTier() === 'max' && !this.theme.reducedMotion() && this.visible();
      if (drifting) this.step();
      else this.rest();
    });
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
