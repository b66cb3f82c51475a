#pragma once
// RNNoise denoisers, built from their WebAssembly releases into native code:
//   rnnoise1  RNNoise 0.1, the engine of the standard denoiser
//   rnnoise2  RNNoise 0.2 with the model built into that release
// Each state runs in an instance of its own (its own linear memory), so states used on
// different threads share nothing that changes.
//
//   auto* st = rnnoise2::rnnoise_create();                 // none when it cannot be built
//   float vad = rnnoise2::rnnoise_process_frame(st, out, in);   // 480 samples, 16-bit scale
//   rnnoise2::rnnoise_destroy(st);
//
// Creating a state allocates and copies the module's data (slow: not on a real-time thread);
// processing a frame does neither. A state whose module traps passes its input through from
// then on and answers a voice probability of 0.

namespace tsn::dsp {

namespace rnnoise1 {
struct DenoiseState;
int rnnoise_get_frame_size();
DenoiseState* rnnoise_create();
void rnnoise_destroy(DenoiseState* st);
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);
}  // namespace rnnoise1

namespace rnnoise2 {
struct DenoiseState;
int rnnoise_get_frame_size();
DenoiseState* rnnoise_create();
void rnnoise_destroy(DenoiseState* st);
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);
}  // namespace rnnoise2

}  // namespace tsn::dsp
