// The engine's inspector over its HTTP server (which a window started with --automation keeps):
// the page's target, commands to it, and its timeline recording.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../frontend/package.json'));
const WebSocket = require('ws');

/** Connects to the page at HOST:PORT; `onRecord` gets each timeline record as it comes. */
export async function connectPage(address, onRecord = () => undefined) {
  const page = await (await fetch(`http://${address}/`)).text();
  const sockets = [...page.matchAll(/\/socket\/\d+\/\d+\/[A-Za-z]+/g)].map((m) => m[0]);
  const socket = sockets.find((s) => s.endsWith('/WebPage')) ?? sockets[0];
  if (!socket) throw new Error(`no inspectable page at ${address}: ${page.slice(0, 300)}`);
  const ws = new WebSocket(`ws://${address}${socket}`);
  let nextId = 1;
  let pageTarget;
  const waiting = new Map();
  let resolveTarget;
  const targetReady = new Promise((resolve) => (resolveTarget = resolve));

  function onPageMessage(message) {
    if (message.id !== undefined && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method === 'Timeline.eventRecorded') {
      onRecord(message.params.record);
    }
  }
  ws.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (message.method === 'Target.targetCreated' && message.params.targetInfo.type === 'page') {
      pageTarget = message.params.targetInfo.targetId;
      resolveTarget();
    } else if (message.method === 'Target.dispatchMessageFromTarget') {
      onPageMessage(JSON.parse(message.params.message));
    } else {
      onPageMessage(message);
    }
  });
  function send(method, params = {}) {
    const id = nextId++;
    const inner = JSON.stringify({ id, method, params });
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id: nextId++, method: 'Target.sendMessageToTarget', params: { targetId: pageTarget, message: inner } }));
    });
  }

  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  await Promise.race([
    targetReady,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the page target did not show')), 5000)),
  ]);
  // The Page domain starts the clock the records' times come from; left on, it had every change of
  // opacity repaint the whole window.
  await send('Page.enable');
  await send('Page.disable');
  await send('Timeline.enable');
  await send('Timeline.setInstruments', { instruments: ['Timeline'] });
  return { send, close: () => ws.close() };
}

/** A record's time; 0 for one not ended. */
export const duration = (record) => (record.endTime !== undefined ? Math.max(0, record.endTime - record.startTime) : 0);

/** Calls `visit(record, own)` for each record and all below it, `own` its time less its children's. */
export function walkRecords(records, visit) {
  const walk = (record) => {
    let children = 0;
    for (const child of record.children ?? []) {
      children += duration(child);
      walk(child);
    }
    visit(record, Math.max(0, duration(record) - children));
  };
  for (const record of records) walk(record);
}
