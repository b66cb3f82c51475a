import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import type { PadSkinView } from '../pad-skin';
import { ProgressFillDirective } from '../progress-fill.directive';
import { SkinNameComponent } from '../skin-name.component';

/** A print block with an "ON AIR" stamp while playing. */
@Component({
  selector: 'app-on-air-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [SkinNameComponent, ProgressFillDirective],
  template: `
    @let v = view();
    <span class="block" aria-hidden="true"></span>
    <span class="face">
      @if (v.imageUrl) { <img class="img" [src]="v.imageUrl" alt="" draggable="false" /> }
      <canvas class="hatch" data-tsn-p aria-hidden="true" fillMode="grows-right" fillPaint="hatch" [appProgressFill]="v.hue"></canvas>
      <span class="top">
        <span class="dot" data-testid="pad-hue-dot" aria-hidden="true"></span><span class="dur" data-testid="pad-duration">{{ v.duration }}</span>
        @if (v.hotkey) { <span class="key" data-tsn-key [style.--key-chars]="v.hotkey.length">{{ v.hotkey }}</span> }
      </span>
      <span class="text" [class.band]="!!v.imageUrl" [class.with-original]="!!v.originalName">
        @if (v.emoji) { <span class="emoji" aria-hidden="true">{{ v.emoji }}</span> }
        <app-skin-name class="name" [segments]="v.segments" />
        @if (v.originalName) { <span class="orig" data-testid="pad-original-name">{{ v.originalName }}</span> }
      </span>
      <span class="stamp" aria-hidden="true">ON AIR</span>
    </span>
  `,
  styles: `
    :host { position: absolute; inset: 0; pointer-events: none; display: block; container-type: size; }
    .block { position: absolute; inset: 6px -6px -6px 6px; background: #000; border-radius: var(--tsn-radius-pad); }
    .face { position: absolute; inset: 0; overflow: hidden; border: 3px solid #000; border-radius: var(--tsn-radius-pad);
      background: hsl(var(--hue) 90% 72%); color: #000; transition: transform 60ms ease-out; }
    :host-context(.tsn-pad:hover:not(.is-down):not(.is-editing)) .face { transform: translate(-2px, -2px); }
    :host-context(.tsn-pad.is-down) .face { transform: translate(6px, 6px); }
    :host-context(.tsn-pad.is-previewing) .face { border-style: dashed; }
    .img { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; }
    /* Widened, not moved: the stripes stay where they are while the hatch grows. */
    .hatch { position: absolute; inset: 0; width: 100%; height: 100%; opacity: 0; color: #000; }
    :host-context(.tsn-pad.is-playing) .hatch { opacity: .14; }
    /* The shortcut on a line of its own above the duration: neither covers the other. */
    .top { position: absolute; top: .2rem; left: .5rem; right: .45rem; display: flex; flex-wrap: wrap; gap: .15rem .3rem; align-items: center; }
    .dot, .dur { flex: none; }
    .dot { width: .5rem; height: .5rem; background: hsl(var(--hue) 90% 40%); }
    .dur { font-size: .6rem; padding: .05rem .3rem; background: #000; color: #fff; }
    /* As large as its line allows, the pad's width shared by the characters; an ellipsis only past the smallest size. */
    .key { order: -1; flex: 1 0 100%; min-width: 0; text-align: right; padding: 0 .1rem; white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
      --key-size: clamp(.5rem, calc((100cqw - 1.2rem) / (var(--key-chars, 5) * .8)), 1.4rem);
      font: 900 var(--key-size)/1 var(--tsn-font-display, sans-serif); color: transparent;
      -webkit-text-stroke: clamp(1px, calc(var(--key-size) / 20), 2px) #000; }
    .text { position: absolute; inset: auto .5rem .5rem; display: grid; gap: .1rem; }
    .text.band { inset: auto 0 0; padding: .4rem .5rem; background: #fff; border-top: 3px solid #000; }
    .name { font: 900 .85rem/1.35 var(--tsn-font-display, sans-serif); text-transform: uppercase; overflow: hidden; overflow-wrap: normal; text-overflow: ellipsis;
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: var(--name-lines, 2); }
    .text { --reveal-lines: 6; transition: transform var(--tsn-dur-fade) ease-out; }
    @container (max-height: 10rem) { .text.with-original { --reveal-lines: 5; } }
    @container (max-height: 9rem) { .text { --reveal-lines: 5; } .text.with-original { --reveal-lines: 4; } }
    @container (max-height: 8rem) { .text { --reveal-lines: 4; } .text.with-original { --reveal-lines: 3; } }
    /* Below the pad's buttons, which show at the top while the name is revealed. */
    @container (max-height: 7.6rem) { .text { --reveal-lines: 3; } .text.with-original { --reveal-lines: 2; } }
    @container (max-height: 6.6rem) { .text { --reveal-lines: 2; } .text.with-original { --reveal-lines: 1; } }
    /* An emoji takes a line of the name's, clear of the duration above. */
    @container (max-height: 8rem) { .text:has(.emoji) { --name-lines: 1; --reveal-lines: 1; } }
    :host-context(.tsn-pad:hover) .text, :host-context(.tsn-pad:has(:focus-visible)) .text { background: #fff; }
    :host-context(.tsn-pad:hover) .name, :host-context(.tsn-pad:has(:focus-visible)) .name { -webkit-line-clamp: var(--reveal-lines); }
    :host-context(.tsn-pad:hover) .top, :host-context(.tsn-pad:has(:focus-visible)) .top { visibility: hidden; }
    .orig { font-size: .6rem; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
    .stamp { position: absolute; top: 40%; left: 50%; translate: -50% -50%; padding: .15rem .4rem; border: 3px solid #000; font-weight: 900;
      background: var(--tsn-live-1, #e11d48); color: var(--tsn-on-live, #fff); rotate: -6deg; scale: 0;
      transition: scale var(--tsn-dur-spring) var(--tsn-ease-spring), opacity var(--tsn-dur-fade); }
    :host-context(.tsn-pad.is-playing) .stamp { scale: 1; opacity: 1; }
    :host-context([data-reduce-motion]) .stamp { scale: 1; opacity: 0; }
    @media (prefers-reduced-motion: reduce) { .stamp { scale: 1; opacity: 0; } }
  `,
})
export class OnAirPadSkinComponent {
  readonly view = input.required<PadSkinView>();
}
