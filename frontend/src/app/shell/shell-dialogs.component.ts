import { ChangeDetectorRef, ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';
import { NgComponentOutlet } from '@angular/common';
import { SHELL_DIALOG_COMPONENTS } from './shell-hooks';
import { ShellUiService, type ShellDialogRequest } from './shell-ui.service';

/** Shows the one shell dialog that is asked for (account, sync or danger zone). */
@Component({
  selector: 'app-shell-dialogs',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [NgComponentOutlet],
  template: `
    @if (current(); as c) {
      <div class="tsn-modal-host" animate.leave="tsn-modal-leave">
        <ng-container *ngComponentOutlet="c.component; inputs: c.inputs" />
      </div>
    }
  `,
})
export class ShellDialogsComponent {
  readonly shell = inject(ShellUiService);
  private readonly components = inject(SHELL_DIALOG_COMPONENTS);
  private readonly cdr = inject(ChangeDetectorRef);

  protected readonly current = computed(() => {
    const request = this.shell.dialog();
    if (!request) return null;
    const component = this.components[request.kind];
    if (!component) return null;
    const inputs: Record<string, unknown> =
      request.kind === 'sync'
        ? { consent: request.consent === true }
        : request.kind === 'danger'
          ? { action: request.action }
          : {};
    return { component, inputs };
  });

  /** Closes the current dialog and destroys it before the next one is created. */
  switchTo(request: ShellDialogRequest): void {
    this.shell.closeDialog();
    this.cdr.detectChanges();
    this.shell.openDialog(request);
  }
}
