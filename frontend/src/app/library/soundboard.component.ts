import {
  ChangeDetectionStrategy,
  Component,
  ComponentRef,
  DestroyRef,
  ElementRef,
  Injector,
  NgZone,
  ViewContainerRef,
  type Type,
  afterNextRender,
  afterEveryRender,
  afterRenderEffect,
  computed,
  inject,
  signal,
  untracked,
  effect,
  viewChild,
} from '@angular/core';
import { errorText } from '../core/bridge-records';
import { BackendBridge } from '../core/bridge.service';
import { dialogOpen } from '../core/dialog.directive';
import { NgTemplateOutlet } from '@angular/common';
import { eventMatchesShortcut, isAudioPath } from '../core/records';
import { ToastService } from '../core/toast.service';
import { isPaletteKey } from '../palette/palette-logic';
import { ShellUiService } from '../shell/shell-ui.service';
import { SyncArrivalComponent } from '../sync/sync-arrival.component';
import { SyncService } from '../sync/sync.service';
import { FrameLoop } from '../theme/frame-loop';
import { PanelCover, coverClipPath } from '../theme/panel-cover';
import { PadSkins } from '../theme/skins/pad-skin';
import { ThemeService } from '../theme/theme.service';
import { DropOverlayComponent } from './drop-overlay.component';
import { FileDrop } from './file-drop.service';
import { ImportQueue, filesLabel, type PendingImport } from './import-queue.service';
import { animateReflow, measurePads, type Rect } from './layout';
import { PadDrag } from './pad-drag.service';
import { PadPictures } from './pad-picture';
import { ImageSearch, type ImageResult } from './image-search.service';
import { BulkImageWizardComponent, ImageSuggestionComponent } from './image-suggestion.component';
import { PendingPadComponent } from './pending-pad.component';
import { WEB_IMPORT_LOADER } from './web-import-host';
import { YoutubePaste } from './youtube-paste.service';
import { ShortcutService } from './shortcut.service';
import { SoundPadComponent } from './sound-pad.component';
import { SoundboardService } from './soundboard.service';
import { ALL_FOLDER_ID, indexLetter, soundDisplayName, soundHue, type ImportSummary, type PadCell } from './sound-records';

