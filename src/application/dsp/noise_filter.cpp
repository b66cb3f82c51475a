/*
 * Cleans a stream sample by sample, gathering samples into frames that pass through echo
 * cancellation, a denoiser and a voice gate. The constructor picks the denoiser and drops back to
 * Standard when the wanted one does not start. Standard and Strong answer in the call that
 * completes a frame; a model frame waits in a queue, with its fallback and gate inputs, until
 * `drain_model_output` releases it in order. While a threaded model is active, the caller has to
 * make that drain call. `process_sample` clears the shared output buffer, so a returned span must
 * be used before the next call.
 */
#include "application/dsp/noise_filter.hpp"

#include "application/dsp/deep_filter.hpp"
#include "application/dsp/dpdfnet.hpp"
#include "infrastructure/log/log.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tsn::dsp {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::noise_filter";
constexpr float kToSixteenBit = 32768.0f;
constexpr float kFromSixteenBit = 0.000030517578125f;  // 2^-15
constexpr float kMixStep = 0.25f;
// With frames of 10 ms a window lasts 10 s. Ten misses in a row (100 ms), or eleven spread over
// one window, make the model too slow.
constexpr std::uint32_t kMissWindow = 1000;
constexpr std::uint32_t kConsecutiveMissLimit = 10;
constexpr std::uint32_t kWindowMissLimit = 11;

using records::NoiseSuppression;

// Moves the standard denoiser's first-use cost out of the first audio callback.
void warm_up_standard_denoiser() {
    // The flag is shared by the whole process, so the first filter built pays for this trial run
    // on silence and later ones skip it.
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto d = StandardDenoiser::create()) {
            std::array<float, StandardDenoiser::kFrame> zeros{}, out{};
            (void)d->process(out, zeros);
        }
    });
}

// RNNoise 0.2 for Strong, or none when it does not load.
rnnoise2::DenoiseState* create_strong_state() {
    // RNNoise reads and writes its own frame size through bare pointers, so a larger size would
    // overrun buffers of kFrame samples.
    if (rnnoise2::rnnoise_get_frame_size() != static_cast<int>(NoiseFilter::kFrame)) return nullptr;
    return rnnoise2::rnnoise_create();
}

template <class T>
ModelBuild as_model(records::Result<std::unique_ptr<T>> built) {
    if (!built) return ModelBuild::failure(built.error());
    return std::unique_ptr<ModelDenoiser>(std::move(*built));
}

}  // namespace

std::string_view mode_log_name(NoiseSuppression mode) {
    switch (mode) {
    case NoiseSuppression::Off: return "Off";
    case NoiseSuppression::Standard: return "Standard";
    case NoiseSuppression::Strong: return "Strong";
    case NoiseSuppression::Advanced: return "Advanced";
    case NoiseSuppression::Maximum: return "Maximum";
    }
    return "Standard";
}

ModelParameters model_parameters(const NoiseFilterConfig& c) {
    return {c.dpdfnet_limit_on, c.dpdfnet_limit_db, c.df_min_threshold_db, c.df_erb_max_threshold_db,
            c.df_filter_max_threshold_db};
}

ModelBuild build_model_denoiser(NoiseSuppression mode, const ModelParameters& p) {
    switch (mode) {
    case NoiseSuppression::Advanced:
        return as_model(create_deep_filter_denoiser(p.df_min_threshold_db, p.df_erb_max_threshold_db,
                                                    p.df_filter_max_threshold_db));
    case NoiseSuppression::Maximum: return as_model(create_model_denoiser(p.dpdfnet_limit_on, p.dpdfnet_limit_db));
    default: return ModelBuild::failure(std::string("the ") + std::string(mode_log_name(mode)) + " mode runs no model");
    }
}

// What the gate needs to judge one frame, taken when the frame comes in, because the live values
// may belong to a later frame by the time a result is drained.
struct GateInput {
    std::uint32_t silero_valid = 0;
    float silero_probability = 0.0f;
    std::array<float, NoiseFilter::kFrame> detector{};
    float standard_probability = 0.0f;
};

struct PendingSlot {
    std::optional<NoiseFilter::Clock::time_point> due;  // when its result is wanted
    std::uint64_t index = 0;
    std::array<float, NoiseFilter::kFrame> fallback{};
    GateInput gate;
};

// A fixed delay of whole records: each push answers the record that entered `size` pushes ago.
template <class T>
struct DelayRing {
    explicit DelayRing(std::size_t size) : items(size) {}
    // Swaps `item` with the oldest entry.
    void push_through(T& item) {
        // A size of 0 hands the item back unchanged. With size 2, pushing A, B and C answers two
        // empty records and then A.
        if (items.empty()) return;
        std::swap(items[index], item);
        index = (index + 1) % items.size();
    }
    std::vector<T> items;
    std::size_t index = 0;
};

