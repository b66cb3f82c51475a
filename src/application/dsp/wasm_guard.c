#define _GNU_SOURCE
#include "application/dsp/wasm_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* What the runtime reserves for each memory: 8 GiB, of which only the memory's size is usable. */
#define RESERVATION 0x200000000ull
/* Trap code of an access outside a memory (WASM_RT_TRAP_OOB). */
#define TRAP_OOB 1

static _Thread_local jmp_buf* current_target;
static _Thread_local int last_trap;

static struct sigaction previous_segv, previous_bus;
static pthread_once_t handler_once = PTHREAD_ONCE_INIT;

void tsn_wasm_trap(wasm_rt_trap_t code) {
    if (!current_target) abort();
    last_trap = code;
    longjmp(*current_target, 1);
}

/* A module's load or store that hit the reserved pages behind its memory arrives here as an
 * access fault while its call runs on this thread; it becomes that call's trap. Any other fault
 * goes to the handler that was there before, or to the default action. */
static void on_fault(int sig, siginfo_t* info, void* context) {
    if (current_target && sig == SIGSEGV && info->si_code == SEGV_ACCERR) tsn_wasm_trap(TRAP_OOB);
    const struct sigaction* previous = sig == SIGSEGV ? &previous_segv : &previous_bus;
    if (previous->sa_flags & SA_SIGINFO) {
        previous->sa_sigaction(sig, info, context);
    } else if (previous->sa_handler != SIG_IGN && previous->sa_handler != SIG_DFL) {
        previous->sa_handler(sig);
    } else {
        sigaction(sig, previous, NULL); /* the fault happens again on return, with that action */
    }
}

static void install_handler(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    /* No mask change: the jump out of the handler leaves the signal unblocked. */
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
    sigaction(SIGBUS, &sa, &previous_bus);
}

void tsn_wasm_install_fault_handler(void) { pthread_once(&handler_once, install_handler); }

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

void tsn_wasm_release_reservation(void* data, unsigned long long size) {
#if TSN_WASM_RT_FREES_RESERVATION
    (void)data;
    (void)size;
#else
    if (data && size < RESERVATION) munmap((char*)data + size, RESERVATION - size);
#endif
}
