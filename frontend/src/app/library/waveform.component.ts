import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';
import { wavePath } from './waveform-cache.service';

/** A waveform drawn from peak levels, stretched to its box. */
@Component({
  selector: 'app-waveform',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <svg
      viewBox="0 0 100 30"
      preserveAspectRatio="none"
      aria-hidden="true"
      focusable="false"
      [class.tsn-wave-area]="variant() === 'area'"
      [class.tsn-wave-draw]="draw()"
    >
      <path [attr.d]="d()" pathLength="100" vector-effect="non-scaling-stroke" />
    </svg>
  `,
  styles: `
    :host { display: block; }
    svg { display: block; width: 100%; height: 100%; overflow: visible; }
    path { fill: none; stroke: currentColor; stroke-width: 1.5px; stroke-linejoin: round; stroke-linecap: round; }
    .tsn-wave-area path { fill: currentColor; stroke: none; }
    .tsn-wave-draw path { stroke-dasharray: 100; stroke-dashoffset: 100; animation: tsn-wave-draw 1.1s ease-out .15s forwards; }
    @keyframes tsn-wave-draw { to { stroke-dashoffset: 0; } }
    :host-context([data-reduce-motion]) .tsn-wave-draw path { animation: none; stroke-dashoffset: 0; }
    @media (prefers-reduced-motion: reduce) { .tsn-wave-draw path { animation: none; stroke-dashoffset: 0; } }
  `,
})
export class WaveformComponent {
  readonly peaks = input<Uint8Array | readonly number[] | null>(null);
  readonly variant = input<'line' | 'area'>('line');
  readonly draw = input(false);
  protected readonly d = computed(() => wavePath(this.peaks(), this.variant()));
}
