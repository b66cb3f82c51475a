import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import type { PadSkinView } from '../pad-skin';
import { SkinNameComponent } from '../skin-name.component';

/** A playlist row. */
@Component({
  selector: 'app-playlist-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [SkinNameComponent],
  template: `
    @let v = view();
    <span class="tint" data-tsn-p aria-hidden="true"></span>
    <span class="thumb">
      @if (v.imageUrl) { <img [src]="v.imageUrl" alt="" draggable="false" /> } @else if (v.emoji) { <span aria-hidden="true">{{ v.emoji }}</span> }
      <span class="eq" data-tsn-lvl aria-hidden="true"><i></i><i></i><i></i></span>
    </span>
    <span class="text">
      <app-skin-name class="name" [segments]="v.segments" />
      @if (v.originalName) { <span class="orig" data-testid="pad-original-name">{{ v.originalName }}</span> }
    </span>
    <span class="meta">
      @if (v.hotkey) { <span class="key" data-tsn-key>{{ v.hotkey }}</span> }
      <span class="dot" data-testid="pad-hue-dot" aria-hidden="true"></span>
      <span data-testid="pad-duration">{{ v.duration }}</span>
    </span>
  `,
  styles: `
    :host { position: relative; display: flex; align-items: center; gap: .6rem; padding: .35rem .5rem; pointer-events: none;
      border-radius: var(--tsn-radius-pad); overflow: hidden; }
    :host-context(.tsn-pad:hover) { background: var(--tsn-surface-hover); }
    :host-context(.tsn-pad.is-previewing) { box-shadow: inset 0 0 0 1px var(--tsn-accent-1); }
    .tint { position: absolute; inset: 0; opacity: 0;
      background: linear-gradient(hsl(var(--hue) 75% 45% / .35), hsl(var(--hue) 75% 45% / .35)) left / calc(var(--p, 0) * 100%) 100% no-repeat; }
    :host-context(.tsn-pad.is-playing) .tint { opacity: 1; }
    .thumb { position: relative; flex: none; width: 2rem; height: 2rem; display: grid; place-items: center; border-radius: .35rem; overflow: hidden; background: hsl(var(--hue) 60% 22%); }
    .thumb img { width: 100%; height: 100%; object-fit: cover; }
    :host-context(.tsn-pad.is-playing) .thumb > :not(.eq) { opacity: .3; }
    .eq { position: absolute; inset: .35rem; display: none; align-items: flex-end; justify-content: space-between; }
    :host-context(.tsn-pad.is-playing) .eq { display: flex; }
    .eq i { width: 3px; height: 100%; background: hsl(var(--hue) 90% 70%); transform-origin: bottom; }
    .eq i:nth-child(1) { transform: scaleY(calc(.2 + var(--lvl, 0) * .6)); }
    .eq i:nth-child(2) { transform: scaleY(calc(.2 + var(--lvl, 0) * .8)); }
    .eq i:nth-child(3) { transform: scaleY(calc(.2 + var(--lvl, 0) * .45)); }
    :host-context([data-fx="eco"]) .eq i, :host-context([data-reduce-motion]) .eq i { transform: scaleY(var(--k)); }
    @media (prefers-reduced-motion: reduce) { .eq i { transform: scaleY(var(--k)) !important; } }
    .eq i:nth-child(1) { --k: .6; } .eq i:nth-child(2) { --k: .8; } .eq i:nth-child(3) { --k: .45; }
    .text { position: relative; flex: 1; min-width: 0; display: grid; }
    /* A row grows for its name: a word longer than the row breaks rather than running under the shortcut. */
    .name, .orig { overflow-wrap: break-word; min-width: 0; }
    .name { font-weight: 600; font-size: .85rem; }
    :host-context(.tsn-pad.is-playing) .name { color: hsl(var(--hue) 85% 72%); }
    .orig { font-size: .65rem; color: var(--tsn-text-muted); }
    .meta { position: relative; display: flex; gap: .4rem; align-items: center; font-size: .7rem; color: var(--tsn-text-muted); }
    :host-context(.tsn-pad:hover) .meta { visibility: hidden; }
    .key { padding: .05rem .3rem; border-radius: .3rem; background: var(--tsn-pad-chip); font-family: monospace; }
    .dot { width: .4rem; height: .4rem; border-radius: 50%; background: hsl(var(--hue) 85% 60%); }
  `,
})
export class PlaylistPadSkinComponent {
  readonly view = input.required<PadSkinView>();
}
