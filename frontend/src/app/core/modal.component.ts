import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';
import { DialogDirective } from './dialog.directive';

let nextTitleId = 0;

/** The standard framed dialog: backdrop, titled panel, body and a row of actions. */
@Component({
  selector: 'app-tsn-modal',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective],
  // The title input must not show as a tooltip of the host.
  host: { '[attr.title]': 'null' },
  template: `
    <div
      class="tsn-modal-scrim"
      data-testid="modal-scrim"
      (pointerdown)="notePress($event)"
      (click)="scrimClick($event)"
    >
      <div
        class="tsn-modal-panel"
        role="dialog"
        aria-modal="true"
        tsnDialog
        (tsnClose)="requestClose()"
        [style.width]="width()"
        [attr.aria-labelledby]="titleId"
      >
        <header class="tsn-modal-header">
          <h2 class="tsn-modal-title" [id]="titleId">{{ title() }}</h2>
          <button
            type="button"
            class="tsn-modal-close"
            aria-label="Close"
            data-testid="modal-close"
            [attr.aria-disabled]="closable() ? null : 'true'"
            (click)="requestClose()"
          >
            <span aria-hidden="true">✕</span>
          </button>
        </header>
        <div class="tsn-modal-body"><ng-content /></div>
        <div class="tsn-modal-actions"><ng-content select="[tsnModalActions]" /></div>
      </div>
    </div>
  `,
})
export class TsnModalComponent {
  readonly title = input.required<string>();
  readonly width = input('24rem');
  readonly closable = input(true);
  readonly closed = output<void>();
  protected readonly titleId = `tsn-modal-title-${nextTitleId++}`;
  protected pressedOnScrim = false;

  /**
   * Whether the press began on the scrim itself. A method, not an assignment in the template: a
   * handler that gives false cancels the event, and a cancelled press focuses no field.
   */
  protected notePress(event: PointerEvent): void {
    this.pressedOnScrim = event.target === event.currentTarget;
  }

  protected scrimClick(event: MouseEvent): void {
    const onScrim = event.target === event.currentTarget && this.pressedOnScrim;
    this.pressedOnScrim = false;
    if (onScrim) this.requestClose();
  }

  requestClose(): void {
    if (this.closable()) this.closed.emit();
  }
}
