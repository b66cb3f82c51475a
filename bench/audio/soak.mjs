// A long call through the cable, measured in the graph. One private sound server, its microphone
// playing speech over pink noise; the packed app in its window, started in Standard with the voice
// gate on, a pad clicked on its board every --pad-every seconds; a headless chromium client on
// "CABLE Output" for the whole soak; recorders in the graph on the cable's monitor and on the
// microphone. Run through bench/audio/soak, which documents the options.
//
//   node soak.mjs --server pulse|pipewire --out DIR [--minutes M] [--pad-every S] [--client-priority rt|normal]
//                 [--server-priority desktop|rt|normal]
//   node soak.mjs --analyse --server pulse|pipewire --out DIR     (the figures of a soak that left its files in DIR)
//
// From the graph's recordings it prints the delay from the microphone to the cable as heard
// (windows of speech cross-correlated every 10 s; on PulseAudio each recording is put on the wall
// clock by when its data came, since a null sink's frames run ahead of it by a varying 0-300 ppm
// when its input's queue is short), the cuts (runs of 0.5 ms under 16 bits where the sound stops and
// starts again, as the call bench counts them, that the microphone did not have), each pad's rendering against its file (a break: a hole or a
// jump inside it), and the app's own ring figures; it exits 1 when the delay at the end is more
// than 10 ms off its value at the start, when the cable was cut after the first second, or when
// a pad broke or was not heard.
import { execFileSync } from 'node:child_process';
import { createWriteStream, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  RATE, ZERO, audible, baseEnv, chromiumFor, cleanupOn, invokeCommand, launchClient, logTime, median, micFile, onboarded,
  privateFolders, readOptions, recorderProcess, root, serverScriptOf, startApp, startPageServer, startServer, stopRig, zeroRuns,
} from './call-rig.mjs';

const { sleepMs, startXvfb, waitFor } = await import(join(root, 'tests', 'desktop', 'journeys', 'webdriver.mjs'));

const opts = { server: 'pulse', minutes: 20, padEvery: 5, out: null, clientPriority: 'rt', serverPriority: 'desktop', analyse: false };
readOptions('soak', opts, {
  '--server': ['server'], '--minutes': ['minutes', 'number'], '--pad-every': ['padEvery', 'number'], '--out': ['out'],
  '--client-priority': ['clientPriority'], '--analyse': ['analyse', 'flag'], '--server-priority': ['serverPriority'],
});
if (!['pulse', 'pipewire'].includes(opts.server) || !opts.out || !(opts.minutes > 0) || !(opts.padEvery > 0)) {
  console.error('usage: soak.mjs --server pulse|pipewire --out DIR [--minutes M] [--pad-every S] [--client-priority rt|normal]');
  process.exit(2);
}
const serverScript = serverScriptOf(opts.server);
// The delay at the end may lie this far from its value at the start.
const DRIFT_MS = 10;
// Delay windows: one every WINDOW_EVERY s, the loudest WINDOW samples of speech in it, searched
// for from LAG_FROM ms (the recorders' start times are only known to a few ms) over the FFT's span.
const WINDOW_EVERY = 10;
const FFT = 65536;
const WINDOW = 32768;
const LAG_FROM = -100;
// Speech's band for the delay; the pad lies above it (the speech, from espeak, has nothing above
// 11 kHz), so the cable's high band holds the pads alone.
const SPEECH_BAND = [200, 8000];
const PAD_BAND = 12000;
const PAD_SECONDS = 1;
// A pad's 5 ms blocks, its first and last 10 ms aside (the mix may ramp its volume there): a
// block whose difference from the file, scaled to the pad's gain, holds more than a tenth of the
// pad's energy is a break (a one-sample jump in the 13-17 kHz sweep leaves about twice it).
const PAD_BLOCK = 240;
const PAD_EDGE = 480;
const BREAK_SHARE = 0.1;
// Cuts, as the call bench counts them (call-rig.mjs): runs of 0.5 ms below 16 bits where the sound
// stops and starts again, sound in the 10 ms on each side and, the recordings being the graph's
// floats, exact zeros in the run or sound in the millisecond on each side too.
// A recorder's arrivals are kept one per ARRIVAL_EVERY ms (the earliest of each), and its clock
// is read from the earliest of each CLOCK_SPAN s.
const ARRIVAL_EVERY = 500;
const CLOCK_SPAN = 10;

mkdirSync(opts.out, { recursive: true });
const scratch = mkdtempSync(join(tmpdir(), `tsn-soak-${opts.server}-`));
const children = new Set();
// The sound server running, by folder, for a stop on a signal.
const servers = new Set();
const say = (line) => console.log(`[${opts.server}] ${line}`);
const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });

// ---- the microphone's speech and the pad

/** A second's sweep from 13 to 17 kHz at -14 dBFS: above the speech, and under the limiter with it. */
function padFile() {
  const path = join(scratch, 'sweep.wav');
  sh('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', path, 'synth', String(PAD_SECONDS), 'sine', '13000-17000', 'vol', '0.2', 'fade', 'h', '0.005', String(PAD_SECONDS), '0.005']);
  return path;
}

/** A sound file's first channel at 48 kHz, as floats. */
function decode(path) {
  const raw = execFileSync('sox', [path, '-t', 'raw', '-e', 'floating-point', '-b', '32', '-r', '48000', '-'], { maxBuffer: 1 << 28 });
  const channels = Number(sh('soxi', ['-c', path]).trim());
  const all = new Float32Array(raw.buffer, raw.byteOffset, raw.length >> 2);
  const out = new Float32Array(Math.floor(all.length / channels));
  for (let i = 0; i < out.length; i++) out[i] = all[i * channels];
  return out;
}

