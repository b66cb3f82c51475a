// A chat program's call through the cable, measured from outside: the packed app in its window on a
// private X server and sound server, its mixer panel clicked through the engine's WebDriver (noise
// mode, voice gate, echo cancellation, each sending what the front end sends), and headless Debian
// chromium recording "CABLE Output" and "Microphone" with its own processing off, its streams open
// for the whole take. Run through bench/audio/chat-client, which documents the options.
//
//   node chat-client.mjs --server pulse|pipewire --out DIR [--takes N] [--first-take N] [--cycles N]
//                        [--interval S] [--client-priority rt|normal] [--keep-audio] [--stall-app MS]
//   node chat-client.mjs --summary --server pulse|pipewire --out DIR
//
// Each run leaves its takes' figures in DIR/results-FIRST.json; --summary reads every such file in
// DIR (runs side by side on one server each write their own) and prints ours against the loopback
// module, exiting 1 when ours went silent, had more gaps than the module or cut the cable within a
// second of a switch from Advanced to Off with echo cancellation on.
//
// Ours' cuts on PulseAudio under a load past the cores have so far all been exact zeros, 5-26 ms,
// with the app's callbacks 20-40 ms apart in the same second: its playback stream's queue on the
// server ran dry (the stream's underflow) while the mic ring still held 14-30 ms, or a longer
// stall ran the ring dry. The module moves its audio on the daemon's own threads and waits for no
// client. The daemons run as a desktop has them from rtkit (--server-priority desktop, see
// call-rig.mjs: PulseAudio's device threads SCHED_RR 5, its main thread, which carries the
// clients' streams, at nice -11); with --server-priority rt, every thread at SCHED_FIFO 10, they
// are rarer, not gone: both callbacks still came some 30 ms apart now and then, quiet or loaded.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  AUDIBLE_DB, EDGE, RATE, audible, baseEnv, chromiumFor, cleanupOn, invokeCommand, launchClient, level, logTime, median as medianOf,
  micFile, onboarded, privateFolders, readOptions, recorderProcess, root, serverScriptOf, startApp, startPageServer, startServer, stopRig, zeroRuns,
} from './call-rig.mjs';

const { sleepMs, startXvfb, waitFor } = await import(join(root, 'tests', 'desktop', 'journeys', 'webdriver.mjs'));

const opts = { server: 'pulse', takes: 10, firstTake: 1, summary: false, cycles: 4, interval: 5, out: null, clientPriority: 'rt', serverPriority: 'desktop', keepAudio: false, stallApp: 0 };
readOptions('chat-client', opts, {
  '--server': ['server'], '--takes': ['takes', 'number'], '--first-take': ['firstTake', 'number'], '--summary': ['summary', 'flag'],
  '--cycles': ['cycles', 'number'], '--interval': ['interval', 'number'], '--out': ['out'], '--client-priority': ['clientPriority'],
  '--server-priority': ['serverPriority'], '--keep-audio': ['keepAudio', 'flag'], '--stall-app': ['stallApp', 'number'], '--check-cuts': ['checkCuts'],
});
if (!['pulse', 'pipewire'].includes(opts.server) || (!opts.out && !opts.checkCuts)) {
  console.error('usage: chat-client.mjs --server pulse|pipewire --out DIR [--takes N] [--cycles N] [--interval S]');
  process.exit(2);
}
if (opts.summary) process.exit(summarize());
const serverScript = serverScriptOf(opts.server);
// A switch's hole: the longest gap from shortly before its click to shortly before the next.
const HOLE_BEFORE = 300;
// The private PipeWire graph's cycle with the quantum our clients ask for: the graph loses a whole
// cycle now and then on every node at once, with no app in it (a player and two recorders alone).
const GRAPH_CYCLE = 224;
// The cable silent this long up to the end of the take: the take went silent.
const SILENT_END = 2.0;
const TITLE = 'Tessarindo - Virtual Microphone Mixer';
// On a virtual machine the host may take the CPUs away ("steal" in /proc/stat): sampled every
// STEAL_EVERY ms, a cut within STEAL_NEAR ms of a sample where it took at least STEAL_SHARE of the
// machine is counted apart, beside how often the host took that much over the take.
const STEAL_EVERY = 100;
const STEAL_NEAR = 150;
const STEAL_SHARE = 0.05;
if (opts.checkCuts) process.exit(checkCuts(opts.checkCuts));

mkdirSync(opts.out, { recursive: true });
const scratch = mkdtempSync(join(tmpdir(), `tsn-chat-${opts.server}-`));
const children = new Set();
// Sound servers running, by folder, for a stop on a signal.
const servers = new Set();
const say = (line) => console.log(`[${opts.server}] ${line}`);

/** A take's figures for the summary of a server: ours against the loopback module beside it. */
function figures(r) {
  let echo = false;
  const advancedOff = [];
  r.holes.forEach((h, k) => {
    if (h.label.startsWith('echo ')) echo = h.label === 'echo on';
    // The hand-over's own: a cut within a second of the click (later ones count among the cuts).
    if (h.label === 'noise Off' && k > 0 && r.holes[k - 1].label === 'noise Advanced' && echo) advancedOff.push(h.ms > 0 && h.after < 1000 ? h.ms : 0);
  });
  return {
    take: r.take, silent: Boolean(r.graphSilent ?? r.clientSilent), graphRan: r.graphRan, cuts: r.cuts.length,
    heard: r.heardGaps.filter((g) => !g.own).length, clientPath: r.heardGaps.filter((g) => g.own === 'not in the graph').length,
    peerSilent: r.peerSilent, peerCuts: r.peerCuts, peerHeard: r.peerGaps.filter((g) => !g.own).length, advancedOff,
  };
}

