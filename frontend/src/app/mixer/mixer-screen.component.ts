import { ChangeDetectionStrategy, Component } from '@angular/core';
import { ShellDialogsComponent } from '../shell/shell-dialogs.component';
import { AuroraBackdropComponent } from '../theme/aurora-backdrop.component';

/** The main screen. */
@Component({
  selector: 'app-mixer',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [AuroraBackdropComponent, ShellDialogsComponent],
  host: { class: 'tsn-mixer' },
  template: `
    <app-aurora-backdrop />
    <main class="tsn-mixer-main">
      <h1 class="tsn-mixer-title">Tessarindo</h1>
    </main>
    <app-shell-dialogs />
  `,
})
export class MixerScreenComponent {}
