/*
 * Keeps the run counters of a noise model, passes a given-up worker between threads through one
 * atomic pointer, and turns the state and counters into a fallback reason and a line of text.
 */
#include "application/dsp/model_status.hpp"

#include "application/dsp/model_worker.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tsn::dsp {

void ModelStatus::add_run(std::uint64_t us) {
    busy_us.fetch_add(us, std::memory_order_relaxed);
    auto seen = slowest_us.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends as soon as a value at least as large is
    // stored: with 900 stored, a run of 700 writes nothing.
    while (seen < us && !slowest_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
    model_frames.fetch_add(1, std::memory_order_release);
}

ModelStatus::~ModelStatus() { release_retired(); }

void ModelStatus::retire(std::unique_ptr<ModelWorker> worker) {
    // A second hand-over frees the first here: it does not happen in a stage's life.
    std::unique_ptr<ModelWorker> previous(retired_.exchange(worker.release(), std::memory_order_acq_rel));
}

bool ModelStatus::release_retired() {
    // Swapping in null takes sole ownership, so two callers cannot free the same worker; it is
    // destroyed on this thread as the function returns.
    std::unique_ptr<ModelWorker> worker(retired_.exchange(nullptr, std::memory_order_acq_rel));
    return worker != nullptr;
}

std::optional<records::NoiseFallbackReason> fallback_reason(const ModelStatus& status) {
    switch (status.current_state()) {
    case ModelState::Running: return std::nullopt;
    case ModelState::LoadFailed: return records::NoiseFallbackReason::LoadFailed;
    default: return records::NoiseFallbackReason::TooSlow;
    }
}

std::string worker_description(const ModelStatus& status) {
    // The counters are loaded one by one, so a run that ends meanwhile may show in some numbers
    // only. The mean is a whole number: 1000 us over 3 frames gives 333.
    const auto model_frames = status.model_frames.load(std::memory_order_relaxed);
    const auto busy = status.busy_us.load(std::memory_order_relaxed);
    return fmt::format("{} frames, {} missed, worker {} frames at {} us on average, {} us at most",
                       status.frames.load(std::memory_order_relaxed), status.misses.load(std::memory_order_relaxed),
                       model_frames, busy / std::max<std::uint64_t>(model_frames, 1),
                       status.slowest_us.load(std::memory_order_relaxed));
}

}  // namespace tsn::dsp
