import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { DebugConsoleService, filterEntries, type DebugLevel, type LogSource } from './debug-console.service';

export function entryTime(date: Date): string {
  return date.toLocaleTimeString('en-US', {
    hour12: false,
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 3,
  } as Intl.DateTimeFormatOptions);
}

/** The in-page log viewer, shown while debug mode is on. */
@Component({
  selector: 'app-debug-console',
  changeDetection: ChangeDetectionStrategy.OnPush,
  styles: `
    .toggle { position: fixed; right: 16px; bottom: 16px; z-index: 1000; width: 40px; height: 40px; border-radius: 50%;
      background: var(--tsn-panel-solid); color: var(--tsn-text); border: 1px solid var(--tsn-edge); cursor: pointer; }
    .panel { position: fixed; right: 16px; bottom: 70px; z-index: 1000; width: min(500px, calc(100vw - 32px)); max-height: 400px;
      display: flex; flex-direction: column; background: var(--tsn-panel-solid); color: var(--tsn-text); border: 1px solid var(--tsn-edge);
      border-radius: 0.6rem; font: 12px ui-monospace, monospace; }
    header, .filters { display: flex; gap: 0.3rem; align-items: center; padding: 0.35rem 0.5rem; border-bottom: 1px solid var(--tsn-hairline); }
    header b { flex: 1; }
    header button { background: none; border: 0; color: inherit; cursor: pointer; }
    select, input { background: var(--tsn-surface); color: inherit; border: 1px solid var(--tsn-edge); border-radius: 0.3rem; font: inherit; }
    input { flex: 1; min-width: 0; }
    .list { overflow: auto; padding: 0.3rem 0.5rem; }
    .entry { white-space: pre-wrap; word-break: break-word; padding: 1px 0; }
    .error { color: #f87171; } .warn { color: #fbbf24; } .info { color: #60a5fa; } .debug { color: #9ca3af; }
    .src-backend { color: #a78bfa; } .src-framework { color: #34d399; } .src-webview { color: #f472b6; }
  `,
  template: `
    @if (console.isEnabled()) {
      <button type="button" class="toggle" title="Debug Console" (click)="console.toggle()">🐞</button>
      @if (console.isOpen()) {
        <section class="panel" aria-label="Debug Console">
          <header>
            <b>Debug Console</b>
            <button type="button" title="Send test error to Sentry" (click)="console.sendTestError()">🧪</button>
            <button type="button" title="Copy logs" (click)="copy()">📋</button>
            <button type="button" title="Open log folder" (click)="console.openLogDir()">📁</button>
            <button type="button" title="Clear logs" (click)="console.clear()">🗑</button>
            <button type="button" title="Close" (click)="console.close()">✕</button>
          </header>
          <div class="filters">
            <select title="Filter by source" (change)="source.set($any($event.target).value || null)">
              <option value="">all sources</option>
              <option value="backend">backend</option>
              <option value="framework">framework</option>
              <option value="webview">webview</option>
            </select>
            <select title="Minimum level" (change)="minLevel.set($any($event.target).value || null)">
              <option value="">all levels</option>
              <option value="debug">debug+</option>
              <option value="info">info+</option>
              <option value="warn">warn+</option>
              <option value="error">error</option>
            </select>
            <input type="text" placeholder="search messages…" [value]="search()" (input)="search.set($any($event.target).value)" />
            <span>{{ shown().length }}/{{ console.logs().length }}</span>
          </div>
          <div class="list tsn-selectable">
            @for (e of shown(); track $index) {
              <div class="entry {{ e.level }}">
                {{ time(e.timestamp) }} <span class="src-{{ e.source }}">{{ e.source }}</span> {{ e.level.toUpperCase() }} {{ e.message }}
                @if (e.context !== undefined && e.context !== null) { {{ json(e.context) }} }
              </div>
            } @empty {
              <div>No logs yet</div>
            }
          </div>
        </section>
      }
    }
  `,
})
export class DebugConsoleComponent {
  protected readonly console = inject(DebugConsoleService);
  readonly source = signal<LogSource | null>(null);
  readonly minLevel = signal<DebugLevel | null>(null);
  readonly search = signal('');
  protected readonly time = entryTime;
  readonly shown = computed(() =>
    filterEntries(this.console.logs(), { minLevel: this.minLevel(), source: this.source(), search: this.search() }),
  );

  protected json(value: unknown): string {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }

  protected copy(): void {
    navigator.clipboard?.writeText(this.console.exportLogs()).catch((error) => console.error('Failed to copy the logs:', error));
  }
}
