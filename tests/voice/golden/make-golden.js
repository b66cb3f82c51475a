// Makes the voice detector's golden values once: speech (espeak-ng) and noise (sox) at 16 kHz,
// run window by window through the Silero ONNX file by an inference engine. Writes into
// tests/voice/fixtures the samples the test feeds (raw 16-bit) and the probabilities it expects.
//
//   cd tests/voice/golden && npm ci --ignore-scripts
//   node make-golden.js <build>/voice-models/silero_vad_16k.onnx ../fixtures
'use strict';

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const ort = require('onnxruntime-node');

const WINDOW = 512;
const CONTEXT = 64;

function s16(file, windows) {
  const bytes = fs.readFileSync(file);
  const count = Math.min(Math.floor(bytes.length / 2 / WINDOW), windows) * WINDOW;
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + 2 * count));
}

async function probabilities(session, samples) {
  let state = new Float32Array(2 * 128);
  const context = new Float32Array(CONTEXT);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]));
  const out = [];
  for (let start = 0; start < samples.length; start += WINDOW) {
    const input = new Float32Array(CONTEXT + WINDOW);
    input.set(context, 0);
    for (let i = 0; i < WINDOW; ++i) input[CONTEXT + i] = samples[start + i] / 32768;
    const result = await session.run({
      input: new ort.Tensor('float32', input, [1, input.length]),
      state: new ort.Tensor('float32', state, [2, 1, 128]),
      sr,
    });
    out.push(Number(result.output.data[0].toPrecision(9)));
    state = Float32Array.from(result.stateN.data);
    context.set(input.subarray(WINDOW));
  }
  return out;
}

async function main() {
  const [model, outDir] = process.argv.slice(2);
  if (!model || !outDir) throw new Error('usage: node make-golden.js MODEL.onnx OUT_DIR');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tsn-golden-'));
  try {
    const wav = path.join(tmp, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', wav,
      'Hello there, this is the microphone speaking clearly for the voice detector.']);
    execFileSync('sox', [wav, '-D', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw',
      path.join(tmp, 'speech.s16')]);
    execFileSync('sox', ['-R', '-n', '-D', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw',
      path.join(tmp, 'noise.s16'), 'synth', '1.1', 'pinknoise', 'vol', '0.3']);
    const speech = s16(path.join(tmp, 'speech.s16'), 96);
    const noise = s16(path.join(tmp, 'noise.s16'), 32);

    const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1 });
    const golden = {
      model: path.basename(model),
      model_sha256: crypto.createHash('sha256').update(fs.readFileSync(model)).digest('hex'),
      engine: 'onnxruntime-node ' + require('onnxruntime-node/package.json').version,
      speech: await probabilities(session, speech),
      noise: await probabilities(session, noise),
    };
    fs.mkdirSync(outDir, { recursive: true });
    fs.writeFileSync(path.join(outDir, 'silero_speech.s16'), Buffer.from(speech.buffer));
    fs.writeFileSync(path.join(outDir, 'silero_noise.s16'), Buffer.from(noise.buffer));
    fs.writeFileSync(path.join(outDir, 'silero_golden.json'), JSON.stringify(golden, null, 1) + '\n');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
