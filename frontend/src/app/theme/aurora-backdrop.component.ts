import { ChangeDetectionStrategy, Component, ElementRef, afterNextRender, viewChild } from '@angular/core';
import { rasterizeGrain } from './grain';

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
  private readonly grain = viewChild.required<ElementRef<HTMLElement>>('grain');

  constructor() {
    afterNextRender(() => {
      rasterizeGrain(this.grain().nativeElement).catch((error) => console.warn('The grain stays a vector image:', error));
    });
  }
}
