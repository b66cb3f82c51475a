import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { By } from '@angular/platform-browser';
import { describe, expect, it, vi } from 'vitest';
import { DialogDirective, dialogOpen } from './dialog.directive';

@Component({
  imports: [DialogDirective],
  template: `
    @if (open()) {
      <div role="dialog" aria-modal="true" tsnDialog>
        <button type="button">Close</button>
        @if (step() === 'search') { <input data-testid="field" tsnAutofocus /> } @else { <p>Working…</p> }
      </div>
    }
  `,
})
class Host {
  readonly open = signal(true);
  readonly step = signal<'search' | 'working'>('search');
}

async function render() {
  const fixture = TestBed.createComponent(Host);
  document.body.append(fixture.nativeElement);
  fixture.detectChanges();
  await fixture.whenStable();
  await Promise.resolve();
  const $ = (id: string) => fixture.nativeElement.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
  return { fixture, host: fixture.componentInstance, $ };
}

const key = (target: EventTarget, k: string) => {
  const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
};

describe('dialogs', () => {
  it('owns Escape and Tab that reach the page outside it, and never lets them on to the board', async () => {
    const { fixture, host, $ } = await render();
    expect(document.activeElement).toBe($('field'));
    expect(dialogOpen()).toBe(true);
    const board = vi.fn();
    window.addEventListener('keydown', board);
    (document.activeElement as HTMLElement).blur();
    const tab = key(document.body, 'Tab');
    expect(tab.defaultPrevented).toBe(true);
    expect(fixture.nativeElement.querySelector('[role="dialog"]').contains(document.activeElement)).toBe(true);
    const dialog = fixture.debugElement.query(By.directive(DialogDirective)).injector.get(DialogDirective);
    const closes = vi.fn(() => host.open.set(false));
    dialog.tsnClose.subscribe(closes);
    (document.activeElement as HTMLElement).blur();
    key(document.body, 'Escape');
    expect(closes).toHaveBeenCalledTimes(1);
    expect(board).not.toHaveBeenCalled();
    fixture.detectChanges();
    expect(dialogOpen()).toBe(false);
    window.removeEventListener('keydown', board);
    fixture.destroy();
  });

  it('gives the focus back to the field when a step draws it anew', async () => {
    const { fixture, host, $ } = await render();
    host.step.set('working');
    fixture.detectChanges();
    await new Promise((r) => setTimeout(r));
    expect(document.activeElement).not.toBe(document.body);
    host.step.set('search');
    fixture.detectChanges();
    await new Promise((r) => setTimeout(r));
    expect(document.activeElement).toBe($('field'));
    fixture.destroy();
  });
});
