/*
 * Runs two RNNoise releases, translated from WebAssembly to C, behind one create, process and
 * destroy interface each. A shared template holds the instance, and a small struct per release
 * maps that release's short export names to calls. Creation registers both modules once, builds an
 * instance and reserves an input and an output frame in its linear memory; processing copies a
 * frame in, runs the module and copies the result out. Create, process and destroy enter the
 * module through a guarded call, and a trap while processing turns that denoiser into a
 * pass-through for good.
 */
#include "application/dsp/rnnoise.hpp"

#include "application/dsp/rnnoise_imports.hpp"
#include "application/dsp/wasm_guard.h"

#include "rnnoise01.h"
#include "rnnoise02.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr std::uint32_t kFrame = 480;
constexpr std::uint32_t kPage = 65536;

[[noreturn]] void trap_out_of_bounds() { tsn_wasm_trap(WASM_RT_TRAP_OOB); }

// Takes 64-bit values so that the sum of two 32-bit arguments cannot wrap: offset 4294967295 with
// length 2 gives 4294967297 and is refused. It does not return on failure, so callers go straight
// on to the access.
void check_range(const wasm_rt_memory_t* m, std::uint64_t at, std::uint64_t length) {
    if (at + length > m->size) trap_out_of_bounds();
}

// The C library asks for a bigger heap.
std::uint32_t resize_heap(wasm_rt_memory_t* m, std::uint32_t requested) {
    // Rounds up to whole pages, so 65537 bytes ask for 2. The sum is made in 64 bits because a
    // request near 4 GiB would wrap in 32.
    const std::uint64_t pages = (static_cast<std::uint64_t>(requested) + kPage - 1) / kPage;
    if (pages <= m->pages) return 1;
    if (pages > m->max_pages) return 0;
    // The runtime answers all ones of its own width (32 or 64 bits) when the memory cannot grow.
    using Pages = decltype(wasm_rt_grow_memory(m, 0));
    // The runtime takes the pages to add, not the new total: going from 256 pages to 300 passes
    // 44.
    const Pages grown = wasm_rt_grow_memory(m, static_cast<std::uint32_t>(pages - m->pages));
    return grown == static_cast<Pages>(-1) ? 0 : 1;
}

}  // namespace

extern "C" {

// emscripten_resize_heap and emscripten_memcpy_js (emscripten_memcpy_big in 0.2).
u32 TSN_WASM_IMPORT(a)(struct TSN_WASM_IMPORTS* env, u32 requested) { return resize_heap(env->memory, requested); }
void TSN_WASM_IMPORT(b)(struct TSN_WASM_IMPORTS* env, u32 dest, u32 src, u32 count) {
    check_range(env->memory, dest, count);
    check_range(env->memory, src, count);
    std::memmove(env->memory->data + dest, env->memory->data + src, count);
}

}  // extern "C"

namespace tsn::dsp {

namespace {

void init_runtime();

// One module instance holding one RNNoise state, with input and output frames in its memory.
template <class Module>
struct WasmDenoiser {
    typename Module::Instance instance{};
    typename Module::Imports imports{};
    bool instantiated = false;
    // Set when a frame traps and never cleared; from then on the module's code is not run again,
    // not even to destroy its state.
    bool failed = false;
    // Offsets into the module's linear memory, not native pointers, so they stay right when that
    // memory moves. 0 is the module's null and marks what was not obtained.
    std::uint32_t state = 0, in = 0, out = 0;
    int frame_size = 0;
    float vad = 0.0f;

    // Answers whether the instance was built and holds a state.
    bool build() {
        init_runtime();
        // The guarded call takes a plain function and one pointer, so the lambda captures nothing
        // and reaches this object through self. A nonzero answer means it stopped partway. The
        // offsets are tested as well because the module's allocator can answer null without
        // trapping.
        return tsn_wasm_call(
                   [](void* self) {
                       auto& d = *static_cast<WasmDenoiser*>(self);
                       // Comes before instantiation because the imported functions reach memory
                       // through this pointer. It is the address of the instance's memory field,
                       // so it can be taken before the memory is allocated.
                       d.imports.set(&d.instance);
                       d.instantiated = true;  // what is not allocated yet is null, which frees as nothing
                       Module::instantiate(&d.instance, &d.imports);
                       Module::start(&d.instance);
                       d.frame_size = static_cast<int>(Module::frame_size(&d.instance));
                       d.state = Module::create(&d.instance);
                       d.in = Module::malloc(&d.instance, kFrame * sizeof(float));
                       d.out = Module::malloc(&d.instance, kFrame * sizeof(float));
                   },
                   this) == 0 &&
               state != 0 && in != 0 && out != 0;
    }

    ~WasmDenoiser() {
        if (!instantiated) return;
        // After a trap in processing the module's heap may be half changed, so its own destroy is
        // skipped; the state goes with the linear memory anyway.
        if (state != 0 && !failed) {
            tsn_wasm_call([](void* self) {
                auto& d = *static_cast<WasmDenoiser*>(self);
                Module::destroy(&d.instance, d.state);
            }, this);
        }
        // Address and size are read before the free because releasing the reservation needs them
        // afterwards.
        const wasm_rt_memory_t* m = Module::memory(&instance);
        void* const data = m->data;
        const std::uint64_t size = m->size;
        Module::free(&instance);
        tsn_wasm_release_reservation(data, size);
    }