// ---- the app and the client

/** The chat client's page, which posts what it records; the soak keeps only how much came. */
const countFrames = (server, url) => (server.frames = (server.frames ?? 0) + Number(url.searchParams.get('frames')));

/** A process whose output goes to a file; `start` is when its first data came less what that data spans. */
function capture(args, env, path, channels) {
  const proc = recorderProcess(args, env, children);
  const file = createWriteStream(path);
  const rec = { proc, start: null, bytes: 0, arrivals: [], slot: 0 };
  proc.stdout.on('data', (d) => {
    const now = Date.now();
    if (rec.start === null) rec.start = now - (d.length / 4 / channels / RATE) * 1000;
    rec.bytes += d.length;
    // When each stretch of the recording came: data comes late, never early, so the least of
    // (arrival - frames) over a few seconds dates the recording's first frame on the wall clock.
    const at = now - ((rec.bytes / 4 / channels) / RATE) * 1000;
    const last = rec.arrivals[rec.arrivals.length - 1];
    if (!last || now - rec.slot >= ARRIVAL_EVERY) {
      rec.slot = now;
      rec.arrivals.push({ now, at });
    } else if (at < last.at) Object.assign(last, { now, at });
    file.write(d);
  });
  const ended = new Promise((r) => proc.on('exit', () => file.end(r)));
  rec.stop = async () => {
    proc.kill('SIGTERM');
    await ended;
    const b = readFileSync(path);
    return new Float32Array(b.buffer, b.byteOffset, (b.length >> 2) - ((b.length >> 2) % channels));
  };
  return rec;
}

/**
 * A recording's clock against the wall clock from its arrivals (a PulseAudio null sink's frames
 * run ahead of the wall clock while an input's queue is short, by as much as that input's writes
 * make it: 2 ms writes on a 20 ms queue 160 ppm, on a 100 ms queue none): `knots`, [frame, wall ms] of the earliest
 * arrival of each CLOCK_SPAN s, to read a frame's time between them, and `ppm`, how many more
 * frames than the wall clock's time at RATE it held from the first knot to the last. Null when
 * the recording is too short.
 */
function clockOf(arrivals) {
  if (arrivals.length < 2) return null;
  const first = arrivals[0].now, lastAt = arrivals[arrivals.length - 1].now;
  const span = CLOCK_SPAN * 1000;
  if (lastAt - first < 3 * span) return null;
  const knots = [];
  // The first seconds aside: a recorder's start is still settling there.
  for (let a = first + 2000; a + span <= lastAt; a += span) {
    const x = arrivals.filter((v) => v.now >= a && v.now < a + span).reduce((m, v) => (!m || v.at < m.at ? v : m), null);
    if (x) knots.push([Math.round(((x.now - x.at) / 1000) * RATE), x.now]);
  }
  const [f0, w0] = knots[0], [f1, w1] = knots[knots.length - 1];
  return { knots, ppm: (((f1 - f0) / RATE) * 1000 / (w1 - w0) - 1) * 1e6, over: (w1 - w0) / 1000 };
}

/** Reads y at x along the knots [x, y] (x rising), on the nearest two past the ends. */
function along(knots, x, ix, iy) {
  let i = 1;
  while (i < knots.length - 1 && knots[i][ix] < x) i++;
  const a = knots[i - 1], b = knots[i];
  return a[iy] + ((x - a[ix]) * (b[iy] - a[iy])) / (b[ix] - a[ix]);
}

const firstAbove = (x, level, from = 0) => {
  for (let i = from; i < x.length; i++) if (Math.abs(x[i]) > level) return i;
  return -1;
};

/**
 * Recorders in the graph, at the rig's real-time priority, of the microphone and the cable's
 * monitor. On PipeWire one recorder takes both, a port each, in the same cycles: one timeline.
 * `stop` answers the two tracks, `shift` (the cable's sample of a moment less the microphone's)
 * and `cableFrom`, where the cable's own recording begins.
 */
async function startRecorders(env, out) {
  if (opts.server === 'pipewire') {
    const name = 'tsn_soak_recorder';
    const rec = capture(['pw-record', '-P', `{ node.name = ${name} node.autoconnect = false }`, '--format=f32', '--rate=48000', '--channels=2', '-'], env, join(out, 'graph.f32'), 2);
    await waitFor(() => execFileSync('pw-link', ['-i'], { env, encoding: 'utf8' }).includes(`${name}:input_FR`), 'the recorder\'s ports');
    execFileSync('pw-link', ['microphone:capture_MONO', `${name}:input_FL`], { env });
    execFileSync('pw-link', ['cable_input:monitor_FL', `${name}:input_FR`], { env });
    await waitFor(() => rec.start !== null, 'the recorder to run');
    return {
      procs: [rec.proc], micStart: () => rec.start,
      stop: async () => {
        const both = await rec.stop();
        const mic = new Float32Array(both.length / 2), cable = new Float32Array(both.length / 2);
        for (let i = 0; i < mic.length; i++) { mic[i] = both[2 * i]; cable[i] = both[2 * i + 1]; }
        return { mic, cable, shift: 0, cableFrom: 0 };
      },
    };
  }
  // PulseAudio: a record stream each, on the wall clock by when its data came (to a few ms).
  const parecord = (device) => ['parecord', `--device=${device}`, '--raw', '--format=float32le', '--rate=48000', '--channels=1', '--latency-msec=20'];
  const micRec = capture(parecord('microphone'), env, join(out, 'microphone.f32'), 1);
  const cableRec = capture(parecord('cable_input.monitor'), env, join(out, 'cable.f32'), 1);
  await waitFor(() => micRec.start !== null && cableRec.start !== null, 'the recorders to run');
  return {
    procs: [micRec.proc, cableRec.proc], micStart: () => micRec.start,
    stop: async () => {
      const mic = await micRec.stop(), cable = await cableRec.stop();
      return {
        mic, cable, shift: Math.round(((micRec.start - cableRec.start) / 1000) * RATE), cableFrom: 0,
        micArrivals: micRec.arrivals, cableArrivals: cableRec.arrivals,
      };
    },
  };
}

