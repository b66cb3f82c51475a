import { describe, expect, it } from 'vitest';
import type { TrimRange } from '../core/records';
import { TrimControl, type Playhead } from './trim';

/** One frame task at a time, run when the test says so. */
class ManualFrames {
  task: ((t: number) => void) | null = null;
  add = (task: (t: number) => void) => {
    this.task = task;
    return () => {
      if (this.task === task) this.task = null;
    };
  };
  frame(time: number): void {
    this.task?.(time);
  }
}

function trimmer(inputs: { duration: number; start: number; end: number; playhead?: Playhead | null }) {
  const host = document.createElement('div');
  host.innerHTML = `<div class="box"><span data-handle="start" tabindex="0"></span><span data-handle="end" tabindex="0"></span><span class="head"></span></div>
    <span class="t"></span><span class="t"></span><span class="t"></span>`;
  document.body.append(host);
  const q = (sel: string) => host.querySelector<HTMLElement>(sel)!;
  const [startText, lengthText, endText] = [...host.querySelectorAll<HTMLElement>('.t')];
  const box = q('.box');
  box.getBoundingClientRect = () => ({ left: 100, width: 300 }) as DOMRect;
  const frames = new ManualFrames();
  const commits: TrimRange[] = [];
  let auditions = 0;
  const control = new TrimControl(
    { host, box, startHandle: q('[data-handle="start"]'), endHandle: q('[data-handle="end"]'), startText: startText!, lengthText: lengthText!, endText: endText!, playhead: q('.head') },
    frames.add,
    { commit: (range, withAudition) => (commits.push(range), withAudition && auditions++) },
  );
  control.listen();
  const state = { ...inputs };
  const set = (values: Partial<typeof inputs>) => {
    Object.assign(state, values);
    const range = { start: state.start, end: state.end };
    control.setInputs(range, state.duration);
    control.follow(state.playhead ?? null, range, state.duration);
  };
  set({});
  const handle = (name: string) => q(`[data-handle="${name}"]`);
  const key = (name: string, type: 'keydown' | 'keyup', init: KeyboardEventInit) => {
    const e = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
    handle(name).dispatchEvent(e);
    return e.defaultPrevented;
  };
  const pointer = (type: string, target: HTMLElement, clientX: number, pointerId = 1) => {
    const e = new MouseEvent(type, { bubbles: true, cancelable: true, clientX, button: 0 });
    Object.defineProperties(e, { pointerId: { value: pointerId }, isPrimary: { value: true } });
    target.dispatchEvent(e);
  };
  const texts = () => [startText!.textContent, lengthText!.textContent, endText!.textContent];
  const shares = () => [host.style.getPropertyValue('--a'), host.style.getPropertyValue('--b')];
  return { set, commits, auditions: () => auditions, handle, key, pointer, box, texts, shares, frames, line: q('.head') };
}

