import {
  ApplicationRef,
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  afterEveryRender,
  computed,
  effect,
  inject,
  signal,
  untracked,
} from '@angular/core';
import { BackendBridge } from '../core/bridge.service';
import { DialogDirective } from '../core/dialog.directive';
import { hueFromName } from '../core/records';
import { PadEditorState } from '../editor/pad-editor-state';
import { FuzzySearchService } from '../library/fuzzy-search.service';
import { padImageUrl } from '../library/sound-pad.component';
import { soundDisplayName, type SoundRecord } from '../library/sound-records';
import { SoundboardService } from '../library/soundboard.service';
import { AudioControlsService } from '../mixer/audio-controls.service';
import { IS_MAC_PLATFORM } from '../onboarding/platform-tokens';
import { ONBOARDING_HOST } from '../shell/shell-hooks';
import { ShellUiService } from '../shell/shell-ui.service';
import { isTypingTarget } from '../shell/typing-target';
import {
  actionsFor,
  footerHint,
  groupId,
  optionId,
  paletteKey,
  runsOf,
  settingsFor,
  stepChoice,
  type EntryKind,
  type PaletteAction,
  type Run,
  type SettingRow,
} from './palette-logic';
import { PaletteSettingRowComponent } from './setting-row.component';
import { SettingsList } from './settings-list';

export const MAX_SOUNDS = 8;
const ANNOUNCE_DELAY_MS = 50;

type Entry =
  | {
      kind: 'sound';
      key: string;
      section: string;
      sound: SoundRecord;
      runs: Run[];
      folder: string | null;
      image: string | null;
      initial: string;
      hue: number;
    }
  | { kind: 'action'; key: string; section: string; action: PaletteAction }
  | { kind: 'setting'; key: string; section: string; row: SettingRow; runs: Run[] };

let paletteCount = 0;

/** True when another element marked as a modal dialog is open outside the palette. */
export function otherModalOpen(doc: Document, palette: Element | null): boolean {
  return [...doc.querySelectorAll('[aria-modal="true"]')].some(
    (el) => !(palette && palette.contains(el)) && !el.closest('.tsn-modal-leave'),
  );
}

