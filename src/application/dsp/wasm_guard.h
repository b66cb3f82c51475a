/* Catches the traps of WebAssembly modules compiled to C. The runtime calls tsn_wasm_trap on a
 * trap; inside tsn_wasm_call it returns to the caller of tsn_wasm_call on the same thread, which
 * answers the trap code; anywhere else it aborts. Calls on different threads do not interact.
 * Memories are reserved with guard pages instead of bounds checks: an access fault inside
 * tsn_wasm_call is an out-of-bounds trap once tsn_wasm_install_fault_handler has run. */
#ifndef TSN_WASM_GUARD_H
#define TSN_WASM_GUARD_H

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs fn(arg); answers 0, or the trap code (a wasm_rt_trap_t) when the module trapped. */
int tsn_wasm_call(void (*fn)(void*), void* arg);

/* Installs the process's access-fault handler once; faults outside a module call still reach the
 * handler that was there before, or the default action. */
void tsn_wasm_install_fault_handler(void);

/* Unmaps what the runtime leaves of a memory's reservation after freeing it: call with the
 * memory's data and size as they were just before the free. A runtime that unmaps the whole
 * reservation itself (TSN_WASM_RT_FREES_RESERVATION) leaves nothing, and this does nothing. */
void tsn_wasm_release_reservation(void* data, unsigned long long size);

/* The trap handler of the runtime: does not return. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void tsn_wasm_trap(wasm_rt_trap_t code);

#ifdef __cplusplus
}
#endif

#endif
