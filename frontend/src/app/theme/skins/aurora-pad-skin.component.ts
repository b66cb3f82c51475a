import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import { WaveformComponent } from '../../library/waveform.component';
import type { PadSkinView } from './pad-skin';
import { ProgressFillDirective } from './progress-fill.directive';

/** The built-in pad look: a glowing tile with the emoji or picture, the name and the waveform. */
@Component({
  selector: 'app-aurora-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [WaveformComponent, ProgressFillDirective],
  template: `
    @let v = view();
    @if (v.imageUrl) {
      <img class="image" [src]="v.imageUrl" alt="" draggable="false" />
      <span class="image-shade" aria-hidden="true"></span>
    }
    <span class="tsn-pad-halo" aria-hidden="true"></span>
    <span class="fill" aria-hidden="true"><canvas class="fill-bar" data-tsn-p [appProgressFill]="v.hue"></canvas></span>
    <span class="glow" data-tsn-lvl aria-hidden="true"></span>
    <span class="scrim" aria-hidden="true"></span>
    @if (!v.imageUrl) {
      @if (v.emoji) {
        <span class="emoji" aria-hidden="true">{{ v.emoji }}</span>
      }
      @if (v.peaks && v.peaks.length) {
        <app-waveform class="wave" [class.faint]="!!v.originalName" [peaks]="v.peaks" [draw]="v.drawWave" aria-hidden="true" />
      }
    }
    @if (v.hotkey) {
      <span class="key" data-tsn-key aria-hidden="true">{{ v.hotkey }}</span>
    }
    <span class="body" [class.with-original]="!!v.originalName">
      <span class="name" data-testid="pad-name">
        @for (s of v.segments; track $index) {
          @if (s.highlighted) {
            <span class="text-accent">{{ s.text }}</span>
          } @else {
            {{ s.text }}
          }
        }
      </span>
      @if (v.originalName) {
        <span class="original" data-testid="pad-original-name">{{ v.originalName }}</span>
      }
      <span class="meta">
        <span class="dot" data-testid="pad-hue-dot" aria-hidden="true"></span>
        <span data-testid="pad-duration">{{ v.duration }}</span>
      </span>
    </span>
  `,
  styles: `
    :host { position: absolute; inset: 0; pointer-events: none; overflow: hidden; border-radius: inherit;
      /* The emoji and the shortcut on the top row, the wave under them, the name at the foot: none lies on another. */
      display: grid; grid-template-columns: minmax(0, 1fr); grid-template-rows: 2.15rem minmax(0, 1fr) auto;
      container-type: size; --name-lines: 2; --reveal-lines: 6; background: var(--tsn-surface);
      box-shadow: inset 0 0 0 1px var(--tsn-hairline), inset 0 1px 0 var(--tsn-top-light); }
    :host-context(.tsn-pad.is-previewing) { box-shadow: inset 0 0 0 1.5px var(--tsn-accent-1), inset 0 1px 0 var(--tsn-top-light); }
    .image { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; }
    .image-shade { position: absolute; inset: 0; background: linear-gradient(to top, var(--tsn-scrim) 4.8rem, transparent); }
    .tsn-pad-halo { position: absolute; width: 240px; height: 240px; left: var(--mx, 50%); top: var(--my, 50%); translate: -50% -50%;
      border-radius: 50%; background: radial-gradient(circle, hsl(var(--hue, 265) 95% 65% / .32), transparent 70%);
      opacity: 0; transition: opacity var(--tsn-dur-fade) ease-out; }
    :host-context(.tsn-pad:hover) .tsn-pad-halo { opacity: 1; }
    :host-context([data-fx="eco"]) .tsn-pad-halo { display: none; }
    .fill { position: absolute; inset: 0; opacity: 0; }
    .fill-bar { position: absolute; inset: 0; width: 100%; height: 100%; }
    .glow { position: absolute; inset: -30%; border-radius: 50%; opacity: 0; transform: scale(calc(.6 + var(--lvl, 0) * .7));
      background: radial-gradient(circle, hsl(var(--hue, 265) 100% 70% / .5), transparent 60%); }
    :host-context([data-fx="eco"]) .glow, :host-context([data-fx="balanced"]) .glow { display: none; }
    .scrim { position: absolute; inset: 0; opacity: 0; background: linear-gradient(to top, color-mix(in srgb, var(--tsn-scrim) 83%, transparent), transparent 55%); }
    :host-context(.tsn-pad.is-playing) .fill { opacity: .82; }
    :host-context(.tsn-pad.is-playing) .glow { opacity: 1; will-change: transform; }
    :host-context(.tsn-pad.is-playing) .scrim { opacity: 1; }
    .emoji { grid-area: 1 / 1; align-self: start; justify-self: start; margin: .45rem 0 0 .55rem; font-size: 1.3rem; line-height: 1; }
    .wave { grid-area: 2 / 1; align-self: start; margin: 0 .55rem; height: min(1.35rem, 100%); min-height: 0; overflow: hidden; color: hsl(var(--hue, 265) 90% 70%); }
    @container (max-height: 8.3rem) { .wave.faint { opacity: .3; } }
    /* Over the emoji where it must; a shortcut longer than the pad ends in an ellipsis inside it. */
    .key { grid-area: 1 / 1; align-self: start; justify-self: end; margin: .45rem .55rem 0 0; max-width: calc(100% - .55rem); box-sizing: border-box;
      padding: .1rem .3rem; border-radius: .35rem; white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
      font: 600 .62rem var(--tsn-font-mono, monospace); text-transform: uppercase; letter-spacing: .04em; color: var(--tsn-text-muted); }
    :host-context(.tsn-pad.has-image) .key { background: color-mix(in srgb, var(--tsn-scrim) 80%, transparent); color: var(--tsn-text); }
    :host-context(.tsn-pad.is-playing) .key { background: color-mix(in srgb, var(--tsn-scrim) 67%, transparent); color: var(--tsn-text); }
    /* The pad's buttons take this corner while they show. */
    :host-context(.tsn-pad:hover) .key, :host-context(.tsn-pad:focus-within) .key { visibility: hidden; }
    .body { grid-area: 3 / 1; margin: 0 .6rem .55rem; min-width: 0; display: grid; gap: .15rem; padding: .2rem;
      border-radius: .5rem; text-shadow: 0 1px 3px var(--tsn-scrim); transition: background var(--tsn-dur-fade) ease-out; }
    .body.with-original { --reveal-lines: 5; }
    @container (max-height: 9.3rem) { .body { --reveal-lines: 5; } .body.with-original { --reveal-lines: 4; } }
    @container (max-height: 8.3rem) { .body { --reveal-lines: 4; } .body.with-original { --reveal-lines: 3; } }
    .name { font-weight: 600; font-size: .85rem; line-height: 1.35; color: var(--tsn-text); overflow: hidden; overflow-wrap: normal; text-overflow: ellipsis;
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: var(--name-lines); }
    .text-accent { color: var(--tsn-highlight-text); font-weight: 700; }
    .original { font-size: .6rem; color: var(--tsn-text-quiet); overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
    .meta { display: flex; align-items: center; gap: .35rem; font-size: .68rem; color: var(--tsn-text-quiet); }
    :host-context(.tsn-pad.is-playing) .original, :host-context(.tsn-pad.is-playing) .meta { color: var(--tsn-text); }
    /* The 6px dot and its glow as one gradient, whose stops follow a 6px shadow's fall-off, over a 20px
       box that takes the dot's 6px in the row: a blurred shadow was blurred again at each repaint over the pad. */
    .dot { width: 20px; height: 20px; margin: -7px; flex: none;
      background: radial-gradient(circle closest-side, hsl(var(--hue, 265) 85% 60%) 2.6px, hsl(var(--hue, 265) 90% 60% / .27) 3.4px, hsl(var(--hue, 265) 90% 60% / .2) 4px, hsl(var(--hue, 265) 90% 60% / .13) 5px, hsl(var(--hue, 265) 90% 60% / .08) 6px, hsl(var(--hue, 265) 90% 60% / .046) 7px, hsl(var(--hue, 265) 90% 60% / .023) 8px, hsl(var(--hue, 265) 90% 60% / .011) 9px, transparent 10px); }
    :host-context(.tsn-pad:hover) .body, :host-context(.tsn-pad:has(:focus-visible)) .body { background: color-mix(in srgb, var(--tsn-scrim) 92%, transparent); }
    :host-context(.tsn-pad:hover) .name, :host-context(.tsn-pad:has(:focus-visible)) .name { -webkit-line-clamp: var(--reveal-lines); }
    /* Revealed, the name may rise over the top row, whose shortcut steps aside for the pad's buttons. */
    :host-context(.tsn-pad:hover) .body, :host-context(.tsn-pad:has(:focus-visible)) .body { grid-row: 1 / -1; align-self: end; z-index: 1; }
    :host-context(.tsn-pad:hover) .meta, :host-context(.tsn-pad:has(:focus-visible)) .meta { display: none; }
  `,
})
export class AuroraPadSkinComponent {
  readonly view = input.required<PadSkinView>();
}
