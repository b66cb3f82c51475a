import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  Injector,
  afterNextRender,
  afterRenderEffect,
  computed,
  inject,
  signal,
  viewChild,
} from '@angular/core';
import { DialogDirective } from '../core/dialog.directive';
import { ShellUiService } from '../shell/shell-ui.service';
import { PadActions } from './pad-actions.service';
import { SoundboardService } from './soundboard.service';
import { ALL_FOLDER_ID, type FolderRecord } from './sound-records';

const MENU_MARGIN = 4;

/** Clamps a menu's corner into the window with a margin on every side. */
export function clampMenu(x: number, y: number, w: number, h: number, winW: number, winH: number): { x: number; y: number } {
  return {
    x: Math.max(MENU_MARGIN, Math.min(x, winW - w - MENU_MARGIN)),
    y: Math.max(MENU_MARGIN, Math.min(y, winH - h - MENU_MARGIN)),
  };
}

/** The folder tabs of the header. */
/** Observes the elements not yet observed and stops observing those that are gone. */
export function watchSizes(observer: ResizeObserver, observed: Set<Element>, elements: readonly Element[]): void {
  const now = new Set(elements);
  for (const el of observed) {
    if (!now.has(el)) {
      observer.unobserve(el);
      observed.delete(el);
    }
  }
  for (const el of now) {
    if (!observed.has(el)) {
      observer.observe(el);
      observed.add(el);
    }
  }
}

