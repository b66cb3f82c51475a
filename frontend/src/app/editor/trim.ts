import { dragTrimHandle, positiveDuration, type TrimRange } from '../core/records';

export const FINE_STEP = 0.05;
export const COARSE_STEP = 0.5;
export const PAGE_STEP = 1;
export const TRIM_KEYS: readonly string[] = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End'];

const MIN_GAP = 0.1;
const ms = (v: number) => Math.round(v * 1000) / 1000;
const round6 = (v: number) => Math.round(v * 1e6) / 1e6;

/** Moves one handle; the handles never come closer than 0.1 s. Rounded to the millisecond. */
export function moveHandle(range: TrimRange, handle: 'start' | 'end', value: number, duration: unknown): TrimRange {
  const d = positiveDuration(duration);
  const next = dragTrimHandle(range, handle, Number.isFinite(value) ? value : Number.NaN, d);
  return { start: Math.min(d, ms(next.start)), end: Math.min(d, ms(next.end)) };
}

/** The value a handled key gives, from the handle's current value. */
export function keyValue(key: string, current: number, duration: number, shift: boolean): number {
  const step = shift ? COARSE_STEP : FINE_STEP;
  switch (key) {
    case 'Home': return 0;
    case 'End': return duration;
    case 'PageUp': return current + PAGE_STEP;
    case 'PageDown': return current - PAGE_STEP;
    case 'ArrowLeft':
    case 'ArrowDown': return current - step;
    default: return current + step;
  }
}

/** The pointer's place in the box as a share of its width, within 0..1. */
export function pointerFraction(clientX: number, left: number, width: number): number {
  const f = (clientX - left) / (width === 0 ? 1 : width);
  return Math.min(1, Math.max(0, f));
}

export const sameRange = (a: TrimRange, b: TrimRange) => a.start === b.start && a.end === b.end;

export interface Playhead {
  startedAt: number;
  rate: number;
}

type Handle = 'start' | 'end';

export interface TrimElements {
  host: HTMLElement;
  box: HTMLElement;
  startHandle: HTMLElement;
  endHandle: HTMLElement;
  startText: HTMLElement;
  lengthText: HTMLElement;
  endText: HTMLElement;
  playhead: HTMLElement;
}

interface PlayheadRun {
  playhead: Playhead;
  startedAt: number;
  start: number;
  end: number;
  duration: number;
  shown: boolean;
  stop: () => void;
}

const rateOf = (p: Playhead) => (p.rate ? p.rate : 1);

/** The trimmer's working range, gestures and playhead, written straight into its elements. */
export class TrimControl {
  private inputs: TrimRange = { start: 0, end: 0 };
  private duration = 0;
  private range: TrimRange = { start: 0, end: 0 };
  private drag: { handle: Handle; pointerId: number; rect: DOMRect } | null = null;
  private movedByKeys = false;
  private run: PlayheadRun | null = null;

  constructor(
    private readonly els: TrimElements,
    private readonly addFrameTask: (task: (time: number) => void) => () => void,
    private readonly out: { commit(range: TrimRange, withAudition: boolean): void },
  ) {}

  listen(): void {
    const { box } = this.els;
    box.addEventListener('pointerdown', (e) => this.pointerDown(e));
    box.addEventListener('pointermove', (e) => this.pointerMove(e));
    box.addEventListener('pointerup', (e) => this.pointerUp(e));
    box.addEventListener('pointercancel', (e) => this.revert(e));
    box.addEventListener('lostpointercapture', (e) => this.revert(e));
    for (const [el, handle] of [[this.els.startHandle, 'start'], [this.els.endHandle, 'end']] as const) {
      el.addEventListener('keydown', (e) => this.keyDown(e, handle));
      el.addEventListener('keyup', (e) => {
        if (TRIM_KEYS.includes(e.key)) this.commitKeys();
      });
      el.addEventListener('blur', () => this.commitKeys());
    }
  }

  setInputs(range: TrimRange, duration: number): void {
    // A key move not yet committed outlasts the answer to an earlier commit; its release commits it.
    const keysPending = this.movedByKeys && duration === this.duration;
    this.inputs = range;
    this.duration = duration;
    this.drag = null;
    if (!keysPending) {
      this.movedByKeys = false;
      this.range = range;
    }
    this.draw();
  }

  private commit(withAudition: boolean): void {
    if (!sameRange(this.range, this.inputs)) this.out.commit(this.range, withAudition);
  }