/** The keyboard way into the whole application, and its settings screen. */
@Component({
  selector: 'app-command-palette',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective, PaletteSettingRowComponent],
  providers: [SettingsList],
  styles: `
    .scrim { position: fixed; inset: 0; z-index: 60; background: var(--tsn-scrim); }
    .box { position: fixed; z-index: 61; top: 4.5rem; left: 50%; transform: translateX(-50%); width: min(34rem, 92vw);
      background: var(--tsn-panel-solid); border: 1px solid var(--tsn-edge); border-radius: 0.9rem; box-shadow: var(--tsn-panel-shadow);
      color: var(--tsn-text); animation: tsn-palette-in 0.16s ease-out; }
    /* In a short window the list gives up height, so the box ends above the window's foot. */
    .box { display: flex; flex-direction: column; max-height: calc(100vh - 5.25rem); }
    .box > * { flex: none; }
    .box > .list { flex: 0 1 auto; min-height: 0; }
    :host-context([data-reduce-motion]) .box { animation: none; }
    @keyframes tsn-palette-in { from { opacity: 0; translate: 0 -0.4rem; } }
    .field { display: flex; align-items: center; gap: 0.5rem; padding: 0.7rem 0.9rem; border-bottom: 1px solid var(--tsn-hairline); }
    .field input { flex: 1; background: none; border: 0; outline: none; color: inherit; font-size: 0.95rem; }
    .tag { font-size: 0.68rem; padding: 0.1rem 0.4rem; border-radius: 999px; background: var(--tsn-chip-hover); }
    .list { max-height: 24rem; overflow: auto; padding: 0.3rem; }
    .group h3 { margin: 0.4rem 0.5rem 0.2rem; font-size: 0.68rem; text-transform: uppercase; letter-spacing: 0.05em; color: var(--tsn-text-muted); }
    .option { display: flex; align-items: center; gap: 0.6rem; padding: 0.4rem 0.55rem; border-radius: 0.5rem; cursor: pointer; min-width: 0; }
    .option[aria-selected='true'] { background: var(--tsn-surface-hover); }
    .thumb { width: 1.8rem; height: 1.8rem; border-radius: 0.45rem; object-fit: cover; display: grid; place-items: center; background: var(--tsn-chip); flex: none; }
    .dot { width: 0.45rem; height: 0.45rem; border-radius: 50%; flex: none; }
    .name { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .name .hit { background: none; color: var(--tsn-accent-1); font-weight: 700; }
    .folder { font-size: 0.72rem; color: var(--tsn-text-muted); }
    .empty { padding: 1rem; text-align: center; color: var(--tsn-text-muted); }
    .hint { padding: 0.45rem 0.9rem; font-size: 0.7rem; color: var(--tsn-text-muted); border-top: 1px solid var(--tsn-hairline); }
    .sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  `,
  template: `
    @if (shell.paletteOpen()) {
      <div class="scrim" (click)="shell.closePalette()"></div>
      <div class="box" role="dialog" aria-modal="true" aria-label="Command palette" tsnDialog (tsnClose)="shell.closePalette()" data-testid="palette">
        <div class="field">
          @if (scope() === 'settings') { <span class="tag">Settings</span> }
          <input
            tsnAutofocus
            type="text"
            role="combobox"
            aria-autocomplete="list"
            aria-expanded="true"
            autocomplete="off"
            spellcheck="false"
            data-testid="palette-input"
            [attr.aria-controls]="prefix + '-listbox'"
            [attr.aria-activedescendant]="activeId()"
            [attr.aria-describedby]="prefix + '-hint'"
            [attr.aria-label]="scope() === 'settings' ? 'Search settings' : 'Search sounds or commands'"
            [placeholder]="scope() === 'settings' ? 'Theme, effects, hotkeys, sync…' : 'Search sounds or type a command…'"
            [value]="query()"
            (input)="onInput($event)"
            (keydown)="onKey($event)"
          />
        </div>
        <div class="list" role="listbox" aria-label="Results" [id]="prefix + '-listbox'">
          @for (section of sections(); track section.title) {
            <div class="group" role="group" [attr.aria-labelledby]="groupId(prefix, section.title)">
              <h3 [id]="groupId(prefix, section.title)">{{ section.title }}</h3>
              @for (item of section.items; track item.entry.key) {
                <div
                  class="option"
                  role="option"
                  [id]="optionId(prefix, item.entry.key)"
                  [attr.aria-selected]="item.index === active()"
                  [attr.aria-checked]="item.entry.kind === 'setting' && item.entry.row.control === 'toggle' ? !!item.entry.row.checked : null"
                  [attr.aria-disabled]="item.entry.kind === 'setting' && item.entry.row.disabled ? 'true' : null"
                  (mousemove)="select(item.index)"
                  (mousedown)="$event.preventDefault()"
                  (click)="run(item.entry, false)"
                >
                  @switch (item.entry.kind) {
                    @case ('sound') {
                      @if (item.entry.image) {
                        <img class="thumb" alt="" [src]="item.entry.image" />
                      } @else {
                        <span class="thumb" aria-hidden="true">{{ item.entry.initial }}</span>
                      }
                      <span class="dot" [style.background]="'hsl(' + item.entry.hue + ' 90% 62%)'"></span>
                      <span class="name">
                        @for (run of item.entry.runs; track $index) {<span [class.hit]="run.match">{{ run.text }}</span>}
                      </span>
                      @if (item.entry.folder) { <span class="folder">{{ item.entry.folder }}</span> }
                    }
                    @case ('action') {
                      <span class="thumb" aria-hidden="true">›</span>
                      <span class="name">{{ item.entry.action.label }}</span>
                    }
                    @case ('setting') {
                      <app-palette-setting-row [setting]="item.entry.row" [segments]="item.entry.runs" (pick)="pick(item.entry.row, $event)" />
                    }
                  }
                </div>
              }
            </div>
          }
        </div>
        @if (entries().length === 0) { <div class="empty">No results</div> }
        <div class="sr" role="status">{{ countText() }}</div>
        <div class="sr" aria-live="polite">{{ announcement() }}</div>
        <div class="hint" [id]="prefix + '-hint'">{{ hint() }}</div>
      </div>
    }
  `,
})
export class CommandPaletteComponent {
  protected readonly shell = inject(ShellUiService);
  private readonly library = inject(SoundboardService);
  private readonly fuzzy = inject(FuzzySearchService);
  private readonly settings = inject(SettingsList);
  private readonly audio = inject(AudioControlsService);
  private readonly editor = inject(PadEditorState);
  private readonly onboarding = inject(ONBOARDING_HOST);
  private readonly bridge = inject(BackendBridge);
  private readonly appRef = inject(ApplicationRef);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly apple = inject(IS_MAC_PLATFORM);

