import { ChangeDetectionStrategy, Component, effect, inject, input, output, signal, untracked } from '@angular/core';
import { DialogDirective } from '../core/dialog.directive';
import { ImageSearch, extractQueryFromFilename, imageSearchErrorText, type ImageResult } from './image-search.service';
import type { PadCell } from './sound-records';
import { soundDisplayName } from './sound-records';

const SUGGESTION_RESULTS = 8;
const WIZARD_RESULTS = 12;

/** A picture proposed for a sound that was just imported. */
@Component({
  selector: 'app-image-suggestion-toast',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <div class="tsn-suggest tsn-corner-card" role="dialog" aria-label="Image suggestion">
      <strong>Image for "{{ soundName() }}"</strong>
      @if (!expanded()) {
        <div class="row">
          @if (suggestion()?.thumbnailUrl; as url) { <img [src]="url" alt="" draggable="false" /> } @else { <span class="ph">📷</span> }
          <span class="note" [class.failed]="problem()">{{ suggestion() ? 'Suggestion found' : (problem() ?? (searched() ? 'No results' : 'Searching…')) }}</span>
        </div>
        <div class="row">
          @if (suggestion(); as s) {
            <button type="button" class="tsn-btn-primary" (click)="accept.emit(s)">Accept</button>
            <button type="button" class="tsn-btn-quiet" (click)="expanded.set(true)">Other choices</button>
          }
          <button type="button" class="tsn-btn-quiet" (click)="ignore.emit()">Ignore</button>
        </div>
      } @else {
        <div class="row">
          <input #q class="tsn-field" aria-label="Search images" [value]="query()" (keydown.enter)="run(q.value)" />
          <button type="button" class="tsn-btn-quiet" (click)="run(q.value)">Search</button>
        </div>
        @if (problem(); as p) { <p class="note failed" role="status">{{ p }}</p> }
        <div class="grid">
          @for (r of results(); track r.id) {
            <button type="button" class="thumb" [class.on]="selected() === r" [attr.aria-label]="r.title" (click)="selected.set(r)">
              <img [src]="r.thumbnailUrl" alt="" draggable="false" />
            </button>
          }
        </div>
        <div class="row">
          @if (selected(); as s) { <button type="button" class="tsn-btn-primary" (click)="accept.emit(s)">Select</button> }
          <button type="button" class="tsn-btn-quiet" (click)="ignore.emit()">Ignore</button>
        </div>
      }
    </div>
  `,
  styles: `
    .tsn-suggest { position: fixed; right: 1rem; bottom: 5rem; z-index: 45; width: var(--tsn-corner-card-w); box-sizing: border-box; display: grid; gap: .5rem; padding: .8rem;
      border-radius: var(--tsn-radius-panel); background: var(--tsn-panel-solid); box-shadow: var(--tsn-lift-shadow); font-size: .8rem; }
    .row { display: flex; gap: .4rem; align-items: center; flex-wrap: wrap; }
    img { width: 3rem; height: 3rem; object-fit: cover; border-radius: .4rem; }
    .ph { font-size: 1.6rem; }
    .note { color: var(--tsn-text-muted); flex: 1; min-width: 0; }
    .failed { color: var(--tsn-danger-text); }
    .grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: .3rem; }
    .thumb { padding: 0; border: 0; border-radius: .4rem; background: none; cursor: pointer; }
    .thumb.on { outline: 2px solid var(--tsn-accent-2); }
    .thumb img { width: 100%; height: auto; aspect-ratio: 1; }
  `,
})
export class ImageSuggestionComponent {
  readonly soundName = input.required<string>();
  readonly filename = input.required<string>();
  readonly accept = output<ImageResult>();
  readonly ignore = output<void>();
  private readonly images = inject(ImageSearch);
  protected readonly expanded = signal(false);
  protected readonly query = signal('');
  protected readonly results = signal<ImageResult[]>([]);
  protected readonly suggestion = signal<ImageResult | null>(null);
  protected readonly selected = signal<ImageResult | null>(null);
  protected readonly searched = signal(false);
  protected readonly problem = signal<string | null>(null);

  constructor() {
    effect(() => {
      const q = extractQueryFromFilename(this.filename());
      untracked(() => {
        this.query.set(q);
        this.suggestion.set(null);
        this.searched.set(!q);
        if (q) void this.run(q);
      });
    });
  }

  protected async run(query: string): Promise<void> {
    const q = query.trim();
    this.query.set(q);
    if (!q) return;
    this.problem.set(null);
    try {
      const results = await this.images.search(q, 1, SUGGESTION_RESULTS);
      this.results.set(results);
      if (!this.expanded()) this.suggestion.set(results[0] ?? null);
    } catch (error) {
      console.warn('Search failed:', error);
      this.problem.set(imageSearchErrorText(error));
    } finally {
      this.searched.set(true);
    }
  }
}

/** Proposes pictures for several new sounds one after the other. */
@Component({
  selector: 'app-bulk-image-wizard',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective],
  template: `
    <div class="backdrop" (click)="close.emit()"></div>
    @if (current(); as cell) {
      <div class="tsn-wizard" role="dialog" aria-modal="true" aria-label="Add images to your sounds" tsnDialog (tsnClose)="close.emit()">
        <div class="row head">
          <strong>Image for "{{ name(cell) }}" ({{ index() + 1 }}/{{ pads().length }})</strong>
          <button type="button" class="tsn-btn-quiet" (click)="skip()">Skip</button>
        </div>
        <div class="row">
          <input #q class="tsn-field" aria-label="Search images" placeholder="Search images..." [value]="query()" (keydown.enter)="run(q.value)" />
          <button type="button" class="tsn-btn-quiet" (click)="run(q.value)">Search</button>
        </div>
        <div class="row">
          @if (selected(); as s) { <img class="preview" [src]="s.thumbnailUrl" alt="" draggable="false" /> } @else { <span class="ph">📷</span><span>Pick an image</span> }
        </div>
        @if (results().length) {
          <div class="grid">
            @for (r of results(); track r.id) {
              <button type="button" class="thumb" [class.on]="selected()?.id === r.id" [attr.aria-label]="r.title" (click)="selected.set(r)">
                <img [src]="r.thumbnailUrl" alt="" draggable="false" />
              </button>
            }
          </div>
        } @else if (problem(); as p) {
          <p class="hint failed" role="status">{{ p }}</p>
        } @else {
          <p class="hint"> Search for images </p>
        }
        <div class="row">
          <button type="button" class="tsn-btn-quiet" [disabled]="index() === 0" (click)="show(index() - 1)">← Previous</button>
          @if (selected()) {
            <button type="button" class="tsn-btn-primary" (click)="useAndNext()">{{ last() ? 'Finish' : 'Use & Next' }}</button>
          }
          <button type="button" class="tsn-btn-quiet" (click)="next()">{{ last() ? 'Finish' : 'Next →' }}</button>
          <button type="button" class="tsn-btn-quiet" (click)="close.emit()">Finish and keep the selected images</button>
        </div>
      </div>
    }
  `,
  styles: `
    .backdrop { position: fixed; inset: 0; z-index: 55; background: color-mix(in srgb, var(--tsn-scrim) 70%, transparent); }
    .tsn-wizard { position: fixed; z-index: 56; left: 50%; top: 50%; translate: -50% -50%; width: min(32rem, calc(100vw - 2rem));
      display: grid; gap: .6rem; padding: 1rem; border-radius: var(--tsn-radius-panel); background: var(--tsn-panel-solid); box-shadow: var(--tsn-lift-shadow); }
    .row { display: flex; gap: .4rem; align-items: center; flex-wrap: wrap; }
    .head { justify-content: space-between; }
    .preview { width: 5rem; height: 5rem; object-fit: cover; border-radius: .5rem; }
    .ph { font-size: 1.6rem; }
    .grid { display: grid; grid-template-columns: repeat(4, 1fr); gap: .3rem; }
    .thumb { padding: 0; border: 0; border-radius: .4rem; background: none; cursor: pointer; }
    .thumb.on { outline: 2px solid var(--tsn-accent-2); }
    .thumb img { width: 100%; aspect-ratio: 1; object-fit: cover; border-radius: .4rem; }
    .hint { color: var(--tsn-text-muted); font-size: .8rem; }
    .failed { color: var(--tsn-danger-text); }
  `,
})
export class BulkImageWizardComponent {
  readonly pads = input.required<PadCell[]>();
  readonly selectImage = output<{ soundId: string; image: ImageResult }>();
  readonly close = output<void>();
  private readonly images = inject(ImageSearch);
  protected readonly index = signal(0);
  protected readonly query = signal('');
  protected readonly results = signal<ImageResult[]>([]);
  protected readonly selected = signal<ImageResult | null>(null);
  protected readonly problem = signal<string | null>(null);
  private readonly chosen = new Map<string, ImageResult>();

  protected readonly current = () => this.pads()[this.index()] ?? null;
  protected readonly last = () => this.index() >= this.pads().length - 1;
  protected readonly name = (cell: PadCell) => (cell.sound ? soundDisplayName(cell.sound) : '');

  constructor() {
    effect(() => {
      this.pads();
      untracked(() => this.show(0));
    });
  }

  protected show(i: number): void {
    const cell = this.pads()[i];
    if (!cell?.sound) return;
    this.index.set(i);
    this.selected.set(this.chosen.get(cell.sound.id) ?? null);
    this.results.set([]);
    const q = extractQueryFromFilename(cell.sound.name);
    this.query.set(q);
    if (q) void this.run(q);
  }

  protected async run(query: string): Promise<void> {
    const q = query.trim();
    this.query.set(q);
    if (!q) return;
    const at = this.index();
    this.problem.set(null);
    try {
      const results = await this.images.search(q, 1, WIZARD_RESULTS);
      if (this.index() === at) this.results.set(results);
    } catch (error) {
      console.warn('Search failed:', error);
      if (this.index() === at) this.problem.set(imageSearchErrorText(error));
    }
  }

  protected next(): void {
    if (this.last()) this.close.emit();
    else this.show(this.index() + 1);
  }

  protected useAndNext(): void {
    const cell = this.current();
    const image = this.selected();
    if (cell?.sound && image) {
      this.chosen.set(cell.sound.id, image);
      this.selectImage.emit({ soundId: cell.sound.id, image });
    }
    this.next();
  }

  protected skip(): void {
    const cell = this.current();
    this.selected.set(null);
    if (cell?.sound) this.chosen.delete(cell.sound.id);
    this.next();
  }
}