/** The app's "[AudioEngine] Mic to output … Mic ring: …" lines, as figures. */
function ringLines(log) {
  const re = /Mic to output ~([\d.]+) ms\. Mic ring: (\d+)\.\.(\d+) frames, margin (\d+), correction (-?\d+) ppm, clock ratio since the stream started (-?\d+) ppm, underruns (\d+), cut (\d+) frames, overflow (\d+) frames/;
  const out = [];
  for (const line of log.split('\n')) {
    const m = re.exec(line);
    if (!m) continue;
    const [, ms, lo, hi, margin, correction, ratio, underruns, cut, overflow] = m;
    out.push({ at: logTime(line), ms: Number(ms), fill: `${lo}..${hi}`, margin: Number(margin), correction: Number(correction), ratio: Number(ratio), underruns: Number(underruns), cut: Number(cut), overflow: Number(overflow) });
  }
  return out;
}

async function soak(ctx) {
  const dir = join(scratch, 'run');
  mkdirSync(dir);
  const out = opts.out;
  const rig = { appProc: null, driver: null, browser: null, procs: [] };
  const result = { clicks: [] };
  const serverDir = join(dir, 'server');
  const base = baseEnv(ctx.display);
  servers.add(serverDir);
  const { serverEnv, graphEnv, threads } = startServer({
    server: opts.server, serverScript, serverDir, userDir: join(dir, 'server-user'), base, mic: ctx.mic, priority: opts.serverPriority,
  });
  for (const line of threads) say(`the server's threads at ${opts.serverPriority} priority, ${line}`);
  result.serverThreads = threads;
  try {
    const pactl = (...args) => execFileSync('pactl', args, { env: graphEnv, encoding: 'utf8' });
    // What a chat program that hides monitors lists: the cable's monitor as a source of its own;
    // the page also opens a "LOOP Output", here the microphone again.
    pactl('load-module', 'module-remap-source', 'source_name=cable_output', 'master=cable_input.monitor', "source_properties='device.description=\"CABLE Output\"'");
    pactl('load-module', 'module-remap-source', 'source_name=loop_output', 'master=microphone', "source_properties='device.description=\"LOOP Output\"'");
    await waitFor(() => /\tcable_output\t/.test(pactl('list', 'short', 'sources')) && /\tloop_output\t/.test(pactl('list', 'short', 'sources')), 'the client\'s sources');

    // The app: onboarding done, devices chosen, Standard with the voice gate on, the sweep on its board.
    const appEnv = { ...base, ...privateFolders(join(dir, 'app')), ...serverEnv };
    await onboarded(appEnv);
    const imported = await invokeCommand(appEnv, 'import_sound_with_hash', { path: ctx.pad });
    if (!imported?.hash || !imported?.path) throw new Error(`unexpected import answer: ${JSON.stringify(imported)}`);
    result.padPath = imported.path;
    await invokeCommand(appEnv, 'save_soundboard', {
      pads: { sounds: { [imported.hash]: { id: imported.hash, name: 'sweep', path: imported.path, duration: PAD_SECONDS, volume: 1, speed: 1, folderIds: [], order: 1024 } } },
    });
    const settings = await invokeCommand(appEnv, 'load_settings', {});
    Object.assign(settings.audio, {
      input_device_id: 'Microphone', output_device_id: 'CABLE Input', noise_suppression_enabled: true, noise_suppression: 'standard',
      voice_gate_enabled: true, echo_cancellation: false,
    });
    await invokeCommand(appEnv, 'save_settings', { settings });

    // The recorders run before the app, so the start of mixing is in them.
    const graph = await startRecorders(graphEnv, out);
    rig.procs.push(...graph.procs);

    const appLog = await startApp(rig, { appEnv, dir, logPath: join(out, 'app.log'), children });
    const { driver } = rig;
    result.mixing = Date.now();
    const pad = `app-soundboard [data-pad-id="${imported.hash}"] .tsn-pad-hit`;
    await waitFor(() => driver.run((css) => !!document.querySelector(css), pad), 'the pad on the board');

    const clientEnv = { ...graphEnv, HOME: join(dir, 'client-home') };
    mkdirSync(clientEnv.HOME);
    rig.browser = await launchClient(ctx.chromium, clientEnv);
    const page = await rig.browser.newPage();
    page.on('console', (m) => m.type() === 'error' && say(`page: ${m.text()}`));
    await page.goto(`http://127.0.0.1:${ctx.pages.address().port}/`);
    await page.evaluate(() => window.startTake());
    await waitFor(() => page.evaluate(() => window.frames() > 48000), 'the client to record', 20000);

    // What the server holds of the app's playback stream on the cable, as pactl tells it.
    const cableSink = pactl('list', 'short', 'sinks').split('\n').find((l) => l.split('\t')[1] === 'cable_input')?.split('\t')[0];
    const micSource = pactl('list', 'short', 'sources').split('\n').find((l) => l.split('\t')[1] === 'microphone')?.split('\t')[0];
    const queued = () => {
      try {
        const stream = pactl('list', 'sink-inputs').split(/^Sink Input #/m)
          .find((b) => new RegExp(`^\\s*Sink: ${cableSink}$`, 'm').test(b) && /application\.name = "Tessarindo"/i.test(b));
        const us = (name) => Number(new RegExp(`${name}: (\\d+) usec`).exec(stream ?? '')?.[1]);
        const buffer = us('Buffer Latency'), sink = us('Sink Latency');
        // And of its record stream on the microphone, which the server holds until the app reads it.
        const record = pactl('list', 'source-outputs').split(/^Source Output #/m)
          .find((b) => /application\.name = "Tessarindo"/i.test(b) && new RegExp(`^\\s*Source: ${micSource}$`, 'm').test(b));
        const held = Number(/Buffer Latency: (\d+) usec/.exec(record ?? '')?.[1]);
        return Number.isFinite(buffer) ? { buffer: (buffer / 1000).toFixed(1), sink: (sink / 1000).toFixed(1), record: Number.isFinite(held) ? (held / 1000).toFixed(1) : '?' } : null;
      } catch {
        return null;
      }
    };
    result.queue = [];

    // The soak: a click on the pad every padEvery seconds, as a user clicks it.
    result.begun = Date.now();
    const end = result.begun + opts.minutes * 60000;
    let lastSay = result.begun;
    for (let k = 0; ; k++) {
      const due = result.begun + 1000 + k * opts.padEvery * 1000;
      if (due + PAD_SECONDS * 1000 + 500 > end) break;
      if (Date.now() < due) await sleepMs(due - Date.now());
      const at = Date.now();
      try {
        await driver.click(pad);
        result.clicks.push({ at, took: Date.now() - at });
      } catch (error) {
        result.clicks.push({ at, took: Date.now() - at, error: error.message });
      }
      if (Date.now() - lastSay >= 60000) {
        lastSay = Date.now();
        const last = ringLines(appLog()).at(-1);
        const q = queued();
        if (q) result.queue.push({ at: Date.now(), ...q });
        say(`${((Date.now() - result.begun) / 60000).toFixed(0)} min: ${result.clicks.length} clicks${last ? `, the app says mic to output ${last.ms} ms, margin ${last.margin}, underruns ${last.underruns}, cut ${last.cut} frames` : ''}` +
          `${q ? `; the server holds ${q.buffer} ms of the app's playback on the cable (+${q.sink} ms the sink's) and ${q.record} ms of its record stream on the microphone` : ''}`);
      }
    }
    await sleepMs(Math.max(0, end - Date.now()));
    result.ended = Date.now();
    result.tracks = await page.evaluate(() => window.stopTake());
    result.clientFrames = ctx.pages.frames ?? 0;
    await rig.browser.close();
    rig.browser = null;
    result.micStart = graph.micStart();
    Object.assign(result, await graph.stop());
    // The cable's recording on the wall clock through the microphone's (to a few ms).
    result.cableStart = result.micStart - (result.shift / RATE) * 1000;
    const { mic: _m, cable: _c, ...times } = result;
    writeFileSync(join(out, 'run.json'), JSON.stringify({ ...times, minutes: opts.minutes, padEvery: opts.padEvery }));
    result.log = appLog();
    writeFileSync(join(out, 'sweep.wav'), readFileSync(ctx.pad));
    writeFileSync(join(out, 'mic.wav'), readFileSync(ctx.mic));
  } finally {
    await stopRig(rig);
    execFileSync(serverScript, ['stop', serverDir]);
    servers.delete(serverDir);
  }
  return result;
}

// ---- the analysis

/** An in-place radix-2 FFT of re/im (length a power of two); `inverse` scales by 1/n. */
function fft(re, im, inverse = false) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = ((inverse ? 2 : -2) * Math.PI) / len;
    const wr = Math.cos(ang), wi = Math.sin(ang);
    for (let i = 0; i < n; i += len) {
      let cr = 1, ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k, b = a + len / 2;
        const xr = re[b] * cr - im[b] * ci, xi = re[b] * ci + im[b] * cr;
        re[b] = re[a] - xr; im[b] = im[a] - xi;
        re[a] += xr; im[a] += xi;
        const t = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = t;
      }
    }
  }
  if (inverse) for (let i = 0; i < n; i++) { re[i] /= n; im[i] /= n; }
}