  protected readonly prefix = `tsn-palette-${paletteCount++}`;
  protected readonly optionId = optionId;
  protected readonly groupId = groupId;
  readonly query = signal('');
  readonly selected = signal(0);
  readonly announcement = signal('');
  private navigated = false;
  private awaited: { key: string; checked: boolean } | null = null;
  private announceTimer: ReturnType<typeof setTimeout> | null = null;
  protected readonly scope = computed(() => this.shell.paletteScope());

  readonly actions: PaletteAction[] = [
    { id: 'import-files', label: 'Import files…', keywords: [], keepsOpen: false, run: () => this.shell.importMultiple() },
    {
      id: 'import-web',
      label: 'Import from the web…',
      keywords: ['youtube', 'freesound', 'myinstants', 'tiktok', 'link', 'search sounds'],
      keepsOpen: false,
      run: () => this.shell.openWebImport(),
    },
    { id: 'stop-all', label: 'Stop all sounds', keywords: [], keepsOpen: false, run: () => this.library.stopAll() },
    { id: 'open-mixer', label: 'Open mixer', keywords: [], keepsOpen: false, run: () => this.shell.openMixer() },
    {
      id: 'toggle-mic-mute',
      label: 'Mute or unmute microphone',
      keywords: [],
      keepsOpen: false,
      run: () => this.audio.toggleMicMute(),
    },
    { id: 'new-folder', label: 'New folder…', keywords: [], keepsOpen: false, run: () => this.shell.newFolderOpen.set(true) },
    { id: 'welcome-tour', label: 'Show the welcome tour', keywords: [], keepsOpen: false, run: () => this.onboarding?.openTour() },
    { id: 'settings', label: 'Settings…', keywords: [], keepsOpen: true, run: () => this.setScope('settings') },
  ];

  readonly entries = computed<Entry[]>(() => {
    if (!this.shell.paletteOpen()) return [];
    const q = this.query().trim();
    const rows = this.settings.rows();
    const settingEntries = (): Entry[] =>
      settingsFor(rows, q, this.fuzzy).map(({ row, runs }) => ({ kind: 'setting', key: row.key, section: row.group, row, runs }));
    if (this.scope() === 'settings') return settingEntries();
    const sorted = [...this.library.visibleSounds()].sort((a, b) => soundDisplayName(a).localeCompare(soundDisplayName(b)));
    const found = q
      ? this.fuzzy.search(q, sorted).map((s) => ({ sound: s as SoundRecord, indices: s.matchedIndices }))
      : sorted.map((sound) => ({ sound, indices: [] as number[] }));
    const folders = this.library.folders();
    const imagesDir = this.bridge.imagesDir();
    const out: Entry[] = found.slice(0, MAX_SOUNDS).map(({ sound, indices }) => {
      const name = soundDisplayName(sound);
      const folderId = sound.folderIds?.[0];
      return {
        kind: 'sound',
        key: `sound:${sound.id}`,
        section: 'Sounds',
        sound,
        runs: runsOf(name, indices),
        folder: folderId ? (folders.find((f) => f.id === folderId)?.name ?? null) : null,
        image: padImageUrl(sound, imagesDir),
        initial: name ? name[0]!.toUpperCase() : '?',
        hue: hueFromName(sound.id),
      };
    });
    for (const action of actionsFor(this.actions, q)) out.push({ kind: 'action', key: `action:${action.id}`, section: 'Actions', action });
    if (q) out.push(...settingEntries());
    return out;
  });

