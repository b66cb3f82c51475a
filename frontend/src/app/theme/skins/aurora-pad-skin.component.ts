import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import { WaveformComponent } from '../../library/waveform.component';
import type { PadSkinView } from './pad-skin';

/** The built-in pad look: a glowing tile with the emoji or picture, the name and the waveform. */
@Component({
  selector: 'app-aurora-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [WaveformComponent],
  template: `
    @let v = view();
    <span class="tsn-pad-halo" aria-hidden="true"></span>
    @if (v.imageUrl) {
      <img class="tsn-skin-image" [src]="v.imageUrl" alt="" draggable="false" />
    }
    <span class="tsn-skin-progress" data-tsn-p aria-hidden="true"></span>
    @if (v.hotkey) {
      <span class="tsn-skin-key" data-tsn-key aria-hidden="true">{{ v.hotkey }}</span>
    }
    <span class="tsn-skin-body">
      @if (v.emoji) {
        <span class="tsn-skin-emoji" aria-hidden="true">{{ v.emoji }}</span>
      }
      <span class="tsn-skin-name" data-testid="pad-name">
        @for (s of v.segments; track $index) {
          @if (s.highlighted) {
            <span class="text-accent">{{ s.text }}</span>
          } @else {
            {{ s.text }}
          }
        }
      </span>
      @if (v.originalName) {
        <span class="tsn-skin-original" data-testid="pad-original-name">{{ v.originalName }}</span>
      }
      <span class="tsn-skin-meta">
        <span class="tsn-skin-dot" data-testid="pad-hue-dot" aria-hidden="true"></span>
        <span data-testid="pad-duration">{{ v.duration }}</span>
      </span>
    </span>
    @if (v.peaks && v.peaks.length) {
      <app-waveform class="tsn-skin-wave" [peaks]="v.peaks" [draw]="v.drawWave" data-tsn-lvl aria-hidden="true" />
    }
  `,
  styles: `
    :host { position: absolute; inset: 0; pointer-events: none; display: block; overflow: hidden; border-radius: inherit;
      container-type: size; --name-lines: 2; }
    .tsn-pad-halo { position: absolute; inset: 0; opacity: 0; transition: opacity var(--tsn-dur-fade) ease-out;
      background: radial-gradient(circle at var(--mx, 50%) var(--my, 50%), hsl(var(--hue, 265) 90% 70% / .35), transparent 60%); }
    :host-context(.tsn-pad:hover) .tsn-pad-halo { opacity: 1; }
    .tsn-skin-image { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; opacity: .55; }
    .tsn-skin-progress { position: absolute; left: 0; bottom: 0; height: 3px; width: 100%; transform-origin: left;
      transform: scaleX(var(--p, 0)); background: hsl(var(--hue, 265) 90% 65%); }
    .tsn-skin-key { position: absolute; top: .4rem; left: .5rem; font: 600 .65rem var(--tsn-font-mono, monospace);
      padding: .1rem .35rem; border-radius: .35rem; background: var(--tsn-pad-chip); color: var(--tsn-text-muted); }
    .tsn-skin-body { position: absolute; inset: auto .6rem .55rem .6rem; display: grid; gap: .15rem; }
    .tsn-skin-emoji { font-size: 1.6rem; line-height: 1; }
    .tsn-skin-name { font-weight: 700; font-size: .85rem; line-height: 1.2; color: var(--tsn-text);
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: var(--name-lines); overflow: hidden; word-break: break-word; }
    .tsn-skin-original { font-size: .65rem; color: var(--tsn-text-muted); overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
    .tsn-skin-meta { display: flex; align-items: center; gap: .35rem; font-size: .68rem; color: var(--tsn-text-muted); }
    .tsn-skin-dot { width: .45rem; height: .45rem; border-radius: 50%; background: hsl(var(--hue, 265) 85% 60%); }
    .tsn-skin-wave { position: absolute; left: .5rem; right: .5rem; top: 32%; height: 22%; opacity: .6;
      color: hsl(var(--hue, 265) 90% 68%); transform: scaleY(calc(1 + var(--lvl, 0))); }
    .text-accent { color: var(--tsn-accent-2); }
  `,
})
export class AuroraPadSkinComponent {
  readonly view = input.required<PadSkinView>();
}
