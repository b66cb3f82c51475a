/*
 * Runs a denoiser either inside `submit` or on a detached thread, and matches results to frames by
 * index. In thread mode a frame goes through the input ring to the model and comes back through
 * the output ring into `result_`, where `pop_frame` looks for it. The two sides share a WorkerLink
 * with the stop flag and the wake-up. Since nobody joins the thread, it owns its model and ring
 * ends and holds its own reference to the link and the status.
 */
#include "application/dsp/model_worker.hpp"

#include "application/dsp/realtime_rest.hpp"
#include "application/dsp/spsc_ring.hpp"
#include "application/dsp/thread_name.hpp"
#include "audio_host/host/mmcss.hpp"
#include "infrastructure/log/log.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

namespace tsn::dsp {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::dsp::model_worker";
constexpr auto kParkTimeout = std::chrono::milliseconds(100);

// Thread parking with a wake-up token: `unpark` before `park_for` makes the park return at once.
// Unparking is one atomic exchange, plus a wake call only when the thread is parked.
class Parker {
public:
    // Whether the thread blocked (not when a token was waiting or came before the wait).
    bool park_for(std::chrono::nanoseconds timeout) {
        // Subtracting one turns kNotified (1) into kEmpty (0), which uses up the token, and kEmpty
        // into kParked (-1), which tells `unpark` that a wake call is needed.
        if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return false;  // token consumed
        const auto ns = timeout.count();
        timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const long r = syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kParked, &ts, nullptr, 0);
        // EAGAIN means an unpark changed the state before the kernel compared it with kParked, so
        // there was no sleep; a timeout or a signal counts as blocked.
        const bool blocked = r == 0 || errno != EAGAIN;
        // Also uses up a token that came during the wait. A return does not prove there is work,
        // so the caller looks at its ring and stop flag again.
        state_.exchange(kEmpty, std::memory_order_acquire);
        return blocked;
    }
    void unpark() {
        if (state_.exchange(kNotified, std::memory_order_release) == kParked)
            syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    static constexpr int kParked = -1, kEmpty = 0, kNotified = 1;
    std::atomic<int> state_{kEmpty};
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
};

struct WorkerLink {
    std::atomic<bool> stop{false};
    Parker parker;
};

void model_worker_thread(std::unique_ptr<ModelDenoiser> model, SpscRingConsumer<ModelFrame> input,
                         SpscRingProducer<ModelFrame> output, std::shared_ptr<WorkerLink> link,
                         std::shared_ptr<ModelStatus> status) {
    name_this_thread("tessarindo-denoise");
    auto priority = audio_host::MmcssGuard::enter();
    TSN_INFO_F(kTarget, (log::Fields{{"priority", std::string(priority.description())}}),
               "Noise suppression worker started");

    // A model slower than the frames keeps the input ring full, so the thread may never park:
    // it rests now and then until the noise filter gives it up.
    AwakeBudget awake;
    ModelFrame in;
    ModelFrame out;
    while (!link->stop.load(std::memory_order_acquire)) {
        while (input.pop(in)) {
            const auto start = std::chrono::steady_clock::now();
            model->process(in.samples, out.samples);
            out.index = in.index;
            const auto elapsed = std::chrono::steady_clock::now() - start;
            (void)output.push(out);  // a full ring loses the result
            status->add_run(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
            // Checked after each frame so that a halt takes effect after the current run and not
            // after a backlog of up to 32 frames.
            if (link->stop.load(std::memory_order_acquire)) break;
            awake.rest_if_due();
        }
        if (link->stop.load(std::memory_order_acquire)) break;
        // A frame or a halt that comes after the checks above leaves a token, so the thread does
        // not sleep through it.
        if (link->parker.park_for(kParkTimeout)) awake.slept();
    }

    TSN_INFO(kTarget, "Noise suppression worker stopped");
    priority.drop();
}

}  // namespace

struct ModelWorker::ThreadSide {
    SpscRingProducer<ModelFrame> input;
    SpscRingConsumer<ModelFrame> output;
    std::shared_ptr<WorkerLink> link;
};

ModelWorker ModelWorker::run_inline(std::unique_ptr<ModelDenoiser> model) {
    ModelWorker w;
    w.model_ = std::move(model);
    w.result_ = std::make_unique<ModelFrame>();
    return w;
}

ModelWorker::ModelWorker(ModelWorker&&) noexcept = default;

ModelWorker& ModelWorker::operator=(ModelWorker&& other) noexcept {
    if (this != &other) {
        // Ends the worker being replaced; overwriting `thread_` without this would drop the link
        // while the detached thread kept running.
        stop();
        model_ = std::move(other.model_);
        thread_ = std::move(other.thread_);
        result_ = std::move(other.result_);
        halted_ = std::exchange(other.halted_, false);
    }
    return *this;
}

ModelWorker::~ModelWorker() { stop(); }

void ModelWorker::submit(const ModelFrame& frame) {
    if (halted_) return;
    if (thread_) {
        (void)thread_->input.push(frame);  // a full ring loses the frame: no result will come
        thread_->link->parker.unpark();
    } else if (model_) {
        // Overwrites the single result, so an inline result has to be fetched before the next
        // `submit`.
        model_->process(frame.samples, result_->samples);
        result_->index = frame.index;
    }
}

const ModelFrame* ModelWorker::pop_frame(std::uint64_t index) {
    if (!result_ || halted_) return nullptr;
    if (thread_) {
        // Tries the result kept by an earlier call. Asked for 5 with 3, 4 and 7 in the ring, the
        // loop below skips 3 and 4, keeps 7 and answers none; asking for 6 then answers none from
        // here, and asking for 7 returns it. kNoFrameIndex is the largest value, so without its
        // own test it would pass for a later frame.
        if (result_->index != kNoFrameIndex && result_->index >= index)
            return result_->index == index ? result_.get() : nullptr;
        while (thread_->output.pop(*result_)) {
            if (result_->index < index) continue;
            return result_->index == index ? result_.get() : nullptr;  // a later one stays for later
        }
    }
    return result_->index == index ? result_.get() : nullptr;
}

void ModelWorker::halt() {
    if (halted_) return;
    halted_ = true;
    if (thread_) {
        // The flag is set before the wake-up, so the woken thread sees it and ends instead of
        // parking again.
        thread_->link->stop.store(true, std::memory_order_release);
        thread_->link->parker.unpark();
    }
}

void ModelWorker::stop() {
    // Has to come before the resets, because it reaches the thread through the link in `thread_`.
    // The thread keeps its own references, so releasing this side takes nothing away from it.
    halt();
    thread_.reset();
    model_.reset();
    result_.reset();
}

records::Result<ModelWorker> spawn_model_worker(std::unique_ptr<ModelDenoiser> model, std::shared_ptr<ModelStatus> status) {
    auto [in_producer, in_consumer] = make_spsc_ring<ModelFrame>(kModelRingFrames);
    auto [out_producer, out_consumer] = make_spsc_ring<ModelFrame>(kModelRingFrames);
    auto link = std::make_shared<WorkerLink>();
    try {
        std::thread t(model_worker_thread, std::move(model), std::move(in_consumer), std::move(out_producer), link,
                      std::move(status));
        t.detach();
    } catch (const std::system_error& e) {
        return records::Result<ModelWorker>::failure(e.what());
    }
    ModelWorker w;
    w.thread_ = std::make_unique<ModelWorker::ThreadSide>(ModelWorker::ThreadSide{std::move(in_producer), std::move(out_consumer), std::move(link)});
    w.result_ = std::make_unique<ModelFrame>();
    return w;
}

}  // namespace tsn::dsp
