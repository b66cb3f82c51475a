import { ChangeDetectionStrategy, Component, computed, inject, input, output, signal } from '@angular/core';
import { TsnModalComponent } from '../core/modal.component';
import { ShellDialogsComponent } from '../shell/shell-dialogs.component';
import { ShellUiService } from '../shell/shell-ui.service';
import { SyncService } from '../sync/sync.service';
import { SESSION_EXPIRED_TEXT, SIGNED_OUT_TEXT, accountActionText } from '../sync/sync-texts';
import { AuthService } from './auth.service';

export type DangerAction = 'erase' | 'delete';

/** Whether the typed address confirms the deletion. */
export function emailConfirms(typed: string, email: string | null | undefined): boolean {
  const want = (email ?? '').trim().toLowerCase();
  return want !== '' && typed.trim().toLowerCase() === want;
}

// Components sharing these styles each add something of their own: the builder caches inline styles by
// text and file, and two components bundling the same text at once leave a bundle open, so `ng build`
// would never exit.
const SHARED_STYLES = `
  .row { display: flex; gap: 0.6rem; align-items: center; margin-bottom: 0.8rem; }
  .avatar { width: 2.6rem; height: 2.6rem; border-radius: 50%; display: grid; place-items: center; background: var(--tsn-chip-hover); overflow: hidden; font-weight: 700; }
  .avatar img { width: 100%; height: 100%; object-fit: cover; }
  .muted { color: var(--tsn-text-muted); font-size: 0.8rem; }
  .stack { display: flex; flex-direction: column; gap: 0.5rem; }
  button { background: var(--tsn-chip); color: var(--tsn-text); border: 1px solid var(--tsn-hairline); border-radius: 0.45rem; padding: 0.4rem 0.8rem; cursor: pointer; }
  button:disabled { opacity: 0.5; cursor: default; }
  .danger { color: var(--tsn-danger-text); border-color: var(--tsn-danger-text); }
  .link { background: none; border: 0; color: var(--tsn-accent-1); padding: 0; text-align: left; }
  .error { color: var(--tsn-danger-text); font-size: 0.8rem; }
  input[type='text'] { background: var(--tsn-surface); color: var(--tsn-text); border: 1px solid var(--tsn-edge); border-radius: 0.4rem; padding: 0.4rem; }
  .actions { display: flex; justify-content: flex-end; gap: 0.5rem; }
`;

/** The account's screen: who is signed in, sign out, or sign in. */
@Component({
  selector: 'app-account-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [TsnModalComponent],
  styles: SHARED_STYLES,
  template: `
    <app-tsn-modal title="Account" [closable]="!signingOut()" (closed)="shell.closeDialog()">
      @if (sync.signedIn()) {
        <div class="row">
          <span class="avatar">
            @if (auth.user()?.avatar_url; as url) { <img alt="" referrerpolicy="no-referrer" [src]="url" /> } @else { {{ initial() }} }
          </span>
          <span><b>{{ auth.displayName() }}</b><div class="muted">{{ auth.user()?.email }}</div></span>
        </div>
        <div class="stack">
          <button type="button" (click)="switchTo({ kind: 'sync' })">Sync and storage…</button>
          <button type="button" [disabled]="signingOut()" (click)="signOut()">Sign out</button>
          <button type="button" class="link" (click)="switchTo({ kind: 'danger', action: null })">Danger zone…</button>
        </div>
      } @else {
        <p>{{ sync.status().phase === 'session_expired' ? expired : signedOut }}</p>
        <div class="stack">
          <button type="button" [attr.tsnAutofocus]="auth.loading() ? null : ''" [disabled]="auth.loading()" (click)="auth.login('google')">Continue with Google</button>
          <button type="button" [disabled]="auth.loading()" (click)="auth.login('discord')">Continue with Discord</button>
          @if (auth.loading()) { <p class="muted">Signing in…</p> }
        </div>
      }
    </app-tsn-modal>
  `,
})
export class AccountDialogComponent {
  protected readonly auth = inject(AuthService);
  protected readonly sync = inject(SyncService);
  protected readonly shell = inject(ShellUiService);
  private readonly host = inject(ShellDialogsComponent, { optional: true });
  readonly switch = output<{ kind: 'sync' } | { kind: 'danger'; action: null }>();
  protected readonly expired = SESSION_EXPIRED_TEXT;
  protected readonly signedOut = SIGNED_OUT_TEXT;
  readonly signingOut = signal(false);
  protected readonly initial = computed(() => this.auth.displayName().charAt(0).toUpperCase());

  protected switchTo(request: { kind: 'sync' } | { kind: 'danger'; action: null }): void {
    this.switch.emit(request);
    if (this.host) this.host.switchTo(request.kind === 'sync' ? { kind: 'sync' } : { kind: 'danger', action: '' });
  }

