import { ChangeDetectionStrategy, Component, DestroyRef, ElementRef, NgZone, afterRenderEffect, inject, input, output, untracked, viewChild } from '@angular/core';
import type { TrimRange } from '../core/records';
import { WaveformComponent } from '../library/waveform.component';
import { FrameLoop } from '../theme/frame-loop';
import { TrimControl, type Playhead } from './trim';

export type { Playhead } from './trim';


/** Chooses the part of a sound a pad plays. */
@Component({
  selector: 'app-trim-editor',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [WaveformComponent],
  template: `
    <div #box class="tsn-trim">
      <app-waveform class="tsn-trim-wave" variant="area" [peaks]="peaks()" />
      <span class="tsn-trim-shade tsn-trim-shade-a" aria-hidden="true"></span>
      <span class="tsn-trim-shade tsn-trim-shade-b" aria-hidden="true"></span>
      <span class="tsn-trim-rail tsn-trim-rail-a">
        <span #startHandle class="tsn-trim-handle" role="slider" tabindex="0" data-handle="start" aria-label="Trim start" aria-valuemin="0"><span class="bar"></span></span>
      </span>
      <span class="tsn-trim-rail tsn-trim-rail-b">
        <span #endHandle class="tsn-trim-handle" role="slider" tabindex="0" data-handle="end" aria-label="Trim end"><span class="bar"></span></span>
      </span>
      <span #head class="tsn-trim-rail tsn-trim-playhead" aria-hidden="true"><span class="line"></span></span>
    </div>
    <div class="tsn-trim-info" aria-hidden="true"><span #startText></span><span #lengthText></span><span #endText></span></div>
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
  private readonly zone = inject(NgZone);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef).nativeElement;
  private readonly box = viewChild.required<ElementRef<HTMLElement>>('box');
  private readonly head = viewChild.required<ElementRef<HTMLElement>>('head');
  private readonly startHandle = viewChild.required<ElementRef<HTMLElement>>('startHandle');
  private readonly endHandle = viewChild.required<ElementRef<HTMLElement>>('endHandle');
  private readonly startText = viewChild.required<ElementRef<HTMLElement>>('startText');
  private readonly lengthText = viewChild.required<ElementRef<HTMLElement>>('lengthText');
  private readonly endText = viewChild.required<ElementRef<HTMLElement>>('endText');
  private control: TrimControl | null = null;

  constructor() {
    afterRenderEffect(() => {
      const range = { start: this.start(), end: this.end() };
      const d = this.duration();
      untracked(() => this.ensureControl().setInputs(range, d));
    });
    afterRenderEffect(() => {
      const p = this.playhead();
      const range = { start: this.start(), end: this.end() };
      const d = this.duration();
      untracked(() => this.ensureControl().follow(p, range, d));
    });
    inject(DestroyRef).onDestroy(() => this.control?.stopPlayhead());
  }

  /** Built on first render, once the elements exist; its listeners run outside change detection. */
  private ensureControl(): TrimControl {
    if (this.control) return this.control;
    const control = new TrimControl(
      {
        host: this.host,
        box: this.box().nativeElement,
        startHandle: this.startHandle().nativeElement,
        endHandle: this.endHandle().nativeElement,
        startText: this.startText().nativeElement,
        lengthText: this.lengthText().nativeElement,
        endText: this.endText().nativeElement,
        playhead: this.head().nativeElement,
      },
      (task) => this.loop.add(task),
      {
        commit: (range, withAudition) =>
          this.zone.run(() => {
            this.trimCommit.emit(range);
            if (withAudition) this.audition.emit();
          }),
      },
    );
    this.zone.runOutsideAngular(() => control.listen());
    this.control = control;
    return control;
  }
}
