#include "application/dsp/wasm_guard.h"

#include <setjmp.h>
#include <stdlib.h>

static _Thread_local jmp_buf* current_target;
static _Thread_local int last_trap;

void tsn_wasm_trap(int code) {
    if (!current_target) abort();
    last_trap = code;
    longjmp(*current_target, 1);
}

int tsn_wasm_call(void (*fn)(void*), void* arg) {
    jmp_buf target;
    jmp_buf* const outer = current_target;
    int code = 0;
    current_target = &target;
    if (setjmp(target) == 0) {
        fn(arg);
    } else {
        code = last_trap;
    }
    current_target = outer;
    return code;
}
