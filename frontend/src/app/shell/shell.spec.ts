import { Component, Input, OnDestroy, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_CHANNEL, type BridgeChannel } from '../core/bridge.service';
import { BRIDGE_PRESENT } from '../core/demo.service';
import { ToastService } from '../core/toast.service';
import { settleWithin } from './app.config';
import { CloseGuard } from './close-guard';
import { FakeBackend, libraryProviders, settle } from '../library/fake-backend';
import { AppComponent } from './app.component';
import { APP_CONSOLE } from './app-console';
import { ShellDialogsComponent } from './shell-dialogs.component';
import { ONBOARDING_HOST, ONBOARDING_LOADER, SHELL_DIALOG_COMPONENTS, SHELL_HOOKS } from './shell-hooks';
import { ShellUiService } from './shell-ui.service';
import { installContextMenuGuard } from './startup';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('start-up wait', () => {
  it('waits for a slow skin at most 1.5 s and never fails', async () => {
    const done = vi.fn();
    void settleWithin(new Promise((ok) => setTimeout(ok, 3000)), 1500).then(done);
    await vi.advanceTimersByTimeAsync(1499);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toHaveBeenCalled();
    await expect(settleWithin(Promise.reject(new Error('no skin')), 1500)).resolves.toBeUndefined();
  });
});

describe('right press', () => {
  installContextMenuGuard();
  it.each([
    ['<div>board</div>', false, true],
    ['<button>pad</button>', false, true],
    ['<select><option>a</option></select>', false, true],
    ['<input type="checkbox">', false, true],
    ['<input type="text">', false, false],
    ['<textarea></textarea>', false, false],
    ['<p>some text</p>', true, false],
  ])('on %s (text selected: %s) keeps the engine from asking for its menu: %s', (html, selected, prevented) => {
    document.body.innerHTML = html;
    const target = document.body.firstElementChild!;
    const selection = document.getSelection()!;
    if (selected) selection.selectAllChildren(target);
    else selection.removeAllRanges();
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    target.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(prevented);
    document.body.innerHTML = '';
  });
});

describe('a left press the engine gives as a move', () => {
  // The test page has no pointer events: mouse events with the pointer's fields stand in.
  class TestPointerEvent extends MouseEvent {
    readonly pointerId: number;
    readonly pointerType: string;
    readonly isPrimary: boolean;
    readonly pressure: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
      this.pointerType = init.pointerType ?? 'mouse';
      this.isPrimary = init.isPrimary ?? false;
      this.pressure = init.pressure ?? 0;
    }
  }
  const real = globalThis.PointerEvent;
  beforeAll(() => void (globalThis.PointerEvent = (real ?? TestPointerEvent) as typeof PointerEvent));
  afterAll(() => void (globalThis.PointerEvent = real));
  it.each([
    ['a move that presses the left button', 0, 1, 1],
    ['a move with the left button held', -1, 1, 0],
    ['a plain move', -1, 0, 0],
    ['a move that presses the right button', 2, 2, 0],
    ['a move that lets the left button go', 0, 0, 0],
  ])('%s gives %i pointerdown', (_, button, buttons, downs) => {
    document.body.innerHTML = '<button>pad</button>';
    const pad = document.body.firstElementChild!;
    const seen: PointerEvent[] = [];
    pad.addEventListener('pointerdown', (e) => seen.push(e as PointerEvent));
    pad.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, button, buttons, clientX: 12, clientY: 34, pointerId: 1, isPrimary: true }));
    expect(seen).toHaveLength(downs);
    if (downs) expect([seen[0]!.button, seen[0]!.buttons, seen[0]!.clientX, seen[0]!.clientY, seen[0]!.isPrimary]).toEqual([0, 1, 12, 34, true]);
    document.body.innerHTML = '';
  });
});

describe('ShellUiService', () => {
  it('closing the settings palette resets it to all', () => {
    const shell = TestBed.inject(ShellUiService);
    shell.openSettings();
    shell.togglePalette();
    expect([shell.paletteOpen(), shell.paletteScope()]).toEqual([false, 'all']);
    shell.openPalette();
    expect(shell.paletteScope()).toBe('all');
  });

  it('unregisters an import handler only while it still holds the slot', () => {
    const shell = TestBed.inject(ShellUiService);
    const first = vi.fn();
    const second = vi.fn();
    const dropFirst = shell.setImportMultipleHandler(first);
    shell.setImportMultipleHandler(second);
    dropFirst();
    shell.importMultiple();
    expect(second).toHaveBeenCalledOnce();
    expect(first).not.toHaveBeenCalled();
  });
});

describe('shell dialogs', () => {
  it('destroys the account dialog before the sync dialog is created', () => {
    const seen: string[] = [];
    @Component({ selector: 'tsn-test-account', template: 'account' })
    class Account implements OnDestroy {
      constructor() { seen.push('account created'); }
      ngOnDestroy() { seen.push('account destroyed'); }
    }
    @Component({ selector: 'tsn-test-sync', template: 'sync' })
    class Sync {
      @Input() consent = false;
      constructor() { seen.push('sync created'); }
    }
    TestBed.configureTestingModule({ providers: [{ provide: SHELL_DIALOG_COMPONENTS, useValue: { account: Account, sync: Sync } }] });
    const fixture = TestBed.createComponent(ShellDialogsComponent);
    const shell = TestBed.inject(ShellUiService);
    shell.openDialog({ kind: 'account' });
    fixture.detectChanges();
    fixture.componentInstance.switchTo({ kind: 'sync' });
    fixture.detectChanges();
    expect(seen).toEqual(['account created', 'account destroyed', 'sync created']);
    expect(fixture.nativeElement.textContent).toContain('sync');
  });
});

