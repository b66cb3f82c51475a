// Headless Debian Chromium driven by playwright-core, with a record of policy violations and errors.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import { after, before } from 'node:test';
import { serve } from './serve.mjs';

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function chromiumPath() {
  const path = process.env.TSN_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(path)) throw new Error(`Chromium not found at ${path}`);
  return path;
}

export async function launch() {
  return chromium.launch({ executablePath: chromiumPath(), args: FLAGS, headless: true });
}

/** A new page that records policy violations, page errors and console errors. */
export async function openPage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = { violations: [], errors: [], consoleErrors: [] };
  await page.exposeFunction('__tsnViolation', (text) => problems.violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__tsnViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  page.on('pageerror', (error) => problems.errors.push(String(error)));
  page.on('console', (message) => {
    // Failed loads are told with their address below.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.consoleErrors.push(message.text());
    }
  });
  page.on('response', (response) => {
    const url = new URL(response.url());
    if (response.status() >= 400 && url.pathname !== '/favicon.ico') {
      problems.errors.push(`${response.status()} ${url.pathname}`);
    }
  });
  return { context, page, problems };
}

/** Serves a built folder and starts the browser for the tests of one file. */
export function useServer(folder) {
  const env = { url: '', browser: undefined };
  let server;
  before(async () => {
    server = await serve(folder);
    env.url = server.url;
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await server?.close();
  });
  return env;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it holds; fails naming `what` after the timeout. */
export async function waitFor(check, what, timeout = 6000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() >= end) assert.fail(`timed out waiting for ${what}`);
    await pause(50);
  }
}

/**
 * Polls `read` until it gives `expected` (deep equality, or a match for a RegExp), then asserts on the
 * last value read, so a page that is still updating after an action is not read too early.
 */
export async function eventually(read, expected, timeout = 5000) {
  const holds = (v) => (expected instanceof RegExp ? typeof v === 'string' && expected.test(v) : isDeepStrictEqual(v, expected));
  const end = Date.now() + timeout;
  let value = await read();
  while (!holds(value) && Date.now() < end) {
    await pause(50);
    value = await read();
  }
  if (expected instanceof RegExp) assert.match(value, expected);
  else assert.deepEqual(value, expected);
}
