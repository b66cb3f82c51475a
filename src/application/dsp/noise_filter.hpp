#pragma once
// The noise-suppression stage of one capture stream. It takes the microphone one sample at a
// time (mono, 48000 Hz), cuts it into 480-sample frames and runs each through the echo canceller,
// the standard denoiser, the stage of the mode, the "after the denoiser" meter, the Silero
// detector and the voice gate.
//
//   NoiseFilter filter(config);                       // never fails: a mode that cannot be built
//                                                     // falls back to Standard
//   filter.clear_output();                            // capture buffer start
//   for (float x : filter.drain_model_output(now)) finish(x);
//   for (float x : block) for (float y : filter.process_sample(x)) finish(y);
//
//   mode      stage   output written by            latency (frames)
//   Off       Off     nothing (samples pass)       -
//   Standard  Standard the standard denoiser       1
//   Strong    Strong  RNNoise 0.2                  2
//   Advanced  Model   DeepFilterNet3               3
//   Maximum   Model   DPDFNet                      5
//
// The model modes run on the model worker. Each frame keeps a standard-denoiser fallback, delayed
// like the model; a result 15 ms late (frames of a burst are due 10 ms apart) is replaced by its
// fallback, 10 misses in a row or 11 in 1000 frames turn the state TooSlow for good, the output cross-fades to the fallback and the
// model is halted and handed to the ModelStatus, whose reader (the engine thread) frees it.
// Everything is allocated here: the capture thread never allocates, frees, locks or waits (the
// worker thread and the engine share only the rings and the ModelStatus).

#include "application/dsp/echo_canceller.hpp"
#include "application/dsp/filters.hpp"
#include "application/dsp/model_status.hpp"
#include "application/dsp/model_worker.hpp"
#include "application/dsp/rnnoise.hpp"
#include "application/dsp/stage_meter.hpp"
#include "application/dsp/standard_denoiser.hpp"
#include "application/dsp/voice_gate.hpp"
#include "application/dsp/voice_opinion.hpp"
#include "records/modes.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tsn::dsp {

struct NoiseFilterConfig {
    std::uint32_t gate_enabled = 0;
    float gate_rise_ratio = 6.31f;
    float gate_floor_fall = 0.095f;
    float gate_floor_rise = 0.0025f;
    std::uint32_t gate_mode = 1;          // 0: the standard denoiser decides speech; 1: also Silero
    float silero_threshold = 0.9f;
    std::uint32_t dpdfnet_limit_on = 0;
    float dpdfnet_limit_db = 0.0f;
    // DeepFilterNet3's stages by its SNR estimate: below the minimum silence, above the ERB maximum
    // the input, above the deep-filter maximum the ERB gains alone. Its ERB gains of the bands the
    // deep filter covers are untrained and cut speech by about 11 dB, so the deep-filter maximum
    // stays at the ERB maximum: no frame gets the ERB gains alone.
    float df_min_threshold_db = -15.0f;
    float df_erb_max_threshold_db = 30.0f;
    float df_filter_max_threshold_db = 30.0f;
    std::uint8_t echo_cancellation = 0;
    std::uint8_t silero_wanted = 1;
    std::uint8_t use_worker = 1;
    std::uint8_t mode = 1;                // NoiseSuppression index
};

// What a model denoiser is built with (the stream set-up's values by default).
struct ModelParameters {
    std::uint32_t dpdfnet_limit_on = 0;
    float dpdfnet_limit_db = 0.0f;
    float df_min_threshold_db = -15.0f;
    float df_erb_max_threshold_db = 30.0f;
    float df_filter_max_threshold_db = 30.0f;  // see NoiseFilterConfig
};

// The config's model settings, as the filter builds its model with them.
ModelParameters model_parameters(const NoiseFilterConfig& config);