/** x[from, from+length) zero-padded to n, transformed, the bins outside [lo, hi) Hz zeroed. */
function spectrum(x, from, length, n, lo, hi) {
  const re = new Float64Array(n), im = new Float64Array(n);
  for (let i = 0; i < length; i++) {
    const k = from + i;
    re[i] = k >= 0 && k < x.length ? x[k] : 0;
  }
  fft(re, im);
  for (let b = 0; b <= n / 2; b++) {
    const f = (b * RATE) / n;
    if (f < lo || f >= hi) {
      re[b] = im[b] = 0;
      if (b > 0 && b < n / 2) re[n - b] = im[n - b] = 0;
    }
  }
  return { re, im };
}

/** The circular cross-correlation of two spectra, r[k] = sum x[i] y[i + k], and y band-limited in time. */
function correlate(X, Y) {
  const n = X.re.length;
  const re = new Float64Array(n), im = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    re[i] = X.re[i] * Y.re[i] + X.im[i] * Y.im[i];
    im[i] = X.re[i] * Y.im[i] - X.im[i] * Y.re[i];
  }
  fft(re, im, true);
  const yr = Float64Array.from(Y.re), yi = Float64Array.from(Y.im);
  fft(yr, yi, true);
  return { r: re, y: yr };
}

/**
 * The delay from the microphone's recording to the cable's every WINDOW_EVERY s of the soak: the
 * loudest WINDOW of speech in each stretch, its best match in the cable within the FFT's span.
 */
