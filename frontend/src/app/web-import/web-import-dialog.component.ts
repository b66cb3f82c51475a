import { ChangeDetectionStrategy, Component, DestroyRef, ElementRef, computed, effect, inject, input, signal, untracked } from '@angular/core';
import { TsnModalComponent } from '../core/modal.component';
import { idSafe } from '../palette/palette-logic';
import { ToastService } from '../core/toast.service';
import type { OriginRecord } from '../core/records';
import { PadEditorState } from '../editor/pad-editor-state';
import { ShellUiService } from '../shell/shell-ui.service';
import {
  TRIM_LIMIT_S,
  bytesText,
  toolsFailureText,
  classifyImportInput,
  formatWebDuration,
  interleaveResults,
  webImportErrorText,
  type DownloadedAudio,
  type ImportOutcome,
  type WebResult,
  type WebSource,
} from './web-import-logic';
import { DownloadToolsService, WebImportService, WebSoundsService, YouTubeService } from './web-import.services';
import { WebResultRowComponent } from './web-result-row.component';
import { AudioTrimmerComponent } from './audio-trimmer.component';

export interface WebImportRequest {
  url?: string;
  query?: string;
  trim?: { audio: DownloadedAudio; origin?: OriginRecord };
}

type Step = 'search' | 'tools' | 'downloading' | 'trim' | 'importing';
type SourceUiState = 'idle' | 'loading' | 'ok' | 'skipped' | 'unavailable' | 'error';
const SOURCES: readonly WebSource[] = ['youtube', 'freesound', 'myinstants'];
const SOURCE_LABELS: Record<WebSource, string> = { youtube: 'YouTube', freesound: 'Freesound', myinstants: 'MyInstants' };
export const SEARCH_DEBOUNCE_MS = 350;
const PER_SOURCE = 12;
let dialogCount = 0;

export function resultOptionId(prefix: string, key: string): string {
  return `${prefix}-opt-${idSafe(key)}`;
}