struct NoiseFilter::ModelStage {
    // With l = 3 the fallback is held back 2 frames and the gate inputs 0; with l = 5 it is 4 and
    // 2. l must be at least 1, or `l - 1` wraps to a huge size.
    ModelStage(ModelWorker r, std::shared_ptr<ModelStatus> s, std::uint32_t l)
        : runner(std::make_unique<ModelWorker>(std::move(r))), fallback_ring(l - 1), gate_ring(l > 3 ? l - 3 : 0), status(std::move(s)), latency(l) {}

    bool active = true;
    std::unique_ptr<ModelWorker> runner;  // handed to the status once given up
    ModelFrame model_frame;
    DelayRing<std::array<float, kFrame>> fallback_ring;
    DelayRing<GateInput> gate_ring;
    std::array<PendingSlot, kPendingSlots> slots{};
    std::size_t head = 0;
    std::size_t pending = 0;
    std::shared_ptr<ModelStatus> status;
    std::array<float, kFrame> out{};
    std::uint32_t latency;
    std::uint64_t next_index = 0;
    // 80 Hz, Q 0.7071, at 48000 Hz.
    Biquad high_pass = Biquad::make(0.9926225543022156f, -1.9852451086044312f, 0.9926225543022156f,
                                    -1.9851906299591064f, 0.9852994680404663f);
    float mix = 0.0f;  // 0: all model, 1: all fallback
    std::optional<NoiseFilter::Clock::time_point> last_due;
    std::uint32_t consecutive_misses = 0;
    std::uint32_t window_misses = 0;
    std::uint32_t window_count = 0;

    // Counts one frame in the miss window; past 1000 a new window starts.
    bool advance_window() {
        // Frame 1001 becomes frame 1 of a new window. Misses are added after this call, so a miss
        // on that frame counts in the new window.
        if (++window_count > kMissWindow) {
            window_count = 1;
            consecutive_misses = 0;
            window_misses = 0;
            return true;
        }
        return false;
    }
};

NoiseFilter::NoiseFilter(const NoiseFilterConfig& config, const ModelFactory& models) {
    warm_up_standard_denoiser();
    status_ = std::make_shared<ModelStatus>();

    const auto mode = static_cast<NoiseSuppression>(std::min<std::uint8_t>(config.mode, 4));
    switch (mode) {
    case NoiseSuppression::Off: kind_ = StageKind::Off; break;
    case NoiseSuppression::Standard: kind_ = StageKind::Standard; break;
    case NoiseSuppression::Strong:
        strong_.reset(create_strong_state());
        if (strong_) {
            kind_ = StageKind::Strong;
        } else {
            TSN_ERROR(kTarget, "RNNoise 0.2 did not load, so Standard runs instead");
            kind_ = StageKind::Standard;
        }
        break;
    case NoiseSuppression::Advanced:
    case NoiseSuppression::Maximum: {
        auto model = models(mode, model_parameters(config));
        std::optional<ModelWorker> runner;
        std::string error;
        if (!model) {
            error = model.error();
        } else if (config.use_worker) {
            auto spawned = spawn_model_worker(std::move(*model), status_);
            if (spawned) runner.emplace(std::move(*spawned));
            else error = spawned.error();
        } else {
            runner.emplace(ModelWorker::run_inline(std::move(*model)));
        }
        if (runner) {
            model_ = std::make_unique<ModelStage>(std::move(*runner), status_,
                                                  mode == NoiseSuppression::Advanced ? 3u : 5u);
            kind_ = StageKind::Model;
        } else {
            TSN_ERROR_F(kTarget, (log::Fields{{"mode", std::string(mode_log_name(mode))}, {"error", error}}),
                        "The model did not start, so Standard runs instead");
            status_->set_state(ModelState::LoadFailed);
            kind_ = StageKind::Standard;
        }
        break;
    }
    }

    if (kind_ != StageKind::Off && config.gate_enabled) {
        const VoiceGateSettings settings{config.gate_mode, config.silero_threshold, config.gate_rise_ratio,
                                         config.gate_floor_fall, config.gate_floor_rise};
        // A model needs no delay here, since its stage already holds back the gate inputs in each
        // slot.
        const std::size_t delay = kind_ == StageKind::Standard ? 2 : kind_ == StageKind::Strong ? 1 : 0;
        gate_.emplace(settings, delay);
    }
    if (config.silero_wanted || (gate_ && config.gate_mode == 1)) silero_.emplace(SileroVad::from_embedded());
    if (config.echo_cancellation) echo_.emplace(0.03f, true);
    // Strong also runs the standard denoiser when there is a gate, which needs its voice
    // probability; the audio it makes is then unused.
    if (kind_ == StageKind::Standard || kind_ == StageKind::Model || gate_) standard_ = StandardDenoiser::create();

    // Reserved up front so that appending on the capture thread does not allocate while the frames
    // of one call fit.
    output_.reserve(kOutputCapacity);
    frame_processing_ = kind_ != StageKind::Off || echo_.has_value();
}

