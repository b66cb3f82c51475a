// Exercises the bridge the way the front end does: calls, events, refusals, local files.
// Reports every check to the back end with "selftest_report" and shows it on the page.

const pending = new Map();
const listeners = new Map();
let nextId = 1;
let send;

function receive(messages) {
  for (const m of Array.isArray(messages) ? messages : [messages]) {
    if (m && typeof m.event === 'string') {
      for (const h of listeners.get(m.event) ?? []) h(m.payload);
    } else if (m && pending.has(m.id)) {
      const call = pending.get(m.id);
      pending.delete(m.id);
      if ('error' in m) call.reject(m.error);
      else call.resolve(m.ok ?? null);
    }
  }
}

const handler = window.webkit?.messageHandlers?.tessarindo;
const token = new URLSearchParams(location.hash.slice(1)).get('tsn-token');
let fileSrc = (path) => path;
if (handler) {
  const host = (window.__tessarindo ??= {});
  host.receive = receive;
  send = (msg) => handler.postMessage(JSON.stringify(msg));
  send({ ready: true });
  fileSrc = (path) => `asset://localhost/${encodeURIComponent(path)}`;
} else if (token) {
  const source = new EventSource(`/__tsn/events?token=${encodeURIComponent(token)}`);
  source.onmessage = (e) => receive(JSON.parse(e.data));
  send = async (msg) => {
    const r = await fetch('/__tsn/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tsn-Token': token },
      body: JSON.stringify({ cmd: msg.cmd, args: msg.args }),
    });
    const body = await r.json();
    receive({ id: msg.id, ...body });
  };
  fileSrc = (path) => `/__tsn/asset?path=${encodeURIComponent(path)}`;
  await new Promise((resolve) => { source.onopen = resolve; setTimeout(resolve, 2000); });
}

function invoke(cmd, args = {}) {
  if (!send) return Promise.reject('no bridge');
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    send({ id, cmd, args });
  });
}

function listen(event, h) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(h);
  return () => listeners.get(event).delete(h);
}

const results = [];
function record(name, pass, detail = '') {
  results.push({ name, pass, detail: String(detail) });
  const li = document.createElement('li');
  li.className = pass ? 'pass' : 'fail';
  li.textContent = detail && !pass ? `${name}: ${detail}` : name;
  document.getElementById('checks').append(li);
}

async function check(name, body) {
  try {
    const detail = await body();
    record(name, true, detail ?? '');
  } catch (e) {
    record(name, false, e?.message ?? e);
  }
}

// JSON text with object keys sorted, so that equal values compare equal.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

function expect(cond, text) {
  if (!cond) throw new Error(text);
}

let violations = 0;
document.addEventListener('securitypolicyviolation', () => violations++);

await check('version', async () => {
  const v = await invoke('plugin:app|version');
  expect(/^\d+\.\d+\.\d+$/.test(v), `unexpected version ${v}`);
  return v;
});

const selftest = await invoke('selftest_paths').catch(() => null);
if (selftest) {
  await check('round trip', async () => {
    const value = { text: 'h\u00e9llo \u2028 "quoted"', n: 42, list: [1, 2, 3] };
    const back = await invoke('selftest_echo', { value });
    expect(canonical(back) === canonical(value), `echoed ${JSON.stringify(back)}`);
  });

  await check('event', async () => {
    const got = new Promise((resolve, reject) => {
      const off = listen('selftest-ping', (p) => { off(); resolve(p); });
      setTimeout(() => reject(new Error('no event')), 3000);
    });
    await invoke('selftest_emit', { count: 1 });
    const payload = await got;
    expect(payload && payload.n === 0, `payload ${JSON.stringify(payload)}`);
  });

  await check('app error', async () => {
    const error = await invoke('selftest_fail').then(() => null, (e) => e);
    expect(error === 'selftest failure', `got ${JSON.stringify(error)}`);
  });

  await check('acl refusal', async () => {
    const error = await invoke('plugin:window|set_title', { title: 'x' }).then(() => null, (e) => e);
    expect(error === 'Command plugin:window|set_title not allowed by ACL', `got ${JSON.stringify(error)}`);
  });

  await check('granted query', async () => {
    const title = await invoke('plugin:window|title');
    expect(typeof title === 'string', `got ${JSON.stringify(title)}`);
  });

  await check('asset scope refusal', async () => {
    const r = await fetch(fileSrc(selftest.refused));
    const text = await r.text();
    expect(r.status === 403, `status ${r.status}`);
    expect(text === `asset protocol not configured to allow the path: ${selftest.refused}`, text);
  });

  await check('asset in scope', async () => {
    const r = await fetch(fileSrc(selftest.allowed));
    const text = await r.text();
    expect(r.ok && text === selftest.allowedText, `status ${r.status}: ${text}`);
  });

  if (selftest.clipboard) {
    await check('clipboard text', async () => {
      const text = await invoke('plugin:clipboard-manager|read_text');
      expect(text === selftest.clipboard, `got ${JSON.stringify(text)}`);
    });
  }

  if (selftest.clickLinks) {
    // The back end sees which addresses went to the system browser; the page must stay.
    await check('links', async () => {
      for (const [href, target] of [['https://example.com/legal/terms/', '_blank'], ['file:///etc/hostname', '_blank'],
        ['https://example.com/plain', '']]) {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        document.body.append(a);
        a.click();
        a.remove();
      }
      await new Promise((r) => setTimeout(r, 300));
      expect(location.href.startsWith('tessarindo://localhost/'), `navigated to ${location.href}`);
    });
  }

  await check('injected inline script refused', async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__tsnInjected = true;';
    document.head.append(s);
    await new Promise((r) => setTimeout(r, 50));
    expect(window.__tsnInjected !== true, 'the inline script ran');
  });
}

// Closing: report once more (as the front end saves), then destroy the window.
listen('window-close-requested', async () => {
  await invoke('selftest_report', { closing: true }).catch(() => {});
  await invoke('plugin:window|destroy');
});

const failed = results.filter((r) => !r.pass).length;
document.getElementById('summary').textContent =
  failed ? `${failed} of ${results.length} checks failed` : `All ${results.length} checks passed`;
document.title = failed ? 'Self-test failed' : 'Self-test passed';
// Local storage must outlive the window: count the runs.
const runs = Number(localStorage.getItem('tsn.selftest.runs') ?? 0) + 1;
localStorage.setItem('tsn.selftest.runs', String(runs));
invoke('selftest_report', { results, violations, runs }).catch(() => {});