/**
 * Each recording's samples on the wall clock, through the clock its recorder's arrivals showed
 * (none before the soak kept them, and on PipeWire's one timeline): `micAt` and `cableAt` answer a
 * wall-clock time's sample, `micWall` and `cableWall` a sample's time, `toMic` the microphone's
 * sample that a cable's sample came from `delayMs` before.
 */
function timeline(r) {
  r.micClock = clockOf(r.micArrivals ?? []);
  r.cableClock = clockOf(r.cableArrivals ?? []);
  const m = r.micClock?.knots, c = r.cableClock?.knots;
  r.micAt = m ? (wall) => Math.round(along(m, wall, 1, 0)) : (wall) => Math.round(((wall - r.micStart) / 1000) * RATE);
  r.micWall = m ? (s) => along(m, s, 0, 1) : (s) => r.micStart + (s / RATE) * 1000;
  r.cableAt = c ? (wall) => Math.round(along(c, wall, 1, 0)) : (wall) => Math.round(((wall - r.cableStart) / 1000) * RATE);
  r.cableWall = c ? (s) => along(c, s, 0, 1) : (s) => r.cableStart + (s / RATE) * 1000;
  r.toMic = (s, delayMs) => r.micAt(r.cableWall(s) - delayMs);
  // When the engine took each pad, from its log.
  r.added = r.log.split('\n').filter((l) => l.includes('[AudioEngine] Adding sound')).map(logTime).filter(Number.isFinite);
}

function delays(r) {
  const { mic, cable, micAt } = r;
  const out = [];
  for (let t = r.begun; t + WINDOW_EVERY * 1000 <= r.ended; t += WINDOW_EVERY * 1000) {
    // The loudest window in the stretch, 0.1 s steps.
    let best = -1, bestE = 0;
    for (let s = micAt(t); s + WINDOW + FFT <= micAt(t + WINDOW_EVERY * 1000) && s + WINDOW < mic.length; s += RATE / 10) {
      let e = 0;
      for (let i = s; i < s + WINDOW; i += 4) e += mic[i] * mic[i];
      if (e > bestE) { bestE = e; best = s; }
    }
    if (best < 0) continue;
    const from = r.cableAt(r.micWall(best) + LAG_FROM);
    if (from < 0 || from + FFT > cable.length) continue;
    const X = spectrum(mic, best, WINDOW, FFT, ...SPEECH_BAND);
    const Y = spectrum(cable, from, FFT, FFT, ...SPEECH_BAND);
    const { r: xc, y } = correlate(X, Y);
    let k = 0;
    for (let i = 1; i < FFT - WINDOW; i++) if (xc[i] > xc[k]) k = i;
    // How well they match there: the band-limited windows' correlation coefficient.
    const xt = Float64Array.from(X.re), xi = Float64Array.from(X.im);
    fft(xt, xi, true);
    let ex = 0, ey = 0;
    for (let i = 0; i < WINDOW; i++) { ex += xt[i] * xt[i]; ey += y[k + i] * y[k + i]; }
    const match = xc[k] / Math.sqrt(ex * ey + 1e-30);
    // Sub-sample peak.
    const a = xc[k - 1] ?? xc[k], c = xc[k + 1] ?? xc[k];
    const frac = a - 2 * xc[k] + c < 0 ? (0.5 * (a - c)) / (a - 2 * xc[k] + c) : 0;
    out.push({ at: (t - r.begun) / 1000, ms: r.cableWall(from + k + frac) - r.micWall(best), match });
  }
  return out;
}

/** Cuts in the cable's recording from the start of mixing on, less those the microphone had too. */
function cuts(r, delayMs) {
  const { cable, mic } = r;
  const first = firstAbove(cable, ZERO, r.cableFrom);
  if (first < 0) return { first: null, runs: [] };
  const near = Math.round(0.15 * RATE);
  const toMic = (s) => r.toMic(s, delayMs);
  const micRuns = zeroRuns(mic, 0, mic.length);
  const fed = ([s, l]) => {
    const m = toMic(s);
    return micRuns.some(([x, n]) => x < m + l + near && m - near < x + n);
  };
  const runs = zeroRuns(cable, first, cable.length).filter(audible(cable, true)).filter((run) => !fed(run));
  return { first, runs: runs.map(([s, l]) => ({ at: (s - first) / RATE, ms: (l / RATE) * 1000, wall: r.cableWall(s) })) };
}

