// Times the RNNoise WebAssembly modules under node's V8, for comparison with our native build.
//   node rnnoise-node.mjs RELEASE MODULE.wasm INPUT.f32 FRAMES
// RELEASE is 0.1 or 0.2; INPUT is mono 48000 Hz float samples in ±1. Runs FRAMES frames of 480
// samples (cycling the input) after 100 frames of warm-up and prints "µs per frame" as a number.
import { readFileSync } from 'node:fs';

const [release, wasmPath, inputPath, framesText] = process.argv.slice(2);
const frames = Number(framesText);
// Exports by their short names: memory, constructors, malloc, create, process.
const names = {
  '0.1': { memory: 'c', ctors: 'd', malloc: 'l', create: 'h', process: 'k' },
  '0.2': { memory: 'c', ctors: 'd', malloc: 'e', create: 'h', process: 'j' },
}[release];
if (!names || !(frames > 0)) {
  console.error('usage: node rnnoise-node.mjs 0.1|0.2 MODULE.wasm INPUT.f32 FRAMES');
  process.exit(2);
}

let memory;
const imports = {
  a: {
    // emscripten_resize_heap
    a: (requested) => {
      const pages = Math.ceil(requested / 65536) - memory.buffer.byteLength / 65536;
      if (pages <= 0) return 1;
      try {
        memory.grow(pages);
        return 1;
      } catch {
        return 0;
      }
    },
    // emscripten_memcpy_js / emscripten_memcpy_big
    b: (dest, src, n) => new Uint8Array(memory.buffer).copyWithin(dest, src, src + n),
  },
};
const { instance } = await WebAssembly.instantiate(readFileSync(wasmPath), imports);
const x = instance.exports;
memory = x[names.memory];
x[names.ctors]();
const state = x[names.create](0);
const inPtr = x[names.malloc](480 * 4);
const outPtr = x[names.malloc](480 * 4);

const bytes = readFileSync(inputPath);
const input = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const count = Math.floor(input.length / 480);
const run = (n, start) => {
  for (let f = 0; f < n; f++) {
    const at = ((start + f) % count) * 480;
    const heap = new Float32Array(memory.buffer, inPtr, 480);
    for (let i = 0; i < 480; i++) heap[i] = input[at + i] * 32768;
    x[names.process](state, outPtr, inPtr);
  }
};
run(100, 0);
const t0 = process.hrtime.bigint();
run(frames, 100);
const t1 = process.hrtime.bigint();
console.log((Number(t1 - t0) / 1000 / frames).toFixed(1));