  readonly sections = computed(() => {
    const out: { title: string; items: { entry: Entry; index: number }[] }[] = [];
    this.entries().forEach((entry, index) => {
      const last = out[out.length - 1];
      if (last && last.title === entry.section) last.items.push({ entry, index });
      else out.push({ title: entry.section, items: [{ entry, index }] });
    });
    return out;
  });

  readonly active = computed(() => Math.min(this.selected(), this.entries().length - 1));
  readonly activeEntry = computed(() => this.entries()[this.active()] ?? null);
  readonly activeId = computed(() => {
    const e = this.activeEntry();
    return e ? optionId(this.prefix, e.key) : null;
  });
  readonly countText = computed(() => {
    const n = this.entries().length;
    return n === 0 ? 'No results' : n === 1 ? '1 result' : `${n} results`;
  });
  readonly hint = computed(() => {
    const e = this.activeEntry();
    let kind: EntryKind = 'none';
    if (e?.kind === 'sound') kind = 'sound';
    else if (e?.kind === 'action') kind = 'action';
    else if (e?.kind === 'setting') kind = e.row.control === 'toggle' ? 'toggle' : e.row.control === 'choice' ? 'choice' : 'open';
    return footerHint(kind, this.apple, this.scope() === 'settings' && this.query() === '');
  });

  constructor() {
    const destroy = inject(DestroyRef);
    const onWindowKey = (event: KeyboardEvent) => this.onWindowKey(event);
    window.addEventListener('keydown', onWindowKey);
    destroy.onDestroy(() => {
      window.removeEventListener('keydown', onWindowKey);
      if (this.announceTimer) clearTimeout(this.announceTimer);
    });

    effect(() => {
      this.shell.paletteOpen();
      this.scope();
      untracked(() => this.reset());
    });

    effect(() => {
      const rows = this.settings.rows();
      const awaited = this.awaited;
      if (!awaited) return;
      const row = rows.find((r) => r.key === awaited.key);
      if (row && row.checked !== awaited.checked) {
        this.awaited = null;
        untracked(() => this.announce(`${row.label} ${row.checked ? 'on' : 'off'}`));
      }
    });

    afterEveryRender(() => {
      const id = this.activeId();
      if (id) this.host.nativeElement.querySelector(`#${CSS.escape(id)}`)?.scrollIntoView?.({ block: 'nearest' });
    });
  }

  private reset(): void {
    this.query.set('');
    this.selected.set(0);
    this.navigated = false;
    this.announcement.set('');
  }

  private setScope(scope: 'all' | 'settings'): void {
    this.shell.setPaletteScope(scope);
  }

  private announce(text: string): void {
    this.announcement.set('');
    if (this.announceTimer) clearTimeout(this.announceTimer);
    this.announceTimer = setTimeout(() => this.announcement.set(text), ANNOUNCE_DELAY_MS);
  }

  protected select(index: number): void {
    this.selected.set(index);
  }

  protected onInput(event: Event): void {
    this.query.set((event.target as HTMLInputElement).value);
    this.selected.set(0);
    this.navigated = false;
  }