  protected async signOut(): Promise<void> {
    if (this.signingOut()) return;
    this.signingOut.set(true);
    try {
      await this.auth.logout();
    } catch (error) {
      console.error('Failed to sign out:', error);
    } finally {
      this.signingOut.set(false);
    }
    this.shell.closeDialog();
  }
}

/** The confirmations of the two irreversible account actions. */
@Component({
  selector: 'app-account-danger-zone',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: SHARED_STYLES + '/* danger zone */',
  template: `
    @switch (action()) {
      @case ('erase') {
        <p>This erases everything your account holds in the Tessarindo cloud, and the device profiles. Sync turns off on all your computers.</p>
        <p>The sounds on each of your computers stay there. Erased files cannot be restored, even by support.</p>
        <label><input type="checkbox" tsnAutofocus data-testid="danger-understood" [checked]="understood()" (change)="understood.set($any($event.target).checked)" /> I understand</label>
        @if (error(); as e) { <p class="error" role="alert">{{ e }}</p> }
        <div class="actions">
          <button type="button" (click)="cancelAction()">Cancel</button>
          <button type="button" class="danger" [disabled]="!canConfirm()" (click)="confirm()">Erase cloud data</button>
        </div>
      }
      @case ('delete') {
        <p>This deletes your account and everything it holds in the Tessarindo cloud. Teams you own with no other members are deleted too.</p>
        <p>The sounds on each of your computers stay there. Erased files cannot be restored, even by support.</p>
        <label class="stack">Type {{ email() }} to confirm
          <input type="text" tsnAutofocus autocomplete="off" data-testid="danger-email" [value]="typedEmail()" (input)="typedEmail.set($any($event.target).value)" />
        </label>
        @if (error(); as e) { <p class="error" role="alert">{{ e }}</p> }
        <div class="actions">
          <button type="button" (click)="cancelAction()">Cancel</button>
          <button type="button" class="danger" [disabled]="!canConfirm()" (click)="confirm()">Delete account</button>
        </div>
      }
      @default {
        <div class="stack">
          <button type="button" class="danger" (click)="openAction('erase', $event)">Erase my cloud data</button>
          <button type="button" class="danger" (click)="openAction('delete', $event)">Delete my account</button>
        </div>
      }
    }
  `,
})
export class AccountDangerZoneComponent {
  readonly initialAction = input<DangerAction | null>(null);
  readonly done = output<void>();
  readonly cancel = output<void>();
  private readonly sync = inject(SyncService);
  private readonly auth = inject(AuthService);
  private readonly chosen = signal<DangerAction | null | undefined>(undefined);
  readonly action = computed(() => (this.chosen() === undefined ? this.initialAction() : this.chosen()) ?? null);
  readonly understood = signal(false);
  readonly typedEmail = signal('');
  readonly busy = signal(false);
  readonly error = signal<string | null>(null);
  protected readonly email = computed(() => this.auth.user()?.email ?? '');
  private opener: HTMLElement | null = null;
  readonly canConfirm = computed(() => {
    if (this.busy()) return false;
    return this.action() === 'erase' ? this.understood() : emailConfirms(this.typedEmail(), this.email());
  });

  protected openAction(action: DangerAction, event: Event): void {
    this.opener = event.currentTarget as HTMLElement;
    this.understood.set(false);
    this.typedEmail.set('');
    this.error.set(null);
    this.chosen.set(action);
  }

  protected cancelAction(): void {
    if (this.initialAction()) {
      this.cancel.emit();
      return;
    }
    this.chosen.set(null);
    const opener = this.opener;
    setTimeout(() => opener?.focus());
  }

  protected async confirm(): Promise<void> {
    if (!this.canConfirm()) return;
    this.error.set(null);
    this.busy.set(true);
    try {
      const failure = this.action() === 'erase' ? await this.sync.eraseCloudData() : await this.sync.deleteAccount();
      if (failure) {
        this.error.set(accountActionText(failure));
        return;
      }
      if (!this.initialAction()) this.chosen.set(null);
      this.done.emit();
    } finally {
      this.busy.set(false);
    }
  }
}

/** The modal frame around the danger zone. */
@Component({
  selector: 'app-danger-zone-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [TsnModalComponent, AccountDangerZoneComponent],
  template: `
    <app-tsn-modal title="Danger zone" [closable]="!zone.busy()" (closed)="finish()">
      <app-account-danger-zone #zone [initialAction]="initial()" (done)="finish()" (cancel)="finish()" />
    </app-tsn-modal>
  `,
})
export class DangerZoneDialogComponent {
  readonly action = input<string | null>(null);
  readonly close = output<void>();
  private readonly shell = inject(ShellUiService);
  protected readonly initial = computed<DangerAction | null>(() => {
    const a = this.action();
    return a === 'erase' || a === 'delete' ? a : null;
  });

  protected finish(): void {
    this.close.emit();
    this.shell.closeDialog();
  }
}