/**
 * Where the microphone's recording lies in its file (the feeder plays it over and over), as a
 * function of a recording's sample: `micJump(j)` answers how many frames it moved from 250 ms
 * before j to 150 ms after it (0: the microphone ran on), null where it cannot tell.
 */
function micJumps(mic, file) {
  const N = 1 << 21, W = 4096, L = file.length;
  if (L + W > N) return () => null;
  // Twice the file in a row, so a window that spans its end still matches.
  const twice = new Float32Array(Math.min(N, 2 * L));
  twice.set(file); twice.set(file.subarray(0, twice.length - L), L);
  const T = spectrum(twice, 0, twice.length, N, 0, RATE);
  // The file's energy over each window, for the correlation coefficient at every lag.
  const energy = new Float64Array(twice.length + 1);
  for (let i = 0; i < twice.length; i++) energy[i + 1] = energy[i] + twice[i] * twice[i];
  const where = (j) => {
    if (j < 0 || j + W > mic.length) return null;
    const X = spectrum(mic, j, W, N, 0, RATE);
    const { r: xc } = correlate(X, T);
    let ex = 0;
    for (let i = 0; i < W; i++) ex += mic[j + i] ** 2;
    let k = -1, best = 0.9;
    for (let i = 0; i < L; i++) {
      const q = xc[i] / Math.sqrt(ex * (energy[i + W] - energy[i]) + 1e-30);
      if (q > best) { best = q; k = i; }
    }
    return k < 0 ? null : k;
  };
  return (j) => {
    const a = where(j - Math.round(0.25 * RATE)), b = where(j + Math.round(0.15 * RATE));
    if (a === null || b === null) return null;
    let d = (b - a - Math.round(0.4 * RATE)) % L;
    if (d > L / 2) d -= L;
    if (d < -L / 2) d += L;
    return d;
  };
}

/** Each click's pad in the cable's high band, against the file the app plays. */
function pads(r, padSamples) {
  const { cable } = r;
  // 5.5 s of the cable searched from 1.5 s before where a pad should start: under a load past
  // the cores a pad came up to a second after its click and half a second off the engine's log
  // line, and the pads before and after it lie 5 s away.
  const N = 262144;
  const P = spectrum(padSamples, 0, padSamples.length, N, PAD_BAND, RATE);
  const pt = Float64Array.from(P.re), pi = Float64Array.from(P.im);
  fft(pt, pi, true);
  let pe = 0;
  for (let i = 0; i < padSamples.length; i++) pe += pt[i] * pt[i];
  const out = [];
  // Where the next pad should start in the recording: from the wall clock for the first, then
  // from the pad before it and the spacing of the engine's "Adding sound" for each (a graph that
  // loses cycles loses the wall clock). The clicks' own spacing is not the pads': on a loaded
  // machine a click reached the engine 0.5 s late, and every pad after it was looked for 0.5 s
  // past its start.
  const addedOf = (click) => r.added.find((t) => t >= click.at - 50 && t < click.at + 2000);
  const addedAt = (click) => addedOf(click) ?? click.at;
  let expect = null, last = null;
  for (const click of r.clicks) {
    if (last && expect !== null) expect += r.cableAt(addedAt(click)) - r.cableAt(addedAt(last));
    last = click;
    if (click.error) {
      out.push({ at: (click.at - r.begun) / 1000, heard: false, why: `the click failed: ${click.error}` });
      continue;
    }
    const from = expect !== null ? expect - Math.round(1.5 * RATE) : r.cableAt(click.at - 200);
    if (from < 0 || from + N > cable.length) continue;
    const H = spectrum(cable, from, N, N, PAD_BAND, RATE);
    const { r: xc, y: h } = correlate(P, H);
    let k = 0;
    for (let i = 1; i < N - padSamples.length; i++) if (xc[i] > xc[k]) k = i;
    let he = 0;
    for (let i = 0; i < padSamples.length; i++) he += h[k + i] * h[k + i];
    const match = xc[k] / Math.sqrt(pe * he + 1e-30);
    const onset = from + k;
    const at = (click.at - r.begun) / 1000;
    // The pad's gain: the median of its blocks' (a break moves the whole pad's match, not theirs).
    const blocks = [];
    for (let b = PAD_EDGE; b + PAD_BLOCK <= padSamples.length - PAD_EDGE; b += PAD_BLOCK) {
      let hp = 0, pp = 0;
      for (let i = b; i < b + PAD_BLOCK; i++) { hp += h[k + i] * pt[i]; pp += pt[i] * pt[i]; }
      blocks.push(hp / pp);
    }
    const gain = median(blocks);
    if (match >= 0.5 && gain >= 0.05) expect = onset;
    if (match < 0.5 || !(gain >= 0.05)) {
      out.push({ at, heard: false, why: `no match in the cable (correlation ${match.toFixed(2)}, gain ${gain.toFixed(2)})` });
      continue;
    }
    const broken = [];
    for (let b = PAD_EDGE; b + PAD_BLOCK <= padSamples.length - PAD_EDGE; b += PAD_BLOCK) {
      let res = 0, ref = 0;
      for (let i = b; i < b + PAD_BLOCK; i++) {
        const want = gain * pt[i];
        res += (h[k + i] - want) ** 2;
        ref += want * want;
      }
      if (res > BREAK_SHARE * ref) broken.push({ ms: (b / RATE) * 1000, share: res / ref });
    }
    if (broken.length) {
      // What the break is: the pad's lag 20 ms after its first broken block against its onset
      // (a jump), or nothing of it there (a hole); and whether the microphone's recording jumped
      // at that moment too (the graph's or the recorder's loss, not the app's).
      // Where it broke: the pad's lag in the cable 20 ms at a time, searched for near the onset's;
      // the first that moves (a jump) or that nothing matches (a hole).
      const lagAt = (b) => {
        let bestLag = 0, bestR = 0;
        for (let l = -1200; l <= 1200; l++) {
          let a = 0, e1 = 0, e2 = 0;
          for (let i = b; i < b + 960; i += 2) { const v = h[k + i + l] ?? 0; a += v * pt[i]; e1 += pt[i] * pt[i]; e2 += v * v; }
          const q = a / Math.sqrt(e1 * e2 + 1e-30);
          if (q > bestR) { bestR = q; bestLag = l; }
        }
        return bestR > 0.8 ? bestLag : null;
      };
      let b0 = PAD_EDGE, before = lagAt(PAD_EDGE), jump = null;
      for (let b = PAD_EDGE + 960; b + 960 <= padSamples.length - PAD_EDGE; b += 960) {
        const l = lagAt(b);
        if (l === before && l !== null) continue;
        b0 = b;
        jump = l === null || before === null ? null : l - before;
        break;
      }
      broken[0].at = (b0 / RATE) * 1000;
      const micJump = r.micJump(r.toMic(onset + b0, r.delayMs));
      Object.assign(broken[0], { jump, micJump });
    }
    out.push({ at, heard: true, onset, gain, match, broken, ours: broken.length > 0 && !broken[0].micJump, wall: click.at, lateMs: r.cableWall(onset) - (addedOf(click) ?? NaN) });
  }
  return out;
}


