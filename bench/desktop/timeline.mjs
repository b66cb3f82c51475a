// Where the web process's main thread spends its time over a span, from the engine's own
// inspector (its HTTP server, which a window started with --automation keeps): the rendering
// updates a second (the engine's display timer), the time a second of each source of work at the
// top (display timer, run loop work such as the bridge's deliveries, script timers) and of each
// kind of record by its own time (style, layout, paint, script, timers, frames asked for).
// Records are timed by the wall clock: a preempted thread's wait is in them.
//   node bench/desktop/timeline.mjs HOST:PORT SECONDS [RECORDS.json]
// With RECORDS.json, writes every record there.
import { writeFileSync } from 'node:fs';
import { connectPage, duration, walkRecords } from './inspector.mjs';

const [address, secondsText, recordsPath] = process.argv.slice(2);
const seconds = Number(secondsText);
if (!address || !(seconds > 0)) {
  console.error('usage: timeline.mjs HOST:PORT SECONDS [RECORDS.json]');
  process.exit(2);
}

const records = [];
const { send, close } = await connectPage(address, (record) => records.push(record));
await send('Timeline.start', { maxCallStackDepth: 0 });
const started = Date.now();
await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
await send('Timeline.stop');
const span = (Date.now() - started) / 1000;
close();

// Self time per record type (a record's time less its children's), and per source of work at the
// top (the engine's timers and run loop: its rendering update is the display timer).
const self = new Map();
const count = new Map();
walkRecords(records, (record, own) => {
  self.set(record.type, (self.get(record.type) ?? 0) + own);
  count.set(record.type, (count.get(record.type) ?? 0) + 1);
});
const sources = new Map();
for (const record of records) {
  const name = `${record.type === 'RenderingFrame' ? '' : `${record.type} `}${record.data?.name ?? ''}`.trim();
  const source = sources.get(name) ?? { n: 0, t: 0 };
  source.n++;
  source.t += duration(record);
  sources.set(name, source);
}
const perSecond = (s) => ((s * 1000) / span).toFixed(1);
const total = [...self.values()].reduce((sum, s) => sum + s, 0);
const updates = [...sources.entries()].filter(([name]) => name.includes('DisplayTimer')).reduce((n, [, s]) => n + s.n, 0);
console.log(
  `timeline: ${(updates / span).toFixed(1)} rendering updates/s, main thread recorded ${perSecond(total)} ms/s` +
    (updates ? `, ${((total * 1000) / updates).toFixed(2)} ms an update` : ''),
);
const shown = (entries, format) =>
  entries
    .sort((a, b) => b[1] - a[1])
    .filter(([, t]) => (t * 1000) / span >= 0.05)
    .map(format)
    .join(', ');
console.log(`  by source, ms/s (a second): ${shown([...sources.entries()].map(([k, v]) => [k, v.t, v.n]), ([k, t, n]) => `${k} ${perSecond(t)} (${(n / span).toFixed(1)})`)}`);
console.log(`  by kind, ms/s (a second): ${shown([...self.entries()], ([k, t]) => `${k} ${perSecond(t)} (${(count.get(k) / span).toFixed(1)})`)}`);
if (recordsPath) writeFileSync(recordsPath, JSON.stringify({ span, records }));
