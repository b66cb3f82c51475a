import { ChangeDetectionStrategy, Component, ElementRef, computed, inject, input } from '@angular/core';
import { ToastService, type Toast } from './toast.service';

const RING_RADIUS = 9;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

/** One notification island: pauses while pointed at or focused. */
@Component({
  selector: 'app-island-notification',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: {
    class: 'tsn-island',
    '[class.tsn-island-error]': "toast().tone === 'error'",
    'data-testid': 'island-notification',
    '[attr.data-paused]': 'isPaused() ? "" : null',
    '(pointerenter)': 'toasts.pause(toast().id, "hover")',
    '(pointerleave)': 'toasts.resume(toast().id, "hover")',
    '(focusin)': 'focusIn($event)',
    '(focusout)': 'focusOut($event)',
  },
  template: `
    @if (toast().icon) {
      <span class="tsn-island-icon" aria-hidden="true">{{ toast().icon }}</span>
    }
    <span class="tsn-island-message" (pointerenter)="titleIfCut($event)">{{ toast().message }}</span>
    @if (toast().undo) {
      @for (t of [toast()]; track t) {
        @if (duration() > 0) {
          <svg class="tsn-island-ring" viewBox="0 0 22 22" width="22" height="22" aria-hidden="true">
            <circle class="tsn-ring-track" cx="11" cy="11" r="9" />
            <circle
              class="tsn-ring-progress"
              cx="11"
              cy="11"
              r="9"
              [style.stroke-dasharray]="ringLength"
              [style.--tsn-ring-length]="ringLength"
              [style.animation-duration.ms]="duration()"
              [style.animation-play-state]="isPaused() ? 'paused' : 'running'"
            />
          </svg>
        }
      }
      <button type="button" class="tsn-island-button" data-testid="island-undo" (click)="activate($event, 'undo')">Undo</button>
    }
    @if (toast().action; as action) {
      <button type="button" class="tsn-island-button" data-testid="island-action" (click)="activate($event, 'action')">
        {{ action.label }}
      </button>
    }
    <button type="button" class="tsn-island-close" aria-label="Dismiss" (click)="activate($event, 'dismiss')">×</button>
  `,
})
export class IslandNotificationComponent {
  readonly toast = input.required<Toast>();
  protected readonly toasts = inject(ToastService);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef).nativeElement;
  private returnFocus: HTMLElement | null = null;

  protected readonly ringLength = RING_LENGTH;
  protected readonly duration = computed(() => this.toasts.durationOf(this.toast()));
  protected readonly isPaused = computed(() => this.toasts.paused().has(this.toast().id));

  /** A message cut to its line (over the mixer panel) shows whole as the pointer's tooltip. */
  protected titleIfCut(event: PointerEvent): void {
    const el = event.currentTarget as HTMLElement;
    if (el.scrollWidth > el.clientWidth) el.title = this.toast().message;
    else el.removeAttribute('title');
  }

  protected focusIn(event: FocusEvent): void {
    const from = event.relatedTarget as HTMLElement | null;
    if (from && this.host.contains(from)) return;
    this.returnFocus = from;
    this.toasts.pause(this.toast().id, 'focus');
  }

  protected focusOut(event: FocusEvent): void {
    const to = event.relatedTarget as Node | null;
    if (to && this.host.contains(to)) return;
    this.returnFocus = null;
    this.toasts.resume(this.toast().id, 'focus');
  }

  protected activate(event: MouseEvent, what: 'undo' | 'action' | 'dismiss'): void {
    const fromKeyboard = event.detail === 0;
    const back = this.returnFocus;
    const id = this.toast().id;
    if (what === 'undo') this.toasts.undo(id);
    else if (what === 'action') this.toasts.runAction(id);
    else this.toasts.dismiss(id);
    if (fromKeyboard && back && back.isConnected) back.focus();
  }
}

/** The stack of notifications above the bottom of the window. */
@Component({
  selector: 'app-island-notifications',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [IslandNotificationComponent],
  host: { class: 'tsn-islands' },
  template: `
    <div class="tsn-island-region" role="alert">
      @for (t of errors(); track t.id) {
        <app-island-notification [toast]="t" animate.enter="tsn-island-enter" animate.leave="tsn-island-leave" />
      }
    </div>
    <div class="tsn-island-region" role="status" aria-live="polite">
      @for (t of notices(); track t.id) {
        <app-island-notification [toast]="t" animate.enter="tsn-island-enter" animate.leave="tsn-island-leave" />
      }
    </div>
  `,
})
export class IslandNotificationsComponent {
  private readonly toasts = inject(ToastService);
  protected readonly errors = computed(() => this.toasts.visible().filter((t) => t.tone === 'error'));
  protected readonly notices = computed(() => this.toasts.visible().filter((t) => t.tone !== 'error'));
}