function report(r, padSamples, micSamples) {
  const failed = [];
  timeline(r);
  const ppm = (c) => `${c.ppm >= 0 ? '+' : ''}${c.ppm.toFixed(0)} ppm`;
  if (opts.server === 'pulse' && r.micClock && r.cableClock) {
    say(`the recordings' frames against the wall clock at ${RATE} Hz over ${r.cableClock.over.toFixed(0)} s: microphone ${ppm(r.micClock)}, ` +
      `cable ${ppm(r.cableClock)}; the delays and pads below are on the wall clock through their arrivals`);
  } else if (opts.server === 'pulse') {
    say(`the recorders' arrivals were not kept: the delays and pads below take ${RATE} frames for a second of the wall clock`);
  }
  const d = delays(r).filter((w) => w.match >= 0.5);
  const startWins = d.filter((w) => w.at < 60).slice(0, 3), endWins = d.slice(-3);
  const start = median(startWins.map((w) => w.ms)), endMs = median(endWins.map((w) => w.ms));
  const most = d.reduce((a, w) => (w.ms > a.ms ? w : a), { ms: -Infinity, at: 0 });
  const least = d.reduce((a, w) => (w.ms < a.ms ? w : a), { ms: Infinity, at: 0 });
  if (!startWins.length || !endWins.length) failed.push('no delay measured at the start or the end');
  else if (Math.abs(endMs - start) > DRIFT_MS) failed.push(`the delay moved ${(endMs - start).toFixed(1)} ms (more than ${DRIFT_MS})`);
  const perMinute = [];
  for (let m = 0; m < opts.minutes; m++) {
    const w = d.filter((x) => x.at >= m * 60 && x.at < (m + 1) * 60).map((x) => x.ms);
    perMinute.push(w.length ? median(w).toFixed(1) : '-');
  }
  say(`mic to cable as heard in the graph: start ${start.toFixed(1)} ms, end ${endMs.toFixed(1)} ms ` +
    `(moved ${(endMs - start).toFixed(1)}), least ${least.ms.toFixed(1)} at ${least.at.toFixed(0)} s, most ${most.ms.toFixed(1)} at ${most.at.toFixed(0)} s, ` +
    `${d.length} windows matched; per minute: ${perMinute.join(' ')}`);

  const c = cuts(r, Number.isFinite(start) ? start : 0);
  const beginAt = c.first === null ? 0 : r.cableWall(c.first);
  const late = c.runs.filter((x) => x.at >= 1);
  if (c.first === null) failed.push('the cable stayed silent');
  if (late.length) failed.push(`${late.length} cuts after the first second`);
  say(`cuts in the graph's cable from the start of mixing (${((beginAt - r.begun) / 1000).toFixed(1)} s before the pads began): ${c.runs.length}, ` +
    `${late.length} after the first second, ${(late.reduce((a, x) => a + x.ms, 0)).toFixed(1)} ms in all`);
  for (const x of late.slice(0, 10)) say(`  cut at ${x.at.toFixed(3)} s of mixing (${new Date(x.wall).toISOString()}), ${x.ms.toFixed(1)} ms`);

  r.delayMs = Number.isFinite(start) ? start : 0;
  r.micJump = micJumps(r.mic, micSamples);
  const p = pads(r, padSamples);
  const heard = p.filter((x) => x.heard), broken = heard.filter((x) => x.ours), rigs = heard.filter((x) => x.broken.length && !x.ours);
  const missing = p.filter((x) => !x.heard);
  const lateIn = (a, b) => median(heard.filter((x) => x.at >= a && x.at < b && Number.isFinite(x.lateMs)).map((x) => x.lateMs));
  if (heard.length) {
    say(`a pad from the engine's "Adding sound" to its start on the cable, median of the first minute ${lateIn(0, 60).toFixed(1)} ms, ` +
      `of the last ${lateIn((opts.minutes - 1) * 60, Infinity).toFixed(1)} ms`);
  }
  if (broken.length) failed.push(`${broken.length} of ${p.length} pads broke`);
  if (missing.length) failed.push(`${missing.length} of ${p.length} pads not heard`);
  say(`pads: ${p.length} clicked, ${heard.length} heard, ${broken.length} broken (+${rigs.length} where the microphone's recording jumped too: the graph's or the recorder's), ` +
    `${missing.length} not heard; gain median ${median(heard.map((x) => x.gain)).toFixed(3)}`);
  const what = (b) => `${b.jump === null ? 'a hole or a change' : b.jump === 0 ? 'no jump' : `a jump of ${b.jump} frames`}, the microphone's recording ${b.micJump === null ? 'not aligned' : b.micJump ? `jumped ${b.micJump} frames` : 'ran on'}`;
  for (const x of [...broken, ...rigs].slice(0, 12)) say(`  pad at ${x.at.toFixed(1)} s broke ${x.broken.length} blocks, at ${x.broken[0].at.toFixed(0)} ms in: ${what(x.broken[0])}`);
  for (const x of missing.slice(0, 5)) say(`  pad at ${x.at.toFixed(1)} s: ${x.why}`);

  const rings = ringLines(r.log);
  const atSoak = rings.filter((x) => x.at >= r.begun);
  const firstRing = rings[0], lastRing = rings.at(-1);
  if (firstRing) {
    const margins = [...new Set(rings.map((x) => x.margin))];
    say(`the app's log: mic to output ${firstRing.ms} ms at first, ${lastRing.ms} ms at the end (most ${Math.max(...rings.map((x) => x.ms))}); margin ${margins.join(' → ')}; ` +
      `underruns ${lastRing.underruns}, cut ${lastRing.cut} frames (${firstRing.cut} by its first line, ${atSoak[0]?.cut ?? '?'} when the pads began), overflow ${lastRing.overflow}; ` +
      `fill ${firstRing.fill} at first, ${lastRing.fill} at the end; correction ${lastRing.correction} ppm, clock ratio ${lastRing.ratio} ppm`);
    const steps = [];
    for (let i = 1; i < rings.length; i++) if (rings[i].underruns !== rings[i - 1].underruns || rings[i].margin !== rings[i - 1].margin)
      steps.push(`${((rings[i].at - r.begun) / 60000).toFixed(1)} min: margin ${rings[i].margin}, underruns ${rings[i].underruns}, ${rings[i].ms} ms`);
    if (steps.length) say(`  changes: ${steps.slice(0, 20).join('; ')}`);
  } else say('the app logged no ring figures');
  if (r.queue?.length) say(`the server's queues of the app's streams minute by minute (ms), playback on the cable: ${r.queue.map((q) => q.buffer).join(' ')}; record on the microphone: ${r.queue.map((q) => q.record).join(' ')}`);
  say(`the client recorded ${(r.clientFrames / RATE).toFixed(0)} s of its three tracks, tracks ${r.tracks?.cableState}/${r.tracks?.micState}`);
  writeFileSync(join(opts.out, 'figures.json'), JSON.stringify({ delays: d, cuts: c.runs, pads: p, rings }, null, 1));
  say(`${opts.minutes} min soak: ${failed.length ? `FAILED: ${failed.join('; ')}` : 'passed'}`);
  return failed.length ? 1 : 0;
}