    float process(float* output, const float* input) {
        wasm_rt_memory_t* m = Module::memory(&instance);
        if (failed) {
            std::memmove(output, input, kFrame * sizeof(float));
            return 0.0f;
        }
        std::memcpy(m->data + in, input, kFrame * sizeof(float));
        const int trapped = tsn_wasm_call([](void* self) {
            auto& d = *static_cast<WasmDenoiser*>(self);
            d.vad = Module::process(&d.instance, d.state, d.out, d.in);
        }, this);
        // The output has not been touched yet, so the input is still whole even when both are the
        // same buffer; memmove allows for that.
        if (trapped != 0) {
            failed = true;
            std::memmove(output, input, kFrame * sizeof(float));
            return 0.0f;
        }
        m = Module::memory(&instance);  // growing may have moved it
        std::memcpy(output, m->data + out, kFrame * sizeof(float));
        return vad;
    }
};

template <class State>
State* create_denoiser() {
    // The pointer owns the half-built object, so a failed build gives back through the destructor
    // whatever was made.
    std::unique_ptr<State> d(new (std::nothrow) State());
    if (!d || !d->build() || d->frame_size != static_cast<int>(kFrame)) return nullptr;
    return d.release();
}

// The frame size the release answers, from one instance made for the purpose.
template <class State>
int probe_frame_size() {
    // Runs once per state type; a failed build is remembered as 0 and not tried again.
    static const int size = [] {
        std::unique_ptr<State> d(new (std::nothrow) State());
        return d && d->build() ? d->frame_size : 0;
    }();
    return size;
}

// RNNoise 0.1 exports by their short names in that release.
struct Release01 {
    using Instance = TSN_RNNOISE_INSTANCE(01);
    struct Imports : TSN_WASM_IMPORTS {
        void set(Instance* i) { memory = &i->w2c_c; }
    };
    static void init_module() { TSN_RNNOISE_INIT_MODULE(01); }
    static void instantiate(Instance* i, Imports* im) { TSN_RNNOISE_INSTANTIATE(01)(i, im); }
    static void free(Instance* i) { TSN_RNNOISE_FREE(01)(i); }
    static wasm_rt_memory_t* memory(Instance* i) { return TSN_RNNOISE_EXPORT(01, c)(i); }
    static void start(Instance* i) { TSN_RNNOISE_EXPORT(01, d)(i); }                       // __wasm_call_ctors
    static u32 frame_size(Instance* i) { return TSN_RNNOISE_EXPORT(01, f)(i); }            // rnnoise_get_frame_size
    static u32 create(Instance* i) { return TSN_RNNOISE_EXPORT(01, h)(i, 0); }             // rnnoise_create(NULL)
    static void destroy(Instance* i, u32 st) { TSN_RNNOISE_EXPORT(01, i)(i, st); }         // rnnoise_destroy
    static u32 malloc(Instance* i, u32 n) { return TSN_RNNOISE_EXPORT(01, l)(i, n); }      // malloc
    static f32 process(Instance* i, u32 st, u32 o, u32 x) { return TSN_RNNOISE_EXPORT(01, k)(i, st, o, x); }
};

// RNNoise 0.2, with its model built in; exports by short names too. This build exports no
// rnnoise_get_frame_size: its frame is RNNoise 0.2's fixed 480 samples.
struct Release02 {
    using Instance = TSN_RNNOISE_INSTANCE(02);
    struct Imports : TSN_WASM_IMPORTS {
        void set(Instance* i) { memory = &i->w2c_c; }
    };
    static void init_module() { TSN_RNNOISE_INIT_MODULE(02); }
    static void instantiate(Instance* i, Imports* im) { TSN_RNNOISE_INSTANTIATE(02)(i, im); }
    static void free(Instance* i) { TSN_RNNOISE_FREE(02)(i); }
    static wasm_rt_memory_t* memory(Instance* i) { return TSN_RNNOISE_EXPORT(02, c)(i); }
    static void start(Instance* i) { TSN_RNNOISE_EXPORT(02, d)(i); }                       // __wasm_call_ctors
    static u32 frame_size(Instance*) { return kFrame; }
    static u32 create(Instance* i) { return TSN_RNNOISE_EXPORT(02, h)(i, 0); }             // rnnoise_create(NULL)
    static void destroy(Instance* i, u32 st) { TSN_RNNOISE_EXPORT(02, i)(i, st); }         // rnnoise_destroy
    static u32 malloc(Instance* i, u32 n) { return TSN_RNNOISE_EXPORT(02, e)(i, n); }      // malloc
    static f32 process(Instance* i, u32 st, u32 o, u32 x) { return TSN_RNNOISE_EXPORT(02, j)(i, st, o, x); }
};

// The runtime keeps one table of function types for all modules: both register at once.
void init_runtime() {
    static std::once_flag once;
    // Threads that create their first states together wait here until the setup is done. The
    // runtime is initialised before the modules register with it.
    std::call_once(once, [] {
        tsn_wasm_install_fault_handler();
        wasm_rt_init();
        Release01::init_module();
        Release02::init_module();
    });
}

}  // namespace

namespace rnnoise1 {
// A type of its own completes the header's forward declaration and gives this release a separate
// cached frame size.
struct DenoiseState : WasmDenoiser<Release01> {};
int rnnoise_get_frame_size() { return probe_frame_size<DenoiseState>(); }
DenoiseState* rnnoise_create() { return create_denoiser<DenoiseState>(); }
void rnnoise_destroy(DenoiseState* st) { delete st; }
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) { return st->process(out, in); }
}  // namespace rnnoise1

namespace rnnoise2 {
struct DenoiseState : WasmDenoiser<Release02> {};
int rnnoise_get_frame_size() { return probe_frame_size<DenoiseState>(); }
DenoiseState* rnnoise_create() { return create_denoiser<DenoiseState>(); }
void rnnoise_destroy(DenoiseState* st) { delete st; }
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) { return st->process(out, in); }
}  // namespace rnnoise2

}  // namespace tsn::dsp
