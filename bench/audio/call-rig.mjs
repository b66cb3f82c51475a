// What the call benches (chat-client.mjs, soak.mjs) share: the microphone's file, the app's and the
// chat client's start and stop on a private sound server, the page's server and the cut rule.
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { chmodSync, closeSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
export const root = join(here, '..', '..');
const { Driver, freePort, parseExports, sleepMs, waitFor } = await import(join(root, 'tests', 'desktop', 'journeys', 'webdriver.mjs'));
const { chromium } = createRequire(join(root, 'frontend', 'package.json'))('playwright-core');

export const RATE = 48000;
export const build = process.env.TSN_BUILD_DIR ?? join(root, 'build');
export const app = process.env.TSN_APP ?? join(build, 'tessarindo');
const invoke = join(build, 'tools', 'tessarindo-invoke');
export const serverScriptOf = (server) => join(root, 'scripts', server === 'pulse' ? 'audio-server' : 'pipewire-server');

/**
 * process.argv's options into opts, by `table`: an option's key in opts and whether it is a
 * 'flag', a 'number' or a string. An unknown option exits 2.
 */
export function readOptions(name, opts, table) {
  for (let i = 2; i < process.argv.length; i++) {
    const a = process.argv[i];
    if (!Object.hasOwn(table, a)) {
      console.error(`${name}: unknown option ${a}`);
      process.exit(2);
    }
    const [key, kind] = table[a];
    opts[key] = kind === 'flag' ? true : kind === 'number' ? Number(process.argv[++i]) : process.argv[++i];
  }
  return opts;
}

// ---- the speech over pink noise that the microphone plays in a loop

const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });

/** Speech at -6 dB peak over pink noise at -38 dBFS RMS, 48 kHz floats, in scratch/mic: { mic, seconds }. */
export function micFile(scratch) {
  const dir = join(scratch, 'mic');
  mkdirSync(dir);
  sh('espeak-ng', ['-s', '150', '-w', join(dir, 'voice.wav'),
    'Good evening and welcome back to the stream. Tonight we are testing the microphone mixer, the sound board ' +
    'and the virtual cable. Let me know in the chat if you can hear me clearly, and tell me when it drops out.']);
  sh('sox', [join(dir, 'voice.wav'), '-r', '48000', '-c', '1', '-e', 'floating-point', '-b', '32', join(dir, 'speech.wav'), 'gain', '-n', '-6', 'pad', '0.5', '1.5']);
  const seconds = Number(sh('soxi', ['-D', join(dir, 'speech.wav')]).trim());
  sh('sox', ['-n', '-r', '48000', '-c', '1', '-e', 'floating-point', '-b', '32', join(dir, 'pink.wav'), 'synth', String(seconds), 'pinknoise']);
  const stat = spawnSync('sox', [join(dir, 'pink.wav'), '-n', 'stat'], { encoding: 'utf8' }).stderr;
  const rms = Number(/RMS\s+amplitude:\s+([0-9.e-]+)/.exec(stat)?.[1]);
  if (!(rms > 0)) throw new Error(`no level for the pink noise: ${stat}`);
  sh('sox', ['-v', (10 ** (-38 / 20) / rms).toFixed(6), join(dir, 'pink.wav'), join(dir, 'noise.wav')]);
  const mic = join(dir, 'mic.wav');
  sh('sox', ['-m', join(dir, 'speech.wav'), join(dir, 'noise.wav'), '-e', 'floating-point', '-b', '32', mic]);
  return { mic, seconds };
}

// ---- the app's commands and folders

/** tessarindo-invoke's answer; `unwrap` answers the data of a `{ success, data }` answer. */
export function invokeCommand(env, command, args, { unwrap = true } = {}) {
  return new Promise((resolve, reject) => {
    execFile(invoke, [command, JSON.stringify(args)], { env, encoding: 'utf8', maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`tessarindo-invoke ${command}: ${stderr.slice(-600)}`));
      else {
        const answer = JSON.parse(stdout);
        resolve(unwrap && answer && typeof answer === 'object' && 'success' in answer ? answer.data : answer);
      }
    });
  });
}

export function privateFolders(dir) {
  const env = {
    XDG_DATA_HOME: join(dir, 'data'), XDG_STATE_HOME: join(dir, 'state'), XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'), XDG_RUNTIME_DIR: join(dir, 'runtime'), HOME: join(dir, 'home'),
  };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return env;
}