// ---- the run

const cleanup = cleanupOn({ children, servers, serverScript, scratch });

/** A soak's figures again from the files it left in opts.out. */
function reload() {
  const r = JSON.parse(readFileSync(join(opts.out, 'run.json'), 'utf8'));
  const floats = (name) => {
    const b = readFileSync(join(opts.out, name));
    return new Float32Array(b.buffer, b.byteOffset, b.length >> 2);
  };
  if (opts.server === 'pipewire') {
    const both = floats('graph.f32');
    r.mic = new Float32Array(both.length >> 1);
    r.cable = new Float32Array(both.length >> 1);
    for (let i = 0; i < r.mic.length; i++) { r.mic[i] = both[2 * i]; r.cable[i] = both[2 * i + 1]; }
  } else {
    r.mic = floats('microphone.f32');
    r.cable = floats('cable.f32');
  }
  r.log = readFileSync(join(opts.out, 'app.log'), 'utf8');
  opts.minutes = r.minutes;
  return r;
}

let status = 0;
try {
  if (opts.analyse) {
    status = report(reload(), decode(join(opts.out, 'sweep.wav')), decode(join(opts.out, 'mic.wav')));
    rmSync(scratch, { recursive: true, force: true });
    process.exit(status);
  }
  const { mic } = micFile(scratch);
  const pad = padFile();
  const display = await startXvfb((x) => children.add(x));
  const pages = await startPageServer(countFrames);
  say(`${opts.minutes} min, a pad every ${opts.padEvery} s, the server at ${opts.serverPriority} priority, load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  const r = await soak({ mic, pad, display, pages, chromium: chromiumFor(opts.clientPriority, scratch) });
  pages.close();
  status = report(r, decode(r.padPath), decode(mic));
} catch (error) {
  console.error(`soak: ${error.stack}`);
  status = 1;
} finally {
  cleanup();
}
process.exit(status);
