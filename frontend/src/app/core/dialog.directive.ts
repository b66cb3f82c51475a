import { AfterViewInit, DOCUMENT, Directive, ElementRef, OnDestroy, inject, output } from '@angular/core';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  "input:not([disabled]):not([type='hidden'])",
  'select:not([disabled])',
  'textarea:not([disabled])',
  "[contenteditable='true']",
  "[contenteditable='']",
  "[contenteditable='plaintext-only']",
  "[tabindex]:not([tabindex='-1'])",
].join(',');

/** Focusable elements inside a root, in document order, that can really take the focus. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  const view = root.ownerDocument.defaultView;
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getClientRects().length > 0 && !el.closest('[inert]') && view?.getComputedStyle(el).visibility !== 'hidden',
  );
}

/** Open dialogs of the page, oldest first. */
const openDialogs: DialogDirective[] = [];

/** Whether a dialog is open: keys then belong to it, never to the board behind it. */
export function dialogOpen(): boolean {
  return openDialogs.length > 0;
}

/** Keeps the focus inside its host while it exists, closes on Escape, gives the focus back. */
@Directive({
  selector: '[tsnDialog]',
  host: { tabindex: '-1', '(keydown)': 'onKeydown($event)' },
})
export class DialogDirective implements AfterViewInit, OnDestroy {
  readonly tsnClose = output<void>();
  private readonly document = inject(DOCUMENT);
  readonly host = inject<ElementRef<HTMLElement>>(ElementRef).nativeElement;
  private returnTo: HTMLElement | null;
  private lastInside: HTMLElement | null = null;
  private redrawn: MutationObserver | undefined;
  private standIn: HTMLElement | null = null;
  private readonly onFocusIn = (event: FocusEvent) => this.guard(event);
  private readonly onStrayKey = (event: KeyboardEvent) => this.strayKey(event);

  constructor() {
    openDialogs.push(this);
    this.returnTo = this.document.activeElement as HTMLElement | null;
    this.document.addEventListener('focusin', this.onFocusIn, true);
    this.document.addEventListener('keydown', this.onStrayKey, true);
  }

  ngAfterViewInit(): void {
    // After the first rendering of the projected content.
    queueMicrotask(() => this.firstFocus());
    // A part of the dialog that is drawn anew (a step that changes) takes the focus with it when
    // it goes; the focus then falls to the page, where keys would reach the board.
    this.redrawn = new MutationObserver(() => this.regainFocus());
    this.redrawn.observe(this.host, { childList: true, subtree: true });
  }

  ngOnDestroy(): void {
    this.redrawn?.disconnect();
    this.document.removeEventListener('focusin', this.onFocusIn, true);
    this.document.removeEventListener('keydown', this.onStrayKey, true);
    const i = openDialogs.indexOf(this);
    if (i >= 0) openDialogs.splice(i, 1);
    const back = this.returnTo;
    if (back && back !== this.document.body && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  /** Replaces the element that gets the focus back on close. */
  returnFocusTo(element: HTMLElement | null): void {
    this.returnTo = element;
  }

  private firstFocus(): void {
    const target =
      this.host.querySelector<HTMLElement>('[tsnAutofocus]') ?? focusableIn(this.host)[0] ?? this.host;
    target.focus();
    if (target.hasAttribute('tsnSelect') && target instanceof HTMLInputElement) target.select();
  }

  private regainFocus(): void {
    if (openDialogs[openDialogs.length - 1] !== this) return;
    const active = this.document.activeElement;
    // Parked on a stand-in while the step had no field of its own: the field that comes back takes it.
    if (active && active === this.standIn) {
      const wanted = this.host.querySelector<HTMLElement>('[tsnAutofocus]');
      if (wanted) {
        this.standIn = null;
        wanted.focus();
      }
      return;
    }
    if (active && active !== this.document.body && active.isConnected) return;
    const last = this.lastInside;
    if (last && last.isConnected && this.host.contains(last) && focusableIn(this.host).includes(last)) {
      last.focus();
      return;
    }
    this.firstFocus();
    const now = this.document.activeElement as HTMLElement | null;
    this.standIn = now && !now.hasAttribute('tsnAutofocus') ? now : null;
  }

  protected onKeydown(event: KeyboardEvent): void {
    if (event.isComposing || event.keyCode === 229) return;
    if (event.key === 'Escape') {
      if (!event.defaultPrevented) this.closeBy(event);
    } else if (event.key === 'Tab') {
      this.trapTab(event);
    }
  }

  /** The key closes this dialog and goes no further. */
  private closeBy(event: KeyboardEvent): void {
    event.preventDefault();
    event.stopPropagation();
    this.tsnClose.emit();
  }

  /**
   * A key that reaches the page outside every dialog while this one is on top (the focus was lost
   * to the page, say by a click on a bare part of it): Escape closes this dialog, Tab brings the
   * focus back into it, and neither goes on to the board behind.
   */
  private strayKey(event: KeyboardEvent): void {
    if (openDialogs[openDialogs.length - 1] !== this || event.defaultPrevented) return;
    const target = event.target as Node | null;
    if (target && (this.host.contains(target) || openDialogs.some((d) => d.host.contains(target)))) return;
    if (target instanceof Element && target.closest('[aria-modal="true"], dialog[open]')) return;
    if (event.key === 'Escape') {
      if (!event.isComposing) this.closeBy(event);
    } else if (event.key === 'Tab') {
      event.preventDefault();
      event.stopPropagation();
      const items = focusableIn(this.host);
      (event.shiftKey ? items[items.length - 1] : items[0])?.focus() ?? this.host.focus();
    }
  }

  private trapTab(event: KeyboardEvent): void {
    const items = focusableIn(this.host);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const at = items.indexOf(this.document.activeElement as HTMLElement);
    if (event.shiftKey && at <= 0) {
      event.preventDefault();
      items[items.length - 1]!.focus();
    } else if (!event.shiftKey && (at < 0 || at === items.length - 1)) {
      event.preventDefault();
      items[0]!.focus();
    }
  }

  private guard(event: FocusEvent): void {
    if (openDialogs[openDialogs.length - 1] !== this) return;
    const target = event.target as HTMLElement | null;
    if (!target || target === (this.document as unknown)) return;
    if (this.host.contains(target)) {
      this.lastInside = target;
      if (target !== this.standIn) this.standIn = null;
      return;
    }
    const foreignModal = target.closest?.('[aria-modal="true"], dialog[open]');
    if (foreignModal && !openDialogs.some((d) => d.host.contains(foreignModal) || foreignModal.contains(d.host))) return;
    const last = this.lastInside;
    const next = last && last.isConnected && this.host.contains(last) ? last : (focusableIn(this.host)[0] ?? this.host);
    next.focus();
  }
}
