import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConsoleForwarder } from './console-forwarder';
import { CrashReports, debugImages, envelopeTarget, logAllowed, parseStack } from './crash-reports';
import { backendEntry, filterEntries, type DebugEntry } from './debug-console.service';
import { reportFlags } from './report-gate';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  reportFlags.errorReports = false;
  reportFlags.debug = false;
});

function fakeConsole() {
  const seen: string[] = [];
  const c = {} as Console;
  for (const m of ['log', 'info', 'warn', 'error', 'debug'] as const) c[m] = (...a: unknown[]) => void seen.push(a.join(' '));
  return { c, seen };
}

describe('console forwarder', () => {
  it('sends 250 lines as two batches of 100 at once and one of 50 after 300 ms, and keeps every line', async () => {
    const batches: number[] = [];
    const recorded: string[] = [];
    const forwarder = new ConsoleForwarder({
      sendBatch: async (entries) => void batches.push(entries.length),
      record: (_, message) => void recorded.push(message),
    });
    const { c, seen } = fakeConsole();
    forwarder.install(c);
    for (let i = 0; i < 250; i++) c.log('line', i);
    expect(batches).toEqual([100, 100]);
    await vi.advanceTimersByTimeAsync(300);
    expect(batches).toEqual([100, 100, 50]);
    expect([seen.length, recorded.length]).toEqual([250, 250]);
  });

  it('turns arguments into one text and keeps the level names', () => {
    const sent: { level: string; message: string }[] = [];
    const forwarder = new ConsoleForwarder({ sendBatch: async (e) => void sent.push(...e), record: () => undefined });
    const { c } = fakeConsole();
    forwarder.install(c);
    const error = new Error('boom');
    error.stack = '';
    const cyclic: Record<string, unknown> = {};
    cyclic['self'] = cyclic;
    c.info('a', { b: 1 }, error);
    c.warn(cyclic);
    forwarder.flush();
    expect(sent).toEqual([
      { level: 'info', message: 'a {"b":1} Error: boom' },
      { level: 'warn', message: '[object Object]' },
    ]);
  });
});

describe('crash reports', () => {
  const dsn = 'https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/42';

  it('sends nothing while error reports are off, and the next error once they are on', () => {
    const send = vi.fn(async () => undefined);
    const reports = new CrashReports(send);
    expect(reports.init({ dsn, release: '1', environment: 'production', userId: null })).toBe(true);
    reports.captureError(new Error('first'));
    reports.log('error', 'console error');
    expect(send).not.toHaveBeenCalled();
    reportFlags.errorReports = true;
    reports.captureError(new Error('second'));
    expect(send).toHaveBeenCalledOnce();
    expect(send.mock.calls[0]).toEqual([expect.stringContaining('https://o1.ingest.sentry.io/api/42/envelope/'), expect.stringContaining('second')]);
  });

  it('keeps info log records only in debug mode', () => {
    reportFlags.errorReports = true;
    expect([logAllowed('info'), logAllowed('warn'), logAllowed('error')]).toEqual([false, true, true]);
    reportFlags.debug = true;
    expect(logAllowed('info')).toBe(true);
  });

  it('reads the frames of WebKit and Chromium stacks, oldest call first', () => {
    const app = 'tessarindo://localhost';
    const cases: [string, string][] = [
      [
        'webkit',
        `play@${app}/chunk-A.js:1:200\nonClick@${app}/main-B.js:3:4000\n@${app}/main-B.js:1:10\nforEach@[native code]\nmodule code@${app}/main-B.js:1:5`,
      ],
      [
        'chromium',
        `Error: boom\n    at play (${app}/chunk-A.js:1:200)\n    at async onClick (${app}/main-B.js:3:4000)\n    at ${app}/main-B.js:1:10\n    at Array.forEach (<anonymous>)\n    at ${app}/main-B.js:1:5`,
      ],
    ];
    for (const [name, stack] of cases) {
      const frames = parseStack(stack, app);
      expect(frames.map((f) => [f.function, f.filename, f.lineno, f.colno, f.in_app]), name).toEqual([
        [name === 'webkit' ? 'module code' : '?', `${app}/main-B.js`, 1, 5, true],
        ['?', `${app}/main-B.js`, 1, 10, true],
        ['onClick', `${app}/main-B.js`, 3, 4000, true],
        ['play', `${app}/chunk-A.js`, 1, 200, true],
      ]);
    }
    expect(parseStack('Error: no frames here\nnothing@ either', app)).toEqual([]);
    expect(parseStack(`f@https://elsewhere.example/x.js:1:2`, app)[0]?.in_app).toBe(false);
  });

  it('names the debug ids of the scripts that the frames come from', () => {
    const app = 'tessarindo://localhost';
    const ids = {
      [`@${app}/main-B.js:1:40\nmodule code@${app}/main-B.js:1:100`]: 'id-main',
      [`@${app}/chunk-A.js:1:40`]: 'id-chunk',
      [`@${app}/chunk-C.js:1:40`]: 'id-unused',
    };
    const frames = parseStack(`play@${app}/chunk-A.js:1:200\nonClick@${app}/main-B.js:3:4000`, app);
    expect(debugImages(frames, ids)).toEqual([
      { type: 'sourcemap', code_file: `${app}/main-B.js`, debug_id: 'id-main' },
      { type: 'sourcemap', code_file: `${app}/chunk-A.js`, debug_id: 'id-chunk' },
    ]);
  });

  it('sends an error with its parsed frames', () => {
    reportFlags.errorReports = true;
    const send = vi.fn(async (_url: string, _body: string) => undefined);
    const reports = new CrashReports(send);
    reports.init({ dsn, release: '1', environment: 'production', userId: 'install-1' });
    const error = new Error('boom');
    error.stack = 'Error: boom\n    at play (https://x.example/main.js:2:3)';
    reports.captureError(error);
    const event = JSON.parse(send.mock.calls[0]![1].split('\n')[2]!);
    expect(event.exception.values[0]).toMatchObject({ type: 'Error', value: 'boom', stacktrace: { frames: [{ function: 'play', lineno: 2, colno: 3 }] } });
    expect(event.user).toEqual({ id: 'install-1' });
    expect(event.extra).toBeUndefined();
  });

  it('refuses addresses that are not https with a key and a project', () => {
    expect(envelopeTarget('')).toBeNull();
    expect(envelopeTarget('http://k@host/1')).toBeNull();
    expect(envelopeTarget('https://host/1')).toBeNull();
  });
});

describe('debug console entries', () => {
  it('reads a TRACE line as info and a line without time as arriving now', () => {
    const now = new Date(5000);
    expect(backendEntry({ level: 'TRACE', message: 'x', source: 'other' }, now)).toMatchObject({
      level: 'info',
      timestamp: now,
      source: 'backend',
    });
    expect(backendEntry({ level: 'WARN', source: 'framework' }, now)).toMatchObject({ level: 'warn', source: 'framework' });
  });

  it('filters by minimum level, source and trimmed search text', () => {
    const e = (level: DebugEntry['level'], source: DebugEntry['source'], message: string): DebugEntry => ({
      timestamp: new Date(0),
      level,
      source,
      message,
    });
    const all = [e('debug', 'backend', 'Boot'), e('warn', 'webview', 'Slow boot'), e('error', 'backend', 'crash')];
    expect(filterEntries(all, { minLevel: 'warn', source: null, search: '' })).toHaveLength(2);
    expect(filterEntries(all, { minLevel: null, source: 'backend', search: '  BOOT ' })).toEqual([all[0]]);
  });
});
