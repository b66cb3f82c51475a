// A small WebDriver client (W3C protocol over HTTP) for the engine's own driver, WebKitWebDriver,
// attached to a program that is already running, plus the waits the journeys use: every wait is
// on a condition, with a deadline; and the private X server and service exports they start from.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Starts a private Xvfb, hands its process to `track`, and answers its display name. */
export function startXvfb(track) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    track(x);
    let number = '';
    x.stdio[3].on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve(`:${number.trim()}`);
    });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

/** The NAME=value pairs of the "export NAME=value" lines a service's start script prints. */
export function parseExports(text) {
  const env = {};
  for (const m of text.matchAll(/^export (\w+)=(.*)$/gm)) env[m[1]] = m[2].replace(/^'(.*)'$/, '$1');
  return env;
}

export const sleepMs = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns something truthy; fails with `what` after `ms`. */
export async function waitFor(probe, what, ms = 30000) {
  const started = Date.now();
  const deadline = started + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) {
        if (Date.now() - started > 3000) console.log(`     (waited ${((Date.now() - started) / 1000).toFixed(1)} s for ${what})`);
        return value;
      }
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last === undefined ? '' : `: ${last?.message ?? JSON.stringify(last)}`}`);
    await sleepMs(50);
  }
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ''}`);
    this.code = value?.error;
  }
}

export class Driver {
  /** A driver for the program whose inspector listens on `target` ("host:port"). */
  static async attach(target, env) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`, `--target=${target}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    proc.stderr.on('data', (d) => process.stderr.write(`[driver] ${d}`));
    const driver = new Driver(`http://127.0.0.1:${port}`, proc);
    await waitFor(() => driver.request('GET', '/status').then((v) => v.ready !== undefined), 'the WebDriver to listen');
    return driver;
  }

  constructor(base, proc) {
    this.base = base;
    this.proc = proc;
    this.session = null;
    this.sessions = 0;
  }

  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) throw new WebDriverError(res.status, json.value);
    return json.value;
  }

  async open() {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {} } } });
    this.session = value.sessionId;
    this.sessions++;
    return value;
  }

  /**
   * A call in the session. The engine ends a session whose page crashed or hung; the program
   * reloads its page, so a new session is made for the same window and the call made in it.
   */
  async call(method, path, body) {
    if (!this.session) await this.open();
    try {
      return await this.request(method, `/session/${this.session}${path}`, body);
    } catch (error) {
      if (error.code !== 'invalid session id') throw error;
      this.session = null;
      await this.open();
      return this.request(method, `/session/${this.session}${path}`, body);
    }
  }

  async close() {
    if (this.session) await this.request('DELETE', `/session/${this.session}`).catch(() => undefined);
    this.session = null;
  }

  stop() {
    this.proc.kill('SIGTERM');
  }

  /** Runs `fn` (a function) in the page with `args`; returns its (awaited) value. */
  async run(fn, ...args) {
    const wrapped = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.from(arguments).slice(0, -1)))
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.stack || e) }));`;
    const out = await this.call('POST', '/execute/async', { script: wrapped, args });
    if (out && 'error' in out) throw new Error(`page: ${out.error}`);
    return out?.ok;
  }

  async find(css) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }

  async click(css) {
    const id = await waitFor(() => this.find(css), `${css} to show`);
    await this.call('POST', `/element/${id}/click`, {});
  }

  async type(css, text) {
    const id = await waitFor(() => this.find(css), `${css} to show`);
    await this.call('POST', `/element/${id}/value`, { text });
  }
}
