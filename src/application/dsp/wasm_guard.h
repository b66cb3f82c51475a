/* Catches the traps of WebAssembly modules compiled to C. The runtime calls tsn_wasm_trap on a
 * trap; inside tsn_wasm_call it returns to the caller of tsn_wasm_call on the same thread, which
 * answers the trap code; anywhere else it aborts. Calls on different threads do not interact. */
#ifndef TSN_WASM_GUARD_H
#define TSN_WASM_GUARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs fn(arg); answers 0, or the trap code (a wasm_rt_trap_t) when the module trapped. */
int tsn_wasm_call(void (*fn)(void*), void* arg);

/* The trap handler of the runtime: does not return. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void tsn_wasm_trap(int code);

#ifdef __cplusplus
}
#endif

#endif
