import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';
import type { PendingImport } from './import-queue.service';

/** A pad-sized tile for an import in progress. */
@Component({
  selector: 'app-pending-pad',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <div class="tsn-pending" role="img" [attr.aria-label]="'Importing ' + item().label">
      <span class="tsn-pending-ring" aria-hidden="true"></span>
      <span class="tsn-pending-label">{{ item().label }}</span>
      <span class="tsn-pending-state">{{ item().kind === 'web' ? 'Downloading…' : 'Importing…' }}<span class="tsn-pending-percent">{{ percent() === null ? '' : ' ' + percent() + ' %' }}</span></span>
      <span class="tsn-pending-bar" role="progressbar" aria-label="Import progress" aria-valuemin="0" aria-valuemax="100"
        [attr.aria-valuenow]="percent()" [class.is-known]="percent() !== null">
        <span [style.transform]="'scaleX(' + (percent() ?? 0) / 100 + ')'"></span>
      </span>
    </div>
    @if (item().cancel; as cancel) {
      <button type="button" class="tsn-pending-cancel" [attr.aria-label]="'Cancel import of ' + item().label" (click)="cancel()"> × </button>
    }
  `,
  styles: `
    :host { position: relative; display: block; }
    .tsn-pending { display: grid; place-items: center; gap: .3rem; aspect-ratio: var(--tsn-pad-aspect); min-height: 4rem;
      border-radius: var(--tsn-radius-pad); background: var(--tsn-surface); color: var(--tsn-text-muted); padding: .6rem; text-align: center; }
    .tsn-pending-ring { width: 1.6rem; height: 1.6rem; border-radius: 50%; border: 2px solid var(--tsn-edge);
      border-top-color: var(--tsn-accent-2); animation: tsn-turn 1s linear infinite; }
    .tsn-pending-label { font-weight: 600; color: var(--tsn-text); overflow: hidden; text-overflow: ellipsis; max-width: 100%; }
    .tsn-pending-state { font-size: .75rem; font-variant-numeric: tabular-nums; }
    .tsn-pending-percent { display: inline-block; min-width: 3.2em; text-align: left; }
    .tsn-pending-bar { display: block; width: 70%; height: 3px; border-radius: 2px; overflow: hidden; background: var(--tsn-edge); visibility: hidden; }
    .tsn-pending-bar.is-known { visibility: visible; }
    .tsn-pending-bar > span { display: block; height: 100%; background: var(--tsn-accent-2); transform-origin: left; transition: transform .2s linear; }
    .tsn-pending-cancel { position: absolute; top: .3rem; right: .3rem; border: 0; border-radius: 50%; background: var(--tsn-pad-chip); color: var(--tsn-text); cursor: pointer; }
    @keyframes tsn-turn { to { transform: rotate(1turn); } }
    @media (prefers-reduced-motion: reduce) { .tsn-pending-ring { animation: none; } }
  `,
})
export class PendingPadComponent {
  readonly item = input.required<PendingImport>();
  /** Whole percent done, or null until the back end has said. */
  protected readonly percent = computed(() => {
    const p = this.item().progress;
    return p === undefined ? null : Math.floor(p * 100);
  });
}
