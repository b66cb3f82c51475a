/*
 * Drives a ModelWorker with scripted models and checks how frames travel from submit through the
 * model to pop_frame. Most tests start a real thread through Spawned, wait on the shared status or
 * probe until the worker has got far enough, and only then look at results, logs or thread data.
 * One test runs the model inline, where no waiting is needed.
 */
#include "application/dsp/model_worker.hpp"

#include "noise_fakes.hpp"

#include <gtest/gtest.h>

namespace tsn {
namespace {

using dsp::ModelFrame;
using dsp::ModelStatus;
using dsp::ModelWorker;
using noise_test::eventually;
using noise_test::Logs;
using noise_test::ModelProbe;
using noise_test::ScriptedModel;

ModelFrame frame_with(std::uint64_t index, float value) {
    ModelFrame f;
    f.samples.fill(value);
    f.index = index;
    return f;
}

// Holds a worker together with the probe its model reports to and the status it counts in; both
// are shared, so the test can read them while the thread runs.
struct Spawned {
    std::shared_ptr<ModelProbe> probe = std::make_shared<ModelProbe>();
    std::shared_ptr<ModelStatus> status = std::make_shared<ModelStatus>();
    std::optional<ModelWorker> worker;

    explicit Spawned(ScriptedModel::Fn fn, bool gated = false) {
        auto w = dsp::spawn_model_worker(std::make_unique<ScriptedModel>(probe, std::move(fn), gated), status);
        EXPECT_TRUE(w) << w.error();
        worker.emplace(std::move(*w));
    }
    // The gate opens before the members are destroyed, so a model still waiting at it can return
    // and its thread can end.
    ~Spawned() { probe->open(); }
    // False if the count is not reached before the wait gives up.
    bool ran(std::uint64_t n) const {
        return eventually([&] { return status->model_frames.load() >= n; });
    }
    std::uint64_t thread() const {
        // The worker's thread writes the probe, so reads of its plain fields take the lock.
        std::lock_guard lock(probe->mu);
        return probe->thread;
    }
};

TEST(ModelWorker, RunsFramesOnItsThreadAndTimesThem) {
    Logs::get();
    Spawned s(noise_test::copy_input(2.0f));
    for (std::uint64_t i = 0; i < 5; ++i) s.worker->submit(frame_with(i, 0.1f * static_cast<float>(i)));
    // All results must exist first, as pop_frame does not wait for a missing one.
    ASSERT_TRUE(s.ran(5));

    for (std::uint64_t i = 0; i < 5; ++i) {
        const ModelFrame* r = s.worker->pop_frame(i);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->index, i);
        EXPECT_FLOAT_EQ(r->samples[479], 0.2f * static_cast<float>(i));
    }
    EXPECT_EQ(s.status->model_frames.load(), 5u);
    // The total time includes the slowest run, so it cannot be smaller.
    EXPECT_GE(s.status->busy_us.load(), s.status->slowest_us.load());
    EXPECT_EQ(s.probe->thread_name, "tessarindo-deno");  // "tessarindo-denoise", cut to the system's 15
    EXPECT_EQ(s.status->frames.load(), 0u);              // slots are the noise filter's to count
}

TEST(ModelWorker, KeepsALaterResultForItsOwnCallAndSkipsOlderOnes) {
    Spawned s(noise_test::copy_input());
    s.worker->submit(frame_with(7, 0.7f));
    ASSERT_TRUE(s.ran(1));
    // The ring's first result is 7, too new for this call: the caller gets null and 7 is held back
    // for its own call.
    EXPECT_EQ(s.worker->pop_frame(6), nullptr);

    s.worker->submit(frame_with(8, 0.8f));
    ASSERT_TRUE(s.ran(2));
    const ModelFrame* seven = s.worker->pop_frame(7);  // the kept frame; the ring holds 8
    ASSERT_NE(seven, nullptr);
    EXPECT_FLOAT_EQ(seven->samples[0], 0.7f);
    ASSERT_NE(s.worker->pop_frame(8), nullptr);

    for (std::uint64_t i = 9; i < 12; ++i) s.worker->submit(frame_with(i, 0.0f));
    ASSERT_TRUE(s.ran(5));
    const ModelFrame* eleven = s.worker->pop_frame(11);  // 9 and 10 are read and dropped
    ASSERT_NE(eleven, nullptr);
    EXPECT_EQ(eleven->index, 11u);
    EXPECT_EQ(s.worker->pop_frame(12), nullptr);
}

TEST(ModelWorker, AFullInputRingLosesTheFrame) {
    Spawned s(noise_test::copy_input(), /*gated=*/true);
    s.worker->submit(frame_with(0, 0.0f));
    // Frame 0 is off the ring (the worker waits inside the model): 32 more fit, the 33rd is lost.
    ASSERT_TRUE(eventually([&] { return s.probe->entered.load() == 1; }));
    // Frames 1 to 32 fill the ring and 33 finds no room. With frame 0 that makes 33 runs, the last
    // with sample value 32, so the newest frame is the one lost.
    for (std::uint64_t i = 1; i <= 33; ++i) s.worker->submit(frame_with(i, static_cast<float>(i)));
    s.probe->open();
    ASSERT_TRUE(s.ran(33));
    // A 34th run would mean that the frame had been queued after all.
    EXPECT_FALSE(eventually([&] { return s.status->model_frames.load() > 33; }, std::chrono::milliseconds(100)));
    std::lock_guard lock(s.probe->mu);
    ASSERT_EQ(s.probe->first_samples.size(), 33u);
    EXPECT_EQ(s.probe->first_samples.back(), 32.0f);
}

TEST(ModelWorker, AStopWakesAnIdleWorkerWhichEnds) {
    auto& logs = Logs::get();
    Spawned s(noise_test::copy_input());
    s.worker->submit(frame_with(0, 0.0f));
    ASSERT_TRUE(s.ran(1));
    // Taken before the stop, to pick this worker's lines out of the shared log.
    const std::uint64_t worker = s.thread();
    EXPECT_EQ(logs.count("Noise suppression worker started", worker), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // parked by now

    const auto before = std::chrono::steady_clock::now();
    s.worker->stop();
    ASSERT_TRUE(eventually([&] { return s.probe->destroyed.load(); }));
    // A parked worker that the stop did not wake would overrun this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(logs.count("Noise suppression worker stopped", worker), 1u);
    EXPECT_TRUE(s.worker->stopped());
    // Result 0 was finished but never popped; after a stop it is no longer given out.
    EXPECT_EQ(s.worker->pop_frame(0), nullptr);
    s.worker->submit(frame_with(0, 0.0f));  // nothing runs any more
}

TEST(ModelWorker, SaysWhichPriorityItGot) {
    struct Case {
        bool task, thread;
        const char* description;
    };
    for (const Case& c : {Case{true, true, "MMCSS Pro Audio, high"}, Case{false, true, "time critical (MMCSS refused)"},
                          Case{false, false, "normal (MMCSS and time critical refused)"}}) {
        auto& logs = Logs::get();
        // The two flags say which requests the fake grants. It is declared outside the inner block
        // so that it outlives the worker that uses it.
        noise_test::FakeScheduler scheduler(c.task, c.thread);
        noise_test::SchedulerScope scope(&scheduler);
        {
            Spawned s(noise_test::copy_input());
            s.worker->submit(frame_with(0, 0.5f));
            ASSERT_TRUE(s.ran(1));  // runs whatever priority it got
            EXPECT_NE(s.worker->pop_frame(0), nullptr);
            const std::uint64_t worker = s.thread();
            const auto started = logs.with_message("Noise suppression worker started", worker);
            ASSERT_EQ(started.size(), 1u);
            EXPECT_EQ(started[0].field("priority"), c.description);
            s.worker->stop();
            // The thread ends on its own time, so its last log line and its leaving of the task
            // are checked only after the model is gone.
            ASSERT_TRUE(eventually([&] { return s.probe->destroyed.load(); }));
            EXPECT_EQ(logs.count("Noise suppression worker stopped", worker), 1u);
            EXPECT_TRUE(scheduler.joined(worker));
            EXPECT_EQ(scheduler.left(worker), c.task ? 1 : 0);  // the task is left when the thread ends
        }
    }
}

TEST(ModelWorker, InlineRunsInSubmitOnTheCallersThread) {
    auto probe = std::make_shared<ModelProbe>();
    auto worker = ModelWorker::run_inline(std::make_unique<ScriptedModel>(probe, noise_test::copy_input(-1.0f)));
    EXPECT_FALSE(worker.is_thread());
    worker.submit(frame_with(3, 0.25f));
    // The result is there at once, because submit has already run the model.
    const ModelFrame* r = worker.pop_frame(3);
    ASSERT_NE(r, nullptr);
    EXPECT_FLOAT_EQ(r->samples[100], -0.25f);
    EXPECT_EQ(worker.pop_frame(4), nullptr);
    EXPECT_EQ(probe->thread_name, noise_test::this_thread_name());

    worker.stop();
    // No wait here either: an inline stop destroys the model before it returns.
    EXPECT_TRUE(probe->destroyed.load());
    EXPECT_EQ(worker.pop_frame(3), nullptr);
}

}  // namespace
}  // namespace tsn
