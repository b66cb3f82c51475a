import { Injectable, inject, signal } from '@angular/core';
import { BRIDGE_CHANNEL } from '../core/bridge.service';
import { DemoService } from '../core/demo.service';
import { crashReports } from './crash-reports';

export type DebugLevel = 'debug' | 'info' | 'warn' | 'error';
export type LogSource = 'backend' | 'framework' | 'webview';

export interface DebugEntry {
  timestamp: Date;
  level: DebugLevel;
  message: string;
  context?: unknown;
  source: LogSource;
}

export const MAX_ENTRIES = 2000;
export const LEVEL_ORDER: Record<DebugLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };

export function levelFrom(text: unknown): DebugLevel {
  const t = String(text ?? '').toLowerCase();
  if (t.includes('error')) return 'error';
  if (t.includes('warn')) return 'warn';
  if (t.includes('debug')) return 'debug';
  return 'info';
}

/** A back-end log line as a console entry. */
export function backendEntry(raw: Record<string, unknown>, now: Date): DebugEntry {
  const ts = raw['timestamp'];
  const time = ts === undefined || ts === null ? now : new Date(ts as string | number);
  const source = raw['source'] === 'framework' ? 'framework' : raw['source'] === 'webview' ? 'webview' : 'backend';
  return {
    timestamp: Number.isNaN(time.getTime()) ? now : time,
    level: levelFrom(raw['level']),
    message: String(raw['message'] ?? ''),
    context: raw['fields'],
    source,
  };
}

export function filterEntries(
  entries: readonly DebugEntry[],
  filter: { minLevel: DebugLevel | null; source: LogSource | null; search: string },
): DebugEntry[] {
  const search = filter.search.trim().toLowerCase();
  return entries.filter(
    (e) =>
      (filter.minLevel === null || LEVEL_ORDER[e.level] >= LEVEL_ORDER[filter.minLevel]) &&
      (filter.source === null || e.source === filter.source) &&
      (!search || e.message.toLowerCase().includes(search)),
  );
}

/** The in-memory console that merges the back end's log with the page's own lines. */
@Injectable({ providedIn: 'root' })
export class DebugConsoleService {
  private readonly channel = inject(BRIDGE_CHANNEL);
  private readonly demo = inject(DemoService).isDemoMode;
  readonly logs = signal<readonly DebugEntry[]>([]);
  readonly isOpen = signal(false);
  readonly isEnabled = signal(false);
  private started = false;

  /** Follows the back end's log and debug mode; runs once. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      await this.channel.listen<Record<string, unknown>>('app-log', (p) => this.add(backendEntry(p ?? {}, new Date())));
      const recent = await this.channel.invoke<Record<string, unknown>[]>('get_recent_logs');
      for (const entry of Array.isArray(recent) ? recent : []) this.add(backendEntry(entry ?? {}, new Date()));
    } catch {
      // The console works without the back end's lines.
    }
    if (this.demo) {
      this.isEnabled.set(true);
      return;
    }
    try {
      this.isEnabled.set((await this.channel.invoke<boolean>('get_debug_mode')) === true);
      await this.channel.listen<boolean>('debug-mode-changed', (on) => this.isEnabled.set(on === true));
    } catch {
      // Stays disabled.
    }
  }

  log(level: DebugLevel, message: string, context?: unknown): void {
    this.record(level, message, 'webview', context);
  }

  record(level: DebugLevel, message: string, source: LogSource, context?: unknown): void {
    this.add({ timestamp: new Date(), level, message, context, source });
  }

  private add(entry: DebugEntry): void {
    const next = [...this.logs(), entry];
    this.logs.set(next.length > MAX_ENTRIES ? next.slice(next.length - MAX_ENTRIES) : next);
    if (entry.source !== 'webview') {
      crashReports.breadcrumb({
        category: 'log',
        message: entry.message,
        level: entry.level === 'warn' ? 'warning' : entry.level,
        data: entry.context,
      });
    }
  }

  toggle(): void {
    this.isOpen.update((v) => !v);
  }
  open(): void {
    this.isOpen.set(true);
  }
  close(): void {
    this.isOpen.set(false);
  }
  clear(): void {
    this.logs.set([]);
  }

  getLogsByLevel(level: DebugLevel): DebugEntry[] {
    return this.logs().filter((e) => e.level === level);
  }

  exportLogs(): string {
    return this.logs()
      .map((e) => {
        const line = `[${e.timestamp.toISOString()}] [${e.level.toUpperCase()}] ${e.message}`;
        return e.context === undefined || e.context === null ? line : `${line} ${JSON.stringify(e.context)}`;
      })
      .join('\n');
  }

  async openLogDir(): Promise<void> {
    try {
      await this.channel.invoke('open_log_dir');
    } catch (error) {
      this.log('error', `Failed to open log folder: ${error instanceof Error ? error.message : String(error)}`);
    }
  }

  sendTestError(): void {
    this.log('warn', 'Sending test error to Sentry...');
    try {
      crashReports.captureError(new Error('Sentry Test Error - Debug Console'));
      this.log('info', 'Test error sent to Sentry successfully');
    } catch (error) {
      this.log('error', `Failed to send test error to Sentry: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
}