/** Prints the per-server summary of every run's figures in opts.out; answers the exit status. */
function summarize() {
  const files = existsSync(opts.out) ? readdirSync(opts.out).filter((f) => /^results-\d+\.json$/.test(f)) : [];
  const runs = files.map((f) => JSON.parse(readFileSync(join(opts.out, f), 'utf8')));
  const takes = runs.flatMap((x) => x.takes).sort((a, b) => a.take - b.take);
  const wanted = runs.reduce((a, x) => a + x.wanted, 0);
  const sum = (f) => takes.reduce((a, t) => a + f(t), 0);
  const ours = { silent: sum((t) => Number(t.silent)), cuts: sum((t) => t.cuts), heard: sum((t) => t.heard), clientPath: sum((t) => t.clientPath) };
  const peer = { silent: sum((t) => Number(t.peerSilent)), cuts: sum((t) => t.peerCuts ?? 0), heard: sum((t) => t.peerHeard) };
  const switches = takes.flatMap((t) => t.advancedOff);
  const cutSwitches = switches.filter((ms) => ms > 0);
  const failed = [];
  if (takes.length < wanted) failed.push(`${wanted - takes.length} of ${wanted} takes failed in the rig`);
  if (ours.silent) failed.push(`ours went silent in ${ours.silent}`);
  if (ours.cuts > peer.cuts) failed.push(`ours has more cuts in the graph than the module (${ours.cuts} > ${peer.cuts})`);
  if (ours.heard > peer.heard) failed.push(`the client heard more of our gaps than of the module's (${ours.heard} > ${peer.heard})`);
  if (cutSwitches.length) failed.push(`${cutSwitches.length} of ${switches.length} switches from Advanced to Off with echo cancellation on cut the cable`);
  const perTake = takes.map((t) => `${t.take}:${t.cuts}/${t.peerCuts ?? '?'}`).join(' ');
  console.log(`[${opts.server}] ours against the loopback module${process.env.TSN_CHAT_LOAD ? `, ${process.env.TSN_CHAT_LOAD}` : ''}, ${takes.length} takes: ` +
    `silent ${ours.silent} (module ${peer.silent}), cuts in the graph ${ours.cuts} (module ${peer.cuts}), gaps the client heard ` +
    `${ours.heard} also in the graph (module ${peer.heard} in all) + ${ours.clientPath} of the server's client path alone; Advanced to Off with echo cancellation on: ${switches.length} switches, ` +
    `${cutSwitches.length} cut within a second of the click${cutSwitches.length ? ` (longest ${Math.max(...cutSwitches).toFixed(1)} ms)` : ''}; ` +
    `cuts per take ours/module ${perTake || '-'}: ${failed.length ? `FAILED: ${failed.join('; ')}` : 'passed'}`);
  return failed.length ? 1 : 0;
}

// ---- one take

/** The page's chunks, kept for the take that runs. */
const keepChunk = (server, url, body) => server.take?.chunks.push({
  seq: Number(url.searchParams.get('seq')),
  start: Number(url.searchParams.get('start')),
  frames: Number(url.searchParams.get('frames')),
  epoch: Number(url.searchParams.get('epoch')),
  body,
});

/** The panel's controls, as a user clicks them. */
class Panel {
  constructor(driver) {
    this.driver = driver;
    this.css = '[data-testid="mixer-panel"]';
  }
  run(fn, ...args) {
    return this.driver.run(fn, ...args);
  }
  async open() {
    await this.driver.click('[data-testid="mixer-toggle"]');
    await waitFor(() => this.run((p) => !!document.querySelector(p), this.css), 'the mixer panel');
  }
  async chip(label) {
    const i = await this.run((p, l) => [...document.querySelectorAll(`${p} .tsn-chips > *`)].findIndex((b) => b.textContent.trim().startsWith(l)), this.css, label);
    if (i < 0) throw new Error(`no chip ${label}`);
    const child = `${this.css} .tsn-chips > :nth-child(${i + 1})`;
    return (await this.run((s) => !!document.querySelector(s), `${child} > .tsn-chip`)) ? `${child} > .tsn-chip` : child;
  }
  on(label) {
    return this.run((p, l) => [...document.querySelectorAll(`${p} .tsn-chip`)].find((b) => b.textContent.trim().startsWith(l))?.classList.contains('is-on') ?? false, this.css, label);
  }
  noise() {
    return this.run((p) => /Noise · (\w+)/.exec(document.querySelector(p).innerText)?.[1] ?? null, this.css);
  }
  async setNoise(label) {
    await this.driver.click(await this.chip('Noise ·'));
    const menu = `${this.css} [role="menu"][aria-label="Noise suppression"]`;
    await waitFor(() => this.run((m) => !!document.querySelector(m), menu), 'the noise menu');
    const i = await this.run((m, l) => [...document.querySelectorAll(`${m} [role="menuitemradio"]`)].findIndex((b) => b.textContent.trim().startsWith(l)), menu, label);
    if (i < 0) throw new Error(`no noise mode ${label}`);
    await this.driver.click(`${menu} [role="menuitemradio"]:nth-child(${i + 1})`);
    await waitFor(async () => (await this.noise()) === label, `the noise mode ${label}`, 20000);
  }
  async flip(label) {
    const was = await this.on(label);
    await this.driver.click(await this.chip(label));
    await waitFor(async () => (await this.on(label)) !== was, `${label} to flip`, 10000);
    return !was;
  }
}

/** The switches of a take: through the modes, the gate and echo cancellation between them. */
function plan(cycles) {
  const steps = [];
  for (let c = 0; c < cycles; c++) {
    steps.push({ kind: 'noise', to: 'Standard' });
    steps.push({ kind: 'gate' });
    steps.push({ kind: 'noise', to: 'Strong' });
    steps.push({ kind: 'echo' });
    steps.push({ kind: 'noise', to: 'Advanced' });
    steps.push({ kind: 'noise', to: 'Off' });
  }
  return steps;
}

