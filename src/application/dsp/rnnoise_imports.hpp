#pragma once
// What the translated RNNoise modules import: both releases import the same two functions (heap
// growth and a memory copy), which reach the memory of the instance they serve through this.
#include "wasm-rt.h"

struct Z_a_instance_t {
    wasm_rt_memory_t* memory = nullptr;
};