NoiseFilter::NoiseFilter(NoiseFilter&&) noexcept = default;
NoiseFilter& NoiseFilter::operator=(NoiseFilter&&) noexcept = default;
NoiseFilter::~NoiseFilter() = default;

bool NoiseFilter::model_active() const { return model_ && model_->active; }
float NoiseFilter::model_mix() const { return model_ ? model_->mix : 1.0f; }
std::size_t NoiseFilter::pending_frames() const { return model_ ? model_->pending : 0; }

bool NoiseFilter::run_silero_if_wanted() {
    if (!silero_ || !(gate_ || want_voice_opinion_)) return false;
    (void)silero_->voice_probability(frame_);
    return true;
}

std::span<const float> NoiseFilter::process_sample(float sample) {
    output_.clear();
    // A NaN or an infinity becomes silence: the model's high-pass filter keeps state, and a single
    // NaN would stay in it.
    const float x = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
    frame_[position_] = x;

    // Without frame processing each sample is answered at once, and a frame is gathered for the
    // voice detector alone.
    if (!frame_processing_) {
        output_.push_back(x);
        meter_.push(x);
        if (want_voice_opinion_ && silero_ && ++position_ == kFrame) {
            position_ = 0;
            (void)silero_->voice_probability(frame_);
        }
        return output_;
    }

    if (++position_ < kFrame) return output_;
    position_ = 0;
    process_frame();
    return output_;
}

void NoiseFilter::process_frame() {
    // Works in place and comes first, so the denoisers, the voice detector and the gate all get
    // the frame after echo cancellation.
    if (echo_) echo_->process_frame(frame_);
    // The standard denoiser and RNNoise work on a 16-bit scale: 0.5 becomes 16384, and multiplying
    // by 2^-15 brings it back.
    for (std::size_t i = 0; i < kFrame; ++i) scaled_[i] = frame_[i] * kToSixteenBit;
    if (kind_ == StageKind::Model) {
        process_model_frame();
        return;
    }

    output_.assign(kFrame, 0.0f);
    std::span<float, kFrame> out(output_.data(), kFrame);
    if (standard_) {
        standard_probability_ = standard_->process(kind_ == StageKind::Standard ? out : std::span<float, kFrame>(standard_output_), scaled_);
    } else if (kind_ == StageKind::Standard) {
        std::copy(scaled_.begin(), scaled_.end(), out.begin());  // no denoiser could be made: pass through
    }
    if (kind_ == StageKind::Off) std::copy(scaled_.begin(), scaled_.end(), out.begin());
    if (kind_ == StageKind::Strong) (void)rnnoise2::rnnoise_process_frame(strong_.get(), out.data(), scaled_.data());
    for (float& y : out) y *= kFromSixteenBit;
    // Metered before the gate, so a closed gate does not change the measured level.
    meter_.push(out);
    run_silero_if_wanted();
    if (gate_)
        gate_->process(scaled_, standard_probability_, silero_ ? 1u : 0u, silero_probability(), out);
}

void NoiseFilter::process_model_frame() {
    ModelStage& m = *model_;
    if (standard_) {
        standard_probability_ = standard_->process(standard_output_, scaled_);
        for (float& y : standard_output_) y *= kFromSixteenBit;
    } else {
        standard_output_ = frame_;
    }
    run_silero_if_wanted();

    GateInput gate_input;
    gate_input.silero_valid = gate_ && silero_ ? 1u : 0u;
    gate_input.silero_probability = silero_probability();
    gate_input.detector = scaled_;
    gate_input.standard_probability = standard_probability_;

    // A frame is wanted when it comes in, but no sooner than a frame's time after the one before:
    // a burst of buffered capture (a server that stalled) is due at the pace it was recorded, not
    // all at once, and a worker that keeps that pace misses none of it.
    std::optional<Clock::time_point> due;
    // `active` is tested first because `runner` is null once the worker has been retired.
    if (m.active && m.runner->is_thread()) {
        due = now_();
        // Three frames that arrive together at time t are due at t, t + kFrameTime and t + 2 *
        // kFrameTime.
        if (m.last_due && *m.last_due + kFrameTime > *due) due = *m.last_due + kFrameTime;
        m.last_due = due;
    }

    if (m.pending < kPendingSlots) {
        // An index is taken only when a slot is free, so queued indices are consecutive and
        // increase, as `pop_frame` requires.
        const std::uint64_t index = m.next_index++;
        if (m.active) {
            // Only the model gets the high-passed signal; the fallback comes from the unfiltered
            // frame. The filter keeps state, so frames must pass through it in order.
            for (std::size_t i = 0; i < kFrame; ++i) m.model_frame.samples[i] = m.high_pass.process(frame_[i]);
            m.model_frame.index = index;
            m.runner->submit(m.model_frame);
        }
        PendingSlot& slot = m.slots[(m.head + m.pending) % kPendingSlots];
        slot.due = due;
        slot.index = index;
        slot.fallback = standard_output_;
        // Goes on after the model is given up, so the fallback keeps its delay and does not jump
        // in time. With a latency of 3, slot 10 leaves with the standard output of frame 8.
        m.fallback_ring.push_through(slot.fallback);
        slot.gate = gate_input;
        m.gate_ring.push_through(slot.gate);
        ++m.pending;
    }  // else the frame is lost: the oldest pending one is given up at the next drain

    // An inline result is ready by now and a given-up model leaves just the fallback, so both
    // drain here; without a time no slot counts as late.
    if (!m.active || !m.runner->is_thread()) drain_model_output(std::nullopt);
}

