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
    this.post('event', {
      event_id: crypto.randomUUID().replace(/-/g, ''),
      timestamp: Date.now() / 1000,
      platform: 'javascript',
      level: 'error',
      release: this.setup.release,
      environment: this.setup.environment,
      tags: { source: 'webview' },
      user: this.setup.userId ? { id: this.setup.userId } : undefined,
      exception: { values: [{ type: err.name, value: err.message, stacktrace: err.stack ? { frames: [] } : undefined }] },
      extra: { stack: err.stack },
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