describe('root', () => {
  it('reports an onboarding that cannot load, closes it, and tries again when asked again', async () => {
    vi.useRealTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    @Component({ selector: 'tsn-test-tour', template: 'tour' })
    class Tour {}
    const mode = signal<string | null>(null);
    const host = { mode, init: async () => undefined, openTour: () => mode.set('full'), markUnavailable: vi.fn(() => mode.set(null)) };
    const loader = vi.fn().mockRejectedValueOnce(new Error('chunk missing')).mockResolvedValue(Tour);
    TestBed.configureTestingModule({
      providers: [
        ...libraryProviders(new FakeBackend()),
        { provide: ONBOARDING_HOST, useValue: host },
        { provide: ONBOARDING_LOADER, useValue: loader },
      ],
    });
    TestBed.overrideComponent(AppComponent, { set: { imports: [], template: '<ng-container #onboardingAnchor />' } });
    const fixture = TestBed.createComponent(AppComponent);
    await fixture.whenStable();
    const toasts = TestBed.inject(ToastService);

    mode.set('full');
    await fixture.whenStable();
    await settle();
    expect(host.markUnavailable).toHaveBeenCalledOnce();
    expect(toasts.toasts().map((t) => [t.key, t.tone, t.message])).toEqual([
      ['onboarding-load', 'error', 'Could not open the welcome tour: chunk missing'],
    ]);

    // The loader may be tried again once the tour is asked for again.
    host.openTour();
    await fixture.whenStable();
    await settle();
    expect(loader).toHaveBeenCalledTimes(2);
  });
});

describe('update offer', () => {
  async function offerAndAccept(install: () => unknown) {
    vi.useRealTimers();
    for (const level of ['error', 'warn', 'info', 'log'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    const fake = new FakeBackend();
    fake.answers['check_for_update'] = () => ({ available: true, version: '26.2.0', body: 'Faster pads' });
    fake.answers['install_update'] = install;
    TestBed.configureTestingModule({ providers: libraryProviders(fake) });
    TestBed.overrideComponent(AppComponent, { set: { imports: [], template: '<ng-container #onboardingAnchor />' } });
    const fixture = TestBed.createComponent(AppComponent);
    await fixture.whenStable();
    await settle();
    const toasts = TestBed.inject(ToastService);
    const offer = toasts.toasts().find((t) => t.message === 'Update available: v26.2.0');
    expect(offer?.action?.label).toBe('Update now');
    toasts.runAction(offer!.id);
    await settle();
    expect(fake.named('install_update')).toHaveLength(1);
    return toasts.toasts().map((t) => t.message);
  }

  it('logs a check that cannot be made (offline, or a build folder) as information, once', async () => {
    vi.useRealTimers();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const lines: [string, string][] = [];
    const fake = new FakeBackend();
    fake.answers['check_for_update'] = () => new Error('This program runs from its build folder');
    TestBed.configureTestingModule({
      providers: [...libraryProviders(fake), { provide: APP_CONSOLE, useValue: { log: (level: string, m: string) => lines.push([level, m]) } }],
    });
    TestBed.overrideComponent(AppComponent, { set: { imports: [], template: '<ng-container #onboardingAnchor />' } });
    const fixture = TestBed.createComponent(AppComponent);
    await fixture.whenStable();
    await settle();
    expect(lines.filter(([, m]) => m.startsWith('Update check'))).toEqual([['info', 'Update check failed: This program runs from its build folder']]);
    expect(errors.mock.calls.filter((c) => String(c[0]).startsWith('Update check'))).toEqual([]);
  });

  it.each([
    ['the sentence of a package manager', () => 'Version 26.2.0 comes through your package manager', 'Version 26.2.0 comes through your package manager'],
    ['a failure', () => new Error('No update available'), 'Update failed: No update available'],
  ])('shows what installing answered: %s', async (_, install, shown) => {
    expect(await offerAndAccept(install)).toEqual([shown]);
  });
});

describe('CloseGuard', () => {
  function setup(whenSaved: () => Promise<unknown>) {
    let handler: (() => Promise<void> | void) | undefined;
    const channel = {
      onCloseRequested: async (h: () => Promise<void> | void) => ((handler = h), () => undefined),
    } as unknown as BridgeChannel;
    TestBed.configureTestingModule({
      providers: [
        { provide: BRIDGE_CHANNEL, useValue: channel },
        { provide: BRIDGE_PRESENT, useValue: true },
        { provide: SHELL_HOOKS, useValue: { whenSaved } },
      ],
    });
    return { guard: TestBed.inject(CloseGuard), toasts: TestBed.inject(ToastService), handler: () => handler };
  }

  it('commits pending deletions and closes after 2 s when a save hangs', async () => {
    const { guard, toasts, handler } = setup(() => new Promise(() => undefined));
    const committed = vi.fn();
    toasts.show({ message: 'Deleted', undo: () => undefined, onExpire: committed });
    await guard.start();
    await guard.start();
    const closing = handler()!();
    expect(committed).toHaveBeenCalledOnce();
    const closed = vi.fn();
    void Promise.resolve(closing).then(closed);
    await vi.advanceTimersByTimeAsync(1999);
    expect(closed).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(closed).toHaveBeenCalled();
  });

  it('logs a failed save and still lets the window close', async () => {
    const { guard } = setup(() => Promise.reject(new Error('disk full')));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await guard.beforeClose();
    expect(error).toHaveBeenCalledWith('Failed to finish pending work before closing:', expect.any(Error));
  });
});