/** Paste a link or search the web, preview a result, import it, and cut long downloads. */
@Component({
  selector: 'app-web-import-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [TsnModalComponent, WebResultRowComponent, AudioTrimmerComponent],
  styles: `
    .field { display: flex; gap: 0.5rem; }
    input[type='text'], input[type='number'] { flex: 1; background: var(--tsn-surface); color: var(--tsn-text); border: 1px solid var(--tsn-edge); border-radius: 0.45rem; padding: 0.45rem 0.6rem; }
    .chips { display: flex; gap: 0.3rem; flex-wrap: wrap; margin: 0.5rem 0; }
    .chips button, .btn { background: var(--tsn-chip); color: var(--tsn-text); border: 1px solid var(--tsn-hairline); border-radius: 999px; padding: 0.2rem 0.6rem; font-size: 0.75rem; cursor: pointer; }
    .chips button[aria-pressed='true'] { border-color: var(--tsn-accent-2); }
    .chips button:disabled { opacity: 0.45; }
    .list { max-height: 22rem; overflow: auto; margin-top: 0.4rem; }
    .link-option { display: flex; gap: 0.5rem; padding: 0.45rem; border-radius: 0.5rem; background: var(--tsn-surface-hover); cursor: pointer; }
    .error { color: var(--tsn-danger-text); font-size: 0.8rem; margin: 0.4rem 0; }
    .hint { font-size: 0.72rem; color: var(--tsn-text-muted); margin-top: 0.4rem; }
    .sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
    .center { text-align: center; padding: 1rem 0; }
    .bar { height: 4px; background: var(--tsn-chip); border-radius: 2px; overflow: hidden; } .bar i { display: block; height: 100%; background: var(--tsn-accent-2); }
    .actions { display: flex; justify-content: flex-end; gap: 0.5rem; margin-top: 0.8rem; }
    .update { display: flex; gap: 0.5rem; align-items: center; font-size: 0.78rem; margin-bottom: 0.4rem; }
    .tools-problem { display: flex; gap: 0.6rem; align-items: center; justify-content: space-between; margin-bottom: 0.5rem; padding: 0.45rem 0.6rem;
      border-radius: 0.5rem; background: color-mix(in srgb, var(--tsn-danger) 12%, transparent); font-size: 0.78rem; }
    .tools-problem .btn { flex: none; }
  `,
  template: `
    <app-tsn-modal title="Import from the web" width="36rem" [closable]="step() !== 'importing'" (closed)="close()">
      @switch (step()) {
        @case ('search') {
          @if (tools.error(); as e) {
            <div class="tools-problem" role="alert" data-testid="web-import-tools-problem">
              <span>Installation failed: {{ toolsFailure(e) }}</span>
              <button type="button" class="btn" (click)="retryTools()">Retry</button>
            </div>
          }
          @if (tools.updateAvailable(); as version) {
            <div class="update">yt-dlp update available: {{ version }} <button type="button" class="btn" (click)="update()">Update</button></div>
          }
          <div class="field">
            <input
              #queryInput
              tsnAutofocus
              type="text"
              role="combobox"
              aria-label="Link or search"
              aria-autocomplete="list"
              aria-expanded="true"
              autocomplete="off"
              spellcheck="false"
              data-testid="web-import-input"
              placeholder="Paste a link or search YouTube, Freesound, MyInstants"
              [attr.aria-controls]="prefix + '-listbox'"
              [attr.aria-activedescendant]="activeOptionId()"
              [attr.aria-describedby]="prefix + '-hint'"
              [value]="text()"
              (input)="onText($any($event.target).value)"
              (keydown)="onKey($event)"
            />
          </div>
          @if (error(); as e) { <div class="error" role="alert">{{ e }}</div> }
          @if (signInShown()) {
            <div class="center">Sign in to search. <button type="button" class="btn" (click)="signIn()">Sign in</button></div>
          } @else if (showResults()) {
            <div class="chips" role="group" aria-label="Sources">
              <button type="button" [attr.aria-pressed]="filter() === 'all'" (mousedown)="$event.preventDefault()" (click)="filter.set('all')">All {{ merged().length }}</button>
              @for (s of sources; track s) {
                <button
                  type="button"
                  [attr.aria-pressed]="filter() === s"
                  [disabled]="states()[s] === 'unavailable'"
                  [title]="states()[s] === 'unavailable' ? label(s) + ' search is unavailable right now' : ''"
                  (mousedown)="$event.preventDefault()"
                  (click)="filter.set(s)"
                >{{ label(s) }} {{ groups()[s].length }}{{ suffix(s) }}</button>
              }
            </div>
          }
          @if (searchErrorShown(); as se) { <div class="error">{{ se }}</div> }
          <div class="list" role="listbox" aria-label="Results" [id]="prefix + '-listbox'">
            @if (link(); as url) {
              <div class="link-option" role="option" aria-selected="true" [id]="prefix + '-link'" (mousedown)="$event.preventDefault()" (click)="importLink(url)">
                <span aria-hidden="true">↓</span> Import this link <span>{{ url }}</span>
              </div>
            } @else {
              @for (r of visible(); track r.key) {
                <app-web-result-row
                  [result]="r"
                  [optionId]="optionIdOf(r.key)"
                  [active]="active()?.key === r.key"
                  [previewing]="imports.previewingKey() === r.key"
                  [previewLoading]="imports.previewSpinnerKey() === r.key"
                  (select)="activeKey.set(r.key)"
                  (hover)="imports.prefetchSoon(r, 'hover')"
                  (preview)="preview(r)"
                  (add)="importResult(r)"
                />
              }
            }
          </div>
          <div class="hint" [id]="prefix + '-hint'">{{ hint() }}</div>
          <div class="sr" aria-live="polite">{{ liveText() }}</div>
        }
        @case ('tools') {
          <div class="center" tabindex="-1">
            <p>Installing the download tools…</p>
            @if (tools.progress(); as p) {
              <p>Downloading {{ p.binary }}… {{ bytes(p.downloaded) }}@if (p.total) { / {{ bytes(p.total) }} }</p>
              <div class="bar"><i [style.width.%]="installRatio() * 100"></i></div>
            }
          </div>
        }
        @case ('downloading') {
          <div class="center">
            <p><b>{{ downloadTitle() }}</b></p>
            <p>Downloading audio…</p>
            <button type="button" class="btn" tsnAutofocus (click)="close()">Cancel</button>
          </div>
        }
        @case ('trim') {
          @if (trim(); as t) {
            <p><b>{{ t.audio.title }}</b> · Duration: {{ duration(t.audio.duration) }}</p>
            <app-audio-trimmer
              [audioUrl]="trimUrl()"
              [duration]="t.audio.duration"
              [initialEnd]="trimEnd(t.audio.duration)"
              [wavePath]="t.audio.temp_path"
              (selectionChange)="selection.set($event)"
            />
            <label>Sound name <input type="text" tsnAutofocus [placeholder]="t.audio.title" [value]="soundName()" (input)="soundName.set($any($event.target).value)" /></label>
            @if (!selectionValid()) { <div class="error">Pick a part between 0.5 seconds and 5 minutes.</div> }
            @if (error(); as e) { <div class="error" role="alert">{{ e }}</div> }
            <div class="actions">
              <button type="button" class="btn" (click)="cancelTrim()">Cancel</button>
              <button type="button" class="btn" [disabled]="!selectionValid()" (click)="importSelection()">Import Sound</button>
            </div>
          }
        }
        @case ('importing') {
          <div class="center" tabindex="-1">Importing sound…</div>
        }
      }
    </app-tsn-modal>
  `,
})
export class WebImportDialogComponent {
  readonly request = input<WebImportRequest | null>(null);
  protected readonly tools = inject(DownloadToolsService);
  protected readonly imports = inject(WebImportService);
  private readonly web = inject(WebSoundsService);
  private readonly youtube = inject(YouTubeService);
  private readonly shell = inject(ShellUiService);
  private readonly toasts = inject(ToastService);
  private readonly editor = inject(PadEditorState);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);

  protected readonly prefix = `tsn-web-import-${dialogCount++}`;
  protected readonly sources = SOURCES;
  protected readonly bytes = bytesText;
  protected readonly toolsFailure = toolsFailureText;
  protected readonly duration = formatWebDuration;
  readonly step = signal<Step>('search');
  readonly text = signal('');
  readonly error = signal<string | null>(null);
  readonly announcement = signal('');
  readonly previewNotice = signal<string | null>(null);
  readonly downloadTitle = signal('');
  readonly trim = signal<{ audio: DownloadedAudio; origin?: OriginRecord } | null>(null);
  readonly soundName = signal('');
  readonly selection = signal({ start: 0, end: 0 });
  readonly searchedQuery = signal<string | null>(null);
  readonly groups = signal<Record<WebSource, WebResult[]>>({ youtube: [], freesound: [], myinstants: [] });
  readonly states = signal<Record<WebSource, SourceUiState>>({ youtube: 'idle', freesound: 'idle', myinstants: 'idle' });
  readonly searchError = signal<string | null>(null);
  readonly filter = signal<'all' | WebSource>('all');
  readonly activeKey = signal<string | null>(null);
  readonly signInPrompt = signal(false);
  private sequence = 0;
  private debounce: ReturnType<typeof setTimeout> | null = null;
  private navigated = false;
  private downloadId: string | null = null;
  private closed = false;
  private openedForTrim = false;

  readonly input = computed(() => classifyImportInput(this.text()));
  readonly link = computed(() => {
    const i = this.input();
    return i.kind === 'link' ? i.url : null;
  });
  readonly longQuery = computed(() => {
    const i = this.input();
    return i.kind === 'query' && i.query.length >= 2;
  });
  readonly showResults = computed(() => this.input().kind === 'query' && this.searchedQuery() !== null);
  readonly merged = computed(() => interleaveResults(this.groups()));
  readonly visible = computed(() => {
    if (!this.showResults()) return [];
    const f = this.filter();
    return f === 'all' ? this.merged() : this.merged().filter((r) => r.source === f);
  });
  readonly active = computed<WebResult | null>(() => {
    const rows = this.visible();
    return rows.find((r) => r.key === this.activeKey()) ?? rows[0] ?? null;
  });
  readonly activeOptionId = computed(() => {
    if (this.link()) return `${this.prefix}-link`;
    const a = this.active();
    return a ? this.optionIdOf(a.key) : null;
  });
  readonly signInShown = computed(() => this.signInPrompt() && this.longQuery());
  readonly searchErrorShown = computed(() => (this.longQuery() && !this.signInShown() ? this.searchError() : null));
  readonly trimUrl = computed(() => {
    const t = this.trim();
    return t ? this.youtube.getAudioUrl(t.audio.temp_path) : '';
  });
  protected trimEnd(duration: number): number {
    return Math.min(duration, TRIM_LIMIT_S);
  }
  readonly selectionValid = computed(() => {
    const s = this.selection();
    const len = s.end - s.start;
    return len >= 0.5 && len <= TRIM_LIMIT_S;
  });
  readonly installRatio = computed(() => {
    const p = this.tools.progress();
    return p?.total ? Math.min(1, p.downloaded / p.total) : 0;
  });
  readonly hint = computed(() => {
    if (this.link()) return 'Enter to import this link';
    if (this.visible().length > 0) return 'Enter to import · Shift+Enter to preview';
    return 'Paste a link (YouTube, TikTok, X, Twitch, SoundCloud, Vimeo, or an audio file) or type to search.';
  });
  readonly liveText = computed(() => {
    if (this.announcement()) return this.announcement();
    if (this.signInShown()) return 'Sign in to search.';
    if (this.previewNotice() !== null) return this.previewNotice()!;
    if (!this.showResults() || SOURCES.some((s) => this.states()[s] === 'loading')) return '';
    const n = this.visible().length;
    const err = this.searchError();
    if (n === 0 && !err) return `No results for “${this.searchedQuery()}”`;
    const count = n === 1 ? '1 result' : n === 0 ? `No results for “${this.searchedQuery()}”` : `${n} results`;
    return err ? `${count}. ${err}` : count;
  });

  constructor() {
    let started = false;
    effect(() => {
      const request = this.request();
      if (started) return;
      started = true;
      untracked(() => void this.open(request ?? {}));
    });
    effect(() => {
      const spinner = this.imports.previewSpinnerKey();
      untracked(() => this.previewNotice.set(spinner ? 'Loading preview…' : this.previewNotice() === null ? null : ''));
    });
    effect(() => {
      const a = this.active();
      if (a?.source === 'youtube') untracked(() => this.imports.prefetchSoon(a, 'active'));
      if (a) queueMicrotask(() => this.host.nativeElement.querySelector(`#${CSS.escape(this.optionIdOf(a.key))}`)?.scrollIntoView?.({ block: 'nearest' }));
    });
    inject(DestroyRef).onDestroy(() => this.cleanUp());
  }

  protected label(s: WebSource): string {
    return SOURCE_LABELS[s];
  }

  protected suffix(s: WebSource): string {
    const state = this.states()[s];
    return state === 'loading' ? '…' : state === 'unavailable' ? ' unavailable' : state === 'error' ? " couldn't load" : '';
  }

  optionIdOf(key: string): string {
    return resultOptionId(this.prefix, key);
  }

  private async open(request: WebImportRequest): Promise<void> {
    if (request.trim) {
      this.openedForTrim = true;
      this.showTrim(request.trim.audio, request.trim.origin);
      return;
    }
    this.text.set(request.url ?? request.query ?? '');
    // Without the tools the search step stays, with what still works and a line saying why the rest does not.
    if (!(await this.ensureTools())) {
      if (!this.closed) this.schedule();
      return;
    }
    if (request.url && !this.closed) void this.importLink(request.url);
    else this.schedule();
  }

  private async ensureTools(): Promise<boolean> {
    let status;
    try {
      status = await this.tools.checkStatus();
    } catch (error) {
      this.tools.error.set(webImportErrorText(error));
      return false;
    }
    if (status.all_installed) {
      this.tools.error.set(null);
      void this.web.warmUp();
      return true;
    }
    return this.installTools();
  }

  private async installTools(): Promise<boolean> {
    this.step.set('tools');
    try {
      await this.tools.install();
    } catch {
      if (!this.closed) this.step.set('search');
      return false;
    }
    void this.web.warmUp();
    this.step.set('search');
    return true;
  }

  protected async retryTools(): Promise<void> {
    this.tools.error.set(null);
    if (!(await this.installTools())) return;
    const url = this.request()?.url;
    if (url) void this.importLink(url);
    else this.schedule();
  }

  protected async update(): Promise<void> {
    try {
      await this.tools.updateYtdlp();
    } catch (error) {
      this.error.set(webImportErrorText(error));
    }
  }

  protected onText(value: string): void {
    this.text.set(value);
    this.error.set(null);
    this.announcement.set('');
    this.navigated = false;
    this.schedule();
  }

  private schedule(): void {
    if (this.debounce) clearTimeout(this.debounce);
    this.debounce = null;
    const input = this.input();
    if (input.kind !== 'query' || input.query.length < 2) {
      this.sequence++;
      this.searchedQuery.set(null);
      this.groups.set({ youtube: [], freesound: [], myinstants: [] });
      this.states.set({ youtube: 'idle', freesound: 'idle', myinstants: 'idle' });
      this.searchError.set(null);
      this.imports.cancelPrefetch();
      return;
    }
    this.debounce = setTimeout(() => void this.search(input.query), SEARCH_DEBOUNCE_MS);
  }

  private leaveUnavailableFilter(): void {
    const f = this.filter();
    if (f !== 'all' && this.states()[f] === 'unavailable') this.filter.set('all');
  }

  private async search(query: string): Promise<void> {
    const seq = ++this.sequence;
    if (this.signInPrompt()) return;
    this.imports.setSearchAllowed(true);
    this.searchedQuery.set(query);
    this.groups.set({ youtube: [], freesound: [], myinstants: [] });
    this.imports.cancelPrefetch();
    this.states.set({ youtube: 'loading', freesound: 'loading', myinstants: 'loading' });
    this.leaveUnavailableFilter();
    this.searchError.set(null);
    this.announcement.set('');
    this.previewNotice.set(null);
    this.activeKey.set(null);
    const current = () => seq === this.sequence && !this.closed;
    const videos = this.web.searchYouTube(query).then(
      (results) => {
        if (!current()) return;
        const kept = results.slice(0, PER_SOURCE);
        this.groups.update((g) => ({ ...g, youtube: kept }));
        this.states.update((s) => ({ ...s, youtube: 'ok' }));
        this.imports.prefetch(kept.slice(0, 4));
      },
      (error) => {
        if (!current()) return;
        this.states.update((s) => ({ ...s, youtube: 'error' }));
        this.searchFailed(error);
      },
    );
    const sounds = this.web.searchWeb(query, 'all').then(
      (answer) => {
        if (!current()) return;
        const g = { ...this.groups() };
        const s = { ...this.states() };
        for (const source of ['freesound', 'myinstants'] as const) {
          g[source] = answer.results.filter((r) => r.source === source).slice(0, PER_SOURCE);
          s[source] = answer.sources[source];
        }
        this.groups.set(g);
        this.states.set(s);
        this.leaveUnavailableFilter();
      },
      (error) => {
        if (!current()) return;
        this.states.update((s) => ({ ...s, freesound: 'error', myinstants: 'error' }));
        this.searchFailed(error);
      },
    );
    await Promise.all([videos, sounds]);
  }

  private searchFailed(error: unknown): void {
    const code = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
    if (code === 'sign_in_required' || code === 'session_expired') {
      this.sequence++;
      this.signInPrompt.set(true);
      this.searchedQuery.set(null);
      this.groups.set({ youtube: [], freesound: [], myinstants: [] });
      this.states.set({ youtube: 'idle', freesound: 'idle', myinstants: 'idle' });
      this.searchError.set(null);
      this.imports.setSearchAllowed(false);
      this.imports.cancelPrefetch();
      return;
    }
    this.searchError.set(webImportErrorText(error));
  }

  protected onKey(event: KeyboardEvent): void {
    if (event.isComposing) return;
    const rows = this.visible();
    const at = rows.findIndex((r) => r.key === this.active()?.key);
    switch (event.key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        if (rows.length === 0) return;
        event.preventDefault();
        this.navigated = true;
        const next = (at + (event.key === 'ArrowDown' ? 1 : -1) + rows.length) % rows.length;
        this.activeKey.set(rows[next]!.key);
        return;
      }
      case 'Home':
      case 'End':
        if (!this.navigated || rows.length === 0) return;
        event.preventDefault();
        this.activeKey.set(rows[event.key === 'Home' ? 0 : rows.length - 1]!.key);
        return;
      case 'Enter': {
        event.preventDefault();
        const url = this.link();
        if (url) {
          void this.importLink(url);
          return;
        }
        const row = this.active();
        const input = this.input();
        if (!row || event.repeat || input.kind !== 'query' || input.query !== this.searchedQuery()) return;
        if (event.shiftKey) void this.preview(row);
        else void this.importResult(row);
        return;
      }
    }
  }

  protected async preview(row: WebResult): Promise<void> {
    this.activeKey.set(row.key);
    try {
      await this.imports.togglePreview(row);
    } catch (error) {
      if (!this.closed) this.announcement.set(webImportErrorText(error));
    }
  }

  protected importResult(row: WebResult): Promise<void> {
    return this.runDownload(row.title, (id) => this.imports.importResult(row, id));
  }

  protected importLink(url: string): Promise<void> {
    return this.runDownload(url, (id) => this.imports.importLink(url, id));
  }

  private async runDownload(title: string, operation: (id: string) => Promise<ImportOutcome>): Promise<void> {
    const id = crypto.randomUUID();
    this.downloadId = id;
    this.downloadTitle.set(title);
    this.error.set(null);
    this.step.set('downloading');
    let outcome: ImportOutcome;
    try {
      outcome = await operation(id);
    } catch (error) {
      if (!this.closed && this.downloadId === id) {
        this.downloadId = null;
        const text = webImportErrorText(error);
        this.error.set(text);
        this.announcement.set(text);
        this.step.set('search');
      }
      return;
    }
    if (this.downloadId === id) this.downloadId = null;
    if (this.closed) {
      if (outcome.kind === 'trim') void this.youtube.cancel(outcome.audio.temp_path).catch(() => undefined);
      return;
    }
    if (outcome.kind === 'added') {
      this.close();
      this.addedNotice(outcome.id, outcome.title);
    } else if (outcome.kind === 'duplicate') {
      this.error.set('This sound is already in your library');
      this.announcement.set('This sound is already in your library');
      this.step.set('search');
    } else {
      this.showTrim(outcome.audio, outcome.origin);
    }
  }

  private showTrim(audio: DownloadedAudio, origin?: OriginRecord): void {
    this.trim.set({ audio, origin });
    this.soundName.set(audio.title);
    this.selection.set({ start: 0, end: this.trimEnd(audio.duration) });
    this.error.set(null);
    this.step.set('trim');
  }

  protected async importSelection(): Promise<void> {
    const t = this.trim();
    if (!t || !this.selectionValid()) return;
    this.step.set('importing');
    this.error.set(null);
    const { start, end } = this.selection();
    try {
      const outcome = await this.imports.importTrimmed(t.audio, start, end, this.soundName().trim() || t.audio.title, t.origin);
      if (outcome.kind === 'duplicate') {
        this.error.set('This sound is already in your library');
        this.step.set('trim');
      } else if (outcome.kind === 'added') {
        this.trim.set(null);
        this.close();
        this.addedNotice(outcome.id, outcome.title);
      }
    } catch (error) {
      this.error.set(webImportErrorText(error));
      this.step.set('trim');
    }
  }

  protected cancelTrim(): void {
    const t = this.trim();
    this.trim.set(null);
    if (t) this.youtube.cancel(t.audio.temp_path).catch((error) => console.warn('Could not remove the download:', error));
    if (this.openedForTrim) {
      this.close();
      return;
    }
    this.error.set(null);
    this.step.set('search');
  }

  private addedNotice(id: string, title: string): void {
    this.toasts.show({
      icon: '✓',
      message: `“${title}” added`,
      duration: 10_000,
      action: { label: 'Edit', callback: () => this.editor.open(id) },
    });
  }

  protected signIn(): void {
    this.close();
    this.shell.openDialog({ kind: 'account' });
  }

  close(): void {
    if (this.closed) return;
    this.cleanUp();
    this.shell.closeWebImport();
  }

  private cleanUp(): void {
    if (this.closed) return;
    this.closed = true;
    this.sequence++;
    if (this.debounce) clearTimeout(this.debounce);
    this.imports.cancelPrefetch();
    if (this.downloadId) {
      const id = this.downloadId;
      this.downloadId = null;
      this.web.cancelDownload(id).catch((error) => console.warn('Could not cancel the download:', error));
    }
    try {
      this.imports.stopPreview();
    } catch (error) {
      console.warn('Could not stop the preview:', error);
    }
    const t = this.trim();
    if (t) this.youtube.cancel(t.audio.temp_path).catch((error) => console.warn('Could not remove the download:', error));
    this.web.cleanup().catch((error) => console.warn('Could not clean the previews:', error));
  }
}
