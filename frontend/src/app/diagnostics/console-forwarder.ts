import type { DebugLevel } from './debug-console.service';

export const FLUSH_MS = 300;
export const FLUSH_AT = 100;

type Method = 'log' | 'info' | 'warn' | 'error' | 'debug';
const METHODS: readonly Method[] = ['log', 'info', 'warn', 'error', 'debug'];

export interface ForwarderSinks {
  /** Sends one batch to the back-end log. */
  sendBatch(entries: { level: string; message: string }[]): Promise<unknown>;
  /** Keeps the line in the debug console. */
  record(level: DebugLevel, message: string): void;
  /** Hands the line to the crash-report log capture. */
  capture?(level: string, message: string): void;
}

export function argText(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  if (arg instanceof Error) return arg.stack || `${arg.name}: ${arg.message}`;
  try {
    const json = JSON.stringify(arg);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

/** Sends every console line of the page to the back end's log in batches. */
export class ConsoleForwarder {
  private installed = false;
  private pending: { level: string; message: string }[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly sinks: ForwarderSinks) {}

  install(target: Console = console): void {
    if (this.installed) return;
    this.installed = true;
    for (const method of METHODS) {
      const original = target[method].bind(target);
      target[method] = (...args: unknown[]) => {
        original(...args);
        const level: DebugLevel = method === 'log' || method === 'info' ? 'info' : method;
        const message = args.map(argText).join(' ');
        this.sinks.record(level, message);
        this.sinks.capture?.(level, message);
        this.queue(level, message);
      };
    }
  }

  private queue(level: string, message: string): void {
    this.pending.push({ level, message });
    if (this.pending.length >= FLUSH_AT) this.flush();
    else this.timer ??= setTimeout(() => this.flush(), FLUSH_MS);
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.pending.length === 0) return;
    const entries = this.pending;
    this.pending = [];
    this.sinks.sendBatch(entries).catch(() => undefined);
  }
}