@Component({
  selector: 'app-folder-pills',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective],
  host: { '(document:keydown)': 'onDocumentKey($event)' },
  template: `
    <div class="bar">
      <div #track class="pills" role="tablist" aria-label="Folders" (keydown)="onTabKey($event)">
        <span #indicator class="tsn-folder-indicator" data-testid="folder-indicator" aria-hidden="true"></span>
        @for (folder of library.folders(); track folder.id) {
          <button
            type="button"
            role="tab"
            class="pill"
            data-testid="folder-pill"
            [class.on]="folder.id === library.activeFolderId()"
            [attr.aria-selected]="folder.id === library.activeFolderId()"
            [attr.data-folder-id]="folder.id"
            [attr.data-drop-folder]="folder.id === allId ? null : folder.id"
            [attr.tabindex]="folder.id === roving() ? 0 : -1"
            (click)="library.setActiveFolder(folder.id)"
            (contextmenu)="openMenu($event, folder)"
          >{{ folder.id === allId ? 'All' : folder.name }}</button>
        }
      </div>
      <button type="button" class="pill add" data-testid="folder-pill-add" aria-label="New folder" title="New folder" (click)="shell.newFolderOpen.set(true)">+</button>
    </div>

    @if (menu(); as m) {
      <div class="tsn-menu-backdrop" data-testid="folder-menu-backdrop" (click)="closeMenu(true)" (contextmenu)="$event.preventDefault(); closeMenu(true)"></div>
      <div #menuEl class="tsn-menu" role="menu" data-testid="folder-menu" [attr.aria-label]="'Folder ' + m.folder.name" (keydown)="onMenuKey($event)">
        <button type="button" role="menuitem" tabindex="-1" data-testid="folder-menu-rename" (click)="startRename(m.folder)">Rename</button>
        <button type="button" role="menuitem" tabindex="-1" class="danger" data-testid="folder-menu-delete" (click)="remove(m.folder)">Delete</button>
      </div>
    }

    @if (shell.newFolderOpen()) {
      <div class="tsn-scrim" data-testid="new-folder-scrim" (pointerdown)="notePress($event)" (click)="scrimClose($event, 'new')">
        <div class="tsn-dialog" role="dialog" aria-modal="true" aria-labelledby="tsn-new-folder-title" tsnDialog (tsnClose)="closeNew()">
          <h2 id="tsn-new-folder-title">New Folder</h2>
          <input #newInput class="tsn-field" data-testid="new-folder-input" aria-label="Folder name" placeholder="Folder name" tsnAutofocus
            [value]="newName()" (input)="newName.set(newInput.value)" (keydown.enter)="create()" />
          <div class="actions">
            <button type="button" class="tsn-btn-quiet" data-testid="new-folder-cancel" (click)="closeNew()">Cancel</button>
            <button type="button" class="tsn-btn-primary" data-testid="new-folder-create" [disabled]="!newName().trim()" (click)="create()">Create</button>
          </div>
        </div>
      </div>
    }

    @if (renaming(); as folder) {
      <div class="tsn-scrim" data-testid="rename-folder-scrim" (pointerdown)="notePress($event)" (click)="scrimClose($event, 'rename')">
        <div class="tsn-dialog" role="dialog" aria-modal="true" aria-labelledby="tsn-rename-folder-title" tsnDialog (tsnClose)="renaming.set(null)">
          <h2 id="tsn-rename-folder-title">Rename Folder</h2>
          <input #renameInput class="tsn-field" data-testid="rename-folder-input" aria-label="Folder name" tsnAutofocus tsnSelect
            [value]="renameText()" (input)="renameText.set(renameInput.value)" (keydown.enter)="confirmRename()" />
          <div class="actions">
            <button type="button" class="tsn-btn-quiet" data-testid="rename-folder-cancel" (click)="renaming.set(null)">Cancel</button>
            <button type="button" class="tsn-btn-primary" [disabled]="!renameText().trim()" (click)="confirmRename()">Rename</button>
          </div>
        </div>
      </div>
    }
  `,
  styles: `
    :host { display: block; min-width: 0; }
    .bar { display: flex; align-items: center; gap: .4rem; min-width: 0; }
    .pills { position: relative; display: flex; gap: .25rem; overflow-x: auto; scrollbar-width: none; min-width: 0; padding: .2rem 0; }
    .pills::-webkit-scrollbar { display: none; }
    .pill { position: relative; z-index: 1; flex: none; border: 0; border-radius: var(--tsn-radius-pill, 999px); padding: .35rem .8rem;
      background: transparent; color: var(--tsn-text-muted); font-weight: 600; font-size: .8rem; cursor: pointer; }
    .pill.on { color: var(--tsn-text); }
    .pill.add { background: var(--tsn-surface); }
    .pill.is-drop-target { box-shadow: inset 0 0 0 2px var(--tsn-accent-2); }
    .pill.is-gulping { animation: tsn-gulp .3s ease-out; }
    @keyframes tsn-gulp { 50% { transform: scale(1.15); } }
    .tsn-folder-indicator { position: absolute; left: 0; top: .2rem; bottom: .2rem; border-radius: var(--tsn-radius-pill, 999px);
      background: var(--tsn-surface-hover); opacity: 0; transition: transform var(--tsn-dur-spring) var(--tsn-ease-spring), width var(--tsn-dur-spring) var(--tsn-ease-spring); }
    .tsn-menu-backdrop { position: fixed; inset: 0; z-index: 60; }
    .tsn-menu { position: fixed; z-index: 61; display: grid; min-width: 8rem; padding: .25rem; border-radius: .6rem;
      background: var(--tsn-panel-solid); box-shadow: var(--tsn-lift-shadow); }
    .tsn-menu button { border: 0; background: transparent; color: var(--tsn-text); text-align: left; padding: .4rem .6rem; border-radius: .4rem; cursor: pointer; }
    .tsn-menu button:focus-visible, .tsn-menu button:hover { background: var(--tsn-surface-hover); }
    .tsn-menu .danger { color: var(--tsn-danger); }
    .tsn-scrim { position: fixed; inset: 0; z-index: 70; display: grid; place-items: center; background: color-mix(in srgb, var(--tsn-scrim) 70%, transparent); }
    .tsn-dialog { display: grid; gap: .8rem; width: min(22rem, calc(100vw - 2rem)); padding: 1.2rem; border-radius: var(--tsn-radius-panel);
      background: var(--tsn-panel-solid); box-shadow: var(--tsn-lift-shadow); }
    .tsn-dialog h2 { margin: 0; font-size: 1rem; }
    .actions { display: flex; justify-content: flex-end; gap: .5rem; }
  `,
})
export class FolderPillsComponent {
  protected readonly library = inject(SoundboardService);
  protected readonly shell = inject(ShellUiService);
  private readonly actions = inject(PadActions);
  private readonly injector = inject(Injector);
  private readonly host = inject(ElementRef<HTMLElement>);
  private readonly track = viewChild.required<ElementRef<HTMLElement>>('track');
  private readonly indicator = viewChild.required<ElementRef<HTMLElement>>('indicator');
  private readonly menuEl = viewChild<ElementRef<HTMLElement>>('menuEl');

  protected readonly allId = ALL_FOLDER_ID;
  protected readonly menu = signal<{ folder: FolderRecord; x: number; y: number } | null>(null);
  protected readonly newName = signal('');
  protected readonly renaming = signal<FolderRecord | null>(null);
  protected readonly renameText = signal('');
  protected pressedOnScrim = false;
  private readonly layoutTick = signal(0);
  private placed = false;
  private scrolledTo: string | null = null;
  private focusMenu = false;

  protected readonly roving = computed(() => {
    const active = this.library.activeFolderId();
    const list = this.library.folders();
    return list.some((f) => f.id === active) ? active : (list[0]?.id ?? null);
  });

