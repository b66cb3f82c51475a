/*
 * Cancels echo by feeding played audio and microphone frames to a WebRTC audio processor, with one
 * of two component classes chosen at compile time. push_far_end collects cleaned reference samples
 * in far_end_; process_frame first passes every whole waiting block to the component, then cancels
 * the capture frame in place. Both change the same buffer and fill count without a lock, so their
 * calls must not overlap. ApmComponent holds the stream handling common to both library releases,
 * and its subclasses add settings and statistics.
 */
#include "application/dsp/echo_canceller.hpp"

#if TSN_WEBRTC_APM_AEC3
#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>
#else
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tsn::dsp {

namespace {

// Where an impulse comes out of a component of its own, found once.
template <class Component>
std::uint32_t impulse_delay() {
    // Measured once per component type on a separate instance, so no live canceller is disturbed.
    // An impulse goes into sample 0, followed by silence, and the largest output over three frames
    // (1440 samples, 30 ms) marks the delay. A peak at sample 30 of the second frame gives 480 +
    // 30 = 510; an all-zero output gives 0.
    static const std::uint32_t delay = [] {
        Component probe(true);
        std::array<float, EchoCanceller::kFrame> in{}, out{};
        in[0] = 0.5f;
        std::uint32_t at = 0;
        float peak = 0.0f;
        for (std::uint32_t f = 0; f < 3; ++f) {
            probe.process_capture(in.data(), out.data());
            in[0] = 0.0f;
            for (std::uint32_t i = 0; i < EchoCanceller::kFrame; ++i)
                if (std::fabs(out[i]) > peak) peak = std::fabs(out[i]), at = f * EchoCanceller::kFrame + i;
        }
        return at;
    }();
    return delay;
}

// The library's processor at 48000 Hz mono, one 10 ms frame a call, whichever release holds it
// (`Handle` owns the processor).
template <class Handle>
class ApmComponent : public EchoComponent {
public:
    // The library takes one pointer per channel, hence the one-element arrays. Its render output
    // goes to `scratch`, so the caller's frame is not altered.
    void analyze_render(const float* frame, float* scratch) override {
        const float* src[1] = {frame};
        float* dest[1] = {scratch};
        apm_->ProcessReverseStream(src, stream_, stream_, dest);
    }

    void process_capture(const float* input, float* output) override {
        const float* src[1] = {input};
        float* dest[1] = {output};
        // The canceller finds the delay itself (AEC3 always, 0.3 when delay-agnostic); the call is
        // still required per frame.
        apm_->set_stream_delay_ms(0);
        // When the library reports an error, the capture frame is passed on unprocessed, so
        // `output` is filled either way.
        if (apm_->ProcessStream(src, stream_, stream_, dest) != webrtc::AudioProcessing::kNoError)
            std::memcpy(output, input, EchoCanceller::kFrame * sizeof(float));
    }

protected:
    // Sets up the streams and feeds the render side one frame of silence.
    void start() {
        // The four entries are capture input and output, then render input and output; one shared
        // format means no conversion between them. A subclass must have set apm_ before it calls
        // start().
        const webrtc::ProcessingConfig streams = {{stream_, stream_, stream_, stream_}};
        apm_->Initialize(streams);
        std::array<float, EchoCanceller::kFrame> silence{}, scratch{};
        analyze_render(silence.data(), scratch.data());
    }

    webrtc::StreamConfig stream_{48000, 1};
    Handle apm_;
};

#if TSN_WEBRTC_APM_AEC3

// AEC3 with its default settings, at 48000 Hz inside whatever the processor would pick. It always
// finds the delay itself, so `delay_agnostic` changes nothing; its settings (the echo path's gain
// among them) are not reachable through the library's public interface. The residual echo
// detector, whose figures nothing reads, is off.
class WebrtcEchoComponent final : public ApmComponent<rtc::scoped_refptr<webrtc::AudioProcessing>> {
public:
    explicit WebrtcEchoComponent(bool /*delay_agnostic*/) {
        apm_ = webrtc::AudioProcessingBuilder().Create();
        webrtc::AudioProcessing::Config config;
        config.pipeline.maximum_internal_processing_rate = 48000;
        config.echo_canceller.enabled = true;
        config.echo_canceller.mobile_mode = false;
        config.residual_echo_detector.enabled = false;
        // Applied before start(), so that the silent render frame already reaches the enabled
        // canceller.
        apm_->ApplyConfig(config);
        start();
    }

    std::optional<double> erle_db() override {
        const auto erle = apm_->GetStatistics().echo_return_loss_enhancement;
        if (!erle || !std::isfinite(*erle)) return std::nullopt;
        return *erle;
    }

    std::optional<std::uint32_t> delay_estimate() override {
        const auto delay = apm_->GetStatistics().delay_ms;
        // A negative delay counts as no estimate, which also keeps the cast to unsigned from
        // giving a huge number.
        if (!delay || *delay < 0) return std::nullopt;
        return static_cast<std::uint32_t>(*delay);
    }

    std::uint32_t start_delay() const override { return impulse_delay<WebrtcEchoComponent>(); }
};

#else

class WebrtcEchoComponent final : public ApmComponent<std::unique_ptr<webrtc::AudioProcessing>> {
public:
    explicit WebrtcEchoComponent(bool delay_agnostic) {
        webrtc::Config config;
        // The config takes ownership of the option objects passed to Set, so they are not deleted
        // here.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(delay_agnostic));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        // Borrowed from apm_, which keeps ownership. The metrics and delay logging enabled below
        // supply erle_db() and delay_estimate().
        auto* aec = apm_->echo_cancellation();
        aec->enable_drift_compensation(false);
        aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
        aec->enable_metrics(true);
        aec->enable_delay_logging(true);
        aec->Enable(true);
        start();
    }

    std::optional<double> erle_db() override {
        webrtc::EchoCancellation::Metrics m{};
        if (apm_->echo_cancellation()->GetMetrics(&m) != webrtc::AudioProcessing::kNoError) return std::nullopt;
        // The library's "not measured yet" value.
        if (m.echo_return_loss_enhancement.instant <= kUnset) return std::nullopt;
        return static_cast<double>(m.echo_return_loss_enhancement.instant);
    }

    std::optional<std::uint32_t> delay_estimate() override {
        // Starts at -1, so a median the library leaves unset or reports as negative gives no
        // estimate.
        int median = -1, deviation = -1;
        float poor = 0.0f;
        if (apm_->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poor) != webrtc::AudioProcessing::kNoError ||
            median < 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(median);
    }

    std::uint32_t start_delay() const override { return impulse_delay<WebrtcEchoComponent>(); }

private:
    static constexpr int kUnset = -100;
};

#endif

}  // namespace

std::unique_ptr<EchoComponent> make_webrtc_echo_component(float /*echo_path_gain*/, bool option) {
    return std::make_unique<WebrtcEchoComponent>(option);
}

EchoCanceller::EchoCanceller(float echo_path_gain, bool option)
    : EchoCanceller(make_webrtc_echo_component(echo_path_gain, option)) {}

// The component must not be null: process_frame and the statistics getters use it without a test.
EchoCanceller::EchoCanceller(std::unique_ptr<EchoComponent> component) : processor_(std::move(component)) {}

void EchoCanceller::push_far_end(std::span<const float> reference) {
    for (float x : reference) {
        // Makes room before the write, so the index stays below the capacity of 3840. Pushing 4000
        // samples into an empty buffer drops one block at sample 3841, leaving 3360, and ends with
        // 3520 waiting and one drop counted.
        if (far_end_fill_ == kFarEndCapacity) {
            std::copy(far_end_.begin() + kFrame, far_end_.end(), far_end_.begin());
            far_end_fill_ -= kFrame;
            ++dropped_reference_frames_;
        }
        // Cleaned on entry, so the component gets only finite samples within ±1 from the far end.
        far_end_[far_end_fill_++] = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    }
}

void EchoCanceller::drop_far_end_frame() {
    // With fewer than 480 samples waiting, say 300, all of them go, and the call still counts as
    // one dropped frame.
    const std::uint64_t drop = std::min<std::uint64_t>(far_end_fill_, kFrame);
    std::copy(far_end_.begin() + static_cast<std::ptrdiff_t>(drop), far_end_.begin() + static_cast<std::ptrdiff_t>(far_end_fill_),
              far_end_.begin());
    far_end_fill_ -= drop;
    ++dropped_reference_frames_;
}

void EchoCanceller::process_frame(std::span<float> frame) {
    // After a failure, frames pass through untouched and the far end is no longer drained, so
    // later pushes fill the buffer and then count drops.
    if (failed_) return;
    // Runs before the capture step, so the component knows the played audio before it looks for
    // its echo. With 1100 samples waiting, two blocks are analysed and the last 140 move to the
    // front. This also happens when the capture frame has the wrong size.
    if (far_end_fill_ >= kFrame) {
        const std::size_t blocks = far_end_fill_ / kFrame;
        for (std::size_t b = 0; b < blocks; ++b)
            processor_->analyze_render(far_end_.data() + b * kFrame, render_scratch_.data());
        const std::size_t rest = far_end_fill_ % kFrame;
        std::copy_n(far_end_.begin() + blocks * kFrame, rest, far_end_.begin());
        far_end_fill_ = rest;
    }
    if (frame.size() != kFrame) return;
    // The component reads from this copy while writing into `frame`; the copy also restores the
    // original samples if the result is not finite.
    std::copy(frame.begin(), frame.end(), near_copy_.begin());
    processor_->process_capture(near_copy_.data(), frame.data());
    if (!std::all_of(frame.begin(), frame.end(), [](float x) { return std::isfinite(x); })) {
        std::copy(near_copy_.begin(), near_copy_.end(), frame.begin());
        failed_ = true;
    }
}

}  // namespace tsn::dsp
