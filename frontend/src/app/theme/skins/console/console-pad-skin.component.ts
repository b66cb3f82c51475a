import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';
import type { PadSkinView } from '../pad-skin';
import { SkinNameComponent } from '../skin-name.component';

export type CapColor = 'cream' | 'orange' | 'graphite';

/** The key-cap colour of a pad. */
export function capColor(hue: number, hasImage: boolean): CapColor {
  if (hasImage) return 'cream';
  const h = ((Math.round(hue) % 360) + 360) % 360;
  if (h < 45 || h >= 330) return 'orange';
  if (h >= 190 && h < 290) return 'graphite';
  return 'cream';
}

/** A keyboard key. */
@Component({
  selector: 'app-console-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [SkinNameComponent],
  host: { '[attr.data-cap]': 'cap()' },
  template: `
    @let v = view();
    <span class="side" aria-hidden="true"></span>
    <span class="cap">
      @if (v.imageUrl) { <img class="img" [src]="v.imageUrl" alt="" draggable="false" /><span class="veil" aria-hidden="true"></span> }
      <span class="led" aria-hidden="true"><span class="glow" data-tsn-lvl></span></span>
      @if (v.hotkey) { <span class="key" data-tsn-key>{{ v.hotkey }}</span> }
      <span class="text" [class.with-original]="!!v.originalName">
        @if (v.emoji) { <span class="emoji" aria-hidden="true">{{ v.emoji }}</span> }
        <app-skin-name class="name" [segments]="v.segments" />
        @if (v.originalName) { <span class="orig" data-testid="pad-original-name">{{ v.originalName }}</span> }
        <span class="meta"><span class="dot" data-testid="pad-hue-dot" aria-hidden="true"></span><span data-testid="pad-duration">{{ v.duration }}</span></span>
      </span>
      <span class="bar" data-tsn-p aria-hidden="true"></span>
    </span>
  `,
  styles: `
    :host { position: absolute; inset: 0; pointer-events: none; display: block; container-type: size;
      --cap: #efece5; --side: #a9a397; --ink: #1c1b19; --quiet: #5c574c; --hl: #9a3412; --top: #fff; --hover: #ffffff73;
      --led-off: #6f2a10; --led-on: var(--tsn-accent-1); --bar: var(--tsn-accent-1); }
    :host([data-cap="orange"]) { --cap: #ff5a1f; --side: #c2410c; --quiet: #3b1d0e; --hl: #1c1b19; --top: #ffffff66; --hover: #ffffff1f;
      --led-off: #8d2c06; --led-on: #fff7ed; --bar: #1c1b19; }
    :host([data-cap="graphite"]) { --cap: #2a2925; --side: #0c0c0b; --ink: #efece5; --quiet: #c9c4b8; --hl: #ff8a50; --top: #ffffff22; --hover: #ffffff0d; }
    .side { position: absolute; inset: 5px 0 -5px; border-radius: inherit; background: var(--side); box-shadow: 0 6px 12px #0004; border-radius: var(--tsn-radius-pad); }
    .cap { position: absolute; inset: 0; overflow: hidden; border-radius: var(--tsn-radius-pad); background: var(--cap); color: var(--ink);
      box-shadow: inset 0 1px 0 var(--top); transition: transform var(--tsn-dur-press) steps(2, jump-start); --tsn-highlight-text: var(--hl); }
    :host-context(.tsn-pad:hover) .cap { background: linear-gradient(var(--hover), var(--hover)), var(--cap); }
    :host-context(.tsn-pad.is-down) .cap { transform: translateY(4px); }
    :host-context(.tsn-pad.is-previewing) .cap { box-shadow: inset 0 0 0 2px var(--tsn-accent-1); }
    .img { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; }
    .veil { position: absolute; inset: 0; background: linear-gradient(to top, #efece5e6 4.8rem, transparent 6.8rem); }
    .led { position: absolute; top: .5rem; right: .5rem; width: .4rem; height: .4rem; border-radius: 50%; background: var(--led-off); }
    :host-context(.tsn-pad.is-playing) .led { background: var(--led-on); }
    .glow { position: absolute; inset: -.4rem; border-radius: 50%; background: radial-gradient(var(--led-on), transparent 70%);
      opacity: 0; transform: scale(calc(1 + var(--lvl, 0) * .6)); }
    :host-context(.tsn-pad.is-playing) .glow { opacity: calc(.35 + var(--lvl, 0) * .65); }
    :host-context([data-fx="eco"]) .glow { display: none; }
    /* Clear of the light, and of the pad's buttons while they show; a longer shortcut ends in an ellipsis. */
    .key { position: absolute; top: .45rem; left: .55rem; max-width: calc(100% - 1.8rem); white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
      font: 600 .62rem var(--tsn-font-label, monospace); text-transform: uppercase; }
    :host-context(.tsn-pad:hover) .key, :host-context(.tsn-pad:focus-within) .key { max-width: calc(100% - 4.6rem); }
    .text { position: absolute; inset: auto .6rem .6rem; display: grid; gap: .1rem; }
    .emoji { font-size: 1.2rem; }
    .name { font-weight: 800; font-size: .8rem; letter-spacing: .05em; text-transform: uppercase; overflow: hidden; overflow-wrap: normal; text-overflow: ellipsis;
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: var(--name-lines, 2); }
    .orig { font-size: .6rem; color: var(--quiet); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
    .meta { display: flex; gap: .3rem; align-items: center; font-size: .65rem; color: var(--quiet); }
    .dot { width: 5px; height: 5px; border-radius: 50%; background: hsl(var(--hue) 85% 55%); }
    .text { --reveal-lines: 6; border-radius: .4rem; }
    @container (max-height: 9rem) { .text.with-original { --reveal-lines: 5; } }
    @container (max-height: 8rem) { .text { --reveal-lines: 5; } .text.with-original { --reveal-lines: 4; } }
    /* Below the pad's buttons, which show at the top while the name is revealed. */
    @container (max-height: 7.6rem) { .text { --reveal-lines: 4; } .text.with-original { --reveal-lines: 3; } }
    @container (max-height: 6.6rem) { .text { --reveal-lines: 3; } .text.with-original { --reveal-lines: 2; } }
    /* An emoji takes a line of the name's, clear of the shortcut above. */
    @container (max-height: 8rem) { .text:has(.emoji) { --name-lines: 1; --reveal-lines: 2; } }
    :host-context(.tsn-pad:hover) .text, :host-context(.tsn-pad:has(:focus-visible)) .text { background: color-mix(in srgb, var(--cap) 94%, transparent); }
    :host-context(.tsn-pad:hover) .name, :host-context(.tsn-pad:has(:focus-visible)) .name { -webkit-line-clamp: var(--reveal-lines); }
    :host-context(.tsn-pad:hover) .meta, :host-context(.tsn-pad:has(:focus-visible)) .meta { display: none; }
    .bar { position: absolute; left: 0; right: 0; bottom: 0; height: 3px; opacity: 0;
      background: repeating-linear-gradient(90deg, var(--bar) 0 6px, transparent 6px 8px) left / calc(var(--p, 0) * 100%) 100% no-repeat; }
    :host-context(.tsn-pad.is-playing) .bar { opacity: 1; }
  `,
})
export class ConsolePadSkinComponent {
  readonly view = input.required<PadSkinView>();
  protected readonly cap = computed(() => capColor(this.view().hue, !!this.view().imageUrl));
}
