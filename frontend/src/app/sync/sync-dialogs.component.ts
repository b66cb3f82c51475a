import { ChangeDetectionStrategy, Component, computed, effect, inject, signal, untracked } from '@angular/core';
import { AuthService } from '../account/auth.service';
import { DialogDirective } from '../core/dialog.directive';
import { SoundboardService } from '../library/soundboard.service';
import { SyncService, type SyncConflict } from './sync.service';
import { counted, describeConflict, heldDeletionQuestion } from './sync-texts';

type Question = 'account' | 'erased' | 'held' | 'profile' | 'conflicts' | null;

/** The questions sync needs answered, at most one at a time. */
@Component({
  selector: 'app-sync-dialogs',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DialogDirective],
  styles: `
    .scrim { position: fixed; inset: 0; z-index: 70; background: var(--tsn-scrim); display: grid; place-items: center; }
    .dialog { width: min(30rem, 92vw); max-height: 80vh; overflow: auto; padding: 1.1rem; border-radius: 0.9rem;
      background: var(--tsn-panel-solid); border: 1px solid var(--tsn-edge); color: var(--tsn-text); font-size: 0.88rem; }
    h2 { margin: 0 0 0.6rem; font-size: 1rem; display: flex; justify-content: space-between; }
    .actions { display: flex; justify-content: flex-end; gap: 0.5rem; margin-top: 0.9rem; flex-wrap: wrap; }
    button { background: var(--tsn-chip); color: inherit; border: 1px solid var(--tsn-hairline); border-radius: 0.45rem; padding: 0.35rem 0.8rem; cursor: pointer; }
    button:disabled { opacity: 0.5; }
    .primary { background: var(--tsn-button); color: var(--tsn-on-button); }
    ul { max-height: 10rem; overflow: auto; padding-left: 1.1rem; }
    .conflict { border-top: 1px solid var(--tsn-hairline); padding: 0.6rem 0; }
    .conflict-head { display: flex; gap: 0.5rem; align-items: center; }
    .conflict-head span { flex: 1; }
    table { width: 100%; border-collapse: collapse; font-size: 0.78rem; margin-top: 0.4rem; }
    td, th { text-align: left; padding: 0.2rem 0.3rem; border-bottom: 1px solid var(--tsn-hairline); }
    label { display: flex; flex-direction: column; gap: 0.25rem; margin: 0.5rem 0; }
    input[type='text'], select { background: var(--tsn-surface); color: inherit; border: 1px solid var(--tsn-edge); border-radius: 0.4rem; padding: 0.35rem; }
    .check { flex-direction: row; align-items: center; }
    .muted { color: var(--tsn-text-muted); font-size: 0.78rem; }
  `,
  template: `
    @switch (question()) {
      @case ('account') {
        <div class="scrim">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="tsn-sync-q" tsnDialog>
            <h2 id="tsn-sync-q">Sync with this account?</h2>
            <p>The sounds on this computer were last synced with another account. Sync stays off until you decide. If you turn it on, they are merged with the cloud data of {{ accountLabel() }}, and uploaded to it.</p>
            <div class="actions">
              <button type="button" [disabled]="busy()" (click)="act(() => sync.setEnabled(false))">Keep sync off</button>
              <button type="button" class="primary" [disabled]="busy()" (click)="act(() => sync.setEnabled(true))">Turn on sync</button>
            </div>
          </div>
        </div>
      }
      @case ('erased') {
        <div class="scrim">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="tsn-sync-q" tsnDialog>
            <h2 id="tsn-sync-q">Your cloud data was erased</h2>
            <p>The cloud data of {{ accountLabel() }} was erased from another computer. The sounds on this computer are intact, and sync is now off here. You can send this computer's library back to the cloud, which starts a new sync from it.</p>
            <div class="actions">
              <button type="button" [disabled]="busy()" (click)="act(() => sync.keepSyncOffAfterErase())">Keep sync off</button>
              <button type="button" class="primary" [disabled]="busy()" (click)="act(() => sync.setEnabled(true))">Send this library back</button>
            </div>
          </div>
        </div>
      }
      @case ('held') {
        <div class="scrim">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="tsn-sync-q" tsnDialog>
            <h2 id="tsn-sync-q">{{ heldQuestion() }}</h2>
            <p>They are gone from this computer, which may not be what you wanted. Nothing is deleted from the cloud until you decide. Everything else keeps syncing.</p>
            <ul>
              @for (item of sync.heldDeletions(); track item.kind + item.key) { <li>{{ item.name }}</li> }
            </ul>
            <div class="actions">
              <button type="button" [disabled]="busy()" (click)="act(() => sync.restoreDeletions())">Restore them here</button>
              <button type="button" class="primary" [disabled]="busy()" (click)="act(() => sync.confirmDeletions())">Delete everywhere</button>
            </div>
          </div>
        </div>
      }
      @case ('profile') {
        <div class="scrim">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="tsn-profile-title" tsnDialog (tsnClose)="sync.closeProfileDialog()">
            <h2 id="tsn-profile-title">Set up this computer</h2>
            <p>A device profile keeps what belongs to one computer: shortcuts, audio settings and devices.</p>
            <label>New profile name
              <input type="text" [value]="profileName()" (input)="typed($event)" />
            </label>
            @if (sync.profiles().length > 0) {
              <label>Copy from an existing profile (optional)
                <select (change)="copyFrom.set($any($event.target).value)">
                  <option value="">Do not copy</option>
                  @for (p of sync.profiles(); track p.id) { <option [value]="p.id">{{ p.name }}</option> }
                </select>
              </label>
              @if (copyFrom()) {
                <label class="check"><input type="checkbox" [checked]="copyShortcuts()" (change)="copyShortcuts.set($any($event.target).checked)" /> Shortcuts</label>
                @if (copyShortcuts()) { <p class="muted">Shortcuts for sounds not on this computer yet apply when the sounds arrive.</p> }
                <label class="check"><input type="checkbox" [checked]="copySettings()" (change)="copySettings.set($any($event.target).checked)" /> Audio settings (not the devices)</label>
              }
            }
            <div class="actions">
              <button type="button" class="primary" [disabled]="busy()" (click)="createProfile()">Create profile</button>
            </div>
            @if (sync.profiles().length > 0) {
              <h3>Or reuse an existing profile</h3>
              <p class="muted">For a computer you reinstalled. If another computer still uses that profile, it will be asked to set up a new one.</p>
              @for (p of sync.profiles(); track p.id) {
                <div class="conflict-head">
                  <span>{{ p.name }} · {{ shortcutCount(p.shortcut_count) }}</span>
                  <button type="button" [disabled]="busy()" (click)="act(() => sync.useProfile(p.id))">Use this one</button>
                </div>
              }
            }
            <div class="actions"><button type="button" (click)="sync.closeProfileDialog()">Later</button></div>
          </div>
        </div>
      }
      @case ('conflicts') {
        <div class="scrim" (click)="scrimClick($event)">
          <div class="dialog" role="dialog" aria-modal="true" aria-label="Sync conflicts" tsnDialog (tsnClose)="sync.closeConflictDialog()">
            <h2>Sync conflicts ({{ sync.conflictCount() }}) <button type="button" title="Decide later" (click)="sync.closeConflictDialog()">✕</button></h2>
            <p>These changed both on this computer and in the cloud. Choose which version to keep. If you decide later, everything else keeps syncing.</p>
            @for (c of sync.conflicts(); track c.kind + '/' + c.key) {
              <div class="conflict">
                <div class="conflict-head">
                  <span><b>{{ c.name }}</b> · {{ describe(c).kindLabel }}</span>
                  <button type="button" [disabled]="busy()" (click)="act(() => sync.resolveConflict(c, 'this_machine'))">This machine</button>
                  <button type="button" [disabled]="busy()" (click)="act(() => sync.resolveConflict(c, 'cloud'))">Cloud</button>
                </div>
                @let d = describe(c);
                @if (d.deletedOn === 'this_machine') {
                  <p class="muted">Deleted on this machine, but changed in the cloud.</p>
                } @else if (d.deletedOn === 'cloud') {
                  <p class="muted">Changed on this machine, but deleted in the cloud.</p>
                } @else if (d.rows.length === 0) {
                  <p class="muted">The two versions differ only in details that are not shown.</p>
                } @else {
                  <table>
                    <tr><th></th><th>This machine</th><th>Cloud</th></tr>
                    @for (r of d.rows; track r.label) { <tr><td>{{ r.label }}</td><td>{{ r.local }}</td><td>{{ r.cloud }}</td></tr> }
                  </table>
                }
              </div>
            }
            <div class="actions">
              Apply to all:
              <button type="button" [disabled]="busy()" (click)="act(() => sync.resolveAllConflicts('this_machine'))">This machine</button>
              <button type="button" [disabled]="busy()" (click)="act(() => sync.resolveAllConflicts('cloud'))">Cloud</button>
            </div>
          </div>
        </div>
      }
    }
  `,
})
export class SyncDialogsComponent {
  protected readonly sync = inject(SyncService);
  private readonly auth = inject(AuthService);
  private readonly library = inject(SoundboardService);
  protected readonly busy = signal(false);
  protected readonly profileName = signal('');
  protected readonly copyFrom = signal('');
  protected readonly copyShortcuts = signal(true);
  protected readonly copySettings = signal(false);
  private nameTyped = false;

