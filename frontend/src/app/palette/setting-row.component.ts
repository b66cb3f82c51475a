import { ChangeDetectionStrategy, Component, computed, input, output } from '@angular/core';
import type { Run, SettingRow } from './palette-logic';

/** One settings row of the palette: icon, label with its matched letters, subtitle and its control. */
@Component({
  selector: 'app-palette-setting-row',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    :host { display: flex; align-items: center; gap: 0.6rem; width: 100%; min-width: 0; }
    .tile { width: 1.8rem; height: 1.8rem; border-radius: 0.45rem; display: grid; place-items: center; background: var(--tsn-chip); flex: none; }
    .text { flex: 1 1 auto; min-width: 0; display: flex; flex-direction: column; }
    .label .hit { background: none; color: var(--tsn-accent-1); font-weight: 700; }
    .subtitle { font-size: 0.72rem; color: var(--tsn-text-muted); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .sr { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
    .switch { width: 2rem; height: 1.1rem; border-radius: 999px; background: var(--tsn-chip-hover); position: relative; flex: none; }
    .switch::after { content: ''; position: absolute; top: 0.15rem; left: 0.15rem; width: 0.8rem; height: 0.8rem; border-radius: 50%; background: var(--tsn-text-muted); transition: left 0.15s; }
    .switch.is-on { background: var(--tsn-accent-2); }
    .switch.is-on::after { left: 1.05rem; background: var(--tsn-text); }
    .is-dim { opacity: 0.45; }
    .cards, .segments { display: flex; gap: 0.25rem; flex: none; }
    .card { width: 2.2rem; height: 1.8rem; border-radius: 0.35rem; border: 2px solid transparent; padding: 0.15rem; display: flex; gap: 2px; cursor: pointer; }
    .card.is-current, .segment.is-current { border-color: var(--tsn-accent-2); }
    .card i { flex: 1; border-radius: 2px; background: #ffffff40; }
    .card.aurora { background: radial-gradient(circle at top left, #4c1d95, #07060c); }
    .card.aurora i:nth-child(2) { background: linear-gradient(#f472b6, #a78bfa); }
    .card.console { background: #d8d4cb; } .card.console i { background: #efece5; box-shadow: 0 2px #a9a397; }
    .card.console i:first-child { background: #ff5a1f; box-shadow: 0 2px #b8400f; } .card.console i:last-child { background: #2f2d2a; box-shadow: 0 2px #121110; }
    .card.k7 { background: #2b2420; flex-direction: column; } .card.k7 i:first-child { background: #c9a98a; } .card.k7 i:nth-child(2) { background: #8fb8a8; } .card.k7 i:nth-child(3) { display: none; }
    .card.onair { background: #ffe94d; } .card.onair i { background: #f472b6; border: 2px solid #000; box-shadow: 1px 1px #000; } .card.onair i:nth-child(2) { background: #67e8f9; }
    .card.matrix { background: #0c0c0e; } .card.matrix i { background: radial-gradient(#22c55e 1px, #18181c 1px) 0 0 / 5px 5px; }
    .card.playlist { background: #0d0d12; flex-direction: column; } .card.playlist i:nth-child(2) { background: linear-gradient(90deg, #1ed760 18%, #1ed76040 18%); }
    .card.index { background: #f4efe3; flex-direction: column; } .card.index i { background: #1a171433; } .card.index i:first-child { width: 30%; background: #c8102e; }
    .segment { font-size: 0.7rem; padding: 0.15rem 0.4rem; border-radius: 0.35rem; border: 1px solid var(--tsn-hairline); background: none; color: inherit; cursor: pointer; }
    .sign { flex: none; color: var(--tsn-text-muted); }
    .sign.is-danger { color: var(--tsn-danger-text); }
  `,
  template: `
    <span class="tile" aria-hidden="true">{{ setting().icon }}</span>
    <span class="text">
      <span class="label">
        @for (run of segments(); track $index) {<span [class.hit]="run.match">{{ run.text }}</span>}
        @if (setting().control === 'choice') { <span class="sr">, {{ currentLabel() }}</span> }
      </span>
      <span class="subtitle">{{ setting().subtitle }}</span>
    </span>
    @switch (setting().control) {
      @case ('toggle') {
        <span class="switch" aria-hidden="true" [class.is-on]="setting().checked" [class.is-dim]="setting().disabled"></span>
      }
      @case ('choice') {
        @if (setting().look === 'cards') {
          <span class="cards">
            @for (o of setting().options; track o.value) {
              <span
                class="card {{ o.value.replace('-', '') }}"
                [class.is-current]="o.value === setting().value"
                [title]="o.label"
                (click)="pickValue($event, o.value)"
              ><i></i><i></i><i></i></span>
            }
          </span>
        } @else {
          <span class="segments">
            @for (o of setting().options; track o.value) {
              <button type="button" tabindex="-1" class="segment" [class.is-current]="o.value === setting().value" (click)="pickValue($event, o.value)">
                {{ o.label }}
              </button>
            }
          </span>
        }
      }
      @case ('open') {
        <span class="sign" aria-hidden="true" [class.is-danger]="setting().danger" [class.is-dim]="setting().disabled">↵</span>
      }
      @case ('link') {
        <span class="sign" aria-hidden="true">↗</span>
      }
    }
  `,
})
export class PaletteSettingRowComponent {
  readonly setting = input.required<SettingRow>();
  readonly segments = input.required<Run[]>();
  readonly pick = output<string>();
  readonly currentLabel = computed(() => this.setting().options?.find((o) => o.value === this.setting().value)?.label ?? '');

  protected pickValue(event: Event, value: string): void {
    event.stopPropagation();
    this.pick.emit(value);
  }
}