// 20 ms of a 0.9 square wave: louder than the speech ever is (its peaks are at -6 dBFS).
const MARKER_LEVEL = 0.75;
function playMarker(env) {
  const samples = new Float32Array(RATE / 50 + RATE / 10);
  for (let i = 0; i < RATE / 50; i++) samples[i] = Math.floor(i / 8) % 2 ? 0.9 : -0.9;
  return new Promise((resolve, reject) => {
    const at = Date.now();
    const p = spawn('pacat', ['--playback', '--device=mic_feed', '--raw', '--format=float32le', '--rate=48000', '--channels=1', '--latency-msec=10'], { env, stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => (code === 0 ? resolve(at) : reject(new Error(`pacat: ${err}`))));
    p.stdin.end(Buffer.from(samples.buffer));
  });
}

/** The machine's CPU time so far, in clock ticks: what the host took ("steal") and all of it. */
function cpuTimes() {
  const f = readFileSync('/proc/stat', 'utf8').split('\n', 1)[0].trim().split(/\s+/).slice(1, 9).map(Number);
  return { steal: f[7] ?? 0, total: f.reduce((a, b) => a + b, 0) };
}

async function take(n, ctx) {
  const dir = join(scratch, `take-${n}`);
  mkdirSync(dir);
  const out = join(opts.out, `take-${n}`);
  mkdirSync(out, { recursive: true });
  const result = { take: n, steps: [], steal: [] };
  let staller = null;
  const rig = { appProc: null, driver: null, browser: null, procs: [] };
  const serverDir = join(dir, 'server');
  const runtimeForServer = join(dir, 'server-runtime');
  mkdirSync(runtimeForServer, { mode: 0o700 });
  const base = baseEnv(ctx.display);
  servers.add(serverDir);
  const { serverEnv, graphEnv, threads } = startServer({
    server: opts.server, serverScript, serverDir, userDir: join(dir, 'server-user'), base, mic: ctx.mic, priority: opts.serverPriority,
  });
  if (n === opts.firstTake) for (const line of threads) say(`the server's threads at ${opts.serverPriority} priority, ${line}`);
  let lastTimes = cpuTimes();
  const stealTimer = setInterval(() => {
    const now = cpuTimes();
    const total = now.total - lastTimes.total;
    result.steal.push([Date.now(), total > 0 ? (now.steal - lastTimes.steal) / total : 0]);
    lastTimes = now;
  }, STEAL_EVERY);
  try {
    const pactl = (...args) => execFileSync('pactl', args, { env: graphEnv, encoding: 'utf8' });
    // What a chat program that hides monitors lists: the cable's monitor as a source of its own.
    pactl('load-module', 'module-remap-source', 'source_name=cable_output', 'master=cable_input.monitor',
      "source_properties='device.description=\"CABLE Output\"'");
    await waitFor(() => /\tcable_output\t/.test(pactl('list', 'short', 'sources')), 'the CABLE Output source');
    // The peer: the server's own loopback module from the microphone into a cable of its own, which
    // the client records beside ours ("LOOP Output"), at PipeWire's default latency (it follows the
    // graph) and at latency_msec=20 on PulseAudio. A gap on both is the server's client path's.
    pactl('load-module', 'module-null-sink', 'sink_name=loop_cable', 'rate=48000', 'format=float32le', 'channels=2',
      "sink_properties='device.description=\"Loop Cable\"'");
    pactl('load-module', 'module-loopback', 'source=microphone', 'sink=loop_cable', 'source_dont_move=true', 'sink_dont_move=true',
      ...(opts.server === 'pulse' ? ['latency_msec=20'] : []));
    pactl('load-module', 'module-remap-source', 'source_name=loop_output', 'master=loop_cable.monitor',
      "source_properties='device.description=\"LOOP Output\"'");
    await waitFor(() => /\tloop_output\t/.test(pactl('list', 'short', 'sources')), 'the LOOP Output source');

    // The app: onboarding done and devices chosen, as an earlier session left it.
    const appEnv = { ...base, ...privateFolders(join(dir, 'app')), ...serverEnv };
    await onboarded(appEnv);
    const settings = await invokeCommand(appEnv, 'load_settings', {});
    settings.audio.input_device_id = 'Microphone';
    settings.audio.output_device_id = 'CABLE Input';
    await invokeCommand(appEnv, 'save_settings', { settings });

    let panel = null;
    const appLog = await startApp(rig, {
      appEnv, dir, logPath: join(out, 'app.log'), children,
      afterBoard: async (driver) => {
        panel = new Panel(driver);
        await panel.open();
      },
    });
    // Mixing started with the app; the panel starts each take at noise off, the gate and echo off.
    if ((await panel.noise()) !== 'Off') await panel.setNoise('Off');
    if (await panel.on('Echo cancellation')) await panel.flip('Echo cancellation');
    await sleepMs(1000);

    // Recorders inside the sound server, at the rig's real-time priority: on the cable's monitor
    // (what the app sent, without the client's own losses) and on the microphone (what the app got:
    // the feeder's own losses).
    const record = (pulseDevice, pipewireTarget) => {
      const args = opts.server === 'pulse'
        ? ['parecord', `--device=${pulseDevice}`, '--raw', '--format=float32le', '--rate=48000', '--channels=1', '--latency-msec=20']
        : ['pw-record', `--target=${pipewireTarget}`, '--format=f32', '--rate=48000', '--channels=1', '-'];
      const proc = recorderProcess(args, graphEnv, children);
      const parts = [];
      proc.stdout.on('data', (d) => parts.push(d));
      const ended = new Promise((r) => proc.on('exit', r));
      rig.procs.push(proc);
      return { proc, stop: async () => { proc.kill('SIGTERM'); await ended; return Buffer.concat(parts); } };
    };
    const cableRecorder = record('cable_input.monitor', 'cable_input');
    const micRecorder = record('microphone', 'microphone');
    const loopRecorder = record('loop_cable.monitor', 'loop_cable');

    // The chat client: its own browser, the sound server's runtime, a high priority if asked.
    const clientEnv = { ...graphEnv, HOME: join(dir, 'client-home') };
    mkdirSync(clientEnv.HOME);
    rig.browser = await launchClient(ctx.chromium, clientEnv);
    const page = await rig.browser.newPage();
    page.on('console', (m) => m.type() === 'error' && say(`take ${n}: page: ${m.text()}`));
    ctx.pages.take = { chunks: [] };
    await page.goto(`http://127.0.0.1:${ctx.pages.address().port}/`);
    result.client = await page.evaluate(() => window.startTake());
    await waitFor(() => page.evaluate(() => window.frames() > 48000), 'the recording to run', 20000);
    const begun = Date.now();
    // A marker into the microphone, a second in: where it shows on the microphone track tells how
    // late the client hears what the sound server had (the clicks are on the wall clock).
    await sleepMs(1000);
    result.marker = await playMarker(graphEnv);
    await sleepMs(Math.max(0, begun + opts.interval * 1000 - Date.now()));

    // The switches, one every interval from the first, each clicked in the panel.
    const steps = plan(opts.cycles);
    const first = Date.now();
    if (opts.stallApp > 0) staller = stallApp(rig.appProc.pid, opts.stallApp);
    let echo = false;
    for (const [i, step] of steps.entries()) {
      const due = first + i * opts.interval * 1000;
      if (Date.now() < due) await sleepMs(due - Date.now());
      const at = Date.now();
      let label;
      try {
        if (step.kind === 'noise') {
          await panel.setNoise(step.to);
          label = `noise ${step.to}`;
        } else if (step.kind === 'gate') {
          label = `gate ${(await panel.flip('Voice gate')) ? 'on' : 'off'}`;
        } else {
          echo = await panel.flip('Echo cancellation');
          label = `echo ${echo ? 'on' : 'off'}`;
        }
      } catch (error) {
        label = `${step.kind} ${step.to ?? ''}: ${error.message}`;
      }
      result.steps.push({ at, label, took: Date.now() - at });
    }
    // The take ends on schedule, but never sooner than a whole interval after the last switch took
    // effect, however late the clicks ran: silence to the end counts only once that switch had its time.
    const last = result.steps.at(-1);
    const end = Math.max(first + steps.length * opts.interval * 1000, last.at + last.took + opts.interval * 1000);
    await sleepMs(end - Date.now());
    if (staller) result.stalls = await staller.stop();
    result.ended = Date.now();
    result.begun = begun;
    result.tracks = await page.evaluate(() => window.stopTake());
    result.graph = await cableRecorder.stop();
    result.graphMic = await micRecorder.stop();
    result.graphLoop = await loopRecorder.stop();
    await rig.browser.close();
    rig.browser = null;
    result.chunks = ctx.pages.take.chunks;
    ctx.pages.take = null;
    result.log = appLog();
  } finally {
    clearInterval(stealTimer);
    if (staller) await staller.stop();
    await stopRig(rig);
    execFileSync(serverScript, ['stop', serverDir]);
    servers.delete(serverDir);
  }
  return result;
}

/**
 * Holds the app off the CPUs for `ms` now and then (0.8-1.8 s apart), as a virtual machine's host
 * does when it takes them: the whole process stopped, the sound server running on. `stop` answers
 * how many times it did.
 */
function stallApp(pid, ms) {
  const code = `import os, random, signal, sys, time
pid, ms, n = int(sys.argv[1]), float(sys.argv[2]) / 1000, 0
signal.signal(signal.SIGTERM, lambda *_: (print(n), sys.exit(0)))
while True:
    time.sleep(random.uniform(0.8, 1.8))
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    os.kill(pid, signal.SIGSTOP)
    time.sleep(ms)
    os.kill(pid, signal.SIGCONT)
    n += 1
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])`;
  const proc = spawn('chrt', ['-f', '20', 'python3', '-c', code, String(pid), String(ms)], { stdio: ['ignore', 'pipe', 'ignore'] });
  children.add(proc);
  let said = '';
  proc.stdout.on('data', (d) => (said += d));
  const ended = new Promise((r) => proc.on('exit', r));
  let stopped = null;
  return {
    stop: () => (stopped ??= (async () => {
      proc.kill('SIGTERM');
      await ended;
      children.delete(proc);
      return Number(said.trim()) || 0;
    })()),
  };
}

// ---- the analysis of a take

/** The lag of y against x near `c` (within 2600 samples of `guess`) where 100 ms of them match best. */
function bestLag(x, y, c, guess) {
  const w = RATE / 10, half = w / 2;
  let e1 = 0;
  for (let i = c - half; i < c + half; i += 3) e1 += x[i] * x[i];
  if (e1 < 1e-6) return null;
  let best = null, bestV = 0.6;
  for (let lag = guess - 2600; lag <= guess + 2600; lag++) {
    if (c - half + lag < 0 || c + half + lag >= y.length) continue;
    let s = 0, e2 = 0;
    for (let i = c - half; i < c + half; i += 3) {
      const v = y[i + lag];
      s += x[i] * v;
      e2 += v * v;
    }
    const r = s / Math.sqrt(e1 * e2 + 1e-30);
    if (r > bestV) {
      bestV = r;
      best = lag;
    }
  }
  return best;
}

function analyse(r) {
  const chunks = r.chunks.sort((a, b) => a.seq - b.seq);
  const first = chunks[0].start;
  const total = chunks.at(-1).start + chunks.at(-1).frames - first;
  const cable = new Float32Array(total), mic = new Float32Array(total), loop = new Float32Array(total);
  for (const c of chunks) {
    const off = c.start - first;
    const part = (k) => new Float32Array(c.body.buffer.slice(c.body.byteOffset + c.frames * 4 * k, c.body.byteOffset + c.frames * 4 * (k + 1)));
    cable.set(part(0), off);
    mic.set(part(1), off);
    loop.set(part(2), off);
  }
  // Frames the page recorded that never reached us (they read as zeros): the rig's loss.
  const missingAt = [];
  for (let i = 1; i < chunks.length; i++) {
    const end = chunks[i - 1].start + chunks[i - 1].frames;
    if (chunks[i].start > end) missingAt.push([end - first, chunks[i].start - end]);
  }

  // Wall clock of sample 0: the median over the chunks of where each says it began.
  const offsets = chunks.map((c) => c.epoch - ((c.start - first) / RATE) * 1000).sort((a, b) => a - b);
  const t0 = offsets[Math.floor(offsets.length / 2)];
  const at = (ms) => Math.max(0, Math.min(total, Math.round(((ms - t0) / 1000) * RATE)));
  // How late the client hears the server: the marker on the microphone track.
  const firstAbove = (x, i, end) => {
    for (; i < end; i++) if (Math.abs(x[i]) > MARKER_LEVEL) return i;
    return -1;
  };
  const micMark = firstAbove(mic, at(r.marker - 200), at(r.marker + 4000));
  const lag = micMark >= 0 ? t0 + (micMark / RATE) * 1000 - r.marker : null;
  const heard = (ms) => at(ms + (lag ?? 0));
  // Gaps count from just before the first switch, after the client and the marker connected.
  const from = heard(r.steps[0].at - 500), to = at(r.ended);
  const fromWall = t0 + (from / RATE) * 1000 - (lag ?? 0);
  const since = (i) => (i - from) / RATE;
  const ms = (l) => (l / RATE) * 1000;
  const missing = missingAt.filter(([s, l]) => s + l > from && s < to).reduce((a, [, l]) => a + l, 0);
  const cableRuns = zeroRuns(cable, from, to);
  const micRuns = zeroRuns(mic, from, to);
  const heardRuns = cableRuns.filter(audible(cable));
  const loopRuns = zeroRuns(loop, from, to);

  // The recorder in the graph: its own timeline, put on the wall clock by the marker (which reaches
  // it through the app, noise off, within milliseconds), and the cuts in it.
  const floats = (b) => (b && b.length >= 4 ? new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + (b.length & ~3))) : null);
  let graph = null, feederCuts = 0;
  const g = floats(r.graph);
  const gm = g ? firstAbove(g, 0, g.length) : -1;
  if (gm >= 0) {
    const gAt = (wall) => Math.max(0, Math.min(g.length, gm + Math.round(((wall - r.marker) / 1000) * RATE)));
    const gFrom = gAt(r.steps[0].at - 500), gTo = Math.min(g.length, gAt(r.ended));
    const runs = zeroRuns(g, gFrom, gTo);
    let cuts = runs.filter(audible(g, true));
    // A cut that the microphone had too, within 150 ms (the app's delay, and the graph's own lost
    // cycles, which hit every node at once), is the rig's: the feeder's or the graph's.
    const m = floats(r.graphMic);
    const mm = m ? firstAbove(m, 0, m.length) : -1;
    if (mm >= 0) {
      const micCuts = zeroRuns(m, Math.max(0, gFrom - gm + mm - RATE), Math.min(m.length, gTo - gm + mm)).map(([s, l]) => [s - mm + gm, l]);
      const near = Math.round(0.15 * RATE);
      const fed = ([s, l]) => micCuts.some(([x, n]) => x < s + l + near && s - near < x + n);
      feederCuts = cuts.filter(fed).length;
      cuts = cuts.filter((c) => !fed(c));
    }
    graph = { g, gm, gAt, gFrom, gTo, runs, cuts, micRecorded: mm >= 0 };
  }

  // What the client heard, lined up with the graph: the client's timeline slips where it lost or
  // skipped audio, so it is followed second by second as the lag where the two match best.
  let lagLine = null, inGraph = null;
  if (graph) {
    const cm = firstAbove(cable, at(r.marker - 200), at(r.marker + 4000));
    if (cm >= 0) {
      const pieces = [[0, graph.gm - cm]];
      for (let c = cm + RATE; c + RATE / 10 < to; c += RATE) {
        const best = bestLag(cable, graph.g, c, pieces.at(-1)[1]);
        if (best !== null && Math.abs(best - pieces.at(-1)[1]) > 24) pieces.push([c - RATE / 2, best]);
      }
      lagLine = pieces.map(([, l]) => l);
      // A cut the client heard is the app's if the graph has one within 20 ms of where it maps.
      inGraph = ([s, l]) => {
        const piece = pieces.filter(([c0]) => c0 <= s).at(-1) ?? pieces[0];
        const gs = s + piece[1];
        return graph.runs.some(([x, n]) => x < gs + l + 960 && gs < x + n + 960);
      };
    }
  }
  const overlaps = (run, runs) => runs.some(([s, l]) => s < run[0] + run[1] + 480 && run[0] < s + l + 480);
  const nearSwitch = (s) => r.steps.some((st) => {
    const d = fromWall + since(s) * 1000 - st.at;
    return d > -HOLE_BEFORE && d < 1500;
  });
  const heardGaps = heardRuns.map(([s, l]) => ({
    at: since(s), ms: ms(l), nearSwitch: nearSwitch(s),
    own: overlaps([s, l], micRuns) ? 'the microphone track has one too' : overlaps([s, l], missingAt) ? 'frames of the page not received'
      : inGraph && !inGraph([s, l]) ? 'not in the graph' : null,
  }));

  // The cuts the app made: the graph's where it ran, else what the client heard less its own.
  const switchAt = graph ? (wall) => graph.gAt(wall) : (wall) => heard(wall);
  const cutRuns = graph ? graph.cuts : heardRuns.filter((_, i) => !heardGaps[i].own);
  const end = graph ? graph.gTo : to;
  const holes = r.steps.map((step, k) => {
    const a = switchAt(step.at - HOLE_BEFORE), b = k + 1 < r.steps.length ? switchAt(r.steps[k + 1].at - HOLE_BEFORE) : end;
    const inside = cutRuns.filter(([s, l]) => s < b && s + l > a);
    const longest = inside.reduce((x, y) => (y[1] > x[1] ? y : x), [a, 0]);
    return { label: step.label, ms: ms(longest[1]), after: ms(longest[0] - switchAt(step.at)), took: step.took, wall: step.at };
  });
  const stepBefore = (wall) => r.steps.filter((st) => st.at <= wall + HOLE_BEFORE).length;
  const cuts = cutRuns.map(([s, l]) => {
    const wall = graph ? r.marker + ((s - graph.gm) / RATE) * 1000 : fromWall + since(s) * 1000;
    return { wall, at: (wall - fromWall) / 1000, ms: ms(l), step: stepBefore(wall), cycle: Math.abs(l - GRAPH_CYCLE) <= 2, steal: stealNear(r.steal, wall) };
  });
  const span = r.steal.filter(([t]) => t >= r.steps[0].at - HOLE_BEFORE && t <= r.ended);
  const stealShare = span.length ? span.filter(([, x]) => x >= STEAL_SHARE).length / span.length : 0;
  // Silent from some point to the end (all runs, quiet or not: nothing comes after them).
  const silentFrom = (runs, stop) => {
    const last = runs.at(-1);
    return last && last[0] + last[1] >= stop && ms(last[1]) >= SILENT_END * 1000 ? last[0] : null;
  };
  const sc = silentFrom(cableRuns, to);
  const clientSilent = sc === null ? null : { at: since(sc), step: stepBefore(fromWall + since(sc) * 1000) };
  const sg = graph ? silentFrom(graph.runs, graph.gTo) : null;
  const graphSilent = sg === null ? null : (() => {
    const wall = r.marker + ((sg - graph.gm) / RATE) * 1000;
    return { at: (wall - fromWall) / 1000, step: stepBefore(wall) };
  })();
  const sm = silentFrom(micRuns, to);
  // The peer's gaps as the client heard them, and its cuts in the graph's recording of its cable
  // (less those the microphone had too), counted as ours are.
  const peerGaps = loopRuns.filter(audible(loop)).map(([s, l]) => ({
    at: since(s), ms: ms(l), own: overlaps([s, l], micRuns) || overlaps([s, l], missingAt),
  }));
  const gl = floats(r.graphLoop);
  let peerCuts = null;
  if (graph && gl) {
    const lm = firstAbove(gl, 0, gl.length);
    const m = floats(r.graphMic);
    const mm = m ? firstAbove(m, 0, m.length) : -1;
    if (lm >= 0) {
      // The module's recording starts on the marker too: both tracks are put on the cable's timeline.
      const lFrom = Math.max(0, graph.gFrom - graph.gm + lm), lTo = Math.min(gl.length, graph.gTo - graph.gm + lm);
      let runs = zeroRuns(gl, lFrom, lTo).filter(audible(gl, true));
      if (mm >= 0) {
        const micCuts = zeroRuns(m, Math.max(0, lFrom - lm + mm - RATE), Math.min(m.length, lTo - lm + mm)).map(([s, l]) => [s - mm + lm, l]);
        const near = Math.round(0.15 * RATE);
        runs = runs.filter(([s, l]) => !micCuts.some(([x, n]) => x < s + l + near && s - near < x + n));
      }
      peerCuts = runs.length;
    }
  }
  const peerSilent = silentFrom(loopRuns, to) !== null;
  return {
    peerGaps, peerCuts, peerSilent,
    take: r.take, steps: r.steps, stalls: r.stalls, stealShare, fromWall, lag, lagLine, graphRan: graph !== null, micRecorded: graph?.micRecorded ?? false, feederCuts, holes, cuts, heardGaps,
    quiet: cableRuns.length - heardRuns.length, clientSilent, graphSilent, micSilent: sm === null ? null : since(sm),
    micGaps: micRuns.length, missing, live: r.tracks.cableState === 'live' && r.tracks.micState === 'live', tracks: r.tracks,
    audio: { cable: cable.subarray(from, to), mic: mic.subarray(from, to), loop: loop.subarray(from, to), graph: graph ? graph.g.subarray(graph.gFrom, graph.gTo) : null },
  };
}

