import { NgComponentOutlet } from '@angular/common';
import { ChangeDetectionStrategy, Component, DestroyRef, ElementRef, computed, inject, signal, viewChild } from '@angular/core';
import { AuthService, type AuthProvider } from '../account/auth.service';
import { DockComponent } from '../dock/dock.component';
import { PadEditorHostComponent } from '../editor/pad-editor-host.component';
import { IS_MAC_PLATFORM } from '../onboarding/platform-tokens';
import { CommandPaletteComponent } from '../palette/command-palette.component';
import { ShellDialogsComponent } from '../shell/shell-dialogs.component';
import { ShellUiService } from '../shell/shell-ui.service';
import { SyncBannersComponent } from '../sync/sync-banners.component';
import { SyncDialogsComponent } from '../sync/sync-dialogs.component';
import { SyncStatusComponent } from '../sync/sync-status.component';
import { SyncService } from '../sync/sync.service';
import { AuroraBackdropComponent } from '../theme/aurora-backdrop.component';
import { menuFocusIndex } from './menu-keys';
import { MixerService } from './mixer.service';
import { MAIN_SCREEN_SLOTS } from './screen-slots';

type TopMenu = 'import' | 'account';

/** The main screen. */
@Component({
  selector: 'app-mixer',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    AuroraBackdropComponent,
    ShellDialogsComponent,
    NgComponentOutlet,
    DockComponent,
    CommandPaletteComponent,
    SyncStatusComponent,
    SyncBannersComponent,
    SyncDialogsComponent,
    PadEditorHostComponent,
  ],
  host: { class: 'tsn-mixer' },
  styles: `
    .tsn-shell { position: relative; z-index: 2; display: flex; flex-direction: column; height: 100vh; }
    .tsn-topbar { display: flex; align-items: center; gap: 0.6rem; height: 3.6rem; padding: 0 1rem; flex: none; }
    .tsn-topbar-folders { flex: 1 1 auto; min-width: 0; }
    .tsn-top-btn { display: inline-flex; align-items: center; gap: 0.4rem; background: var(--tsn-chip); color: var(--tsn-text);
      border: 1px solid var(--tsn-hairline); border-radius: 999px; padding: 0.35rem 0.75rem; font-size: 0.82rem; cursor: pointer; flex: none; }
    .tsn-top-btn:disabled { opacity: 0.55; cursor: default; }
    .tsn-search { width: 12rem; flex-shrink: 1; min-width: 7rem; justify-content: space-between; }
    .tsn-kbd { font-size: 0.68rem; padding: 0.05rem 0.35rem; border-radius: 0.3rem; border: 1px solid var(--tsn-edge); color: var(--tsn-text-muted); }
    .tsn-avatar { width: 1.9rem; height: 1.9rem; border-radius: 50%; padding: 0; justify-content: center; overflow: hidden; }
    .tsn-avatar img { width: 100%; height: 100%; object-fit: cover; }
    .tsn-menu-anchor { position: relative; }
    .tsn-top-menu { position: absolute; right: 0; top: calc(100% + 0.3rem); z-index: 30; min-width: 12rem; padding: 0.3rem;
      background: var(--tsn-panel-solid); border: 1px solid var(--tsn-edge); border-radius: 0.6rem; box-shadow: var(--tsn-panel-shadow); }
    .tsn-top-menu [role='menuitem'] { display: block; width: 100%; text-align: left; background: none; border: 0; color: var(--tsn-text);
      padding: 0.45rem 0.6rem; border-radius: 0.4rem; cursor: pointer; font-size: 0.84rem; }
    .tsn-top-menu [role='menuitem']:focus, .tsn-top-menu [role='menuitem']:hover { background: var(--tsn-surface-hover); outline: none; }
    .tsn-top-menu .is-danger { color: var(--tsn-danger-text); }
    .tsn-menu-email { padding: 0.4rem 0.6rem; font-size: 0.75rem; color: var(--tsn-text-muted); }
    .tsn-banner { margin: 0 1rem 0.5rem; padding: 0.5rem 0.8rem; border-radius: 0.6rem; display: flex; gap: 0.6rem; align-items: center;
      background: var(--tsn-surface); border: 1px solid var(--tsn-danger-text); color: var(--tsn-text); font-size: 0.85rem; }
    .tsn-banner button { margin-left: auto; background: var(--tsn-chip); color: inherit; border: 1px solid var(--tsn-hairline); border-radius: 0.4rem; padding: 0.2rem 0.6rem; cursor: pointer; }
    /* A stacking context of its own: without one, WebKit painting without a GPU redraws the whole
       scrolled area whenever a pad's transform, shadow or outline changes (a press, a play). */
    /* Ends above the dock and the notifications' band: nothing there lies on a pad. */
    .tsn-pad-area { flex: 1 1 auto; min-height: 0; overflow: auto; margin-bottom: calc(var(--tsn-note-bottom) + var(--tsn-note-band)); position: relative; z-index: 1; }
  `,
  template: `
    <app-aurora-backdrop />
    <div class="tsn-shell">
      <header class="tsn-topbar">
        <div class="tsn-topbar-folders">
          @if (slots.folderBar; as folderBar) {
            <ng-container *ngComponentOutlet="folderBar" />
          }
        </div>
        <button type="button" class="tsn-top-btn tsn-search" aria-label="Search sounds and commands" data-testid="open-palette" (click)="shell.openPalette()">
          <span><span aria-hidden="true">⌕</span> Search…</span><span class="tsn-kbd">{{ searchKeys }}</span>
        </button>
        <span class="tsn-menu-anchor">
          <button
            #importButton
            type="button"
            class="tsn-top-btn"
            aria-haspopup="menu"
            [attr.aria-expanded]="menu() === 'import'"
            data-testid="import-menu"
            (click)="toggleMenu('import')"
          ><span aria-hidden="true">+</span> Import</button>
          @if (menu() === 'import') {
            <div class="tsn-top-menu" role="menu" aria-label="Import" (keydown)="menuKey($event)">
              <button type="button" role="menuitem" (click)="choose(importFiles)">Import files…</button>
              <button type="button" role="menuitem" (click)="choose(importWeb)">Import from the web…</button>
            </div>
          }
        </span>
        <!-- Signed out, the account button next to it already says "Sign in". -->
        @if (sync.status().phase !== 'signed_out') {
          <app-sync-status (openSync)="shell.openSyncSettings(sync.signedIn())" />
        }
        <span class="tsn-menu-anchor">
          @if (auth.user(); as user) {
            <button
              #accountButton
              type="button"
              class="tsn-top-btn tsn-avatar"
              aria-haspopup="menu"
              [attr.aria-expanded]="menu() === 'account'"
              [attr.aria-label]="'Account: ' + auth.displayName()"
              (click)="toggleMenu('account')"
            >
              @if (user.avatar_url) {
                <img alt="" referrerpolicy="no-referrer" [src]="user.avatar_url" />
              } @else {
                {{ initial() }}
              }
            </button>
          } @else {
            <button
              #accountButton
              type="button"
              class="tsn-top-btn"
              aria-haspopup="menu"
              [attr.aria-expanded]="menu() === 'account'"
              [disabled]="auth.loading()"
              (click)="toggleMenu('account')"
            ><span aria-hidden="true">👤</span> {{ auth.loading() ? 'Signing in…' : 'Sign in' }}</button>
          }
          @if (menu() === 'account') {
            <div class="tsn-top-menu" role="menu" aria-label="Account" (keydown)="menuKey($event)">
              @if (auth.user(); as user) {
                <div class="tsn-menu-email">{{ user.email }}</div>
                <button type="button" role="menuitem" (click)="choose(openAccount)">Account…</button>
                <button type="button" role="menuitem" class="is-danger" (click)="choose(signOut)">Sign out</button>
              } @else if (!auth.loading()) {
                <button type="button" role="menuitem" (click)="choose(signIn('google'))">Google</button>
                <button type="button" role="menuitem" (click)="choose(signIn('discord'))">Discord</button>
              }
            </div>
          }
        </span>
        <button type="button" class="tsn-top-btn" aria-label="Settings" data-testid="open-settings" [title]="settingsTip" (click)="shell.openSettings()">⚙</button>
      </header>
      @if (mixer.error(); as error) {
        <div class="tsn-banner" role="alert" data-testid="mixer-error">
          <span>{{ error }}</span>
          <button type="button" (click)="mixer.clearError()">Dismiss</button>
        </div>
      }
      @for (problem of mixer.deviceProblems(); track problem) {
        <div class="tsn-banner" role="status">{{ problem }} It reconnects on its own when it is back.</div>
      }
      <app-sync-banners />
      <main class="tsn-pad-area">
        @if (slots.soundboard; as soundboard) {
          <ng-container *ngComponentOutlet="soundboard" />
        }
      </main>
    </div>
    <app-dock />
    <app-shell-dialogs />
    <app-sync-dialogs />
    <app-pad-editor-host />
    <app-command-palette />
  `,
})
export class MixerScreenComponent {
  protected readonly slots = inject(MAIN_SCREEN_SLOTS);
  protected readonly mixer = inject(MixerService);
  protected readonly shell = inject(ShellUiService);
  protected readonly auth = inject(AuthService);
  protected readonly sync = inject(SyncService);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly importButton = viewChild<ElementRef<HTMLElement>>('importButton');
  private readonly accountButton = viewChild<ElementRef<HTMLElement>>('accountButton');
  private readonly apple = inject(IS_MAC_PLATFORM);

