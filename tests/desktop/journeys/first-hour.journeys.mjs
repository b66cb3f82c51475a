// Journeys of a person's first hour: two-hour sounds imported, a large local file read by ranges
// while the window draws, and the cable removed during the tour. Run by journeys.test.mjs, which hands over its harness.
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, rmSync, truncateSync, writeSync } from 'node:fs';
import { join } from 'node:path';

/** A 16-bit 48 kHz WAV of silence, `seconds` long, sparse on disk: only its header is written. */
export function sparseWav(path, channels, seconds) {
  const data = seconds * 48000 * channels * 2;
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(48000, 24);
  h.writeUInt32LE(48000 * channels * 2, 28);
  h.writeUInt16LE(channels * 2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data, 40);
  const fd = openSync(path, 'w');
  writeSync(fd, h);
  closeSync(fd);
  truncateSync(path, 44 + data);
}

export default async function firstHourJourneys({ journey, xdo, assert, waitFor, invokeCommand, padSelector, importAll, scratch }) {
  const longDir = join(scratch, 'two-hours');
  mkdirSync(longDir, { recursive: true });
  sparseWav(join(longDir, 'mono-two-hours.wav'), 1, 7200);
  sparseWav(join(longDir, 'stereo-two-hours.wav'), 2, 7200);

  await journey('two-hour sounds: the mono one plays from its pad with a waveform, the stereo one is refused by its length', { cwd: longDir }, async (app) => {
    try {
      await importAll(app);
      await waitFor(async () => (await app.padNames()).includes('mono-two-hours'), 'the mono pad', 120000);
      const page = await waitFor(() => app.run(() => (/could not be imported/.test(document.body.innerText) ? document.body.innerText : null)), 'the refusal');
      assert(/stereo-two-hours\.wav: too long to import \(a stereo sound at 48000 Hz can be up to 1 h 33 min, this one is 2 h 0 min\)/.test(page), `the refusal names the limit: ${page.slice(0, 600)}`);
      assert(!/1073741824|bytes\)/.test(page), 'no raw size limit');
      const pad = padSelector('mono-two-hours');
      await waitFor(() => app.run((css) => (document.querySelector(`${css} app-waveform path`)?.getAttribute('d') ?? '').length > 20, pad), 'its waveform', 60000);
      await app.clickAt(`${pad} .tsn-pad-hit`);
      await waitFor(() => app.run((css) => !!document.querySelector(`${css} .tsn-pad.is-playing`), pad), 'the pad playing', 120000);
      assert(!/Failed to play sound/.test(await app.run(() => document.body.innerText)), 'no playing failure');
    } finally {
      rmSync(longDir, { recursive: true, force: true });
    }
  });

  await journey('a 600 MB local file answers a 1 KiB range within 50 ms while the window keeps drawing', { shared: true }, async (app) => {
    const dir = await invokeCommand(app.env, 'get_sounds_dir', {});
    const big = join(dir, 'large-download.wav');
    sparseWav(big, 2, 3125);  // 600 MB
    // Each range starts with a mark of its own: the answer is the asked part of the file.
    const marks = { 300000000: 'mark-300', 599000000: 'mark-599' };
    const fd = openSync(big, 'r+');
    for (const [at, mark] of Object.entries(marks)) writeSync(fd, mark, Number(at));
    closeSync(fd);
    try {
      const r = await app.run(async (path) => {
        const url = `asset://localhost/${encodeURIComponent(path)}`;
        let last = performance.now(), gap = 0, on = true;
        const tick = (t) => {
          gap = Math.max(gap, t - last);
          last = t;
          if (on) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        // Each range five times, judged by its median: a range read off the main thread answers
        // in a few milliseconds, and one answer late on a busy machine is not the fault of a
        // scheme that reads the whole file each time.
        const answers = [];
        for (const at of [0, 300000000, 599000000]) {
          const times = [];
          let res, body;
          for (let i = 0; i < 5; i++) {
            const t0 = performance.now();
            res = await fetch(url, { headers: { Range: `bytes=${at}-${at + 1023}` } });
            body = new Uint8Array(await res.arrayBuffer());
            times.push(performance.now() - t0);
          }
          const ms = [...times].sort((a, b) => a - b)[2];
          answers.push({ at, status: res.status, bytes: body.length, ms, times, head: new TextDecoder().decode(body.slice(0, 8)) });
        }
        await new Promise((done) => setTimeout(done, 50));
        on = false;
        return { answers, gap };
      }, big);
      for (const a of r.answers) {
        assert(a.status === 206 && a.bytes === 1024 && a.head.startsWith(marks[a.at] ?? 'RIFF'), `a range answer: ${JSON.stringify(a)}`);
        assert(a.ms < 50, `answered within 50 ms, the median of five: ${JSON.stringify(r.answers)}`);
      }
      assert(r.gap < 250, `the window drew all along (longest frame gap ${r.gap.toFixed(0)} ms)`);
    } finally {
      rmSync(big, { force: true });
    }
  });

  await journey('a right-button tap on the bare board, then a click on a pad plays the pad', { pads: ['bravo', 'charlie', 'delta', 'echo'] }, async (app) => {
    const spot = await app.run(() => {
      const board = document.querySelector('app-soundboard').getBoundingClientRect();
      const last = [...document.querySelectorAll('app-soundboard .tsn-grid > *')].reduce((b, el) => Math.max(b, el.getBoundingClientRect().bottom), board.top);
      return [board.left + 40, Math.min(innerHeight - 30, last + 24)];
    });
    for (const name of ['bravo', 'charlie', 'delta', 'echo', 'bravo']) {
      const pad = padSelector(name);
      await waitFor(async () => !(await app.q(`${pad} .tsn-pad.is-playing`)), `${name} silent`);
      const [x, y] = await app.centre(`${pad} .tsn-pad-hit`);
      // Press and release at once, as a quick tap gives them.
      xdo('mousemove', ...app.toScreen(...spot), 'click', '3', 'mousemove', ...app.toScreen(x, y), 'click', '1');
      await waitFor(() => app.q(`${pad} .tsn-pad.is-playing`), `${name} playing after the tap`, 5000);
    }
  });

  await journey('the cable removed during the tour: the cable step offers to create it at once', { onboard: false }, async (app) => {
    await waitFor(() => app.q('[data-step-heading="hello"]'), 'the hello step', 60000);
    const pactl = (...args) => execFileSync('pactl', args, { env: app.env, encoding: 'utf8' });
    const cable = pactl('list', 'short', 'modules').split('\n').map((l) => l.split('\t')).find(([, name, args]) => name === 'module-null-sink' && /sink_name=cable_input\b/.test(args ?? ''));
    assert(cable, 'the cable\'s module');
    pactl('unload-module', cable[0]);
    try {
      await app.clickAt('[data-testid="onboarding-next"]');
      await waitFor(() => app.q('[data-step-heading="cable"]'), 'the cable step');
      const t0 = Date.now();
      await waitFor(() => app.q('[data-testid="onboarding-cable-install"]'), '"Create the cable"', 2000);
      console.log(`     "Create the cable" ${Date.now() - t0} ms after the cable step`);
      await app.clickAt('[data-testid="onboarding-cable-install"]');
      await waitFor(() => app.run(() => /found and ready/.test(document.querySelector('[data-testid="onboarding-cable-status"]')?.textContent ?? '')), 'the cable found', 20000);
    } finally {
      // The sound server as the other journeys know it: the app's cable gone, the first one back.
      await app.stop();
      for (const [id, , args] of pactl('list', 'short', 'modules').split('\n').map((l) => l.split('\t')).reverse())
        if (/tessarindo_cable/.test(args ?? '')) pactl('unload-module', id);
      pactl('load-module', cable[1], cable[2]);
    }
  });
}