/** The largest share of the machine the host took in the samples within STEAL_NEAR ms of `wall`. */
function stealNear(samples, wall) {
  let most = 0;
  for (const [t, x] of samples) if (t >= wall - STEAL_NEAR && t - STEAL_EVERY <= wall + STEAL_NEAR) most = Math.max(most, x);
  return most;
}
const duringSteal = (c) => c.steal >= STEAL_SHARE;
const percent = (x) => `${(100 * x).toFixed(x < 0.1 ? 1 : 0)} %`;

/**
 * The cut rule against holes put in by hand into a kept recording (a take's graph.wav): holes of
 * 0.5, 5 and 25 ms, bare and with a 2.5 ms fade either side, in loud and in faint stretches (the
 * filter's quiet at -60 to -50 dB). Prints what it found; answers 1 when it missed a hole.
 */
function checkCuts(path) {
  const b = readFileSync(path);
  const x = new Float32Array(b.buffer.slice(b.byteOffset + 44, b.byteOffset + 44 + ((b.length - 44) & ~3)));
  const own = zeroRuns(x, 0, x.length);
  const fades = own.filter(([s, l]) => Math.min(level(x, s - EDGE, s), level(x, s + l, s + l + EDGE)) > AUDIBLE_DB && !audible(x, true)([s, l])).length;
  const y = x.slice();
  const holes = [];
  const bands = [['loud', -45, 0], ['faint', -57, -50]];
  const kinds = [[24, 0], [240, 0], [1200, 0], [24, 120], [240, 120]];
  let next = RATE;
  for (const [band, lo, hi] of bands) {
    for (const [len, fade] of kinds) {
      for (let i = next; i + RATE < x.length; i += 240) {
        const span = [level(x, i - fade - EDGE, i - fade), level(x, i, i + len), level(x, i + len + fade, i + len + fade + EDGE)];
        if (span.every((v) => v > lo && v < hi) && !own.some(([s, l]) => s < i + len + RATE / 10 && i - RATE / 10 < s + l)) {
          for (let k = 0; k < len; k++) y[i + k] = 0;
          for (let k = 0; k < fade; k++) {
            y[i - 1 - k] *= (k + 1) / (fade + 1);
            y[i + len + k] *= (k + 1) / (fade + 1);
          }
          holes.push({ band, len, fade, at: i });
          next = i + RATE / 2;
          break;
        }
      }
    }
  }
  const found = zeroRuns(y, 0, y.length).filter(audible(y, true));
  const missed = holes.filter((h) => !found.some(([s, l]) => s <= h.at + h.len && h.at - h.fade <= s + l));
  for (const h of holes) console.log(`hole ${(h.len / RATE * 1000).toFixed(1)} ms${h.fade ? ` faded over ${(h.fade / RATE * 1000).toFixed(1)} ms` : ''}, ${h.band}, at ${(h.at / RATE).toFixed(3)} s: ${missed.includes(h) ? 'MISSED' : 'found'}`);
  console.log(`${path}: ${holes.length} holes put in (of ${bands.length * kinds.length} asked), ${holes.length - missed.length} found; ` +
    `its own zero runs ${own.length}, cuts ${own.filter(audible(x, true)).length}, fades into the filter's quiet that the 10 ms edges alone would count ${fades}`);
  return missed.length ? 1 : 0;
}

