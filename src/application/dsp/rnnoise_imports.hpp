#pragma once
// What the translated RNNoise modules import: both releases import the same two functions (heap
// growth and a memory copy), which reach the memory of the instance they serve through this.
// wasm2c 1.0.33 and later name a module's C differently (w2c_ and wasm2c_ in place of Z_); the
// TSN_RNNOISE_* names stand for either.
#include "wasm-rt.h"

#if TSN_WASM2C_W2C_NAMES
#define TSN_RNNOISE_INSTANCE(release) w2c_rnnoise##release
#define TSN_RNNOISE_INSTANTIATE(release) wasm2c_rnnoise##release##_instantiate
#define TSN_RNNOISE_FREE(release) wasm2c_rnnoise##release##_free
#define TSN_RNNOISE_INIT_MODULE(release)
#define TSN_RNNOISE_EXPORT(release, name) w2c_rnnoise##release##_##name
#define TSN_WASM_IMPORTS w2c_a
#define TSN_WASM_IMPORT(name) w2c_a_##name
#else
#define TSN_RNNOISE_INSTANCE(release) Z_rnnoise##release##_instance_t
#define TSN_RNNOISE_INSTANTIATE(release) Z_rnnoise##release##_instantiate
#define TSN_RNNOISE_FREE(release) Z_rnnoise##release##_free
#define TSN_RNNOISE_INIT_MODULE(release) Z_rnnoise##release##_init_module()
#define TSN_RNNOISE_EXPORT(release, name) Z_rnnoise##release##Z_##name
#define TSN_WASM_IMPORTS Z_a_instance_t
#define TSN_WASM_IMPORT(name) Z_aZ_##name
#endif

struct TSN_WASM_IMPORTS {
    wasm_rt_memory_t* memory = nullptr;
};