  protected onKey(event: KeyboardEvent): void {
    if (event.isComposing) return;
    const entries = this.entries();
    const n = entries.length;
    const free = this.query() === '' || this.navigated;
    const entry = this.activeEntry();
    const choice = entry?.kind === 'setting' && entry.row.control === 'choice' ? entry.row : null;
    const act = () => event.preventDefault();
    switch (event.key) {
      case 'ArrowDown':
      case 'ArrowUp':
        this.navigated = true;
        if (n === 0) return;
        act();
        this.selected.set((this.active() + (event.key === 'ArrowDown' ? 1 : -1) + n) % n);
        return;
      case 'Home':
      case 'End':
        if (!free || n === 0) return;
        act();
        this.navigated = true;
        this.selected.set(event.key === 'Home' ? 0 : n - 1);
        return;
      case 'ArrowLeft':
      case 'ArrowRight':
        if (!free || !choice) return;
        act();
        this.navigated = true;
        this.step(choice, event.key === 'ArrowRight' ? 1 : -1);
        return;
      case ' ':
        if (!free || event.repeat || entry?.kind !== 'setting' || !['toggle', 'choice'].includes(entry.row.control)) return;
        act();
        void this.activate(entry.row);
        return;
      case 'Backspace':
        if (this.scope() === 'settings' && this.query() === '') {
          act();
          this.setScope('all');
        }
        return;
      case 'Enter':
        act();
        if (!entry) return;
        if (entry.kind === 'setting' && event.repeat) return;
        if (entry.kind === 'sound' && (event.ctrlKey || event.metaKey)) {
          this.closeThen(() => this.editor.open(entry.sound.id));
          return;
        }
        this.run(entry, event.shiftKey);
        return;
    }
  }

  /** Closes the palette, lets the page show that, then runs the step. */
  private closeThen(step: () => unknown): void {
    this.shell.closePalette();
    this.appRef.tick();
    void Promise.resolve().then(step);
  }

  protected run(entry: Entry, shift: boolean): void {
    if (entry.kind === 'setting') {
      void this.activate(entry.row);
      return;
    }
    if (entry.kind === 'sound') {
      if (shift) {
        void this.library.previewSound(entry.sound.id);
        return;
      }
      this.closeThen(() => this.library.playSound(entry.sound.id));
      return;
    }
    if (entry.action.keepsOpen) {
      entry.action.run();
      return;
    }
    this.closeThen(() => entry.action.run());
  }

  private async activate(row: SettingRow): Promise<void> {
    if (row.control === 'choice') {
      this.step(row, 1);
      return;
    }
    if (row.control === 'toggle') {
      if (row.disabled || !row.toggle) return;
      if (row.opensDialog) {
        const toggle = row.toggle;
        this.closeThen(() => toggle());
        return;
      }
      this.awaited = { key: row.key, checked: !!row.checked };
      try {
        if (!(await row.toggle())) this.awaited = null;
      } catch (error) {
        this.awaited = null;
        console.error(`Failed to toggle ${row.label}:`, error);
      }
      return;
    }
    if (row.disabled || !row.run) return;
    const runRow = row.run;
    this.closeThen(() => runRow());
  }

  private step(row: SettingRow, by: 1 | -1): void {
    const next = stepChoice(row, by);
    if (next) this.pick(row, next.value);
  }

  protected pick(row: SettingRow, value: string): void {
    if (value === row.value) return;
    row.select?.(value);
    const label = row.options?.find((o) => o.value === value)?.label ?? value;
    this.announce(`${row.label}: ${label}`);
  }

  private onWindowKey(event: KeyboardEvent): void {
    if (event.defaultPrevented) return;
    const key = paletteKey(event);
    if (!key) return;
    const open = this.shell.paletteOpen();
    const palette = this.host.nativeElement.querySelector('[data-testid="palette"]');
    const modal = otherModalOpen(document, palette);
    if (key === 'k') {
      if (!open && modal) return;
      event.preventDefault();
      if (!event.repeat) this.shell.togglePalette();
    } else if (key === 'comma') {
      if (!open && modal) return;
      event.preventDefault();
      if (event.repeat) return;
      if (!open) this.shell.openSettings();
      else if (this.scope() === 'settings') this.shell.closePalette();
      else this.setScope('settings');
    } else if (key === 'f') {
      if (modal) return;
      event.preventDefault();
      if (!open) this.shell.openPalette('all');
    } else if (key === 'slash') {
      if (isTypingTarget(event.target) || modal) return;
      event.preventDefault();
      this.shell.openPalette('all');
    }
  }
}
