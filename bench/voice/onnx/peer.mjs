// ONNX Runtime (one thread) on the three DeepFilterNet3 graphs over a whole clip in one call each,
// the peer of Advanced in bench/voice/run. Feeds the clip's features, checks the network's
// outputs against the golden ones, and prints one JSON line:
// {"frames": T, "us_per_frame": best of ROUNDS in wall time, "cpu_us_per_frame": best of ROUNDS in
//  the process's CPU time (which leaves out what other processes took of the core), "max_error": {...}}.
//
//   node peer.mjs ONNX_DIR GOLDEN_DIR ROUNDS
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

// A little-endian float32 .npy file in C order.
function readNpy(file) {
  const bytes = fs.readFileSync(file);
  const headerLength = bytes.readUInt16LE(8);
  const header = bytes.subarray(10, 10 + headerLength).toString('latin1');
  if (!header.includes("'<f4'") || header.includes("'fortran_order': True")) throw new Error(`${file}: not C-order float32`);
  const shape = header.match(/'shape': \(([^)]*)\)/)[1].split(',').filter((s) => s.trim()).map(Number);
  const start = 10 + headerLength;
  const data = new Float32Array(bytes.buffer.slice(bytes.byteOffset + start, bytes.byteOffset + bytes.length));
  return { shape, data };
}

function tensor(npy) {
  return new ort.Tensor('float32', npy.data, npy.shape);
}

function maxError(got, want) {
  let worst = 0;
  for (let i = 0; i < want.data.length; i++) worst = Math.max(worst, Math.abs(got.data[i] - want.data[i]));
  return worst;
}

async function main() {
  const [onnxDir, goldenDir, roundsText] = process.argv.slice(2);
  const rounds = Number(roundsText || 5);
  const options = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all', logSeverityLevel: 3 };
  const open = (name) => ort.InferenceSession.create(path.join(onnxDir, `${name}.onnx`), options);
  const [enc, erbDec, dfDec] = [await open('enc'), await open('erb_dec'), await open('df_dec')];
  const golden = (name) => readNpy(path.join(goldenDir, `${name}.npy`));
  const featErb = tensor(golden('feat_erb'));
  const featSpec = tensor(golden('feat_spec'));
  const frames = featErb.dims[2];

  const run = async () => {
    const e = await enc.run({ feat_erb: featErb, feat_spec: featSpec });
    const m = await erbDec.run({ emb: e.emb, e3: e.e3, e2: e.e2, e1: e.e1, e0: e.e0 });
    const d = await dfDec.run({ emb: e.emb, c0: e.c0 });
    return { lsnr: e.lsnr, m: m.m, coefs: d.coefs };
  };

  const out = await run();  // also the warm-up
  const max_error = {
    lsnr: maxError(out.lsnr, golden('enc_lsnr')),
    m: maxError(out.m, golden('erb_dec_m')),
    coefs: maxError(out.coefs, golden('df_dec_coefs')),
  };
  let best = Infinity;
  let bestCpu = Infinity;
  for (let r = 0; r < rounds; r++) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    await run();
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    const c = process.cpuUsage(c0);
    best = Math.min(best, us / frames);
    bestCpu = Math.min(bestCpu, (c.user + c.system) / frames);
  }
  console.log(JSON.stringify({ frames, us_per_frame: best, cpu_us_per_frame: bestCpu, max_error }));
}

main().catch((e) => {
  console.error(`peer.mjs: ${e.message}`);
  process.exit(1);
});
