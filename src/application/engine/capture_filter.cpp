// Building a capture path's noise filter, and the hand-over that takes it to the running capture
// callback. Everything but FilterHandover::take and ::retire runs on the engine thread; those two
// run in the capture callback and neither wait nor allocate.
#include "application/engine/capture_filter.hpp"

#include "application/engine/stream_callback_parts.hpp"
#include "infrastructure/log/log.hpp"
#include "platform/audio/backend.hpp"

#include <string>

namespace tsn::engine {

using detail::kTarget;

// Publishes the new filter's status, echo wish and delay-related settings as it is built, so on a
// retune these change before the capture callback has taken the filter over.
std::unique_ptr<CaptureFilter> build_capture_filter(EngineShared& shared, const SessionConfig& config,
                                                    const dsp::ModelFactory& models, bool model_inline) {
    dsp::NoiseFilterConfig filter_config;
    filter_config.gate_enabled = config.voice_gate ? 1 : 0;
    filter_config.echo_cancellation = config.echo_cancellation ? 1 : 0;
    filter_config.silero_wanted = 1;
    filter_config.use_worker = model_inline ? 0 : 1;
    filter_config.mode = static_cast<std::uint8_t>(config.noise_suppression);
    // The delay starts at 0 because filter_delay needs the finished filter; it is filled in below,
    // before anyone else sees the object.
    auto built = std::make_unique<CaptureFilter>(CaptureFilter{dsp::NoiseFilter(filter_config, models), 0});
    dsp::NoiseFilter& filter = built->filter;

    const auto mode = config.noise_suppression;
    const bool model_mode =
        mode == records::NoiseSuppression::Advanced || mode == records::NoiseSuppression::Maximum;
    shared.stats->set_model_status(static_cast<std::uint8_t>(mode), model_mode ? filter.status() : nullptr);
    // Goes by the canceller the filter really holds, not by the config's wish for one.
    shared.echo_reference_wanted.store(filter.echo_canceller() != nullptr);
    shared.voice_active.store(false);
    built->delay = filter_delay(filter, mode);
    // A filter of whole frames wants a server cycle that holds one; without, the server's own does.
    platform::audio::set_processing_frames(filter.frame_processing() ? static_cast<std::uint32_t>(dsp::NoiseFilter::kFrame) : 0);

    const std::string gate_text = filter.has_gate()    ? "enabled"
                                  : config.voice_gate ? "disabled (requires noise suppression)"
                                                      : "disabled";
    TSN_INFO(kTarget, "Noise suppression: {}, Voice gate: {}, Echo cancellation: {}", noise_mode_debug_name(mode),
             gate_text, config.echo_cancellation);
    return built;
}

FilterHandover::FilterHandover() {
    // Carries raw pointers that own their filters. When it is full, retire fails and the callback
    // keeps its old filter, taking no new offer until a later buffer gets it in.
    auto [in, out] = dsp::make_spsc_ring<CaptureFilter*>(8);
    retired_in_ = std::move(in);
    retired_out_ = std::move(out);
}

FilterHandover::~FilterHandover() {
    withdraw();
    release_retired();
}

// The exchange hands back an earlier offer the callback never took, which is freed here on the
// engine thread; if it was taken, that is null and the delete does nothing.
void FilterHandover::offer(std::unique_ptr<CaptureFilter> filter) {
    delete offered_.exchange(filter.release(), std::memory_order_acq_rel);
}

void FilterHandover::withdraw() { delete offered_.exchange(nullptr, std::memory_order_acq_rel); }

void FilterHandover::release_retired() {
    CaptureFilter* filter = nullptr;
    while (retired_out_.pop(filter)) delete filter;
}

// The plain load spares the usual buffer, with nothing offered, an atomic exchange. The exchange
// still decides: a withdraw in between makes it return null. The caller owns what it gets.
CaptureFilter* FilterHandover::take() {
    if (!offered_.load(std::memory_order_relaxed)) return nullptr;
    return offered_.exchange(nullptr, std::memory_order_acq_rel);
}

// On false the filter still belongs to the caller, which must keep it and try again.
bool FilterHandover::retire(CaptureFilter* filter) { return retired_in_.push(filter); }

void retune_capture(EngineShared& shared, const SessionConfig& config, const dsp::ModelFactory& models) {
    shared.filters.offer(build_capture_filter(shared, config, models, false));
}

}  // namespace tsn::engine