describe('trim editor', () => {
  it('a key press made while an earlier commit is answered is kept and committed on release', () => {
    const t = trimmer({ duration: 3, start: 0, end: 3 });
    t.key('start', 'keydown', { key: 'PageUp' });
    t.key('start', 'keyup', { key: 'PageUp' });
    t.key('start', 'keydown', { key: 'PageUp' });
    t.set({ start: t.commits[0]!.start });  // the first commit comes back
    expect(t.texts()[0]).toBe('Start 2.00 s');
    t.key('start', 'keyup', { key: 'PageUp' });
    expect(t.commits).toEqual([{ start: 1, end: 3 }, { start: 2, end: 3 }]);
  });

  it('commits key moves once per release, without an audition, and leaves other keys alone', () => {
    const t = trimmer({ duration: 3, start: 0, end: 3 });
    for (let i = 0; i < 5; i++) t.key('start', 'keydown', { key: 'ArrowRight' });
    expect(t.texts()).toEqual(['Start 0.25 s', '\u25B6 2.75 s', 'End 3.00 s']);
    expect(t.commits).toEqual([]);
    t.key('start', 'keyup', { key: 'ArrowRight' });
    expect(t.commits).toEqual([{ start: 0.25, end: 3 }]);
    expect(t.auditions()).toBe(0);

    expect(t.key('start', 'keydown', { key: 'ArrowRight', ctrlKey: true })).toBe(false);
    expect(t.key('start', 'keydown', { key: 'PageUp', shiftKey: true })).toBe(true);
    t.handle('start').dispatchEvent(new FocusEvent('blur'));
    expect(t.commits.at(-1)).toEqual({ start: 1.25, end: 3 });

    t.set({ start: 1.25 });
    t.key('end', 'keydown', { key: 'Home' });
    t.key('end', 'keyup', { key: 'Home' });
    expect(t.commits.at(-1)).toEqual({ start: 1.25, end: 1.35 });
    expect(t.handle('end').getAttribute('aria-valuemin')).toBe('1.35');
    expect(t.handle('start').getAttribute('aria-valuemax')).toBe('1.25');
    expect(t.handle('end').getAttribute('aria-valuetext')).toBe('End 1.35 s');
  });

  it('a drag commits and auditions on release; a drag back to its start emits nothing; a cancel restores the inputs', () => {
    const t = trimmer({ duration: 10, start: 2, end: 6 });
    t.pointer('pointerdown', t.handle('start'), 160);
    t.pointer('pointermove', t.box, 390);
    expect(t.shares()).toEqual(['0.59', '0.6']);
    expect(t.commits).toEqual([]);
    t.pointer('pointerup', t.box, 390);
    expect(t.commits).toEqual([{ start: 5.9, end: 6 }]);
    expect(t.auditions()).toBe(1);

    t.set({ start: 5.9 });
    t.pointer('pointerdown', t.handle('start'), 277, 2);
    t.pointer('pointermove', t.box, 0, 2);
    t.pointer('pointermove', t.box, 277, 2);
    t.pointer('pointerup', t.box, 277, 2);
    expect(t.commits).toHaveLength(1);

    t.pointer('pointerdown', t.handle('start'), 277, 3);
    t.pointer('pointermove', t.box, 100, 3);
    expect(t.shares()).toEqual(['0', '0.6']);
    t.pointer('pointercancel', t.box, 100, 3);
    t.pointer('pointerup', t.box, 100, 3);
    expect(t.shares()).toEqual(['0.59', '0.6']);
    expect(t.commits).toHaveLength(1);
    expect(t.auditions()).toBe(1);
  });

  it('runs the playhead at the play rate, keeps it in place when the range moves, and hides it at the end', () => {
    const playhead = { startedAt: 1000, rate: 2 };
    const t = trimmer({ duration: 10, start: 0, end: 4, playhead });
    t.frames.frame(1500);
    expect(t.line.classList.contains('is-on')).toBe(true);
    expect(t.line.style.transform).toBe('translateX(10%)');
    t.set({ start: 0.5 });
    t.frames.frame(1750);
    expect(t.line.style.transform).toBe('translateX(15%)');
    t.frames.frame(3000);
    expect(t.line.classList.contains('is-on')).toBe(false);
    t.frames.frame(3100);
    expect(t.line.classList.contains('is-on')).toBe(false);
  });

  it('a sound without a length shows zero read-outs, full shades off and disabled handles', () => {
    const t = trimmer({ duration: 0, start: 0, end: 0 });
    expect(t.texts()).toEqual(['Start 0.00 s', '\u25B6 0.00 s', 'End 0.00 s']);
    expect(t.shares()).toEqual(['0', '1']);
    expect(t.handle('start').getAttribute('aria-disabled')).toBe('true');
    expect(t.key('end', 'keydown', { key: 'End' })).toBe(true);
    t.pointer('pointerdown', t.handle('end'), 200);
    t.pointer('pointerup', t.box, 300);
    expect(t.commits).toEqual([]);
  });
});
