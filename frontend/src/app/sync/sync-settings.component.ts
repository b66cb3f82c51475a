import { ChangeDetectionStrategy, Component, computed, inject, input, output, signal } from '@angular/core';
import { TsnModalComponent } from '../core/modal.component';
import { ShellDialogsComponent } from '../shell/shell-dialogs.component';
import { ShellUiService } from '../shell/shell-ui.service';
import { SyncService, type DeviceProfile } from './sync.service';
import { SESSION_EXPIRED_TEXT, SIGNED_OUT_TEXT, counted, phaseLabel } from './sync-texts';

export function lastSyncText(at: number | null): string {
  return at === null ? 'never' : new Date(at).toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' });
}

/** The sync switch, consent, last sync, sync now and the device profiles. */
@Component({
  selector: 'app-sync-settings',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    .card { font-size: 0.88rem; padding: 0.7rem; border-radius: 0.6rem; background: var(--tsn-surface); border: 1px solid var(--tsn-hairline); margin-bottom: 0.6rem; }
    .line { display: flex; justify-content: space-between; align-items: center; gap: 0.5rem; }
    .line + .line { margin-top: 0.35rem; }
    .words { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0 0.45rem; min-width: 0; }
    .actions { display: flex; flex: none; gap: 0.5rem; align-items: center; }
    button { flex: none; white-space: nowrap; background: var(--tsn-chip); color: var(--tsn-text); border: 1px solid var(--tsn-hairline); border-radius: 0.45rem; padding: 0.3rem 0.7rem; cursor: pointer; }
    .switch { -webkit-appearance: none; appearance: none; flex: none; margin: 0; width: 2.4rem; height: 1.35rem; border-radius: 999px; cursor: pointer;
      border: 1px solid var(--tsn-edge); background: var(--tsn-chip) radial-gradient(circle, var(--tsn-text-muted) 0 52%, transparent 58%) no-repeat left center / 1.35rem 1.35rem;
      transition: background-position 0.15s ease-out, background-color 0.15s ease-out; }
    .switch:checked { border-color: transparent; background-color: var(--tsn-accent-1);
      background-image: radial-gradient(circle, var(--tsn-on-accent) 0 52%, transparent 58%); background-position: right center; }
    .switch:disabled { opacity: 0.5; cursor: default; }
    .switch:focus-visible { outline: 2px solid var(--tsn-focus); outline-offset: 2px; }
    .heading { display: block; margin-bottom: 0.4rem; }
    p { margin: 0.35rem 0; }
    button:disabled { opacity: 0.5; }
    .link { background: none; border: 0; color: var(--tsn-accent-1); padding: 0; }
    .card > .link { display: block; margin-top: 0.5rem; }
    .danger { font-size: 0.85rem; }
    .muted { color: var(--tsn-text-muted); font-size: 0.78rem; }
    .error { color: var(--tsn-danger-text); font-size: 0.8rem; }
    input[type='text'], select { background: var(--tsn-surface); color: var(--tsn-text); border: 1px solid var(--tsn-edge); border-radius: 0.4rem; padding: 0.3rem; }
  `,
  template: `
    @if (!sync.signedIn()) {
      <p>{{ sync.status().phase === 'session_expired' ? expired : signedOut }}</p>
    } @else {
      <div class="card line">
        <span class="words"><b>Sync</b><span class="muted" data-testid="sync-phase">{{ phase() }}</span></span>
        <input type="checkbox" role="switch" class="switch" aria-label="Sync" data-testid="sync-switch" [checked]="sync.status().enabled" [disabled]="busy()" (click)="$event.preventDefault(); flip()" />
      </div>
      @if (consent()) {
        <div class="card">
          <b class="heading">Turn on cloud sync?</b>
          <p>Your sounds, images, pad settings and folders will be uploaded to the Tessarindo cloud and merged with what your account already holds, so that you find them on your other computers. They stay private to your account. You can turn sync off at any time, and nothing is deleted from this computer when you do.</p>
          <div class="line actions">
            <button type="button" tsnAutofocus (click)="consent.set(false)">Cancel</button>
            <button type="button" [disabled]="busy()" (click)="turnOn()">Turn on and upload</button>
          </div>
        </div>
      }
      @if (sync.status().enabled) {
        <div class="card">
          <div class="line">
            <span>Last sync: {{ lastSync() }}</span>
            <button type="button" [disabled]="sync.status().phase === 'syncing'" (click)="sync.syncNow()">Sync now</button>
          </div>
          @if (sync.status().phase === 'error' && sync.status().last_error) { <p class="error">{{ sync.status().last_error }}</p> }
          @if (sync.conflictCount() > 0) {
            <button type="button" class="link" (click)="leave.emit(); sync.openConflictDialog()">Resolve {{ conflicts() }}</button>
          }
        </div>
      }
      <div class="card">
        <b class="heading">Device profiles</b>
        <p class="muted">Current: {{ sync.currentProfile()?.name ?? 'none' }}</p>
        @for (p of sync.profiles(); track p.id) {
          <div class="line">
            @if (renaming() === p.id) {
              <input type="text" aria-label="Profile name" tsnAutofocus [value]="renameValue()" (input)="renameValue.set($any($event.target).value)"
                (keydown.enter)="saveRename(p)" (keydown.escape)="$event.stopPropagation(); renaming.set(null)" />
              <button type="button" [disabled]="!renameValue().trim() || busy()" (click)="saveRename(p)">Save</button>
              <button type="button" (click)="renaming.set(null)">Cancel</button>
            } @else if (deleting() === p.id) {
              <span class="words">Delete {{ p.name }}? @if (p.is_current) { This computer will be asked to set up a profile again. } Sounds stay as they are.</span>
              <button type="button" (click)="deleting.set(null)">Cancel</button>
              <button type="button" [disabled]="busy()" (click)="remove(p)">Delete</button>
            } @else {
              <span class="words"><span>{{ p.name }}</span>@if (p.is_current) { <span class="muted">(this computer)</span> }
                @if (p.pending_shortcut_count > 0) { <span class="muted">{{ waiting(p.pending_shortcut_count) }}</span> }</span>
              <span class="actions">
                <button type="button" class="link" (click)="startRename(p)">Rename</button>
                <button type="button" class="link" (click)="deleting.set(p.id); deleteError.set(null)">Delete</button>
              </span>
            }
          </div>
          @if (deleting() === p.id && deleteError()) { <p class="error">{{ deleteError() }}</p> }
        }
        @if (sync.currentProfile() && others().length > 0) {
          @if (copying()) {
            <label>Copy shortcuts from
              <select (change)="copyFrom.set($any($event.target).value)" (keydown.escape)="$event.stopPropagation(); copying.set(false)">
                <option value="">Choose a profile</option>
                @for (p of others(); track p.id) { <option [value]="p.id">{{ p.name }}</option> }
              </select>
            </label>
            <p class="muted">Shortcuts you already set on this computer stay. Shortcuts for sounds not on this computer yet apply when the sounds arrive. The other profile does not change.</p>
            <div class="line actions">
              <button type="button" (click)="copying.set(false)">Cancel</button>
              <button type="button" [disabled]="!copyFrom() || busy()" (click)="copy()">Copy</button>
            </div>
          } @else {
            <button type="button" class="link" (click)="copying.set(true); copyFrom.set('')">Copy shortcuts from another profile</button>
          }
        }
        @if (sync.status().profile_required) {
          <button type="button" class="link" (click)="leave.emit(); sync.openProfileDialog()">Set up a profile for this computer</button>
        }
      </div>
    }
    <button type="button" class="link danger" (click)="openDanger.emit()">Danger zone…</button>
  `,
})
export class SyncSettingsComponent {
  readonly askConsent = input(false);
  readonly openDanger = output<void>();
  readonly leave = output<void>();
  protected readonly sync = inject(SyncService);
  protected readonly expired = SESSION_EXPIRED_TEXT;
  protected readonly signedOut = SIGNED_OUT_TEXT;
  readonly busy = signal(false);
  readonly consent = signal(false);
  readonly renaming = signal<string | null>(null);
  readonly renameValue = signal('');
  readonly deleting = signal<string | null>(null);
  readonly deleteError = signal<string | null>(null);
  readonly copying = signal(false);
  readonly copyFrom = signal('');
  protected readonly phase = computed(() => phaseLabel(this.sync.status().phase));
  protected readonly lastSync = computed(() => lastSyncText(this.sync.status().last_synced_at));
  protected readonly conflicts = computed(() => counted(this.sync.conflictCount(), 'conflict'));
  protected readonly others = computed(() => this.sync.profiles().filter((p) => !p.is_current));

  ngOnInit(): void {
    const s = this.sync.status();
    if (this.askConsent() && !s.enabled && s.last_synced_at === null) this.consent.set(true);
  }

  private async run(step: () => Promise<boolean>): Promise<boolean> {
    if (this.busy()) return false;
    this.busy.set(true);
    try {
      return await step();
    } finally {
      this.busy.set(false);
    }
  }

  protected flip(): void {
    const s = this.sync.status();
    if (s.enabled) void this.run(() => this.sync.setEnabled(false));
    else if (s.last_synced_at !== null) void this.run(() => this.sync.setEnabled(true));
    else this.consent.set(true);
  }

  protected async turnOn(): Promise<void> {
    if (await this.run(() => this.sync.setEnabled(true))) this.consent.set(false);
  }

  protected waiting(n: number): string {
    return n === 1 ? `${n} shortcut waits for its sound` : `${n} shortcuts wait for their sounds`;
  }

  protected startRename(p: DeviceProfile): void {
    this.renaming.set(p.id);
    this.renameValue.set(p.name);
  }

  protected async saveRename(p: DeviceProfile): Promise<void> {
    const name = this.renameValue().trim();
    if (!name) return;
    if (await this.run(() => this.sync.renameProfile(p.id, name))) this.renaming.set(null);
  }

  protected async remove(p: DeviceProfile): Promise<void> {
    if (await this.run(() => this.sync.deleteProfile(p.id))) this.deleting.set(null);
    else this.deleteError.set(`Could not delete ${p.name}. Check your connection and try again.`);
  }

  protected async copy(): Promise<void> {
    if (await this.run(() => this.sync.copyShortcuts(this.copyFrom()))) this.copying.set(false);
  }
}

/** The modal frame "Cloud sync" around the sync settings. */
@Component({
  selector: 'app-sync-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [TsnModalComponent, SyncSettingsComponent],
  template: `
    <app-tsn-modal title="Cloud sync" width="26rem" (closed)="finish()">
      <app-sync-settings [askConsent]="consent()" (leave)="finish()" (openDanger)="danger()" />
    </app-tsn-modal>
  `,
})
export class SyncDialogComponent {
  readonly consent = input(false);
  readonly close = output<void>();
  readonly switch = output<{ kind: 'danger'; action: null }>();
  private readonly shell = inject(ShellUiService);
  private readonly host = inject(ShellDialogsComponent, { optional: true });

  protected finish(): void {
    this.close.emit();
    this.shell.closeDialog();
  }

  protected danger(): void {
    this.switch.emit({ kind: 'danger', action: null });
    if (this.host) this.host.switchTo({ kind: 'danger', action: '' });
    else this.shell.openDialog({ kind: 'danger', action: '' });
  }
}
