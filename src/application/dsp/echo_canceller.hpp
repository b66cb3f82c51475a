#pragma once
// Removes from the microphone what the program itself plays and the microphone hears again.
// 48000 Hz mono capture and mono render (the far end) in 480-sample (10 ms) frames.
//
//   EchoCanceller aec(0.03f, true);
//   aec.push_far_end(reference);       // capture path, before each capture buffer
//   aec.process_frame(frame);          // noise filter, each 480-sample frame, in place
//
// The far end waits in a buffer of eight frames; when more arrives than is consumed, its oldest
// 480-sample blocks are dropped and counted. A component result that is not finite gives that
// frame back unprocessed and turns the stage off for good. No allocation after construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tsn::dsp {

// The echo-cancelling component behind the stage: 480-sample mono frames at 48000 Hz.
class EchoComponent {
public:
    virtual ~EchoComponent() = default;
    // Analyses one far-end frame; `scratch` receives the component's render output.
    virtual void analyze_render(const float* frame, float* scratch) = 0;
    // Cancels the echo of one capture frame from `input` into `output`.
    virtual void process_capture(const float* input, float* output) = 0;
    // Echo return loss enhancement in dB and the estimated delay, when the component has them.
    virtual std::optional<double> erle_db() = 0;
    virtual std::optional<std::uint32_t> delay_estimate() = 0;
    // Samples the component gives out before the first capture sample it was handed.
    virtual std::uint32_t start_delay() const { return 0; }
};

// The WebRTC-style component of the audio-processing library: AEC3 with webrtc-audio-processing
// 1.x, the classic adaptive canceller with 0.3. `option` switches the classic canceller's
// delay-agnostic mode; AEC3 always finds the delay itself. Neither library lets its echo-path
// gain be set, so `echo_path_gain` is accepted and not used. The classic canceller delays the
// capture by a few milliseconds more once it has seen a far end, and the step from one delay to
// the other leaves a near-silent gap in the capture: the component is given a silent far-end frame
// when made, so that its delay is the longer one from the first capture frame on.
std::unique_ptr<EchoComponent> make_webrtc_echo_component(float echo_path_gain, bool option);

class EchoCanceller {
public:
    static constexpr std::size_t kFrame = 480;
    static constexpr std::size_t kFarEndCapacity = 8 * kFrame;

    EchoCanceller(float echo_path_gain, bool option);
    explicit EchoCanceller(std::unique_ptr<EchoComponent> component);

    // Appends far-end samples (not finite → 0, else clamped to ±1).
    void push_far_end(std::span<const float> reference);
    // Drops the oldest 480 far-end samples (a full window that nothing consumed) and counts it.
    void drop_far_end_frame();
    // Cancels the echo of one frame in place; a frame of another size is left as it is.
    void process_frame(std::span<float> frame);

    std::optional<double> erle_db() const { return processor_->erle_db(); }
    std::optional<std::uint32_t> delay_estimate() const { return processor_->delay_estimate(); }
    std::uint32_t start_delay() const { return processor_->start_delay(); }
    std::uint64_t dropped_reference_frames() const { return dropped_reference_frames_; }
    std::uint64_t far_end_fill() const { return far_end_fill_; }
    bool failed() const { return failed_; }

private:
    std::unique_ptr<EchoComponent> processor_;
    std::array<float, kFarEndCapacity> far_end_{};
    std::array<float, kFrame> render_scratch_{};
    std::array<float, kFrame> near_copy_{};
    std::uint64_t far_end_fill_ = 0;
    std::uint64_t dropped_reference_frames_ = 0;
    bool failed_ = false;
};

}  // namespace tsn::dsp
