import { ChangeDetectionStrategy, Component } from '@angular/core';

/** The page backdrop: the theme's backdrop image over its background, and aurora's drifting blobs. */
@Component({
  selector: 'app-aurora-backdrop',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { class: 'tsn-backdrop', 'aria-hidden': 'true' },
  template: `
    <div class="tsn-blob tsn-blob-1"></div>
    <div class="tsn-blob tsn-blob-2"></div>
    <div class="tsn-blob tsn-blob-3"></div>
  `,
})
export class AuroraBackdropComponent {}