export const INDEX_LETTERS: readonly string[] = ['#', ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'];
const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

export interface LetterSection {
  letter: string;
  cells: PadCell[];
}

/** Pads grouped by the first letter of their display name, "#" first. */
export function letterSections(cells: readonly PadCell[]): LetterSection[] {
  const named = cells
    .filter((c) => c.sound)
    .map((c) => ({ cell: c, name: soundDisplayName(c.sound!) }))
    .sort((a, b) => collator.compare(a.name, b.name));
  const groups = new Map<string, PadCell[]>();
  for (const { cell, name } of named) {
    const letter = indexLetter(name);
    groups.set(letter, [...(groups.get(letter) ?? []), cell]);
  }
  return INDEX_LETTERS.filter((l) => groups.has(l)).map((letter) => ({ letter, cells: groups.get(letter)! }));
}

const IMPORT_FAILURES_SHOWN = 3;

/** The text of the toast that sums up a file import. */
export function importToasts(summary: ImportSummary, folderName: string | null): { icon: string; message: string; tone?: string }[] {
  const out: { icon: string; message: string; tone?: string }[] = [];
  const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  if (summary.imported > 0) {
    const parts = [`${plural(summary.imported, 'pad')} created`];
    if (folderName) parts.push(folderName);
    if (summary.skippedDuplicates > 0) parts.push(`${summary.skippedDuplicates} already in your library`);
    out.push({ icon: '✨', message: parts.join(' · ') });
  } else if (summary.skippedDuplicates > 0) {
    out.push({ icon: '📚', message: `${plural(summary.skippedDuplicates, 'sound')} already in your library` });
  }
  // The files and why, the first few of them; the log has every one.
  const listed = (lines: readonly string[]) => {
    const shown = lines.slice(0, IMPORT_FAILURES_SHOWN);
    const more = lines.length - shown.length;
    return [...shown, ...(more > 0 ? [`${more} more`] : [])];
  };
  if (summary.errors.length > 0) {
    out.push({
      icon: '⚠️',
      tone: 'error',
      message: [`${plural(summary.errors.length, 'file')} could not be imported`, ...listed(summary.errors)].join(' · '),
    });
  }
  const warnings = summary.warnings ?? [];
  if (warnings.length > 0) {
    out.push({
      icon: '⚠️',
      tone: 'warning',
      message: [`${plural(warnings.length, 'file')} may be damaged`, ...listed(warnings)].join(' · '),
    });
  }
  return out;
}

/** The board the user plays from. */
@Component({
  selector: 'app-soundboard',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [NgTemplateOutlet, SyncArrivalComponent, SoundPadComponent, PendingPadComponent, DropOverlayComponent, ImageSuggestionComponent, BulkImageWizardComponent],
  host: { class: 'tsn-soundboard', '(window:keydown)': 'onWindowKey($event)' },
  template: `
    <app-sync-arrival />
    <div #board class="tsn-grid" data-drop-board [attr.data-layout]="layout()">
      @if (layout() === 'index') {
        <nav class="tsn-index-bar" aria-label="Jump to letter">
          @for (letter of letters; track letter) {
            <button
              type="button"
              class="tsn-index-letter"
              [disabled]="!hasSection(letter)"
              [attr.tabindex]="letter === tabLetter() ? 0 : -1"
              [attr.aria-label]="letter === '#' ? 'Numbers and symbols' : null"
              (click)="jumpTo(letter)"
              (focus)="focusedLetter.set(letter)"
              (keydown)="onLetterKey($event)"
            >{{ letter }}</button>
          }
        </nav>
        @for (section of sections(); track 'h:' + section.letter) {
          <h3 class="tsn-index-heading" tabindex="-1" [id]="'tsn-index-' + (section.letter === '#' ? 'num' : section.letter)">{{ section.letter }}</h3>
          @for (cell of section.cells; track library.activeFolderId() + ':' + cell.sound!.id) {
            <ng-container *ngTemplateOutlet="filledPad; context: { $implicit: cell, i: runningIndex(cell) }" />
          }
        }
        <h3 class="tsn-index-heading" id="tsn-index-more" tabindex="-1"><span aria-hidden="true">…</span><span class="sr-only">Imports</span></h3>
        @for (item of queue.pending(); track 'pending:' + item.id) {
          <app-pending-pad [item]="item" />
        }
        <button type="button" class="tsn-import-row" data-testid="import-row" (click)="importMany()">+<span> Import sounds… </span></button>
      } @else {
        @if (layout() === 'list') {
          <div class="tsn-list-head" aria-hidden="true"><span>Name</span><span>Key · Time</span></div>
        }
        @for (cell of filled(); track library.activeFolderId() + ':' + cell.sound!.id; let i = $index) {
          <ng-container *ngTemplateOutlet="filledPad; context: { $implicit: cell, i }" />
        }
        @for (item of queue.pending(); track 'pending:' + item.id) {
          <app-pending-pad [item]="item" />
        }
        @if (layout() === 'grid') {
          @for (cell of empty(); track library.activeFolderId() + ':#' + cell.index) {
            <app-sound-pad [pad]="cell" [loading]="library.loading()" (import)="importOne()" />
          }
        } @else {
          <button type="button" class="tsn-import-row" data-testid="import-row" (click)="importMany()">+<span> Import sounds… </span></button>
        }
      }
    </div>
    <ng-template #filledPad let-cell let-i="i">
      <app-sound-pad
        class="tsn-pad-enter"
        [style.--i]="i"
        [pad]="cell"
        [loading]="library.loading()"
        [isPreviewing]="library.previewingSoundId() === cell.sound.id"
        [notSyncedReason]="sync.notSyncedReason(cell.sound.id)"
        (play)="library.playSound(cell.sound.id)"
        (preview)="library.previewSound(cell.sound.id)"
      />
    </ng-template>
    <app-drop-overlay />
    <ng-container #webImportSlot />
    @if (suggestion(); as sg) {
      <app-image-suggestion-toast [soundName]="sg.name" [filename]="sg.filename" (accept)="acceptSuggestion(sg.soundId, $event)" (ignore)="suggestion.set(null)" />
    }
    @if (bulkCells(); as cells) {
      @if (wizardOpen()) {
        <app-bulk-image-wizard [pads]="cells" (selectImage)="saveImage($event.soundId, $event.image, 'Failed to save image:')" (close)="closeBulk()" />
      } @else {
        <div class="tsn-bulk-ask tsn-corner-card" role="dialog" aria-label="Images for the imported sounds">
          <span class="tsn-bulk-question">Assign images to {{ cells.length }} imported sounds? </span>
          <button type="button" class="tsn-btn-primary" (click)="wizardOpen.set(true)">Yes</button>
          <button type="button" class="tsn-btn-quiet" (click)="closeBulk()">No thanks</button>
        </div>
      }
    }
  `,
  styles: `
    :host { display: block; padding: .5rem 1rem 2rem; }
    .tsn-grid { display: grid; gap: var(--tsn-grid-gap, .8rem); grid-template-columns: repeat(auto-fill, minmax(var(--tsn-pad-min), 1fr)); }
    /* Over the top of the board, not in its flow: the pads stay where they are while it shows. */
    :host { position: relative; }
    .tsn-list-head { grid-column: 1 / -1; display: flex; justify-content: space-between; font-size: .7rem; color: var(--tsn-text-muted); padding: 0 .6rem; }
    .tsn-import-row { border: 1px dashed var(--tsn-edge); border-radius: var(--tsn-radius-pad); background: transparent;
      color: var(--tsn-text-muted); padding: .6rem; cursor: pointer; text-align: left; }
    .tsn-index-bar { position: sticky; top: 0; z-index: 3; grid-column: 1 / -1; display: flex; flex-wrap: wrap; gap: .15rem;
      background: var(--tsn-bg); padding: .3rem 0; }
    .tsn-index-letter { min-width: 1.6rem; border: 0; border-radius: .3rem; background: var(--tsn-surface); color: var(--tsn-text); cursor: pointer; }
    .tsn-index-letter:disabled { opacity: .35; cursor: default; }
    .tsn-index-heading { grid-column: 1 / -1; margin: .6rem 0 0; font-size: 1rem; }
    .tsn-pad-enter { animation: tsn-pad-rise var(--tsn-dur-enter) var(--tsn-ease-soft) both;
      animation-delay: calc(min(var(--i, 0), 20) * var(--tsn-stagger, 20ms)); }
    .tsn-pad-enter.tsn-pad-born { animation: tsn-pad-born var(--tsn-dur-enter) var(--tsn-ease-spring) both;
      animation-delay: calc(var(--born-i, 0) * 80ms); }
    .tsn-pad-enter.tsn-pad-born-still { animation: tsn-pad-fade var(--tsn-dur-fade) ease-out both; }
    @keyframes tsn-pad-rise { from { opacity: 0; transform: translateY(10px); } }
    @keyframes tsn-pad-born { from { opacity: 0; transform: scale(.2) rotate(-8deg); } }
    @keyframes tsn-pad-fade { from { opacity: 0; } }
    .tsn-bulk-ask { position: fixed; right: 1rem; bottom: 5rem; z-index: 45; width: var(--tsn-corner-card-w); box-sizing: border-box;
      display: flex; flex-wrap: wrap; gap: .5rem; align-items: center;
      padding: .7rem .9rem; border-radius: var(--tsn-radius-panel); background: var(--tsn-panel-solid); box-shadow: var(--tsn-lift-shadow); font-size: .8rem; }
    .tsn-bulk-question { flex: 1 0 100%; }
  `,
})
export class SoundboardComponent {
  protected readonly library = inject(SoundboardService);
  protected readonly queue = inject(ImportQueue);
  private readonly bridge = inject(BackendBridge);
  private readonly skins = inject(PadSkins);
  private readonly drag = inject(PadDrag);
  private readonly fileDrop = inject(FileDrop);
  private readonly shell = inject(ShellUiService);
  private readonly toasts = inject(ToastService);
  private readonly loop = inject(FrameLoop);
  private readonly theme = inject(ThemeService);
  private readonly board = viewChild.required<ElementRef<HTMLElement>>('board');
  private readonly injector = inject(Injector);
  private readonly webImportSlot = viewChild.required('webImportSlot', { read: ViewContainerRef });
  private readonly loadWebImport = inject(WEB_IMPORT_LOADER);
  private webImportType: Type<unknown> | null = null;
  private webImportLoading: Promise<Type<unknown>> | null = null;
  private webImportRef: ComponentRef<unknown> | null = null;
  private destroyed = false;

  protected readonly letters = INDEX_LETTERS;
  protected readonly layout = this.skins.layout;
  protected readonly focusedLetter = signal<string | null>(null);
  protected readonly suggestion = signal<{ soundId: string; name: string; filename: string } | null>(null);
  protected readonly bulkCells = signal<PadCell[] | null>(null);
  protected readonly wizardOpen = signal(false);
  private readonly pictures = inject(PadPictures);
  private readonly images = inject(ImageSearch);
  private readonly paste = inject(YoutubePaste);
  protected readonly sync = inject(SyncService);

  private readonly previewIds = computed(() => this.drag.order());
  protected readonly filled = computed(() => {
    const cells = this.library.pads().filter((c) => c.sound);
    const order = this.previewIds();
    if (!order) return cells;
    const byId = new Map(cells.map((c) => [c.sound!.id, c]));
    const first = order.flatMap((id) => (byId.has(id) ? [byId.get(id)!] : []));
    return [...first, ...cells.filter((c) => !order.includes(c.sound!.id))];
  });
  protected readonly empty = computed(() => this.library.pads().filter((c) => !c.sound));
  protected readonly sections = computed(() => letterSections(this.library.pads()));
  private readonly runningNumbers = computed(() => {
    const map = new Map<string, number>();
    let n = 0;
    for (const s of this.sections()) for (const c of s.cells) map.set(c.sound!.id, n++);
    return map;
  });
  protected readonly tabLetter = computed(() => {
    const focused = this.focusedLetter();
    if (focused && this.hasSection(focused)) return focused;
    return this.sections()[0]?.letter ?? null;
  });

  constructor() {
    inject(ShortcutService);
    const destroy = inject(DestroyRef);
    const removers: (() => void)[] = [];
    destroy.onDestroy(() => removers.forEach((r) => r()));
    removers.push(this.shell.setImportMultipleHandler(() => this.importMany()));
    removers.push(this.fileDrop.onDrop((paths) => this.onDropped(paths)));
    this.fileDrop.start();
    removers.push(this.paste.start());
    const progress = this.bridge.listenImportProgress((p) => this.queue.fileProgress(p.path, p.percent));
    removers.push(() => void progress.then((stop) => stop()));
    removers.push(
      this.drag.onPreviewOrder(() => {
        const before = measurePads(this.board().nativeElement);
        afterNextRender(() => this.reflow(before), { injector: this.injector });
      }),
    );

    destroy.onDestroy(() => (this.destroyed = true));
    this.leaveOutCover();
    // The board's errors show as a notification, in its band, not over the top row of pads.
    effect(() => {
      const error = this.library.error();
      if (!error) return;
      untracked(() => {
        this.toasts.show({ key: 'board-error', tone: 'error', message: error });
        this.library.clearError();
      });
    });
    effect(() => {
      const open = this.shell.webImportOpen();
      const request = this.shell.webImportRequest();
      untracked(() => this.followWebImport(open, request));
    });

    // In the index layout a change of order inside one folder glides the pads.
    let lastFolder = '';
    let lastOrder = '';
    effect(() => {
      const folder = this.library.activeFolderId();
      const order = this.sections().flatMap((s) => s.cells.map((c) => c.sound!.id)).join('|');
      const sameFolder = folder === lastFolder;
      const changed = order !== lastOrder;
      lastFolder = folder;
      lastOrder = order;
      if (untracked(this.layout) !== 'index' || !sameFolder || !changed) return;
      const before = measurePads(this.board().nativeElement);
      afterNextRender(() => this.reflow(before), { injector: this.injector });
    });
  }

  /** The board leaves out what an open opaque panel hides, following its scrolling and layout. */
  private leaveOutCover(): void {
    const cover = inject(PanelCover);
    const zone = inject(NgZone);
    let apply: (() => void) | null = null;
    // Whatever a render moves (a banner above the board) moves the board under the panel too.
    afterEveryRender(() => apply?.());
    afterRenderEffect((onCleanup) => {
      const box = cover.box();
      // A box that changes or goes takes its clip away in the cleanup below.
      if (!box) return;
      const grid = this.board().nativeElement;
      let shown = '';
      const clip = () => {
        const path = coverClipPath(grid.getBoundingClientRect(), box);
        if (path === shown) return;
        shown = path;
        grid.style.clipPath = path;
      };
      apply = clip;
      clip();
      zone.runOutsideAngular(() => {
        // The pad area scrolls: its scroll events come to the document's capture.
        document.addEventListener('scroll', clip, { capture: true, passive: true });
        const sizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(clip);
        sizes?.observe(grid);
        onCleanup(() => {
          apply = null;
          document.removeEventListener('scroll', clip, { capture: true });
          sizes?.disconnect();
          grid.style.clipPath = '';
        });
      });
    });
  }

  private reflow(before: ReadonlyMap<string, Rect>): void {
    animateReflow(this.board().nativeElement, before, this.loop, this.theme.reducedMotion());
  }

  protected hasSection(letter: string): boolean {
    return this.sections().some((s) => s.letter === letter);
  }

  protected runningIndex(cell: PadCell): number {
    return this.runningNumbers().get(cell.sound!.id) ?? 0;
  }

  protected jumpTo(letter: string): void {
    this.focusedLetter.set(letter);
    const heading = document.getElementById(`tsn-index-${letter === '#' ? 'num' : letter}`);
    heading?.scrollIntoView({ block: 'start', behavior: this.theme.reducedMotion() ? 'auto' : 'smooth' });
    heading?.focus({ preventScroll: true });
  }

  protected onLetterKey(event: KeyboardEvent): void {
    const path = this.sections().map((s) => s.letter);
    const at = path.indexOf(this.tabLetter() ?? '');
    let next: number;
    if (event.key === 'ArrowRight') next = Math.min(path.length - 1, at + 1);
    else if (event.key === 'ArrowLeft') next = Math.max(0, at - 1);
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = path.length - 1;
    else return;
    event.preventDefault();
    const letter = path[next];
    if (!letter) return;
    this.focusedLetter.set(letter);
    const buttons = Array.from(this.board().nativeElement.querySelectorAll<HTMLButtonElement>('.tsn-index-letter'));
    buttons.find((b) => b.textContent?.trim() === letter)?.focus();
  }

  protected onWindowKey(event: KeyboardEvent): void {
    if (event.defaultPrevented || this.shell.paletteOpen() || dialogOpen()) return;
    const target = event.target as HTMLElement | null;
    if (target?.closest?.('[aria-modal="true"]') || document.querySelector('[aria-modal="true"]')) return;
    if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return;
    if (event.key === 'Escape') {
      void this.library.stopAll();
      return;
    }
    if (isPaletteKey(event)) return;
    const sound = this.library.visibleSounds().find((s) => s.hotkey && eventMatchesShortcut(event, s.hotkey));
    if (!sound) return;
    event.preventDefault();
    void this.library.playSound(sound.id);
  }

  // ---- imports

  private folderName(): string | null {
    const id = this.library.activeFolderId();
    if (id === ALL_FOLDER_ID) return null;
    return this.library.folders().find((f) => f.id === id)?.name ?? null;
  }

  private pendingFor(paths: readonly string[]): Omit<PendingImport, 'id'> {
    return { kind: 'files', label: filesLabel(paths), paths: [...paths] };
  }

  protected async importOne(): Promise<void> {
    let pending: string | null = null;
    try {
      const summary = await this.library.importSound((paths) => (pending = this.queue.add(this.pendingFor(paths))));
      if (pending) this.queue.remove(pending);
      if (summary) this.finish(summary);
    } finally {
      if (pending) this.queue.remove(pending);
    }
  }

  protected async importMany(): Promise<void> {
    let pending: string | null = null;
    try {
      const summary = await this.library.importMultipleSounds((paths) => (pending = this.queue.add(this.pendingFor(paths))));
      if (pending) this.queue.remove(pending);
      this.finish(summary);
    } finally {
      if (pending) this.queue.remove(pending);
    }
  }

  private async onDropped(paths: string[]): Promise<void> {
    const audio = paths.filter(isAudioPath);
    if (audio.length === 0) {
      this.toasts.show({ icon: '🤔', message: 'No audio file in what you dropped' });
      return;
    }
    const pending = this.queue.add(this.pendingFor(audio));
    try {
      const summary = await this.library.importSoundsFromPaths(audio);
      this.queue.remove(pending);
      this.finish(summary);
    } catch (error) {
      console.error('Import of dropped files failed:', error);
      this.toasts.show({ tone: 'error', message: `Could not import the dropped files: ${errorText(error)}` });
    } finally {
      this.queue.remove(pending);
    }
  }

  private finish(summary: ImportSummary): void {
    this.library.markBorn(summary.importedIds);
    this.offerPictures(summary.importedIds);
    for (const toast of importToasts(summary, this.folderName())) this.toasts.show(toast);
    if (summary.errors.length > 0) {
      console.warn(
        `Imported ${summary.imported} files. Skipped ${summary.skippedDuplicates} duplicates.\n` +
          `Failed (${summary.errors.length}):\n${summary.errors.join('\n')}`,
      );
    }
  }

  // ---- pictures for new pads

  private offerPictures(ids: readonly string[]): void {
    const onBoard = new Map(this.library.pads().flatMap((c) => (c.sound ? [[c.sound.id, c] as const] : [])));
    const cells = ids.flatMap((id, index) => {
      const cell = onBoard.get(id);
      if (cell) return [cell];
      const sound = this.library.getSound(id);
      return sound ? [{ index, sound, color: '', hue: soundHue(sound), matchedIndices: [] }] : [];
    });
    if (cells.length === 1) {
      const sound = cells[0]!.sound!;
      const tail = sound.path.slice(sound.path.lastIndexOf('/') + 1);
      this.suggestion.set({ soundId: sound.id, name: sound.name, filename: tail || sound.name });
    } else if (cells.length > 1) {
      this.wizardOpen.set(false);
      this.bulkCells.set(cells);
    }
  }

  protected closeBulk(): void {
    this.bulkCells.set(null);
    this.wizardOpen.set(false);
  }

  protected async acceptSuggestion(soundId: string, image: ImageResult): Promise<void> {
    this.suggestion.set(null);
    await this.saveImage(soundId, image, 'Failed to save suggested image:');
  }

  protected async saveImage(soundId: string, image: ImageResult, failure: string): Promise<void> {
    try {
      const file = await this.images.downloadImage(image.fullUrl);
      const localPath = await this.pictures.save(soundId, file.data, file.extension);
      this.library.setSoundImage(soundId, { localPath, originalUrl: image.fullUrl, attribution: image.title });
    } catch (error) {
      console.error(failure, error);
    }
  }

  // ---- web import dialog

  private async followWebImport(open: boolean, request: Record<string, unknown> | null): Promise<void> {
    if (!open) {
      this.webImportRef?.destroy();
      this.webImportRef = null;
      return;
    }
    if (this.webImportRef) {
      this.webImportRef.setInput('request', request);
      return;
    }
    try {
      this.webImportLoading ??= this.loadWebImport();
      this.webImportType ??= await this.webImportLoading;
    } catch (error) {
      this.webImportLoading = null;
      console.error('Could not load the import from the web:', error);
      this.shell.closeWebImport();
      this.toasts.show({ tone: 'error', message: `Could not open the import: ${errorText(error)}` });
      return;
    }
    if (this.destroyed || this.webImportRef || !this.shell.webImportOpen()) return;
    this.webImportRef = this.webImportSlot().createComponent(this.webImportType);
    this.webImportRef.setInput('request', this.shell.webImportRequest());
  }
}
