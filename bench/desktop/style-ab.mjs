// Compares changes of the page in one web process, in turns, by the engine's own timeline: for
// each variant, its style (a sheet added to the page) and script are applied, the rendering
// updates of a span are recorded, and the variant is taken back. Turns alternate, so that a change
// in the machine's speed meets every variant alike; the medians over the rounds are printed last.
// Per variant: rendering updates a second, main thread ms a second, ms an update, paint ms a
// second and the median time of one painted rectangle, the same for rectangles above the dock's
// band (y < BAND, the pads), script, style and layout ms a second.
//   node bench/desktop/style-ab.mjs HOST:PORT VARIANTS.json [ROUNDS] [SECONDS] [BAND]
// VARIANTS.json: [{"name": "...", "css": "...", "js": "...", "undo": "..."}], "css" and the
// scripts optional. The inspector is the one `render-cost --timeline --hold FILE` keeps open.
import { readFileSync } from 'node:fs';
import { connectPage, duration, walkRecords } from './inspector.mjs';

const [address, variantsPath, roundsText = '3', secondsText = '4', bandText = '600'] = process.argv.slice(2);
const rounds = Number(roundsText);
const seconds = Number(secondsText);
const band = Number(bandText);
if (!address || !variantsPath || !(rounds > 0) || !(seconds > 0) || !Number.isFinite(band)) {
  console.error('usage: style-ab.mjs HOST:PORT VARIANTS.json [ROUNDS] [SECONDS] [BAND]');
  process.exit(2);
}
const variants = JSON.parse(readFileSync(variantsPath, 'utf8'));
if (!Array.isArray(variants) || variants.some((v) => typeof v?.name !== 'string')) {
  console.error('style-ab: VARIANTS.json is a list of {"name", "css", "js", "undo"}');
  process.exit(2);
}

let records = [];
const { send, close } = await connectPage(address, (record) => records.push(record));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function evaluate(expression) {
  if (!expression) return;
  const answer = await send('Runtime.evaluate', { expression });
  if (answer.wasThrown) throw new Error(`the page threw: ${JSON.stringify(answer.result)}`);
}
const setSheet = (text) =>
  evaluate(`(() => { let s = document.getElementById('style-ab'); if (!s) { s = document.createElement('style');
    s.id = 'style-ab'; document.head.appendChild(s); } s.textContent = ${JSON.stringify(text)}; })()`);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const SCRIPT = new Set(['FunctionCall', 'EvaluateScript', 'TimerFire', 'FireAnimationFrame', 'EventDispatch']);

function summarise() {
  let updates = 0, updateTime = 0, main = 0, paint = 0, script = 0, style = 0, layout = 0;
  const paints = [], upper = [];
  walkRecords(records, (r, own) => {
    if (r.type === 'Paint') {
      paint += own;
      paints.push(duration(r));
      if (Array.isArray(r.data?.clip) && r.data.clip[1] < band) upper.push(duration(r));
    } else if (r.type === 'Layout') layout += own;
    else if (r.type === 'RecalculateStyles') style += own;
    else if (SCRIPT.has(r.type)) script += own;
  });
  for (const r of records) {
    main += duration(r);
    if (r.data?.name?.includes('DisplayTimer')) {
      updates++;
      updateTime += duration(r);
    }
  }
  const ms = (s) => (s * 1000) / seconds;
  return {
    updates: updates / seconds,
    main: ms(main),
    update: updates ? (updateTime * 1000) / updates : 0,
    paint: ms(paint),
    rect: median(paints) * 1000,
    upperRects: upper.length / seconds,
    upperRect: median(upper) * 1000,
    upper: ms(upper.reduce((a, b) => a + b, 0)),
    script: ms(script),
    style: ms(style),
    layout: ms(layout),
  };
}
const line = (name, r) =>
  `${name.padEnd(26)} ${r.updates.toFixed(1).padStart(5)}/s main ${r.main.toFixed(1).padStart(6)} ms/s, ${r.update.toFixed(3)} an update;` +
  ` paint ${r.paint.toFixed(1)} (a rect ${r.rect.toFixed(3)}); above ${band}: ${r.upperRects.toFixed(1)}/s, a rect ${Number.isFinite(r.upperRect) ? r.upperRect.toFixed(3) : '-'},` +
  ` ${r.upper.toFixed(1)} ms/s; script ${r.script.toFixed(1)} style ${r.style.toFixed(1)} layout ${r.layout.toFixed(1)}`;

const results = new Map(variants.map((v) => [v.name, []]));
for (let round = 1; round <= rounds; round++) {
  for (const v of variants) {
    await setSheet(v.css ?? '');
    await evaluate(v.js);
    await sleep(1500);
    records = [];
    await send('Timeline.start', { maxCallStackDepth: 0 });
    await sleep(seconds * 1000);
    await send('Timeline.stop');
    await sleep(200);
    const r = summarise();
    results.get(v.name).push(r);
    console.log(`round ${round} ${line(v.name, r)}`);
    await evaluate(v.undo);
    await setSheet('');
  }
}
console.log(`medians over ${rounds} rounds:`);
for (const v of variants) {
  const rs = results.get(v.name);
  const m = Object.fromEntries(Object.keys(rs[0]).map((k) => [k, median(rs.map((r) => r[k]))]));
  console.log(line(v.name, m));
}
close();
process.exit(0);
