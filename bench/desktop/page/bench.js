// Times calls and events through the window's bridge and reports them with "bench_report".
const handler = window.webkit.messageHandlers.tessarindo;
const pending = new Map();
const listeners = new Map();
let nextId = 1;
(window.__tessarindo ??= {}).receive = (messages) => {
  for (const m of messages) {
    if (typeof m.event === 'string') listeners.get(m.event)?.(m.payload);
    else if (pending.has(m.id)) {
      pending.get(m.id)(m);
      pending.delete(m.id);
    }
  }
};
handler.postMessage(JSON.stringify({ ready: true }));
const invoke = (cmd, args = {}) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  handler.postMessage(JSON.stringify({ id, cmd, args }));
});

const { calls, events } = (await invoke('bench_plan')).ok;
const report = {};

let t = performance.now();
for (let i = 0; i < calls; i++) await invoke('bench_echo', { i });
report.sequential_ms = performance.now() - t;

t = performance.now();
await Promise.all(Array.from({ length: calls }, (_, i) => invoke('bench_echo', { i })));
report.parallel_ms = performance.now() - t;

let received = 0;
const all = new Promise((resolve) => listeners.set('bench-tick', () => { if (++received === events) resolve(); }));
t = performance.now();
await invoke('bench_emit', { count: events });
await all;
report.events_ms = performance.now() - t;

document.getElementById('out').textContent = JSON.stringify(report);
await invoke('bench_report', report);