  /** A click on the scrim closes the conflicts; one inside them keeps its default (a method: false would cancel it). */
  protected scrimClick(event: MouseEvent): void {
    if (event.target === event.currentTarget) this.sync.closeConflictDialog();
  }

  readonly question = computed<Question>(() => {
    const s = this.sync.status();
    if (s.confirmation_required) return 'account';
    if (s.erased_elsewhere) return 'erased';
    if (this.sync.heldDeletions().length > 0) return 'held';
    if (this.sync.profileDialogVisible()) return 'profile';
    if (this.sync.conflictDialogVisible()) return 'conflicts';
    return null;
  });
  protected readonly accountLabel = computed(() => this.auth.user()?.email || 'this account');
  protected readonly heldQuestion = computed(() => heldDeletionQuestion(this.sync.heldDeletions()));

  constructor() {
    effect(() => {
      if (this.question() !== 'profile') return;
      untracked(() => {
        this.nameTyped = false;
        this.sync
          .defaultProfileName()
          .then((name) => {
            if (!this.nameTyped) this.profileName.set(name);
          })
          .catch((error) => console.error('Failed to get the default profile name:', error));
      });
    });
  }

  protected describe(c: SyncConflict) {
    const folders = this.library.folders();
    return describeConflict(c, (id) => folders.find((f) => f.id === id)?.name ?? 'Unknown folder');
  }

  protected shortcutCount(n: number): string {
    return counted(n, 'shortcut');
  }

  protected typed(event: Event): void {
    this.nameTyped = true;
    this.profileName.set((event.target as HTMLInputElement).value);
  }

  protected async act(run: () => Promise<unknown>): Promise<void> {
    if (this.busy()) return;
    this.busy.set(true);
    try {
      await run();
    } finally {
      this.busy.set(false);
    }
  }

  protected createProfile(): void {
    const from = this.copyFrom();
    const copy =
      from && (this.copyShortcuts() || this.copySettings())
        ? { from_profile_id: from, shortcuts: this.copyShortcuts(), settings: this.copySettings() }
        : null;
    void this.act(() => this.sync.createProfile(this.profileName(), copy));
  }
}
