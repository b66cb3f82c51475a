import { NgComponentOutlet } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { DockComponent } from '../dock/dock.component';
import { ShellDialogsComponent } from '../shell/shell-dialogs.component';
import { AuroraBackdropComponent } from '../theme/aurora-backdrop.component';
import { MixerService } from './mixer.service';
import { MAIN_SCREEN_SLOTS } from './screen-slots';

/** The main screen. */
@Component({
  selector: 'app-mixer',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [AuroraBackdropComponent, ShellDialogsComponent, NgComponentOutlet, DockComponent],
  host: { class: 'tsn-mixer' },
  styles: `
    .tsn-shell { position: relative; z-index: 2; display: flex; flex-direction: column; height: 100vh; }
    .tsn-topbar { display: flex; align-items: center; gap: 0.6rem; height: 3.6rem; padding: 0 1rem; flex: none; }
    .tsn-topbar-folders { flex: 1 1 auto; min-width: 0; }
    .tsn-banner { margin: 0 1rem 0.5rem; padding: 0.5rem 0.8rem; border-radius: 0.6rem; display: flex; gap: 0.6rem; align-items: center;
      background: var(--tsn-surface); border: 1px solid var(--tsn-danger-text); color: var(--tsn-text); font-size: 0.85rem; }
    .tsn-banner button { margin-left: auto; background: var(--tsn-chip); color: inherit; border: 1px solid var(--tsn-hairline); border-radius: 0.4rem; padding: 0.2rem 0.6rem; cursor: pointer; }
    .tsn-pad-area { flex: 1 1 auto; min-height: 0; overflow: auto; }
  `,
  template: `
    <app-aurora-backdrop />
    <div class="tsn-shell">
      <header class="tsn-topbar">
        <div class="tsn-topbar-folders">
          @if (slots.folderBar; as folderBar) {
            <ng-container *ngComponentOutlet="folderBar" />
          }
        </div>
      </header>
      @if (mixer.error(); as error) {
        <div class="tsn-banner" role="alert" data-testid="mixer-error">
          <span>{{ error }}</span>
          <button type="button" (click)="mixer.clearError()">Dismiss</button>
        </div>
      }
      @for (problem of mixer.deviceProblems(); track problem) {
        <div class="tsn-banner" role="status">{{ problem }} It reconnects on its own when it is back.</div>
      }
      <main class="tsn-pad-area">
        @if (slots.soundboard; as soundboard) {
          <ng-container *ngComponentOutlet="soundboard" />
        }
      </main>
    </div>
    <app-dock />
    <app-shell-dialogs />
  `,
})
export class MixerScreenComponent {
  protected readonly slots = inject(MAIN_SCREEN_SLOTS);
  protected readonly mixer = inject(MixerService);

  constructor() {
    void this.mixer.initialize();
  }
}