// DeepFilterNet3 for Advanced, DPDFNet for Maximum; an error for the modes that run no model.
ModelBuild build_model_denoiser(records::NoiseSuppression mode, const ModelParameters& parameters);
using ModelFactory = std::function<ModelBuild(records::NoiseSuppression, const ModelParameters&)>;

enum class StageKind : std::uint8_t { Off = 0, Standard = 1, Strong = 2, Model = 3 };

// "Off", "Standard", "Strong", "Advanced", "Maximum": the mode as logs print it.
std::string_view mode_log_name(records::NoiseSuppression mode);

class NoiseFilter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kFrame = 480;
    static constexpr std::size_t kPendingSlots = 32;
    static constexpr std::size_t kOutputCapacity = kPendingSlots * kFrame;
    static constexpr auto kLateAfter = std::chrono::milliseconds(15);
    static constexpr auto kFrameTime = std::chrono::milliseconds(10);
    using Now = Clock::time_point (*)();

    // `models` builds the denoiser of a model mode (tests give their own).
    explicit NoiseFilter(const NoiseFilterConfig& config, const ModelFactory& models = build_model_denoiser);
    NoiseFilter(NoiseFilter&&) noexcept;
    NoiseFilter& operator=(NoiseFilter&&) noexcept;
    ~NoiseFilter();  // stops the model

    // One sample in; what is ready out: nothing, the sample, or whole frames. Valid until the next call.
    std::span<const float> process_sample(float sample);
    // Appends every model frame that is ready or given up, and answers the whole output.
    std::span<const float> drain_model_output(std::optional<Clock::time_point> now);
    void clear_output() { output_.clear(); }
    std::span<const float> output() const { return output_; }

    StageKind kind() const { return kind_; }
    const std::shared_ptr<ModelStatus>& status() const { return status_; }
    StageMeter& meter() { return meter_; }
    EchoCanceller* echo_canceller() { return echo_ ? &*echo_ : nullptr; }
    bool has_gate() const { return gate_.has_value(); }
    // Whether its output comes a whole frame at a time (any mode but Off, or the echo canceller).
    bool frame_processing() const { return frame_processing_; }
    const VoiceGate* gate() const { return gate_ ? &*gate_ : nullptr; }
    bool has_standard_denoiser() const { return standard_.has_value(); }
    float standard_voice_probability() const { return standard_probability_; }
    bool has_silero() const { return silero_.has_value(); }
    float silero_probability() const { return silero_ ? silero_->last_probability() : 0.0f; }
    bool want_voice_opinion() const { return want_voice_opinion_; }
    void set_want_voice_opinion(bool want) { want_voice_opinion_ = want; }
    // Where a frame's submit time comes from (tests give a simulated clock).
    void set_clock(Now now) { now_ = now; }

    // The model stage, for the engine's reports and for tests.
    bool model_active() const;
    float model_mix() const;
    std::size_t pending_frames() const;

private:
    struct ModelStage;
    struct StrongDeleter {
        void operator()(rnnoise2::DenoiseState* st) const { rnnoise2::rnnoise_destroy(st); }
    };

    void process_frame();
    void process_model_frame();
    bool run_silero_if_wanted();

    StageKind kind_ = StageKind::Off;
    std::unique_ptr<rnnoise2::DenoiseState, StrongDeleter> strong_;
    std::unique_ptr<ModelStage> model_;
    std::vector<float> output_;
    std::optional<VoiceGate> gate_;
    std::array<float, kFrame> frame_{};
    std::array<float, kFrame> scaled_{};
    std::array<float, kFrame> standard_output_{};
    std::shared_ptr<ModelStatus> status_;
    std::optional<StandardDenoiser> standard_;
    std::optional<EchoCanceller> echo_;
    std::size_t position_ = 0;
    std::optional<SileroVad> silero_;
    StageMeter meter_{1, 4800};
    float standard_probability_ = 0.0f;
    bool frame_processing_ = false;
    bool want_voice_opinion_ = false;
    Now now_ = &Clock::now;
};

}  // namespace tsn::dsp
