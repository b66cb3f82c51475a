import { ChangeDetectionStrategy, Component, ElementRef, computed, effect, inject, input, output, signal, viewChild } from '@angular/core';
import type { TrimRange } from '../core/records';
import { WaveformComponent } from '../library/waveform.component';
import { FrameLoop } from '../theme/frame-loop';
import { TRIM_KEYS, keyValue, moveHandle, pointerFraction, sameRange } from './trim';

export interface Playhead {
  startedAt: number;
  rate: number;
}

type Handle = 'start' | 'end';

/** Chooses the part of a sound a pad plays. */
@Component({
  selector: 'app-trim-editor',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [WaveformComponent],
  host: { '[style.--a]': 'share().a', '[style.--b]': 'share().b' },
  template: `
    <div #box class="tsn-trim" (pointerdown)="onPointerDown($event)" (pointermove)="onPointerMove($event)" (pointerup)="onPointerUp($event)" (pointercancel)="onPointerUp($event)">
      <app-waveform class="tsn-trim-wave" variant="area" [peaks]="peaks()" />
      <span class="tsn-trim-shade tsn-trim-shade-a" aria-hidden="true"></span>
      <span class="tsn-trim-shade tsn-trim-shade-b" aria-hidden="true"></span>
      <span class="tsn-trim-rail tsn-trim-rail-a">
        <span class="tsn-trim-handle" role="slider" tabindex="0" data-handle="start" aria-label="Trim start"
          [attr.aria-valuemin]="0" [attr.aria-valuemax]="duration()" [attr.aria-valuenow]="range().start"
          (keydown)="onKey($event, 'start')" (keyup)="onKeyUp($event)" (blur)="commitKeys()"><span class="bar"></span></span>
      </span>
      <span class="tsn-trim-rail tsn-trim-rail-b">
        <span class="tsn-trim-handle" role="slider" tabindex="0" data-handle="end" aria-label="Trim end"
          [attr.aria-valuemin]="0" [attr.aria-valuemax]="duration()" [attr.aria-valuenow]="range().end"
          (keydown)="onKey($event, 'end')" (keyup)="onKeyUp($event)" (blur)="commitKeys()"><span class="bar"></span></span>
      </span>
      <span #head class="tsn-trim-rail tsn-trim-playhead" aria-hidden="true"><span class="line"></span></span>
    </div>
    <div class="tsn-trim-info" aria-hidden="true">
      <span>{{ range().start.toFixed(2) }}s</span><span>{{ (range().end - range().start).toFixed(2) }}s</span><span>{{ range().end.toFixed(2) }}s</span>
    </div>
  `,
  styles: `
    :host { display: block; --a: 0; --b: 1; }
    .tsn-trim { position: relative; height: 4.2rem; border-radius: .8rem; background: var(--tsn-wave-bg, var(--tsn-surface));
      box-shadow: inset 0 0 0 1px var(--tsn-edge); touch-action: none; user-select: none; overflow: hidden; }
    .tsn-trim-wave { position: absolute; inset: .35rem 0; color: hsl(var(--hue, 265) 90% var(--tsn-wave-lightness, 65%)); opacity: .8; }
    .tsn-trim-shade { position: absolute; inset: 0; background: color-mix(in srgb, var(--tsn-scrim) 70%, transparent); pointer-events: none; }
    .tsn-trim-shade-a { transform-origin: left; transform: scaleX(var(--a)); }
    .tsn-trim-shade-b { transform-origin: right; transform: scaleX(calc(1 - var(--b))); }
    .tsn-trim-rail { position: absolute; inset: 0; pointer-events: none; }
    .tsn-trim-rail-a { transform: translateX(calc(var(--a) * 100%)); }
    .tsn-trim-rail-b { transform: translateX(calc(var(--b) * 100%)); }
    .tsn-trim-handle { position: absolute; top: 0; bottom: 0; left: -.45rem; width: .9rem; cursor: ew-resize; pointer-events: auto;
      display: grid; place-items: center; outline: none; }
    .tsn-trim-handle .bar { width: 3px; height: 60%; border-radius: 2px; background: var(--tsn-text); box-shadow: 0 0 .5rem hsl(var(--hue, 265) 90% 65%); }
    .tsn-trim-handle:focus-visible { box-shadow: inset 0 0 0 2px var(--tsn-focus); border-radius: .3rem; }
    .tsn-trim-playhead .line { position: absolute; top: 0; bottom: 0; left: 0; width: 2px; background: var(--tsn-text); display: none; }
    .tsn-trim-playhead.is-on .line { display: block; }
    .tsn-trim-info { display: flex; justify-content: space-between; font: .72rem var(--tsn-font-mono, monospace);
      font-variant-numeric: tabular-nums; color: var(--tsn-text-muted); margin-top: .25rem; }
  `,
})
export class TrimEditorComponent {
  readonly peaks = input<Uint8Array | null>(null);
  readonly duration = input(0);
  readonly start = input(0);
  readonly end = input(0);
  readonly playhead = input<Playhead | null>(null);
  readonly trimCommit = output<TrimRange>();
  readonly audition = output<void>();