  protected readonly searchKeys = this.apple ? '⌘ K' : 'Ctrl K';
  protected readonly settingsTip = this.apple ? 'Settings (⌘,)' : 'Settings (Ctrl+,)';
  readonly menu = signal<TopMenu | null>(null);
  protected readonly initial = computed(() => this.auth.displayName().charAt(0).toUpperCase());

  protected readonly importFiles = () => this.shell.importMultiple();
  protected readonly importWeb = () => this.shell.openWebImport();
  protected readonly openAccount = () => this.shell.openDialog({ kind: 'account' });
  protected readonly signOut = () => this.auth.logout();
  protected signIn(provider: AuthProvider): () => unknown {
    return () => this.auth.login(provider);
  }

  constructor() {
    void this.mixer.initialize();
    void this.sync.initialize();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || !this.menu() || event.defaultPrevented) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      this.closeMenu(true);
    };
    const onDown = (event: PointerEvent) => {
      const open = this.menu();
      if (!open) return;
      const anchor = this.button(open)?.closest('.tsn-menu-anchor');
      if (anchor && anchor.contains(event.target as Node)) return;
      this.menu.set(null);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onDown, true);
    inject(DestroyRef).onDestroy(() => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onDown, true);
    });
  }

  private button(menu: TopMenu): HTMLElement | undefined {
    return (menu === 'import' ? this.importButton() : this.accountButton())?.nativeElement;
  }

  private items(): HTMLElement[] {
    return [...this.host.nativeElement.querySelectorAll<HTMLElement>('.tsn-top-menu [role="menuitem"]')];
  }

  protected toggleMenu(menu: TopMenu): void {
    if (this.menu() === menu) {
      this.menu.set(null);
      return;
    }
    this.menu.set(menu);
    setTimeout(() => this.items()[0]?.focus());
  }

  private closeMenu(focusButton: boolean): void {
    const open = this.menu();
    this.menu.set(null);
    if (focusButton && open) this.button(open)?.focus();
  }

  protected menuKey(event: KeyboardEvent): void {
    if (event.key === 'Tab') {
      this.menu.set(null);
      return;
    }
    const items = this.items();
    const next = menuFocusIndex(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (next === null) return;
    event.preventDefault();
    items[next]?.focus();
  }

  protected choose(run: () => unknown): void {
    this.closeMenu(true);
    void run();
  }
}
