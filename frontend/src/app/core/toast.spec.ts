import { TestBed } from '@angular/core/testing';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_TIMERS, ToastService } from './toast.service';

let counter = 0;

function service(): ToastService {
  TestBed.configureTestingModule({
    providers: [
      {
        provide: TOAST_TIMERS,
        useValue: {
          now: () => Date.now(),
          setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
          clearTimeout: (h: unknown) => clearTimeout(h as number),
          uuid: () => `id-${counter++}`,
        },
      },
    ],
  });
  return TestBed.inject(ToastService);
}

const messages = (t: ToastService) => t.visible().map((x) => x.message);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('notification timers', () => {
  it.each([
    [{ message: 'a', duration: 0 }, Infinity],
    [{ message: 'a', undo: () => undefined }, 5000],
    [{ message: 'a' }, 10000],
    [{ message: 'a', duration: 1200, undo: () => undefined }, 1200],
  ])('%j stays for %s ms', (record, ms) => {
    const t = service();
    t.show(record);
    if (Number.isFinite(ms)) vi.advanceTimersByTime(ms - 1);
    else vi.advanceTimersByTime(3_600_000);
    expect(t.toasts()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(t.toasts()).toHaveLength(Number.isFinite(ms) ? 0 : 1);
  });

  it('holds the fourth back until a visible one leaves, then gives it its full time', () => {
    const t = service();
    const [a] = ['a', 'b', 'c', 'd'].map((m) => t.show({ message: m, duration: 10_000 }));
    expect(messages(t)).toEqual(['b', 'c', 'd']);
    expect(t.paused().has(a!)).toBe(true);
    vi.advanceTimersByTime(6000);
    t.dismiss(t.visible()[0]!.id);
    expect(messages(t)).toEqual(['a', 'c', 'd']);
    expect(t.paused().size).toBe(0);
    vi.advanceTimersByTime(4000);
    expect(messages(t)).toEqual(['a']);
    vi.advanceTimersByTime(5999);
    expect(messages(t)).toEqual(['a']);
    vi.advanceTimersByTime(1);
    expect(t.toasts()).toEqual([]);
  });

  it('limited to one, shows the newest while the others wait with the time they had left', () => {
    const t = service();
    t.show({ message: 'a', duration: 10_000 });
    vi.advanceTimersByTime(4000);
    t.limitVisible(1);
    t.show({ message: 'b', duration: 2000 });
    t.show({ message: 'c', duration: 2000 });
    expect(messages(t)).toEqual(['c']);
    t.limitVisible(null);
    expect(messages(t)).toEqual(['a', 'b', 'c']);
    t.limitVisible(1);
    vi.advanceTimersByTime(2000);
    expect(messages(t)).toEqual(['b']);
    vi.advanceTimersByTime(2000);
    expect(messages(t)).toEqual(['a']);
    vi.advanceTimersByTime(5999);
    expect(messages(t)).toEqual(['a']);
    vi.advanceTimersByTime(1);
    expect(t.toasts()).toEqual([]);
  });

  it('pointing at a notification 3 s into its 10 s lets it go 7 s after leaving', () => {
    const t = service();
    const id = t.show({ message: 'a' });
    vi.advanceTimersByTime(3000);
    t.pause(id);
    vi.advanceTimersByTime(20_000);
    t.resume(id);
    vi.advanceTimersByTime(6999);
    expect(t.toasts()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(t.toasts()).toHaveLength(0);
  });

  it('counts only the running time when paused part of the way', () => {
    const t = service();
    const id = t.show({ message: 'a' });
    vi.advanceTimersByTime(4000);
    t.pause(id, 'focus');
    vi.advanceTimersByTime(60_000);
    t.pause(id, 'hover');
    t.resume(id, 'focus');
    vi.advanceTimersByTime(60_000);
    expect(t.toasts()).toHaveLength(1);
    t.resume(id, 'hover');
    vi.advanceTimersByTime(5999);
    expect(t.toasts()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(t.toasts()).toHaveLength(0);
  });

  it('replaces by key in place, keeps the id and pause, and restarts the time', () => {
    const t = service();
    const first = t.show({ message: 'one', key: 'sync' });
    t.show({ message: 'other' });
    t.pause(first);
    vi.advanceTimersByTime(9000);
    const second = t.show({ message: 'two', key: 'sync' });
    expect(second).toBe(first);
    expect(messages(t)).toEqual(['two', 'other']);
    expect(t.paused().has(first)).toBe(true);
    t.resume(first);
    vi.advanceTimersByTime(9999);
    expect(messages(t)).toEqual(['two']);
    vi.advanceTimersByTime(1);
    expect(t.toasts()).toEqual([]);
  });
});

describe('notification endings', () => {
  it('undo runs the undo only; the action runs the expiry first', () => {
    const t = service();
    const calls: string[] = [];
    const u = t.show({ message: 'u', undo: () => calls.push('undo'), onExpire: () => calls.push('expire-u') });
    const a = t.show({
      message: 'a',
      action: { label: 'Go', callback: () => calls.push('action') },
      onExpire: () => calls.push('expire-a'),
    });
    t.undo(u);
    t.runAction(a);
    expect(calls).toEqual(['undo', 'expire-a', 'action']);
    t.undo('unknown');
    expect(t.toasts()).toEqual([]);
  });

  it('flushes only the notifications that wait for their expiry', () => {
    const t = service();
    const done: string[] = [];
    t.show({ message: 'plain' });
    t.show({ message: 'delete', onExpire: () => done.push('committed') });
    t.flushExpiries();
    expect(done).toEqual(['committed']);
    expect(t.toasts().map((x) => x.message)).toEqual(['plain']);
  });

  it('logs failing callbacks and keeps working', () => {
    const t = service();
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const boom = () => {
      throw new Error('boom');
    };
    t.undo(t.show({ message: 'a', undo: boom }));
    t.dismiss(t.show({ message: 'b', onExpire: boom }));
    t.runAction(t.show({ message: 'c', action: { label: 'x', callback: boom } }));
    expect(error.mock.calls.map((c) => c[0])).toEqual([
      'Toast undo failed:',
      'Toast expiry callback failed:',
      'Toast action failed:',
    ]);
    expect(t.toasts()).toEqual([]);
  });
});
