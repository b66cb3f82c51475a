import { reportFlags } from './report-gate';

/** A small client of the Sentry protocol: events, structured logs and breadcrumbs, all behind the user's choice. */

export interface CrashReportSetup {
  dsn: string;
  release: string;
  environment: string;
  userId: string | null;
}

export interface Breadcrumb {
  category: string;
  message: string;
  level: string;
  data?: unknown;
}

interface Target {
  url: string;
  key: string;
}

const MAX_BREADCRUMBS = 100;

/** The envelope address of an address of the form https://KEY@HOST/PROJECT. */
export function envelopeTarget(dsn: string): Target | null {
  let url: URL;
  try {
    url = new URL(dsn);
  } catch {
    return null;
  }
  const project = url.pathname.replace(/^\/+|\/+$/g, '');
  if (url.protocol !== 'https:' || !url.username || !project) return null;
  return { url: `https://${url.host}/api/${project}/envelope/`, key: url.username };
}

export interface StackFrame {
  function: string;
  filename: string;
  abs_path: string;
  lineno?: number;
  colno?: number;
  in_app: boolean;
}

export interface DebugImage {
  type: 'sourcemap';
  code_file: string;
  debug_id: string;
}

const MAX_FRAMES = 50;
// V8: "    at fn (url:1:2)", "    at url:1:2", "    at async fn (url:1:2)".
const V8_FRAME = /^\s*at (?:(?:async )?(.*?) \()?((?:[a-z][a-z0-9+.-]*:|\/).*?)(?::(\d+))?(?::(\d+))?\)?\s*$/i;
// JavaScriptCore and Gecko: "fn@url:1:2", "@url:1:2", "global code@url:1:2".
const AT_FRAME = /^\s*(.*?)@((?:[a-z][a-z0-9+.-]*:|\/).*?)(?::(\d+))?(?::(\d+))?\s*$/i;

/** The frames of a stack text, oldest call first as the protocol wants; lines that are no frame are skipped. */
export function parseStack(stack: string | undefined, appOrigin = currentOrigin()): StackFrame[] {
  if (!stack) return [];
  const frames: StackFrame[] = [];
  for (const line of stack.split('\n')) {
    if (line.length > 1024) continue;
    const m = V8_FRAME.exec(line) ?? AT_FRAME.exec(line);
    if (!m) continue;
    const url = m[2]!;
    const frame: StackFrame = {
      function: m[1]?.trim() || '?',
      filename: url,
      abs_path: url,
      in_app: appOrigin !== '' && url.startsWith(appOrigin),
    };
    if (m[3]) frame.lineno = Number(m[3]);
    if (m[4]) frame.colno = Number(m[4]);
    frames.push(frame);
    if (frames.length >= MAX_FRAMES) break;
  }
  return frames.reverse();
}

function currentOrigin(): string {
  try {
    const origin = globalThis.location?.origin;
    return origin && origin !== 'null' ? origin : '';
  } catch {
    return '';
  }
}

/**
 * The debug ids of the packed scripts that the frames come from. Each script records its id at load under
 * the stack text of an error made there, so the first frame of that text names the script.
 */
export function debugImages(frames: readonly StackFrame[], ids: Record<string, unknown> | undefined = debugIdMap()): DebugImage[] {
  if (!ids) return [];
  const files = new Set(frames.map((f) => f.filename));
  const images = new Map<string, DebugImage>();
  for (const [stack, id] of Object.entries(ids)) {
    if (typeof id !== 'string') continue;
    const file = parseStack(stack, '').at(-1)?.filename;
    if (file && files.has(file) && !images.has(file)) images.set(file, { type: 'sourcemap', code_file: file, debug_id: id });
  }
  return [...images.values()];
}

function debugIdMap(): Record<string, unknown> | undefined {
  const ids = (globalThis as { _sentryDebugIds?: unknown })._sentryDebugIds;
  return ids && typeof ids === 'object' ? (ids as Record<string, unknown>) : undefined;
}

export function eventAllowed(): boolean {
  return reportFlags.errorReports;
}

export function logAllowed(level: string): boolean {
  if (!reportFlags.errorReports) return false;
  return reportFlags.debug || level === 'warn' || level === 'error' || level === 'fatal';
}

export type Send = (url: string, body: string) => Promise<unknown>;

export class CrashReports {
  private target: Target | null = null;
  private setup: CrashReportSetup | null = null;
  private crumbs: (Breadcrumb & { timestamp: number })[] = [];

  constructor(private readonly send: Send = (url, body) => fetch(url, { method: 'POST', body })) {}

  get started(): boolean {
    return this.target !== null;
  }

  init(setup: CrashReportSetup): boolean {
    this.target = envelopeTarget(setup.dsn);
    this.setup = this.target ? setup : null;
    return this.target !== null;
  }

  breadcrumb(crumb: Breadcrumb): void {
    this.crumbs.push({ ...crumb, timestamp: Date.now() / 1000 });
    if (this.crumbs.length > MAX_BREADCRUMBS) this.crumbs.shift();
  }

  captureError(error: unknown): void {
    if (!this.target || !this.setup || !eventAllowed()) return;
    const err = error instanceof Error ? error : new Error(String(error));
    const frames = parseStack(err.stack);
    const images = debugImages(frames);
    this.post('event', {
      event_id: crypto.randomUUID().replace(/-/g, ''),
      timestamp: Date.now() / 1000,
      platform: 'javascript',
      level: 'error',
      release: this.setup.release,
      environment: this.setup.environment,
      tags: { source: 'webview' },
      user: this.setup.userId ? { id: this.setup.userId } : undefined,
      exception: { values: [{ type: err.name, value: err.message, stacktrace: frames.length > 0 ? { frames } : undefined }] },
      debug_meta: images.length > 0 ? { images } : undefined,
      extra: frames.length === 0 && err.stack ? { stack: err.stack } : undefined,
      breadcrumbs: { values: [...this.crumbs] },
    });
  }

  log(level: string, message: string): void {
    if (!this.target || !this.setup || !logAllowed(level)) return;
    this.post('log', {
      items: [
        {
          timestamp: Date.now() / 1000,
          level,
          body: message,
          attributes: { source: { value: 'webview', type: 'string' } },
        },
      ],
    });
  }

  private post(type: string, payload: unknown): void {
    const target = this.target!;
    const header = JSON.stringify({ dsn: this.setup!.dsn, sent_at: new Date().toISOString() });
    const body = `${header}\n${JSON.stringify({ type })}\n${JSON.stringify(payload)}\n`;
    const url = `${target.url}?sentry_version=7&sentry_key=${encodeURIComponent(target.key)}`;
    // A lost report is not retried, and never becomes a console line that would be reported again.
    this.send(url, body).catch(() => undefined);
  }
}

export const crashReports = new CrashReports();
