import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import type { PadSkinView } from '../pad-skin';
import { ProgressFillDirective } from '../progress-fill.directive';
import { SkinNameComponent } from '../skin-name.component';

/** A line of a book index. */
@Component({
  selector: 'app-index-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [SkinNameComponent, ProgressFillDirective],
  template: `
    @let v = view();
    <canvas class="tint" data-tsn-p aria-hidden="true" fillMode="grows-right" fillPaint="color" [appProgressFill]="v.hue"></canvas>
    <span class="swatch" data-testid="pad-hue-dot" aria-hidden="true">@if (v.imageUrl) { <img [src]="v.imageUrl" alt="" draggable="false" /> }</span>
    @if (v.emoji) { <span class="emoji" aria-hidden="true">{{ v.emoji }}</span> }
    <span class="text">
      <app-skin-name class="name" [segments]="v.segments" />
      @if (v.originalName) { <em class="orig" data-testid="pad-original-name">{{ v.originalName }}</em> }
    </span>
    <span class="leader" aria-hidden="true"></span>
    <span class="meta">
      @if (v.hotkey) { <span class="key" data-tsn-key>{{ v.hotkey }}</span> }
      <span data-testid="pad-duration">{{ v.duration }}</span>
    </span>
  `,
  styles: `
    :host { position: relative; display: flex; align-items: baseline; gap: .45rem; padding: .3rem .4rem; pointer-events: none; overflow: hidden; }
    :host-context(.tsn-pad:hover) { background: var(--tsn-surface-hover); }
    :host-context(.tsn-pad.is-previewing) { box-shadow: inset 2px 0 0 var(--tsn-accent-1); }
    .tint { position: absolute; inset: 0; width: 100%; height: 100%; opacity: 0; color: hsl(var(--hue) 70% 55% / .28); }
    :host-context(.tsn-pad.is-playing) .tint { opacity: 1; }
    .swatch { position: relative; flex: none; width: .5rem; height: .5rem; background: hsl(var(--hue) 70% 55%); overflow: hidden; }
    .swatch img { width: 100%; height: 100%; object-fit: cover; }
    .text { position: relative; display: grid; min-width: 0; }
    .name, .orig { overflow-wrap: break-word; min-width: 0; }
    .name { font-family: var(--tsn-font-display, serif); font-size: .95rem; }
    :host-context(.tsn-pad.is-playing) .name { text-decoration: underline 2px hsl(var(--hue) 70% 40%); }
    .orig { font-size: .7rem; color: var(--tsn-text-muted); }
    .leader { flex: 1; border-bottom: 1px dotted var(--tsn-text-muted); min-width: 1rem; }
    .meta { position: relative; display: flex; gap: .4rem; font-size: .75rem; }
    :host-context(.tsn-pad:hover) .meta { visibility: hidden; }
    .key { padding: 0 .3rem; border: 1px solid var(--tsn-edge); border-radius: .25rem; font-family: monospace; }
  `,
})
export class IndexPadSkinComponent {
  readonly view = input.required<PadSkinView>();
}
