import { ChangeDetectionStrategy, Component, ElementRef, afterRenderEffect, computed, inject, input, viewChild } from '@angular/core';
import { ThemeService } from '../../theme.service';
import type { DrivenSkin, PadSkinView } from '../pad-skin';
import { SkinNameComponent } from '../skin-name.component';
import { COLUMNS, ROWS, fingerprint, ledColors, ledPixels, liveHeights } from './matrix-leds';

/** An LED matrix that shows the sound's fingerprint at rest and the live spectrum while playing. */
@Component({
  selector: 'app-matrix-pad-skin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [SkinNameComponent],
  host: { '[class.has-image]': '!!view().imageUrl', '[class.playing]': 'view().playing', '[class.has-key]': '!!view().hotkey' },
  template: `
    @let v = view();
    @if (v.imageUrl) { <img class="img" [src]="v.imageUrl" alt="" draggable="false" /> }
    <canvas #leds class="leds" [attr.width]="cols" [attr.height]="rows" aria-hidden="true"></canvas>
    <span class="foot">
      <span class="dot" data-testid="pad-hue-dot" aria-hidden="true"></span>
      @if (v.emoji) { <span aria-hidden="true">{{ v.emoji }}</span> }
      <app-skin-name class="name" [segments]="v.segments" />
      @if (v.hotkey) { <span class="key" data-tsn-key>{{ v.hotkey }}</span> }
      <span class="sr-only" data-testid="pad-duration">{{ v.duration }}</span>
      @if (v.originalName) { <span class="sr-only" data-testid="pad-original-name">{{ v.originalName }}</span> }
    </span>
  `,
  styles: `
    :host { position: absolute; inset: 0; pointer-events: none; display: block; overflow: hidden; border-radius: var(--tsn-radius-pad);
      background: var(--tsn-panel-solid); box-shadow: inset 0 0 0 1px var(--tsn-hairline); container-type: size; }
    :host(.playing) { box-shadow: inset 0 0 0 1px hsl(var(--hue) 80% 50%); }
    :host-context(.tsn-pad.is-previewing) { outline: 1.5px dashed var(--tsn-accent-1); outline-offset: 2px; }
    .leds, .img { position: absolute; top: .55rem; left: .55rem; right: .55rem; width: calc(100% - 1.1rem); height: calc(100% - 3.1rem); }
    .leds { image-rendering: pixelated;
      -webkit-mask: radial-gradient(circle, #000 52%, transparent 58%) 0 0 / calc(100% / 14) calc(100% / 10);
      mask: radial-gradient(circle, #000 52%, transparent 58%) 0 0 / calc(100% / 14) calc(100% / 10); }
    .img { object-fit: cover; }
    :host(.has-image) .leds { visibility: hidden; }
    :host(.has-image.playing) .leds { visibility: visible; }
    :host(.has-image.playing) .img { opacity: .35; }
    /* The shortcut takes a line of its own above the name, so that neither cuts the other. */
    :host(.has-key) .leds, :host(.has-key) .img { height: calc(100% - 3.9rem); }
    .foot { position: absolute; inset: auto 0 0; display: flex; flex-wrap: wrap; gap: .1rem .3rem; align-items: center; padding: .45rem .55rem;
      background: var(--tsn-panel-solid); font: .7rem var(--tsn-font-mono, monospace); --tsn-highlight-text: var(--tsn-accent-text); }
    .dot { width: 4px; height: 4px; background: hsl(var(--hue) 85% 55%); flex: none; }
    .name { flex: 1; min-width: 0; line-height: 1.35; text-transform: uppercase; overflow: hidden; overflow-wrap: normal; text-overflow: ellipsis;
      display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: var(--name-lines, 2); }
    .key { order: -1; flex: 1 0 100%; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; text-align: right;
      font-size: .62rem; color: var(--tsn-text-muted); }
    .foot { --reveal-lines: 6; transition: padding var(--tsn-dur-fade) ease-out; }
    @container (max-height: 8.3rem) { .foot { --reveal-lines: 5; } }
    /* Below the pad's buttons, which show at the top while the name is revealed. */
    @container (max-height: 7.6rem) { .foot { --reveal-lines: 3; } }
    :host-context(.tsn-pad:hover) .foot, :host-context(.tsn-pad:has(:focus-visible)) .foot { padding-bottom: calc(.45rem + 1.45rem); }
    :host-context(.tsn-pad:hover) .name, :host-context(.tsn-pad:has(:focus-visible)) .name { -webkit-line-clamp: var(--reveal-lines); }
    :host-context(.tsn-pad:hover) .key, :host-context(.tsn-pad:has(:focus-visible)) .key { display: none; }
  `,
})
export class MatrixPadSkinComponent implements DrivenSkin {
  readonly view = input.required<PadSkinView>();
  private readonly theme = inject(ThemeService);
  private readonly canvas = viewChild.required<ElementRef<HTMLCanvasElement>>('leds');
  protected readonly cols = COLUMNS;
  protected readonly rows = ROWS;
  private ctx: CanvasRenderingContext2D | null | undefined;
  private readonly heights = computed(() => fingerprint(this.view().peaks, this.view().id));
  private lastPlayed = -1;
  private lastLive = '';

  constructor() {
    afterRenderEffect(() => {
      this.heights();
      this.view().hue;
      this.rest();
    });
  }

  private paint(heights: readonly number[], mode: 'rest' | 'live', played: number): void {
    if (this.ctx === undefined) this.ctx = this.canvas().nativeElement.getContext('2d');
    const ctx = this.ctx;
    if (!ctx) return;
    const pixels = ledPixels(heights, mode, played, ledColors(this.view().hue));
    pixels.forEach((color, i) => {
      ctx.fillStyle = color;
      ctx.fillRect(i % COLUMNS, Math.floor(i / COLUMNS), 1, 1);
    });
  }

  frame(progress: number, levels: unknown, n: number): void {
    const played = Math.min(COLUMNS, Math.floor(progress * COLUMNS));
    if (this.theme.reducedMotion()) {
      if (played === this.lastPlayed) return;
      this.lastPlayed = played;
      this.paint(this.heights(), 'rest', played);
      return;
    }
    if (document.documentElement.dataset['fx'] === 'eco' && n % 2 === 1) return;
    const spectrum = (levels as { spectrum?: ArrayLike<number> } | null)?.spectrum ?? [];
    const live = liveHeights(spectrum);
    const key = `${played}:${live.join(',')}`;
    if (key === this.lastLive) return;
    this.lastLive = key;
    this.paint(live, 'live', played);
  }

  rest(): void {
    this.lastPlayed = -1;
    this.lastLive = '';
    this.paint(this.heights(), 'rest', 0);
  }
}
