import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { SyncService } from './sync.service';

/** A status line while the first sounds come down from the cloud. */
@Component({
  selector: 'app-sync-arrival',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    .arrival { display: flex; gap: 0.5rem; align-items: center; padding: 0.5rem 0.8rem; font-size: 0.85rem; color: var(--tsn-text); }
    .dot { width: 0.5rem; height: 0.5rem; border-radius: 50%; background: var(--tsn-accent-2); animation: tsn-arrival 1.2s infinite; flex: none; }
    .detail { color: var(--tsn-text-muted); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; min-width: 0; }
    @keyframes tsn-arrival { 50% { opacity: 0.3; } }
  `,
  template: `
    @if (sync.soundsArriving(); as a) {
      <div class="arrival" role="status">
        <span class="dot"></span><b>{{ a.title }}</b>
        @if (a.detail) { <span class="detail">{{ a.detail }}</span> }
      </div>
    }
  `,
})
export class SyncArrivalComponent {
  protected readonly sync = inject(SyncService);
}
