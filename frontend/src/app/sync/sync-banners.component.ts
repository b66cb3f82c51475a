import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { AuthService } from '../account/auth.service';
import { soundDisplayName } from '../library/sound-records';
import { SoundboardService } from '../library/soundboard.service';
import { StoreHealthService } from '../library/store-health.service';
import { SyncService } from './sync.service';
import { SESSION_EXPIRED_TEXT, removalReasonText, storeLabel } from './sync-texts';

/** Damaged and recovered stores, a failed library load, an expired session and removed shortcuts. */
@Component({
  selector: 'app-sync-banners',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    .banner { margin: 0 1rem 0.5rem; padding: 0.5rem 0.8rem; border-radius: 0.6rem; background: var(--tsn-surface);
      border: 1px solid var(--tsn-warning-text); font-size: 0.85rem; display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; }
    .banner button { background: var(--tsn-chip); color: inherit; border: 1px solid var(--tsn-hairline); border-radius: 0.4rem; padding: 0.2rem 0.6rem; cursor: pointer; }
    .banner ul { flex-basis: 100%; margin: 0; padding-left: 1.1rem; }
  `,
  template: `
    @for (store of health.damaged(); track store) {
      <div class="banner" role="alert">
        <span>The file with {{ label(store) }} is damaged and has no usable backup. Nothing is saved or synced until you decide. Starting over brings back what the cloud holds, if sync is on.</span>
        @if (confirming() === store) {
          <button type="button" (click)="confirming.set(null)">Cancel</button>
          <button type="button" (click)="startOver(store)">Yes, start over</button>
        } @else {
          <button type="button" (click)="confirming.set(store)">Start over</button>
        }
      </div>
    }
    @if (health.damaged().length === 0 && library.loadFailed()) {
      <div class="banner" role="alert">
        <span>Your sound library could not be loaded, so changes are not saved.</span>
        <button type="button" (click)="library.retryLoad()">Try again</button>
      </div>
    }
    @if (health.recovered().length > 0) {
      <div class="banner" role="status">
        <span>A damaged file ({{ recoveredLabels() }}) was restored from its last backup. Your very last change may be missing.</span>
        <button type="button" (click)="health.dismissRecovered()">Dismiss</button>
      </div>
    }
    @if (sync.status().phase === 'session_expired') {
      <div class="banner" role="status">
        <span>{{ expiredText }}</span>
        <button type="button" [disabled]="auth.loading()" (click)="auth.login('google')">Google</button>
        <button type="button" [disabled]="auth.loading()" (click)="auth.login('discord')">Discord</button>
      </div>
    }
    @if (sync.removedShortcuts().length > 0) {
      <div class="banner" role="status">
        <span>Shortcuts removed from this profile</span>
        <button type="button" (click)="sync.dismissRemovedShortcuts()">Dismiss</button>
        <ul>
          @for (r of sync.removedShortcuts(); track r.sound_id + r.shortcut) {
            <li>{{ r.shortcut }} on {{ soundName(r.sound_id) }}: {{ reason(r.reason) }}</li>
          }
        </ul>
      </div>
    }
  `,
})
export class SyncBannersComponent {
  protected readonly sync = inject(SyncService);
  protected readonly auth = inject(AuthService);
  protected readonly library = inject(SoundboardService);
  protected readonly health = inject(StoreHealthService);
  protected readonly confirming = signal<string | null>(null);
  protected readonly expiredText = SESSION_EXPIRED_TEXT;
  protected readonly label = storeLabel;
  protected readonly reason = removalReasonText;
  protected readonly recoveredLabels = computed(() => this.health.recovered().map(storeLabel).join(', '));

  constructor() {
    void this.health.refresh();
  }

  protected soundName(id: string): string {
    const sound = this.library.getSound(id);
    return sound ? soundDisplayName(sound) : 'a sound not on this computer yet';
  }

  protected async startOver(store: string): Promise<void> {
    this.confirming.set(null);
    try {
      await this.health.reset(store);
    } catch (error) {
      console.error('Failed to start over from a damaged store:', error);
    }
  }
}
