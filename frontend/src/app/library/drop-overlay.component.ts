import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';
import { FileDrop } from './file-drop.service';

/** The full-window hint while files are dragged over it. */
@Component({
  selector: 'app-drop-overlay',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { 'aria-hidden': 'true', 'data-testid': 'drop-overlay', '[class.is-on]': 'drop.dragging()' },
  template: `
    @if (drop.dragging()) {
      <div class="tsn-drop-box">
        <span class="tsn-drop-icon">🎵</span>
        <strong class="tsn-drop-title" [class.is-muted]="drop.audioCount() === 0">{{ title() }}</strong>
        <span class="tsn-drop-hint"> MP3, WAV, OGG, FLAC · or paste a link </span>
      </div>
    }
  `,
  styles: `
    :host { position: fixed; inset: .6rem; z-index: 40; pointer-events: none; display: none; }
    :host(.is-on) { display: grid; place-items: center; border-radius: var(--tsn-radius-panel);
      border: 2px dashed var(--tsn-accent-2); background: color-mix(in srgb, var(--tsn-scrim) 60%, transparent); }
    .tsn-drop-box { display: grid; gap: .4rem; justify-items: center; color: var(--tsn-text); }
    .tsn-drop-icon { font-size: 2.5rem; }
    .tsn-drop-title { font-size: 1.2rem; }
    .tsn-drop-title.is-muted { color: var(--tsn-text-muted); }
    .tsn-drop-hint { font-size: .8rem; color: var(--tsn-text-muted); }
  `,
})
export class DropOverlayComponent {
  protected readonly drop = inject(FileDrop);
  protected readonly title = computed(() => {
    const n = this.drop.audioCount();
    if (n > 1) return `Drop to create ${n} pads`;
    return n === 1 ? 'Drop to create your pad' : 'No audio files here';
  });
}
