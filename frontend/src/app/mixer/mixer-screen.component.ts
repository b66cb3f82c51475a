import { NgComponentOutlet } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { ShellDialogsComponent } from '../shell/shell-dialogs.component';
import { AuroraBackdropComponent } from '../theme/aurora-backdrop.component';
import { MAIN_SCREEN_SLOTS } from './screen-slots';

/** The main screen. */
@Component({
  selector: 'app-mixer',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [AuroraBackdropComponent, ShellDialogsComponent, NgComponentOutlet],
  host: { class: 'tsn-mixer' },
  styles: `
    .tsn-shell { position: relative; z-index: 2; display: flex; flex-direction: column; height: 100vh; }
    .tsn-topbar { display: flex; align-items: center; gap: 0.6rem; height: 3.6rem; padding: 0 1rem; flex: none; }
    .tsn-topbar-folders { flex: 1 1 auto; min-width: 0; }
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
      <main class="tsn-pad-area">
        @if (slots.soundboard; as soundboard) {
          <ng-container *ngComponentOutlet="soundboard" />
        }
      </main>
    </div>
    <app-shell-dialogs />
  `,
})
export class MixerScreenComponent {
  protected readonly slots = inject(MAIN_SCREEN_SLOTS);
}
