// The self-test page in headless Chromium through the loopback harness: calls, events,
// refusals and the production policy, plus the harness's own guards (token, host, origin).
//   node harness.test.mjs <harness binary> <node_modules folder> <output folder>
// Exits 77 (skipped) when Chromium or playwright-core is missing.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [harnessBin, nodeModules, outDir] = process.argv.slice(2);
const chromiumPath = '/usr/bin/chromium';
let chromium;
try {
  ({ chromium } = createRequire(join(nodeModules, 'noop.js'))('playwright-core'));
} catch {
  console.log('SKIP: playwright-core is not installed');
  process.exit(77);
}
if (!existsSync(chromiumPath)) {
  console.log('SKIP: chromium is not installed');
  process.exit(77);
}

let failures = 0;
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : `: ${detail}`}`);
  if (!ok) failures++;
}

function rawRequest(port, { method = 'POST', path = '/__tsn/invoke', headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const scratch = mkdtempSync(join(tmpdir(), 'tsn-harness-'));
const env = {
  ...process.env,
  XDG_DATA_HOME: join(scratch, 'data'),
  XDG_STATE_HOME: join(scratch, 'state'),
  XDG_CONFIG_HOME: join(scratch, 'config'),
  HOME: join(scratch, 'home'),
  NO_COLOR: '1',
};
const harness = spawn(harnessBin, ['--selftest'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const lines = [];
let announce;
const announced = new Promise((resolve) => (announce = resolve));
let buffered = '';
harness.stdout.on('data', (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (!line.startsWith('harness: ')) continue;
    const msg = JSON.parse(line.slice(9));
    lines.push(msg);
    if (msg.url) announce(msg);
  }
});

let browser;
try {
  const { url, port, token } = await Promise.race([
    announced,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the harness did not start')), 15000)),
  ]);
  check('listens on loopback with a random port', url.startsWith(`http://127.0.0.1:${port}/`) && port > 0);

  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const violations = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  const response = await page.goto(url);
  const csp = response.headers()['content-security-policy'] ?? '';
  check('the page carries the production policy with script hashes',
    /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline';/.test(csp), csp);
  await page.waitForFunction(() => document.title.startsWith('Self-test '), null, { timeout: 20000 });
  const results = await page.$$eval('#checks li', (items) => items.map((li) => [li.className, li.textContent]));
  const expected = ['version', 'round trip', 'event', 'app error', 'acl refusal', 'granted query',
    'asset scope refusal', 'asset in scope', 'injected inline script refused'];
  check('the page ran every check', results.length === expected.length, JSON.stringify(results));
  for (const [cls, text] of results) check(`page: ${text}`, cls === 'pass');
  check('the inline script was reported as a policy violation', violations.length > 0);
  // The page posts its report once it has set its title: the harness's line may come after.
  let report = lines.find((l) => l.report);
  for (const until = Date.now() + 20000; !report && Date.now() < until; report = lines.find((l) => l.report))
    await new Promise((resolve) => setTimeout(resolve, 50));
  check('the report reached the back end', report && report.report.results.length === expected.length);
  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'harness-selftest.png') });
  }

  const good = { 'Content-Type': 'application/json', 'X-Tsn-Token': token };
  const body = JSON.stringify({ cmd: 'plugin:app|version' });
  const cases = [
    ['a call with the token answers', { headers: good, body }, 200, '{"ok":"26.1.193"}'],
    ['a call without the token is refused', { headers: { 'Content-Type': 'application/json' }, body }, 401],
    ['a call with a wrong token is refused', { headers: { ...good, 'X-Tsn-Token': 'x' }, body }, 401],
    ['a call for another host name is refused', { headers: { ...good, Host: `evil.example:${port}` }, body }, 403],
    ['a call from another origin is refused', { headers: { ...good, Origin: 'http://evil.example' }, body }, 403],
    ['events need the token', { method: 'GET', path: '/__tsn/events?token=x' }, 401],
    ['a missing file is not found', { method: 'GET', path: '/nothing.js' }, 404],
  ];
  for (const [name, req, status, text] of cases) {
    const r = await rawRequest(port, req);
    check(name, r.status === status && (text === undefined || r.text === text), `${r.status} ${r.text}`);
  }
} catch (error) {
  check('harness run', false, error?.stack ?? error);
} finally {
  if (browser) await browser.close();
  harness.kill('SIGTERM');
  await new Promise((resolve) => harness.once('exit', resolve));
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failures ? `${failures} checks failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
