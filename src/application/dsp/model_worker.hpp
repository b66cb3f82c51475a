#pragma once
// Runs a neural denoiser on 480-sample (10 ms) frames, either inline on the caller's thread or on
// the "tessarindo-denoise" thread, which trades frames with the capture thread through two
// single-producer single-consumer rings of 32 frames.
//
//   auto worker = spawn_model_worker(std::move(model), status);   // or ModelWorker::run_inline
//   worker->submit(frame);                  // frame.index increasing
//   if (const ModelFrame* r = worker->pop_frame(frame.index)) ...   // later; none while missing
//   worker->halt();                         // once; the thread ends within 100 ms by itself
//   status->retire(std::move(worker_ptr));  // the engine thread frees it (release_retired)
//
// The capture side never waits, locks, allocates or frees: a full input ring drops the frame, a
// full output ring drops the result, and the noise filter notices the missing index. A worker it
// gives up is halted there and freed elsewhere. The thread times every run into the stream's
// ModelStatus, parks for at most 100 ms when idle, rests briefly when busy for long (see
// realtime_rest.hpp), and is never joined.

#include "application/dsp/model_status.hpp"
#include "records/codec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace tsn::dsp {

inline constexpr std::size_t kModelFrameSize = 480;
inline constexpr std::uint64_t kNoFrameIndex = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kModelRingFrames = 32;

struct ModelFrame {
    std::array<float, kModelFrameSize> samples{};
    std::uint64_t index = kNoFrameIndex;
};

// A neural denoiser: one 48000 Hz frame in (range −1..1), one frame out. It absorbs its own
// faults; used by one thread at a time.
class ModelDenoiser {
public:
    virtual ~ModelDenoiser() = default;
    virtual void process(std::span<const float, kModelFrameSize> input, std::span<float, kModelFrameSize> output) = 0;
};

using ModelBuild = records::Result<std::unique_ptr<ModelDenoiser>>;

class ModelWorker {
public:
    // Runs the model in `submit`, on the caller's thread.
    static ModelWorker run_inline(std::unique_ptr<ModelDenoiser> model);

    ModelWorker(ModelWorker&&) noexcept;
    ModelWorker& operator=(ModelWorker&&) noexcept;
    ~ModelWorker();  // stops the runner

    bool is_thread() const { return thread_ != nullptr; }
    bool stopped() const { return halted_ || (!thread_ && !model_); }

    // Hands a frame to the model (a copy). Nothing after `stop`.
    void submit(const ModelFrame& frame);
    // The result of `index`, or none while it is missing. Indices asked for must increase.
    const ModelFrame* pop_frame(std::uint64_t index);
    // Ends the runner without freeing anything: the thread is told to end (not joined); an inline
    // model stays until the worker is dropped. Nothing runs or answers after it.
    void halt();
    // `halt`, then releases this side's ring ends and result, and an inline model.
    void stop();

private:
    struct ThreadSide;
    friend records::Result<ModelWorker> spawn_model_worker(std::unique_ptr<ModelDenoiser>, std::shared_ptr<ModelStatus>);
    ModelWorker() = default;

    std::unique_ptr<ModelDenoiser> model_;   // inline only
    std::unique_ptr<ThreadSide> thread_;     // thread only
    std::unique_ptr<ModelFrame> result_;
    bool halted_ = false;
};

// Starts the "tessarindo-denoise" thread with the model and the stream's status; the error is the
// system's text when the thread cannot be started (the model is dropped then).
records::Result<ModelWorker> spawn_model_worker(std::unique_ptr<ModelDenoiser> model, std::shared_ptr<ModelStatus> status);

}  // namespace tsn::dsp