std::span<const float> NoiseFilter::drain_model_output(std::optional<Clock::time_point> now) {
    if (kind_ != StageKind::Model) return output_;
    ModelStage& m = *model_;
    ModelStatus& status = *m.status;

    while (m.pending > 0) {
        PendingSlot& slot = m.slots[m.head];
        const bool late = now && slot.due && *now - *slot.due >= kLateAfter;
        const ModelFrame* result = m.active ? m.runner->pop_frame(slot.index) : nullptr;

        if (result) {
            const ModelState state = status.current_state();
            float target = 0.0f;
            // A model already judged too slow is faded out even while its results arrive. Starting
            // from all model, the mix goes 0.25, 0.5, 0.75, 1 over four frames.
            if (state == ModelState::TooSlow || state == ModelState::LoadFailed) {
                target = 1.0f;
            } else if (!m.advance_window()) {
                m.consecutive_misses = 0;
                if (m.window_misses >= kWindowMissLimit) status.set_state(ModelState::TooSlow);
            }
            const float old_mix = m.mix;
            const float new_mix = target > old_mix ? std::min(old_mix + kMixStep, target) : std::max(old_mix - kMixStep, target);
            for (std::size_t i = 0; i < kFrame; ++i) {
                // Ramps the weight across the frame and ends on `new_mix`, where the next frame
                // picks up, so there is no step in level. From 1.0 to 0.75, sample 240 of 480 has
                // weight 0.875.
                const float w = old_mix + static_cast<float>(i + 1) * (new_mix - old_mix) / static_cast<float>(kFrame);
                m.out[i] = slot.fallback[i] * w + result->samples[i] * (1.0f - w);
            }
            m.mix = new_mix;
        } else {
            // Stops at the oldest frame, since output must stay in order. A full queue, a late
            // frame or a given-up model ends the wait, and the fallback goes out.
            if (m.pending < kPendingSlots && !late && m.active) break;  // the model may still deliver
            if (m.active) {
                status.misses.fetch_add(1, std::memory_order_relaxed);
                m.advance_window();
                ++m.consecutive_misses;
                ++m.window_misses;
                if (m.consecutive_misses >= kConsecutiveMissLimit || m.window_misses >= kWindowMissLimit)
                    status.set_state(ModelState::TooSlow);
            }
            // There are no model samples to blend, so the fallback takes over at once; later
            // results fade the model back in by 0.25 a frame.
            m.mix = 1.0f;
            m.out = slot.fallback;
        }

        const ModelState state = status.current_state();
        // Holds the worker until none of the model is heard. This has to follow the mixing,
        // because `result` points into the worker handed over here. Slots still pending then leave
        // as fallback in this same loop.
        if (m.active && (state == ModelState::TooSlow || state == ModelState::LoadFailed) && m.mix >= 1.0f) {
            // Halted here, freed by the engine thread: the capture thread frees nothing.
            m.runner->halt();
            status.retire(std::move(m.runner));
            m.active = false;
        }

        status.frames.fetch_add(1, std::memory_order_relaxed);
        // `slot` can still be read below, as its storage is reused only when another frame is
        // queued.
        m.head = (m.head + 1) % kPendingSlots;
        --m.pending;

        meter_.push(m.out);
        if (gate_)
            gate_->process(slot.gate.detector, slot.gate.standard_probability, slot.gate.silero_valid,
                           slot.gate.silero_probability, m.out);
        // Appends, since one call can release several frames; the next `process_sample` empties
        // the buffer.
        output_.insert(output_.end(), m.out.begin(), m.out.end());
    }
    return output_;
}

}  // namespace tsn::dsp