  private draw(): void {
    const d = this.duration;
    const live = d > 0;
    const { start, end } = this.range;
    const els = this.els;
    els.host.style.setProperty('--a', live ? String(round6(start / d)) : '0');
    els.host.style.setProperty('--b', live ? String(round6(end / d)) : '1');
    const startText = `Start ${start.toFixed(2)} s`;
    const endText = `End ${end.toFixed(2)} s`;
    els.startText.textContent = startText;
    els.lengthText.textContent = `\u25B6 ${(end - start).toFixed(2)} s`;
    els.endText.textContent = endText;
    const max = live ? d : 0;
    slider(els.startHandle, 0, Math.max(0, ms(end - MIN_GAP)), start, startText, live);
    slider(els.endHandle, Math.min(max, ms(start + MIN_GAP)), max, end, endText, live);
  }

  private keyDown(event: KeyboardEvent, handle: Handle): void {
    if (!TRIM_KEYS.includes(event.key) || event.altKey || event.ctrlKey) return;
    event.preventDefault();
    const d = this.duration;
    if (!(d > 0)) return;
    const r = this.range;
    const next = moveHandle(r, handle, keyValue(event.key, r[handle], d, event.shiftKey), d);
    if (sameRange(next, r)) return;
    this.range = next;
    this.movedByKeys = true;
    this.draw();
  }

  private commitKeys(): void {
    if (!this.movedByKeys) return;
    this.movedByKeys = false;
    this.commit(false);
  }

  private pointerDown(event: PointerEvent): void {
    const handleEl = (event.target as HTMLElement).closest<HTMLElement>('[data-handle]');
    if (!event.isPrimary || event.button !== 0 || !handleEl || this.drag || !(this.duration > 0)) return;
    event.preventDefault();
    handleEl.focus({ preventScroll: true });
    const { box } = this.els;
    try {
      box.setPointerCapture(event.pointerId);
    } catch {
      // Moves that reach the box still drive the drag.
    }
    this.drag = { handle: handleEl.dataset['handle'] as Handle, pointerId: event.pointerId, rect: box.getBoundingClientRect() };
  }

  private pointerMove(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag || event.pointerId !== drag.pointerId) return;
    const f = pointerFraction(event.clientX, drag.rect.left, drag.rect.width);
    this.range = moveHandle(this.range, drag.handle, f * this.duration, this.duration);
    this.draw();
  }

  private pointerUp(event: PointerEvent): void {
    if (!this.drag || event.pointerId !== this.drag.pointerId) return;
    this.drag = null;
    this.commit(true);
  }

  private revert(event: PointerEvent): void {
    if (!this.drag || event.pointerId !== this.drag.pointerId) return;
    this.drag = null;
    this.range = this.inputs;
    this.draw();
  }

  /** Keeps the playhead running from where the sound really is. */
  follow(p: Playhead | null, range: TrimRange, d: number): void {
    const run = this.run;
    if (run && p && run.playhead === p && run.duration === d) {
      run.startedAt += ((range.start - run.start) / rateOf(p)) * 1000;
      run.start = range.start;
      run.end = range.end;
      return;
    }
    this.stopPlayhead();
    if (!p || !(d > 0)) return;
    const line = this.els.playhead;
    const next: PlayheadRun = { playhead: p, startedAt: p.startedAt, start: range.start, end: range.end, duration: d, shown: false, stop: () => undefined };
    this.run = next;
    next.stop = this.addFrameTask((time) => {
      const at = ((time - next.startedAt) / 1000) * rateOf(p) + next.start;
      if (at >= next.end) {
        if (this.run === next) this.stopPlayhead();
        return;
      }
      line.style.transform = `translateX(${Math.round((Math.max(0, at) / d) * 10000) / 100}%)`;
      if (!next.shown) {
        next.shown = true;
        line.classList.add('is-on');
      }
    });
  }

  stopPlayhead(): void {
    if (!this.run) return;
    this.run.stop();
    this.run = null;
    this.els.playhead.classList.remove('is-on');
  }
}

function slider(el: HTMLElement, min: number, max: number, now: number, text: string, live: boolean): void {
  el.setAttribute('aria-valuemin', String(min));
  el.setAttribute('aria-valuemax', String(max));
  el.setAttribute('aria-valuenow', String(now));
  el.setAttribute('aria-valuetext', text);
  if (live) el.removeAttribute('aria-disabled');
  else el.setAttribute('aria-disabled', 'true');
}
