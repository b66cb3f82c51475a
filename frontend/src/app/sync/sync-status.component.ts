import { ChangeDetectionStrategy, Component, computed, inject, output } from '@angular/core';
import { SyncService } from './sync.service';
import { phaseLabel, progressLabel } from './sync-texts';

/** The sync status button of the top bar, with the conflict badge. */
@Component({
  selector: 'app-sync-status',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    :host { display: inline-flex; align-items: center; gap: 0.25rem; max-width: 11rem; }
    button { display: inline-flex; align-items: center; gap: 0.4rem; min-width: 0; background: var(--tsn-chip); color: var(--tsn-text);
      border: 1px solid var(--tsn-hairline); border-radius: 999px; padding: 0.3rem 0.65rem; font-size: 0.78rem; cursor: pointer; }
    .label { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .dot { width: 0.5rem; height: 0.5rem; border-radius: 50%; background: var(--tsn-text-muted); flex: none; }
    .dot.idle { background: var(--tsn-success); }
    .dot.syncing { background: var(--tsn-accent-2); animation: tsn-sync-pulse 1.2s infinite; }
    .dot.offline, .dot.session_expired { background: var(--tsn-warning-text); }
    .dot.error { background: var(--tsn-danger-text); }
    @keyframes tsn-sync-pulse { 50% { opacity: 0.3; } }
    .badge { background: var(--tsn-warning-text); color: #000; padding: 0.1rem 0.45rem; font-weight: 700; }
  `,
  template: `
    <button type="button" data-testid="sync-status" [title]="tooltip()" (click)="openSync.emit()">
      <span class="dot {{ sync.status().phase }}"></span>
      <span class="label">{{ label() }}</span>
    </button>
    @if (sync.conflictCount() > 0) {
      <button type="button" class="badge" [title]="sync.conflictCount() + ' sync conflicts to resolve'" (click)="sync.openConflictDialog()">
        {{ sync.conflictCount() }}
      </button>
    }
  `,
})
export class SyncStatusComponent {
  protected readonly sync = inject(SyncService);
  readonly openSync = output<void>();

  readonly label = computed(() => {
    const s = this.sync.status();
    const p = this.sync.progress();
    if (s.phase === 'syncing' && p && p.stage === 'transferring') return progressLabel(p);
    if (s.phase === 'idle' && s.not_synced_count > 0) return `${s.not_synced_count} not synced`;
    return phaseLabel(s.phase);
  });

  readonly tooltip = computed(() => {
    const s = this.sync.status();
    const name = this.sync.progress()?.name;
    if (s.phase === 'syncing' && name) return name;
    if (s.phase === 'error' && s.last_error) return s.last_error;
    return 'Open the sync settings';
  });
}
