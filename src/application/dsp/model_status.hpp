#pragma once
// The status of a stream's noise model, shared by the capture thread (its noise filter), the
// model worker and the engine thread, which reads it at any time and reports a fallback.
//
// Counters only grow: atomic adds, and a compare-and-swap for the slowest run. The state is
// written by the capture thread (and once at construction) and never returns to Running.
//
// The capture thread must not free, so a model worker it gives up is handed over here (`retire`,
// one exchange) and freed by the engine thread's `release_retired`, or with the status.

#include "records/devices.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tsn::dsp {

class ModelWorker;

enum class ModelState : std::uint8_t { Running = 0, TooSlow = 1, LoadFailed = 2 };

struct ModelStatus {
    std::atomic<std::uint64_t> frames{0};        // slots taken off the pending queue
    std::atomic<std::uint64_t> misses{0};        // model results late, lost or given up
    std::atomic<std::uint64_t> model_frames{0};  // frames the model ran
    std::atomic<std::uint64_t> busy_us{0};       // sum of the model's run times
    std::atomic<std::uint64_t> slowest_us{0};    // longest single run
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(ModelState::Running)};

    ModelStatus() = default;
    ModelStatus(const ModelStatus&) = delete;
    ModelStatus& operator=(const ModelStatus&) = delete;
    ~ModelStatus();  // frees a worker still handed over

    ModelState current_state() const { return static_cast<ModelState>(state.load(std::memory_order_acquire)); }
    void set_state(ModelState s) { state.store(static_cast<std::uint8_t>(s), std::memory_order_release); }

    // One model run of `us` microseconds (the worker's bookkeeping).
    void add_run(std::uint64_t us);

    // Hands a halted worker over without freeing anything on the calling thread (at most one is
    // held: a stage gives its worker up once).
    void retire(std::unique_ptr<ModelWorker> worker);
    // Frees the worker handed over, if any; answers whether there was one.
    bool release_retired();

private:
    std::atomic<ModelWorker*> retired_{nullptr};
};

// Why the stream fell back to the standard denoiser: "load_failed" for LoadFailed, "too_slow"
// for any other state but Running; none while the model runs.
std::optional<records::NoiseFallbackReason> fallback_reason(const ModelStatus& status);

// "{} frames, {} missed, worker {} frames at {} us on average, {} us at most" (the mean divides
// the busy time by the model frames, taken as 1 when 0).
std::string worker_description(const ModelStatus& status);

}  // namespace tsn::dsp
