import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import type { PadSkinView } from '../pad-skin';
import { SkinNameComponent } from '../skin-name.component';

/** A cassette whose tape winds from one reel to the other while playing. */
@Component({
  selector: 'app-k7-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [SkinNameComponent],
  template: `
    @let v = view();
    <span class="shell">
      <span class="label">
        @if (v.emoji) { <span class="emoji" aria-hidden="true">{{ v.emoji }}</span> }
        <app-skin-name class="name" [segments]="v.segments" />
        @if (v.hotkey) { <span class="key" data-tsn-key>{{ v.hotkey }}</span> }
      </span>
      @if (v.originalName) { <span class="orig" data-testid="pad-original-name">{{ v.originalName }}</span> }
      <span class="window" data-tsn-p aria-hidden="true">
        <span class="reel left"><span class="tape"></span><span class="hub"></span></span>
        <span class="reel right"><span class="tape"></span><span class="hub"></span></span>
      </span>
      <span class="foot">
        <span class="meta"><span class="dot" data-testid="pad-hue-dot" aria-hidden="true"></span><span data-testid="pad-duration">{{ v.duration }}</span></span>
        <span class="tag">{{ v.playing ? '\u25CF PLAY' : 'SIDE A' }}</span>
      </span>
    </span>
  `,
  styles: `
    :host { position: absolute; inset: 0; pointer-events: none; display: block; container-type: size; }
    .shell { position: absolute; inset: 0; display: grid; grid-template-columns: minmax(0, 1fr); grid-template-rows: auto auto minmax(0, 1fr) auto; gap: .2rem; padding: .45rem;
      border-radius: var(--tsn-radius-pad); background: hsl(var(--hue) 35% 72%); box-shadow: 0 4px 10px #0005; color: #1c1b19; }
    :host-context(.tsn-pad.is-previewing) .shell { outline: 2px dashed var(--tsn-accent-1); outline-offset: 2px; }
    .label { display: flex; gap: .3rem; align-items: center; padding: .2rem .4rem; background: #f6efdc; border-bottom: 2px solid hsl(var(--hue) 70% 45%);
      transition: transform var(--tsn-dur-fade); }
    :host-context(.tsn-pad:hover) .label { transform: translateY(-2px); box-shadow: 0 3px 6px #0003; }
    .name { flex: 1; min-width: 0; font: 600 .8rem var(--tsn-font-label, cursive); overflow: hidden; overflow-wrap: normal; text-overflow: ellipsis;
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: var(--name-lines, 2); }
    /* The shortcut on a line of its own at the top of the label, so that neither it nor the name is cut. */
    .label { flex-wrap: wrap; row-gap: 0; }
    .key { order: -1; flex: 1 0 100%; min-width: 0; text-align: right; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; font: .6rem monospace; }
    .orig { font-size: .6rem; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
    .window { min-height: 0; overflow: hidden; display: flex; justify-content: space-around; align-items: center; border-radius: .4rem; background: #201d1a; }
    .reel { position: relative; width: 1.8rem; height: 1.8rem; display: grid; place-items: center; }
    /* The reel's tape grows and shrinks by its background's size, not a transform. */
    .tape { position: absolute; inset: 0; --s: 1;
      background: radial-gradient(closest-side, #4a3b2f calc(100% - 1px), transparent) center / calc(var(--s) * 100%) calc(var(--s) * 100%) no-repeat; }
    .left .tape { --s: calc(.95 - var(--p, 0) * .45); }
    .right .tape { --s: calc(.5 + var(--p, 0) * .45); }
    .hub { position: relative; width: .8rem; height: .8rem; border-radius: 50%; background: conic-gradient(#ddd 0 25%, #999 0 50%, #ddd 0 75%, #999 0); }
    :host-context(.tsn-pad.is-playing) .hub { animation: tsn-k7-spin .9s linear infinite reverse; }
    :host-context([data-fx="eco"]) .hub, :host-context([data-reduce-motion]) .hub { animation: none !important; }
    @media (prefers-reduced-motion: reduce) { .hub { animation: none !important; } }
    @keyframes tsn-k7-spin { to { transform: rotate(1turn); } }
    .foot { display: flex; justify-content: space-between; font-size: .6rem; }
    :host-context(.tsn-pad:hover) .foot, :host-context(.tsn-pad:has(:focus-visible)) .foot { visibility: hidden; }
    .shell { --reveal-lines: 6; }
    /* Above the pad's buttons, which show over the foot while the name is revealed. */
    @container (max-height: 8.9rem) { .shell { --reveal-lines: 4; } .shell:has(.emoji) { --reveal-lines: 3; } }
    @container (max-height: 8.1rem) { .shell { --reveal-lines: 3; } .shell:has(.emoji) { --reveal-lines: 2; } }
    :host-context(.tsn-pad:hover) .name, :host-context(.tsn-pad:has(:focus-visible)) .name { -webkit-line-clamp: var(--reveal-lines); }
    .meta { display: flex; gap: .25rem; align-items: center; }
    .dot { width: .4rem; height: .4rem; border-radius: 50%; background: hsl(var(--hue) 70% 40%); }
    :host-context(.tsn-pad.is-playing) .tag { color: #c81e1e; font-weight: 700; }
  `,
})
export class K7PadSkinComponent {
  readonly view = input.required<PadSkinView>();
}