function wav(path, x) {
  const data = Buffer.from(x.buffer, x.byteOffset, x.byteLength);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVEfmt ', 8); h.writeUInt32LE(16, 16);
  h.writeUInt16LE(3, 20); h.writeUInt16LE(1, 22); h.writeUInt32LE(RATE, 24); h.writeUInt32LE(RATE * 4, 28);
  h.writeUInt16LE(4, 32); h.writeUInt16LE(32, 34); h.write('data', 36); h.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([h, data]));
}

const median = (v) => medianOf(v, 0);

/** Frames chromium's tracks say they did not deliver, where it counts them. */
function dropped(t) {
  const lost = (st) => (st ? st.totalFrames - st.deliveredFrames : 0);
  const cable = lost(t.cableStats), mic = lost(t.micStats);
  return cable || mic ? `, the client dropped ${cable} frames of the cable and ${mic} of the microphone` : '';
}

/** The app's log lines from `before` ms before to `after` ms after the wall-clock time `ms`. */
function logAround(log, ms, before = 1500, after = 3000) {
  return log.split('\n').filter((l) => {
    const t = logTime(l);
    return t >= ms - before && t <= ms + after;
  }).map((l) => l.replace(/\x1b\[[0-9;]*m/g, ''));
}

// ---- the run

const cleanup = cleanupOn({ children, servers, serverScript, scratch });

let status = 0;
try {
  const { mic } = micFile(scratch);
  const display = await startXvfb((x) => children.add(x));
  const pages = await startPageServer(keepChunk);
  const ctx = { mic, display, pages, chromium: chromiumFor(opts.clientPriority, scratch) };
  const results = [];
  const taken = [];
  const saveFigures = () => writeFileSync(join(opts.out, `results-${opts.firstTake}.json`), JSON.stringify({ wanted: opts.takes, takes: taken }));
  saveFigures();
  for (let n = opts.firstTake; n < opts.firstTake + opts.takes; n++) {
    let r;
    try {
      r = analyse(await take(n, ctx));
    } catch (error) {
      say(`take ${n}: the rig failed: ${error.stack}`);
      status = 1;
      continue;
    }
    results.push(r);
    taken.push(figures(r));
    saveFigures();
    const dir = join(opts.out, `take-${n}`);
    const log = readFileSync(join(dir, 'app.log'), 'utf8');
    const silent = r.graphSilent ?? r.clientSilent;
    const stepName = (k) => (k ? `switch ${k} (${r.steps[k - 1].label})` : 'the start');
    const longest = r.holes.reduce((a, h) => (h.ms > a.ms ? h : a), { ms: 0, label: '-' });
    const own = r.heardGaps.filter((g) => g.own).length;
    const ownNear = r.heardGaps.filter((g) => g.own && g.nearSwitch).length;
    say(`take ${n} (load ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}): ${r.holes.length} switches, ${silent ? `SILENT from ${silent.at.toFixed(1)} s, after ${stepName(silent.step)}` : 'not silent'}` +
      `${r.graphRan ? '' : ' (NO RECORDER IN THE GRAPH: the figures are the client\'s)'}, cuts ${r.cuts.length}${opts.server === 'pipewire' ? ` (${r.cuts.filter((c) => c.cycle).length} of one ${GRAPH_CYCLE}-frame cycle)` : ''} (+${r.feederCuts} on the microphone too: the rig's${r.micRecorded ? '' : ', NO RECORDER ON THE MICROPHONE'}), ` +
      `${r.cuts.filter(duringSteal).length} of the ${r.cuts.length} while the host took ${percent(STEAL_SHARE)} or more of the CPUs (it did in ${percent(r.stealShare)} of the take), holes at a switch median ` +
      `${median(r.holes.map((h) => h.ms)).toFixed(1)} ms, longest ${longest.ms.toFixed(1)} ms (${longest.label}); the client heard ` +
      `${r.heardGaps.length - own} also in the graph + ${own} of its own (${ownNear} within 1.5 s of a switch), ${r.clientSilent ? `silent from ${r.clientSilent.at.toFixed(1)} s` : 'not silent'}, ` +
      `microphone track ${r.micSilent !== null ? `silent from ${r.micSilent.toFixed(1)} s` : `running (${r.micGaps} gaps)`}, ` +
      `tracks ${r.live ? 'live' : `cable ${r.tracks.cableState}, microphone ${r.tracks.micState}`}, heard ${r.lag === null ? '? (no marker)' : r.lag.toFixed(0)} ms late` +
      `${r.missing ? `, ${r.missing} frames of the page not received` : ''}${dropped(r.tracks)}` +
      `${opts.stallApp ? `; the app held off the CPUs ${r.stalls ?? 0} times for ${opts.stallApp} ms` : ''}`);
    const peerOwn = r.peerGaps.filter((g) => g.own).length;
    say(`take ${n}: the loopback module beside it: cuts ${r.peerCuts ?? '? (no recording in the graph)'}, the client heard ` +
      `${r.peerGaps.length - peerOwn} gaps + ${peerOwn} the microphone track had too (ours: ${r.heardGaps.length - own} + ${own}), ${r.peerSilent ? 'SILENT to the end' : 'not silent'}`);
    for (const e of r.tracks.events.filter((e) => !e.what.startsWith('started'))) say(`  track event at ${((e.at - r.fromWall) / 1000).toFixed(1)} s: ${e.what}`);
    const lines = [];
    for (const c of r.cuts) lines.push(`cut at ${c.at.toFixed(3)} s (${new Date(c.wall).toISOString()}), ${c.ms.toFixed(1)} ms, after ${stepName(c.step)}, the host took ${percent(c.steal)} of the CPUs`);
    for (const g of r.peerGaps) lines.push(`the client, the loopback module's cable: gap at ${g.at.toFixed(3)} s, ${g.ms.toFixed(1)} ms${g.own ? ' (the microphone track has one too)' : ''}`);
    for (const g of r.heardGaps) lines.push(`the client: gap at ${g.at.toFixed(3)} s, ${g.ms.toFixed(1)} ms${g.own ? ` (its own: ${g.own})` : ''}${g.nearSwitch ? ', within 1.5 s of a switch' : ''}`);
    lines.push(`the client hears the server ${r.lag === null ? '(no marker found)' : `${r.lag.toFixed(0)} ms`} late; ${r.quiet} zero runs in quiet stretches; ` +
      `its lag behind the graph (samples): ${r.lagLine ? r.lagLine.join(' ') : '-'}; tracks ${JSON.stringify(r.tracks.cableStats)} ${JSON.stringify(r.tracks.micStats)}`);
    for (const h of r.holes) lines.push(`switch at ${((h.wall - r.fromWall) / 1000).toFixed(3)} s "${h.label}": hole ${h.ms.toFixed(1)} ms${h.ms ? ` from ${h.after.toFixed(0)} ms after the click` : ''}, the click took ${h.took} ms`);
    writeFileSync(join(dir, 'report.txt'), lines.join('\n') + '\n');
    for (const l of lines.filter((l) => l.startsWith('cut')).slice(0, 8)) say(`  ${l}`);
    // The app's log around where the take went silent and around its first cuts.
    const marks = [...(silent ? [r.fromWall + silent.at * 1000] : []), ...r.cuts.slice(0, 3).map((c) => c.wall)];
    for (const mark of marks) {
      say(`  app log around ${((mark - r.fromWall) / 1000).toFixed(3)} s:`);
      for (const l of logAround(log, mark)) say(`    ${l}`);
    }
    if (opts.keepAudio || silent || r.cuts.length || r.heardGaps.length) {
      wav(join(dir, 'cable.wav'), r.audio.cable);
      wav(join(dir, 'microphone.wav'), r.audio.mic);
      wav(join(dir, 'loop.wav'), r.audio.loop);
      if (r.audio.graph) wav(join(dir, 'graph.wav'), r.audio.graph);
    }
    delete r.audio;
  }
  const holes = results.flatMap((r) => r.holes.map((h) => h.ms));
  const advanced = results.flatMap((r) => r.holes.filter((h) => h.label === 'noise Advanced').map((h) => h.ms));
  const sum = (f) => results.reduce((a, r) => a + f(r), 0);
  const heardOwn = sum((r) => r.heardGaps.filter((g) => g.own).length);
  const heardOwnNear = sum((r) => r.heardGaps.filter((g) => g.own && g.nearSwitch).length);
  say(`summary ${opts.server}${process.env.TSN_CHAT_LOAD ? `, ${process.env.TSN_CHAT_LOAD}` : ''}: takes ${results.length}` +
    `${results.some((r) => !r.graphRan) ? ` (${results.filter((r) => !r.graphRan).length} without the graph's recorder)` : ''}, ` +
    `silent takes ${results.filter((r) => r.graphSilent ?? r.clientSilent).length}, takes with cuts ${results.filter((r) => r.cuts.length).length}, ` +
    `cuts ${sum((r) => r.cuts.length)}${opts.server === 'pipewire' ? ` (${sum((r) => r.cuts.filter((c) => c.cycle).length)} of one ${GRAPH_CYCLE}-frame cycle)` : ''} (+${sum((r) => r.feederCuts)} on the microphone too: the rig's), ${sum((r) => r.cuts.filter(duringSteal).length)} of the ${sum((r) => r.cuts.length)} while the host took ` +
    `${percent(STEAL_SHARE)} or more of the CPUs (it did in ${percent(sum((r) => r.stealShare) / Math.max(1, results.length))} of the takes), hole at a switch median ${median(holes).toFixed(1)} ms, longest ${Math.max(0, ...holes).toFixed(1)} ms ` +
    `(entering Advanced: median ${median(advanced).toFixed(1)} ms, longest ${Math.max(0, ...advanced).toFixed(1)} ms); the client: ` +
    `silent in ${results.filter((r) => r.clientSilent).length}, gaps ${sum((r) => r.heardGaps.length) - heardOwn} also in the graph + ${heardOwn} of its own, ${heardOwnNear} of these within 1.5 s of a switch ` +
    `(${sum((r) => r.micGaps)} on the microphone track), microphone track stopped in ${results.filter((r) => r.micSilent !== null).length}, ` +
    `tracks ended in ${results.filter((r) => !r.live).length}; the loopback module beside it: silent in ${results.filter((r) => r.peerSilent).length}, ` +
    `cuts ${sum((r) => r.peerCuts ?? 0)} (ours ${sum((r) => r.cuts.length)}), the client heard ${sum((r) => r.peerGaps.filter((g) => !g.own).length)} gaps of its cable ` +
    `(ours ${sum((r) => r.heardGaps.filter((g) => !g.own || g.own === 'not in the graph').length)} not on the microphone track)` +
    `${opts.stallApp ? `; the app held off the CPUs ${sum((r) => r.stalls ?? 0)} times for ${opts.stallApp} ms` : ''}`);
  if (results.length < opts.takes) status = 1;
  pages.close();
} catch (error) {
  console.error(`chat-client: ${error.stack}`);
  status = 1;
} finally {
  cleanup();
}
process.exit(status);
