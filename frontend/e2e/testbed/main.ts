// A page that drives the shared notifications, dialogs and theme service from buttons, for browser tests.
import { ChangeDetectionStrategy, Component, inject, provideZonelessChangeDetection, signal } from '@angular/core';
import { bootstrapApplication } from '@angular/platform-browser';
import { IslandNotificationsComponent } from '../../src/app/core/island-notifications.component';
import { TsnModalComponent } from '../../src/app/core/modal.component';
import { ToastService } from '../../src/app/core/toast.service';
import { ThemeService } from '../../src/app/theme/theme.service';

@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [IslandNotificationsComponent, TsnModalComponent],
  template: `
    <div class="tsn-mixer-main">
      @for (name of ['A', 'B', 'C', 'D']; track name) {
        <button type="button" [attr.data-testid]="'toast-' + name" (click)="toast(name)">Toast {{ name }}</button>
      }
      <button type="button" data-testid="toast-undo" (click)="undoToast()">Undo toast</button>
      <button type="button" data-testid="open-modal" (click)="modalOpen.set(true)">Open dialog</button>
      <button type="button" data-testid="theme-console" (click)="theme.setTheme('console')">Console</button>
      <button type="button" data-testid="reduce-motion" (click)="theme.setReduceMotion(true)">Reduce</button>
      <button type="button" data-testid="effects-eco" (click)="theme.setEffects('eco')">Eco</button>
      <output data-testid="log">{{ log().join(',') }}</output>
    </div>
    @if (modalOpen()) {
      <app-tsn-modal title="Rename" (closed)="modalOpen.set(false)">
        <input data-testid="modal-input" tsnAutofocus tsnSelect value="Air Horn" />
        <button type="button" tsnModalActions data-testid="modal-cancel" (click)="modalOpen.set(false)">Cancel</button>
        <button type="button" tsnModalActions data-testid="modal-save">Save</button>
        <button type="button" data-testid="modal-nested" (click)="nestedOpen.set(true)">Confirm…</button>
        <button type="button" data-testid="open-foreign" (click)="foreignOpen.set(true)">Picker…</button>
      </app-tsn-modal>
    }
    @if (nestedOpen()) {
      <app-tsn-modal title="Confirm" (closed)="nestedOpen.set(false)">
        <button type="button" tsnAutofocus data-testid="nested-ok" (click)="nestedOpen.set(false)">OK</button>
      </app-tsn-modal>
    }
    @if (foreignOpen()) {
      <div aria-modal="true" role="dialog" aria-label="Picker">
        <button type="button" data-testid="foreign-ok" (click)="foreignOpen.set(false)">Done</button>
      </div>
    }
    <app-island-notifications />
  `,
})
class TestbedComponent {
  private readonly toasts = inject(ToastService);
  protected readonly theme = inject(ThemeService);
  protected readonly modalOpen = signal(false);
  protected readonly nestedOpen = signal(false);
  /** A modal surface of its own that is not one of the page's dialogs. */
  protected readonly foreignOpen = signal(false);
  protected readonly log = signal<string[]>([]);
  private readonly duration = Number(new URLSearchParams(location.search).get('duration') ?? 1500);

  protected toast(name: string): void {
    this.toasts.show({
      message: `Toast ${name}`,
      duration: this.duration,
      onExpire: () => this.log.update((l) => [...l, `expired ${name}`]),
    });
  }

  protected undoToast(): void {
    this.toasts.show({
      message: 'Sound deleted',
      duration: this.duration,
      undo: () => this.log.update((l) => [...l, 'undone']),
      onExpire: () => this.log.update((l) => [...l, 'committed']),
    });
  }
}

bootstrapApplication(TestbedComponent, { providers: [provideZonelessChangeDetection()] }).catch((error) =>
  console.error(error),
);