/** The app's commands before its start: onboarding done, as an earlier session left it. */
export async function onboarded(appEnv) {
  for (const [cmd, args] of [['acknowledge_welcome', { version: 1 }], ['complete_onboarding', { version: 1 }], ['set_error_reports', { enabled: false }]])
    await invokeCommand(appEnv, cmd, args);
}

// ---- the page's server

/** Serves the chat client's page; `onChunk(url, body)` takes each chunk it posts. */
export function startPageServer(onChunk) {
  const page = readFileSync(join(here, 'chat-client-page.html'));
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(page);
      return;
    }
    if (req.method === 'POST' && url.pathname === '/chunk') {
      const parts = [];
      req.on('data', (d) => parts.push(d));
      req.on('end', () => {
        onChunk(server, url, Buffer.concat(parts));
        res.writeHead(204);
        res.end();
      });
      return;
    }
    res.writeHead(url.pathname === '/favicon.ico' ? 204 : 404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the sound server, the app and the client

/** The environment the rig's processes start from: the private X display, no desktop's sound server. */
export function baseEnv(display) {
  const base = { ...process.env, NO_AT_BRIDGE: '1', GTK_A11Y: 'none', GDK_BACKEND: 'x11', DISPLAY: display };
  for (const k of ['PULSE_SERVER', 'PIPEWIRE_RUNTIME_DIR', 'TSN_AUDIO_SERVER_DIR', 'TSN_AUDIO_SERVER_KIND', 'WAYLAND_DISPLAY']) delete base[k];
  return base;
}

// ---- the sound server's priority

// The daemons a server runs, by their pid files in its folder.
const DAEMONS = { pulse: ['daemon'], pipewire: ['pipewire', 'pipewire-pulse', 'wireplumber'] };
const PID_FILES = { daemon: 'daemon.pid', pipewire: 'pipewire.pid', 'pipewire-pulse': 'pulse.pid', wireplumber: 'wireplumber.pid' };
// The rig's own real-time priority (the feeder, the recorders, the client): "rt" lifts the
// daemons' threads below it to it.
const RIG_PRIORITY = 10;

/** A process's threads: [{ tid, cls, rtprio, nice, comm }], as ps -L tells them. */
function threadsOf(pid) {
  return execFileSync('ps', ['-L', '-o', 'tid=,cls=,rtprio=,ni=,comm=', '-p', String(pid)], { encoding: 'utf8' })
    .split('\n').map((l) => l.trim().split(/\s+/)).filter((f) => f.length >= 5)
    .map(([tid, cls, rtprio, nice, ...comm]) => ({ tid: Number(tid), cls, rtprio: rtprio === '-' ? 0 : Number(rtprio), nice, comm: comm.join(' ') }));
}

/** A daemon's threads in a line: "pipewire: pipewire TS nice -11, data-loop.0 FF 88". */
function threadLine(name, threads) {
  const seen = new Map();
  for (const t of threads) {
    const key = `${t.comm} ${t.cls}${t.cls === 'TS' ? ` nice ${t.nice}` : ` ${t.rtprio}`}`;
    seen.set(key, (seen.get(key) ?? 0) + 1);
  }
  return `${name}: ${[...seen].map(([k, n]) => (n > 1 ? `${k} ×${n}` : k)).join(', ')}`;
}

/**
 * Sets the priority of the daemons of the server in `serverDir` and answers their threads as ps
 * tells them, a line each. "desktop" leaves each daemon as it set itself: as a user's desktop has
 * them from RealtimeKit, PulseAudio's device threads run SCHED_RR 5 and its main thread, which
 * carries every client's stream, at nice -11; PipeWire's data threads run SCHED_FIFO 88
 * (module-rt), their main threads at nice -11. The rig runs as root and they get it directly; a
 * server whose audio threads are not real-time then is an error, not a run unlike a desktop.
 * "rt" lifts every thread below the rig's own SCHED_FIFO 10 (the feeder, the recorders, the
 * client) to it, PulseAudio's main thread too, which no desktop gives; "normal" runs every thread
 * at SCHED_OTHER, nice 0.
 */
export function setServerPriority(server, serverDir, priority) {
  if (!['desktop', 'rt', 'normal'].includes(priority)) throw new Error(`the server's priority is desktop, rt or normal, not ${priority}`);
  const base = join(serverDir, server === 'pulse' ? 'audio-server' : 'pipewire-server');
  const lines = [];
  for (const name of DAEMONS[server]) {
    const pid = readFileSync(join(base, PID_FILES[name]), 'utf8').trim();
    const shown = name === 'daemon' ? 'pulseaudio' : name;
    for (const t of threadsOf(pid)) {
      if (priority === 'rt' && t.rtprio < RIG_PRIORITY) execFileSync('chrt', ['-f', '-p', String(RIG_PRIORITY), String(t.tid)]);
      if (priority === 'normal') {
        execFileSync('chrt', ['-o', '-p', '0', String(t.tid)]);
        execFileSync('renice', ['-n', '0', '-p', String(t.tid)], { stdio: 'ignore' });
      }
    }
    const threads = threadsOf(pid);
    if (priority === 'desktop' && name !== 'wireplumber' && !threads.some((t) => t.cls === 'FF' || t.cls === 'RR'))
      throw new Error(`no thread of ${shown} runs at real-time priority: ${threadLine(shown, threads)}`);
    lines.push(threadLine(shown, threads));
  }
  return lines;
}

/**
 * Starts a private sound server in serverDir, its microphone playing `mic`, its daemons at
 * `priority` (setServerPriority): `serverEnv`, its exports, `graphEnv`, what a client of it runs
 * with, and `threads`, the daemons' threads as ps tells them.
 */
export function startServer({ server, serverScript, serverDir, userDir, base, mic, priority = 'desktop' }) {
  const serverEnv = parseExports(execFileSync(serverScript, ['start', serverDir], {
    env: { ...base, ...privateFolders(userDir), TSN_MIC_FILE: mic }, encoding: 'utf8',
  }));
  const threads = setServerPriority(server, serverDir, priority);
  const kindRuntime = server === 'pulse' ? join(serverEnv.TSN_AUDIO_SERVER_DIR, 'runtime') : serverEnv.PIPEWIRE_RUNTIME_DIR;
  return { serverEnv, graphEnv: { ...base, XDG_RUNTIME_DIR: kindRuntime, PULSE_SERVER: serverEnv.PULSE_SERVER }, threads };
}

/** A recorder in the graph at the rig's real-time priority, its output on a pipe. */
export function recorderProcess(args, env, children) {
  const proc = spawn('chrt', ['-f', '10', ...args], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  children.add(proc);
  return proc;
}

/**
 * The packed app started with --automation, its log in logPath, attached through WebDriver, its
 * board up; `afterBoard` runs then, before the wait for its mixing into the cable. `rig` gets its
 * process and driver as they come, for stopRig; answers the log's reader.
 */
export async function startApp(rig, { appEnv, dir, logPath, children, afterBoard }) {
  const port = await freePort();
  const logFd = openSync(logPath, 'w');
  rig.appProc = spawn(app, ['--automation'], { env: { ...appEnv, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }, stdio: ['ignore', logFd, logFd], cwd: dir });
  children.add(rig.appProc);
  closeSync(logFd);
  const appLog = () => readFileSync(logPath, 'utf8');
  const driver = rig.driver = await Driver.attach(`127.0.0.1:${port}`, appEnv);
  children.add(driver.proc);
  await waitFor(() => driver.run(() => document.readyState === 'complete' && !!document.querySelector('app-soundboard')), 'the board', 90000);
  if (afterBoard) await afterBoard(driver);
  await waitFor(() => appLog().includes('The output stream on Some("CABLE Input") is Active'), 'the app to mix into the cable', 30000);
  return appLog;
}

/**
 * The chromium binary for the client: a chat client at normal priority under load skips on its
 * own, so "rt" runs it at the priority the rig's microphone feeder has.
 */
export function chromiumFor(priority, scratch) {
  if (priority !== 'rt') return '/usr/bin/chromium';
  const path = join(scratch, 'chromium-rt');
  writeFileSync(path, '#!/bin/sh\nexec chrt -f 10 /usr/bin/chromium "$@"\n');
  chmodSync(path, 0o755);
  return path;
}

/** The chat client's headless browser, on the sound server of `env`. */
export function launchClient(executablePath, env) {
  return chromium.launch({
    executablePath, headless: true, env,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
}

/** Stops what a run started, each that is still there: the client, the recorders, the app. */
export async function stopRig({ browser, procs = [], driver, appProc }) {
  if (browser) await browser.close().catch(() => undefined);
  for (const proc of procs) if (proc.exitCode === null) proc.kill('SIGTERM');
  if (driver) {
    await driver.close().catch(() => undefined);
    driver.stop();
  }
  if (appProc && appProc.exitCode === null) {
    appProc.kill('SIGTERM');
    const ended = await Promise.race([new Promise((r) => appProc.on('exit', () => r(true))), sleepMs(10000).then(() => false)]);
    if (!ended) appProc.kill('SIGKILL');
  }
}

/** The stop of a run's children, its sound servers and its scratch, also on SIGINT and SIGTERM. */
export function cleanupOn({ children, servers, serverScript, scratch }) {
  const cleanup = () => {
    for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
    for (const dir of servers) spawnSync(serverScript, ['stop', dir]);
    rmSync(scratch, { recursive: true, force: true });
  };
  process.on('SIGINT', () => { cleanup(); process.exit(130); });
  process.on('SIGTERM', () => { cleanup(); process.exit(143); });
  return cleanup;
}

export function logTime(line) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z?)/.exec(line.replace(/\x1b\[[0-9;]*m/g, ''));
  return m ? Date.parse(m[1]) : NaN;
}

// ---- the cut rule

// A run of samples that a 16-bit client reads as zero (the chromium here captures 16 bits), this
// long (0.5 ms), is a gap: the microphone's noise never holds so low so long.
export const MIN_GAP = 24;
export const ZERO = 1 / 32768;
// A run of zeros is a cut when the cable is louder than this on both sides of it (over EDGE samples).
export const AUDIBLE_DB = -60;
export const EDGE = 480;
// ... and in the millisecond next to it: a fade into the filter's quiet is no cut.
export const NEAR_EDGE = 48;

/** Runs of samples below ZERO at least MIN_GAP long: [start, length] in samples. */
export function zeroRuns(x, from, to) {
  const runs = [];
  let start = -1;
  for (let i = from; i < to; i++) {
    if (Math.abs(x[i]) < ZERO) {
      if (start < 0) start = i;
    } else if (start >= 0) {
      if (i - start >= MIN_GAP) runs.push([start, i - start]);
      start = -1;
    }
  }
  if (start >= 0 && to - start >= MIN_GAP) runs.push([start, to - start]);
  return runs;
}

// The processing may hold a quiet stretch at zero (the gate closed on noise, a stage that rounds
// to 16 bits) and open again on a word: only a run with sound on both sides of it is a cut in what
// a listener hears. The noise filter also lets a word's end fade into its own quiet, where the
// wave dips under 16 bits for a few tens of samples at a time: the 10 ms around such a dip may
// still hold the word (-54 to -60 dB), but the millisecond next to it is 10-20 dB below that and
// no sample in it is exactly zero. A hole is sound that stops and starts again: audible in the
// millisecond on each side too, or, in the graph's recordings, which keep the stream's floats, a
// run of exact zeros (what a missed block, an underrun or a zeroed frame leaves, faded or not).
// The client's tracks come in 16 bits, where every quiet sample is zero: there only the edges
// tell. The raw microphone of the module never fades, so the rule reads both paths alike.
export function level(x, a, b) {
  let e = 0;
  for (let i = Math.max(0, a); i < Math.min(x.length, b); i++) e += x[i] * x[i];
  return 10 * Math.log10(e / Math.max(1, b - a) + 1e-30);
}
export function audible(x, floats = false) {
  const exact = (s, l) => {
    for (let i = s, run = 0; i < s + l; i++) if ((run = x[i] === 0 ? run + 1 : 0) >= MIN_GAP) return true;
    return false;
  };
  return ([s, l]) => Math.min(level(x, s - EDGE, s), level(x, s + l, s + l + EDGE)) > AUDIBLE_DB &&
    ((floats && exact(s, l)) || Math.min(level(x, s - NEAR_EDGE, s), level(x, s + l, s + l + NEAR_EDGE)) > AUDIBLE_DB);
}

/** The median of v; `empty` when v has none. */
export const median = (v, empty = NaN) => {
  if (!v.length) return empty;
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