  constructor() {
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => this.layoutTick.update((n) => n + 1));
    const observed = new Set<Element>();
    inject(DestroyRef).onDestroy(() => observer?.disconnect());
    afterRenderEffect({
      earlyRead: () => {
        this.library.folders();
        this.layoutTick();
        const active = this.library.activeFolderId();
        const track = this.track().nativeElement;
        // Only new elements are observed: observing reports a size at once, which would run this again.
        if (observer) watchSizes(observer, observed, [track, ...Array.from(track.querySelectorAll('.pill'))]);
        const pill = track.querySelector<HTMLElement>(`[data-folder-id="${CSS.escape(active)}"]`);
        return pill
          ? { active, left: pill.offsetLeft, width: pill.offsetWidth, scroll: track.scrollLeft, visible: track.clientWidth }
          : null;
      },
      write: (read) => {
        const at = read();
        const indicator = this.indicator().nativeElement;
        if (!at) {
          indicator.style.opacity = '0';
          return;
        }
        if (!this.placed) {
          indicator.style.transition = 'none';
          requestAnimationFrame(() => (indicator.style.transition = ''));
          this.placed = true;
        }
        indicator.style.transform = `translateX(${at.left}px)`;
        indicator.style.width = `${at.width}px`;
        indicator.style.opacity = '1';
        if (this.scrolledTo !== at.active) {
          this.scrolledTo = at.active;
          const track = this.track().nativeElement;
          if (at.left < at.scroll) track.scrollLeft = at.left;
          else if (at.left + at.width > at.scroll + at.visible) track.scrollLeft = at.left + at.width - at.visible;
        }
      },
    });
    afterRenderEffect(() => {
      const m = this.menu();
      const el = this.menuEl()?.nativeElement;
      if (!m || !el) return;
      const r = el.getBoundingClientRect();
      const p = clampMenu(m.x, m.y, r.width, r.height, window.innerWidth, window.innerHeight);
      el.style.left = `${p.x}px`;
      el.style.top = `${p.y}px`;
      if (this.focusMenu) {
        this.focusMenu = false;
        el.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
      }
    });
  }

  private pills(): HTMLElement[] {
    return Array.from(this.track().nativeElement.querySelectorAll<HTMLElement>('[role="tab"]'));
  }

  protected onTabKey(event: KeyboardEvent): void {
    const pills = this.pills();
    const at = pills.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    let next: number;
    if (event.key === 'ArrowRight') next = (at + 1) % pills.length;
    else if (event.key === 'ArrowLeft') next = (at - 1 + pills.length) % pills.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = pills.length - 1;
    else return;
    event.preventDefault();
    pills[next]!.focus();
  }

  protected openMenu(event: MouseEvent, folder: FolderRecord): void {
    if (folder.id === ALL_FOLDER_ID) return;
    event.preventDefault();
    let x = event.clientX;
    let y = event.clientY;
    if (event.button !== 2 || (x === 0 && y === 0)) {
      const r = (event.currentTarget as HTMLElement).getBoundingClientRect();
      x = r.left;
      y = r.bottom + 4;
    }
    this.focusMenu = true;
    this.menu.set({ folder, x, y });
  }

  protected closeMenu(returnFocus: boolean): void {
    const m = this.menu();
    if (!m) return;
    this.menu.set(null);
    if (returnFocus) this.pillOf(m.folder.id)?.focus();
  }

  private pillOf(id: string | null): HTMLElement | undefined {
    return this.pills().find((p) => p.dataset['folderId'] === id);
  }

  protected onMenuKey(event: KeyboardEvent): void {
    const items = Array.from(this.menuEl()?.nativeElement.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next: number;
    if (event.key === 'Tab') {
      event.preventDefault();
      this.closeMenu(true);
      return;
    }
    if (event.key === 'ArrowDown') next = (at + 1) % items.length;
    else if (event.key === 'ArrowUp') next = (at - 1 + items.length) % items.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = items.length - 1;
    else return;
    event.preventDefault();
    items[next]?.focus();
  }

  protected onDocumentKey(event: KeyboardEvent): void {
    if (event.key !== 'Escape' || !this.menu()) return;
    event.preventDefault();
    event.stopPropagation();
    this.closeMenu(true);
  }

  protected startRename(folder: FolderRecord): void {
    this.menu.set(null);
    this.renameText.set(folder.name);
    this.renaming.set(folder);
  }

  protected confirmRename(): void {
    const folder = this.renaming();
    const name = this.renameText().trim();
    if (!folder || !name) return;
    this.library.renameFolder(folder.id, name);
    this.renaming.set(null);
  }

  protected remove(folder: FolderRecord): void {
    this.actions.deleteFolder(folder.id);
    this.menu.set(null);
    afterNextRender(() => this.pillOf(this.roving())?.focus(), { injector: this.injector });
  }

  protected create(): void {
    const name = this.newName().trim();
    if (!name) return;
    this.library.createFolder(name);
    this.closeNew();
  }

  protected closeNew(): void {
    this.newName.set('');
    this.shell.newFolderOpen.set(false);
  }

  /** Whether the press began on the scrim itself (a handler that gave false would cancel the press). */
  protected notePress(event: PointerEvent): void {
    this.pressedOnScrim = event.target === event.currentTarget;
  }

  protected scrimClose(event: MouseEvent, which: 'new' | 'rename'): void {
    if (event.target !== event.currentTarget || !this.pressedOnScrim) return;
    if (which === 'new') this.closeNew();
    else this.renaming.set(null);
  }
}