  private readonly loop = inject(FrameLoop);
  private readonly box = viewChild.required<ElementRef<HTMLElement>>('box');
  private readonly head = viewChild.required<ElementRef<HTMLElement>>('head');
  protected readonly range = signal<TrimRange>({ start: 0, end: 0 });
  private drag: { handle: Handle; pointerId: number; rect: DOMRect } | null = null;
  private movedByKeys = false;

  protected readonly share = computed(() => {
    const d = this.duration();
    const r = this.range();
    return d > 0 ? { a: r.start / d, b: r.end / d } : { a: 0, b: 1 };
  });

  constructor() {
    effect(() => {
      const next = { start: this.start(), end: this.end() };
      this.duration();
      this.drag = null;
      this.movedByKeys = false;
      this.range.set(next);
    });
    effect((onCleanup) => {
      const p = this.playhead();
      const d = this.duration();
      const { start, end } = { start: this.start(), end: this.end() };
      const head = this.head().nativeElement;
      if (!p || !(d > 0)) return;
      const stop = this.loop.add((time) => {
        const at = start + ((time - p.startedAt) / 1000) * p.rate;
        const on = at >= start && at <= end;
        head.classList.toggle('is-on', on);
        if (on) head.style.transform = `translateX(${((at / d) * 100).toFixed(3)}%)`;
      });
      onCleanup(() => {
        stop();
        head.classList.remove('is-on');
      });
    });
  }

  private inputs(): TrimRange {
    return { start: this.start(), end: this.end() };
  }

  protected onKey(event: KeyboardEvent, handle: Handle): void {
    if (!TRIM_KEYS.includes(event.key) || event.altKey || event.ctrlKey) return;
    event.preventDefault();
    const d = this.duration();
    if (!(d > 0)) return;
    const r = this.range();
    const next = moveHandle(r, handle, keyValue(event.key, r[handle], d, event.shiftKey), d);
    if (sameRange(next, r)) return;
    this.range.set(next);
    this.movedByKeys = true;
  }

  protected onKeyUp(event: KeyboardEvent): void {
    if (TRIM_KEYS.includes(event.key)) this.commitKeys();
  }

  protected commitKeys(): void {
    if (!this.movedByKeys) return;
    this.movedByKeys = false;
    if (!sameRange(this.range(), this.inputs())) this.trimCommit.emit(this.range());
  }

  protected onPointerDown(event: PointerEvent): void {
    const handleEl = (event.target as HTMLElement).closest<HTMLElement>('[data-handle]');
    if (!event.isPrimary || event.button !== 0 || !handleEl || this.drag || !(this.duration() > 0)) return;
    event.preventDefault();
    handleEl.focus({ preventScroll: true });
    try {
      this.box().nativeElement.setPointerCapture(event.pointerId);
    } catch {
      // Capture is optional.
    }
    this.drag = { handle: handleEl.dataset['handle'] as Handle, pointerId: event.pointerId, rect: this.box().nativeElement.getBoundingClientRect() };
  }

  protected onPointerMove(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag || event.pointerId !== drag.pointerId) return;
    const f = pointerFraction(event.clientX, drag.rect.left, drag.rect.width);
    this.range.set(moveHandle(this.range(), drag.handle, f * this.duration(), this.duration()));
  }

  protected onPointerUp(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag || event.pointerId !== drag.pointerId) return;
    this.drag = null;
    if (sameRange(this.range(), this.inputs())) return;
    this.trimCommit.emit(this.range());
    this.audition.emit();
  }
}
