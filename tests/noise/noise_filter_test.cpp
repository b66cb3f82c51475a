/*
 * Feeds audio to the noise filter one sample at a time and checks what comes out, when it comes
 * out and which state the filter reports. Modes that denoise in place answer from the sample call
 * itself and are compared with a direct run of the same denoiser. Models on a worker answer only
 * through a later drain, so those tests hold the model back with permits and move a simulated
 * clock by hand to decide whether a result is on time or late. The fallback path is checked by
 * content too: a missed frame must carry the standard denoiser's output, delayed to line up with
 * the model's.
 */
#include "application/dsp/noise_filter.hpp"

#include "application/dsp/deep_filter.hpp"
#include "application/dsp/inference.hpp"
#include "heap_watch.hpp"
#include "noise_fakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace tsn {
namespace {

using dsp::NoiseFilter;
using dsp::StageKind;
using noise_test::eventually;
using noise_test::Logs;
using noise_test::ModelProbe;
using noise_test::ScriptedModel;
using records::NoiseSuppression;
using Frame = std::array<float, 480>;

dsp::NoiseFilterConfig config_for(NoiseSuppression mode, bool gate = false, bool echo = false, bool worker = true) {
    dsp::NoiseFilterConfig c;
    c.mode = static_cast<std::uint8_t>(mode);
    c.gate_enabled = gate ? 1 : 0;
    c.echo_cancellation = echo ? 1 : 0;
    c.use_worker = worker ? 1 : 0;
    // Zero here does not keep Silero out once the gate is on: BuildsTheStagesOfEachMode uses this
    // config with gate_enabled at 1 and expects Silero in every mode that has a gate.
    c.silero_wanted = 0;
    return c;
}

dsp::ModelFactory scripted(std::shared_ptr<ModelProbe> probe, ScriptedModel::Fn fn, bool gated = false) {
    // Captures by value, so the factory can outlive this call. Every model it builds reports to
    // the same probe, and the requested mode and parameters are ignored.
    return [=](NoiseSuppression, const dsp::ModelParameters&) -> dsp::ModelBuild {
        return std::unique_ptr<dsp::ModelDenoiser>(std::make_unique<ScriptedModel>(probe, fn, gated));
    };
}

// A voice-like tone with some noise, frame by frame.
std::vector<Frame> test_frames(std::size_t count) {
    std::vector<Frame> frames(count);
    // The fixed seed makes the noise the same in every run, and the unsigned product wraps modulo
    // 2^32 by definition. Dividing by 2^32 and subtracting 0.5 gives noise within ±0.025, so the
    // signal peaks near 0.325 and stays clear of the filter's clamp at ±1.
    std::uint32_t s = 1;
    for (std::size_t f = 0; f < count; ++f)
        for (std::size_t i = 0; i < 480; ++i) {
            // Counts samples across frames so that the tone has no phase jump at a frame boundary.
            // At 300 Hz and 48 kHz a period is 160 samples, three to a frame.
            const double n = static_cast<double>(f * 480 + i);
            s = s * 1664525u + 1013904223u;
            frames[f][i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 300.0 * n / 48000.0) +
                                              0.05 * (static_cast<double>(s) / 4294967296.0 - 0.5));
        }
    return frames;
}

// What the standard denoiser (or RNNoise 0.2) makes of the frames, in ±1 scale.
std::vector<Frame> reference(const std::vector<Frame>& in, bool strong = false) {
    // One denoiser instance takes all the frames in order, because the result of a frame depends
    // on those before it. A test can compare with this only if its filter was fed the same frames
    // from the first one on.
    auto standard = dsp::StandardDenoiser::create();
    auto* rn2 = dsp::rnnoise2::rnnoise_create();
    std::vector<Frame> out(in.size());
    for (std::size_t f = 0; f < in.size(); ++f) {
        Frame scaled;
        // The denoisers work on samples in 16-bit range, so the input is multiplied by 32768 here
        // and the output by 2^-15, its exact inverse, below.
        for (std::size_t i = 0; i < 480; ++i) scaled[i] = in[f][i] * 32768.0f;
        if (strong) dsp::rnnoise2::rnnoise_process_frame(rn2, out[f].data(), scaled.data());
        else standard->process(out[f], scaled);
        for (float& y : out[f]) y *= 0.000030517578125f;
    }
    dsp::rnnoise2::rnnoise_destroy(rn2);
    return out;
}

// Joins whatever the 480 calls return. With an in-place denoiser the whole frame comes from the
// last call; with a model on the worker the result is empty and the frame has to be fetched with
// drain().
std::vector<float> feed(NoiseFilter& filter, const Frame& frame) {
    std::vector<float> out;
    for (float x : frame) {
        auto got = filter.process_sample(x);
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

// The capture path's order at the start of a buffer.
std::vector<float> drain(NoiseFilter& filter, std::optional<NoiseFilter::Clock::time_point> at) {
    // Clearing comes first so that samples already handed out are not returned again along with
    // the newly drained ones.
    filter.clear_output();
    auto got = filter.drain_model_output(at);
    return {got.begin(), got.end()};
}

// The ASSERT macros leave only this helper, so after a mismatch the calling test goes on. The size
// check has to come first, since the loop indexes 480 samples.
void expect_frame(const std::vector<float>& got, const Frame& want, const char* what) {
    ASSERT_EQ(got.size(), 480u) << what;
    for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << what << " at " << i;
}

Frame filled(float v) {
    Frame f;
    f.fill(v);
    return f;
}

TEST(NoiseFilter, OffGivesEverySampleBackSanitised) {
    NoiseFilter filter(config_for(NoiseSuppression::Off));
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {inf, 0.0f}, {-inf, 0.0f}, {1.5f, 1.0f}, {-3.0f, -1.0f}, {0.25f, 0.25f}};
    for (auto [in, want] : cases) {
        auto got = filter.process_sample(in);
        ASSERT_EQ(got.size(), 1u) << in;
        EXPECT_EQ(got[0], want) << in;
    }
    EXPECT_EQ(filter.kind(), StageKind::Off);
    EXPECT_EQ(filter.meter().count(), 6u);
    // Five of the six inputs were not finite or beyond full scale, yet the meter reports none of
    // either: it measures the samples after they were sanitised.
    EXPECT_EQ(filter.meter().not_finite(), 0u);
    EXPECT_EQ(filter.meter().over_full_scale(), 0u);
}

TEST(NoiseFilter, FrameModesAnswerWholeFramesFromTheirDenoiser) {
    const auto frames = test_frames(3);
    const auto standard = reference(frames);
    const auto strong = reference(frames, true);
    struct Case {
        NoiseSuppression mode;
        bool echo;
        StageKind kind;
        const std::vector<Frame>* want;  // none: echo-cancelled input
    };
    // Off with echo cancellation shows that the canceller alone is enough to make the filter work
    // in frames, whereas plain Off answers every sample at once. Its output has no reference here,
    // so only its length is checked.
    for (const Case& c : {Case{NoiseSuppression::Off, true, StageKind::Off, nullptr},
                          Case{NoiseSuppression::Standard, false, StageKind::Standard, &standard},
                          Case{NoiseSuppression::Strong, false, StageKind::Strong, &strong}}) {
        NoiseFilter filter(config_for(c.mode, false, c.echo));
        EXPECT_EQ(filter.kind(), c.kind);
        for (std::size_t f = 0; f < frames.size(); ++f) {
            // The first 479 samples must return nothing and the 480th the whole frame; output that
            // trickled out earlier would fail here.
            for (std::size_t i = 0; i < 479; ++i) ASSERT_TRUE(filter.process_sample(frames[f][i]).empty());
            auto got = filter.process_sample(frames[f][479]);
            const std::vector<float> out(got.begin(), got.end());
            if (c.want) expect_frame(out, (*c.want)[f], "denoised frame");
            else ASSERT_EQ(out.size(), 480u);
        }
        EXPECT_EQ(filter.echo_canceller() != nullptr, c.echo);
        EXPECT_EQ(filter.status()->current_state(), dsp::ModelState::Running);
    }
}

TEST(NoiseFilter, BuildsTheStagesOfEachMode) {
    auto probe = std::make_shared<ModelProbe>();
    struct Case {
        NoiseSuppression mode;
        StageKind kind;
        bool gate;
        std::size_t gate_delay;
        bool standard;
    };
    for (const Case& c : {Case{NoiseSuppression::Off, StageKind::Off, false, 0, false},
                          Case{NoiseSuppression::Standard, StageKind::Standard, true, 2, true},
                          Case{NoiseSuppression::Strong, StageKind::Strong, true, 1, true},
                          Case{NoiseSuppression::Advanced, StageKind::Model, true, 0, true},
                          Case{NoiseSuppression::Maximum, StageKind::Model, true, 0, true}}) {
        // The gate is asked for in every case, so its absence in Off is the filter's decision and
        // not the config's.
        auto config = config_for(c.mode, /*gate=*/true);
        NoiseFilter filter(config, scripted(probe, noise_test::copy_input()));
        EXPECT_EQ(filter.kind(), c.kind);
        ASSERT_EQ(filter.has_gate(), c.gate);  // the gate needs a mode other than Off
        if (c.gate) {
            EXPECT_EQ(filter.gate()->delay_frames(), c.gate_delay);
        }
        EXPECT_EQ(filter.has_standard_denoiser(), c.standard);
        EXPECT_EQ(filter.has_silero(), c.gate);  // gate mode 1 asks for Silero
    }
    probe->open();
}

TEST(NoiseFilter, AModelThatDoesNotStartFallsBackToStandard) {
    const auto frames = test_frames(2);
    const auto standard = reference(frames);
    struct Case {
        NoiseSuppression mode;
        const char* name;
        std::string error;
    };
    for (const Case& c : {Case{NoiseSuppression::Advanced, "Advanced", dsp::kNoDeepFilterRuntime},
                          Case{NoiseSuppression::Maximum, "Maximum", dsp::inference::kNoInferenceEngine}}) {
        auto& logs = Logs::get();
        // The log store is shared by all tests and by both rounds of this loop; without clearing
        // it, the count of exactly one line below would include earlier failures.
        logs.clear();
        NoiseFilter filter(config_for(c.mode, /*gate=*/true), noise_test::without_deep_filter);
        EXPECT_EQ(filter.kind(), StageKind::Standard);
        EXPECT_EQ(filter.status()->current_state(), dsp::ModelState::LoadFailed);
        EXPECT_EQ(records::to_text(*dsp::fallback_reason(*filter.status())), "\"load_failed\"");
        // Two frames is the gate delay of the Standard mode, not the 0 of a model mode, so the
        // gate is set up for the stage that really runs.
        EXPECT_EQ(filter.gate()->delay_frames(), 2u);

        const auto lines = logs.with_message("The model did not start, so Standard runs instead");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(lines[0].field("mode"), c.name);
        EXPECT_EQ(lines[0].field("error"), c.error);

        // A second filter without the gate, so that its output can be compared with the bare
        // denoiser. It is built after the log lines were collected, because its own failed start
        // would add another.
        NoiseFilter plain(config_for(c.mode), noise_test::without_deep_filter);
        expect_frame(feed(plain, frames[0]), standard[0], "standard frame");
    }
}

// The ERB gains alone cut DeepFilterNet3's speech band, so Advanced never asks for them: its
// deep-filter maximum is the ERB maximum.
TEST(NoiseFilter, AdvancedBuildsDeepFilterNet3WithTheDeepFilterMaximumAtTheErbMaximum) {
    std::optional<dsp::ModelParameters> asked;
    auto probe = std::make_shared<ModelProbe>();
    const auto model = scripted(probe, noise_test::copy_input());
    NoiseFilter filter(config_for(NoiseSuppression::Advanced),
                       [&](NoiseSuppression mode, const dsp::ModelParameters& p) { return asked = p, model(mode, p); });
    // The factory has to run inside the constructor: nothing waits here, and the optional stays
    // empty if it was never called.
    ASSERT_TRUE(asked);
    EXPECT_FLOAT_EQ(asked->df_min_threshold_db, -15.0f);
    EXPECT_FLOAT_EQ(asked->df_erb_max_threshold_db, 30.0f);
    EXPECT_FLOAT_EQ(asked->df_filter_max_threshold_db, 30.0f);
    EXPECT_FLOAT_EQ(dsp::ModelParameters{}.df_filter_max_threshold_db, dsp::ModelParameters{}.df_erb_max_threshold_db);
    probe->open();
}

TEST(NoiseFilter, AnInlineModelAnswersEachFrameAtOnceFromHighPassedInput) {
    auto probe = std::make_shared<ModelProbe>();
    NoiseFilter filter(config_for(NoiseSuppression::Advanced, false, false, /*worker=*/false),
                       scripted(probe, noise_test::copy_input()));
    ASSERT_EQ(filter.kind(), StageKind::Model);
    std::vector<float> last;
    // The constant input starts with a step, which the high-pass answers with a transient. Twenty
    // frames, 200 ms, let it die away before the last sample is checked; the model copies its
    // input, so the output shows what it heard.
    for (int f = 0; f < 20; ++f) {
        last = feed(filter, filled(0.5f));
        ASSERT_EQ(last.size(), 480u);
    }
    EXPECT_LT(std::fabs(last.back()), 0.01f);  // the model hears no DC
    EXPECT_EQ(filter.status()->frames.load(), 20u);
    EXPECT_EQ(filter.status()->misses.load(), 0u);
    EXPECT_EQ(filter.pending_frames(), 0u);
}

// The simulated clock of the worker tests: frames are submitted at `sim_now` and drained at it
// (on time) or 20 ms after it (late), whatever the machine's load.
NoiseFilter::Clock::time_point sim_now{std::chrono::seconds(1000)};
// Reads a time shared by all the worker tests and never set back between them, so only differences
// between its values mean anything.
NoiseFilter::Clock::time_point simulated_clock() { return sim_now; }

// A worker whose model answers 0.5 for every frame, one frame per permit.
struct WorkerFixture : ::testing::Test {
    // Shared with the model, so the counters and flags can still be read after the worker has
    // destroyed it.
    std::shared_ptr<ModelProbe> probe = std::make_shared<ModelProbe>();
    std::optional<NoiseFilter> filter;
    std::vector<Frame> frames = test_frames(40);
    // Made by one pass over the 40 frames from a fresh denoiser. next_frame() starts over after
    // 40, but a running denoiser does not, so tests that compare with fallback() must stay within
    // the first 40 frames.
    std::vector<Frame> standard = reference(frames);
    // Both the number of frames fed so far and the index of the next one. Tests that need the
    // index of the frame they are about to feed must read it before calling hit() or miss().
    std::size_t fed = 0;
    // Permits hit() has handed out so far. Tests that release permits themselves do not update it,
    // so they must not mix that with hit().
    int released = 0;

    void start(NoiseSuppression mode = NoiseSuppression::Advanced) {
        filter.emplace(config_for(mode), scripted(probe, noise_test::constant_output(0.5f), /*gated=*/true));
        ASSERT_EQ(filter->kind(), StageKind::Model);
        // Set before the first frame, so that no frame is timed on the real clock and then judged
        // on the simulated one.
        filter->set_clock(&simulated_clock);
    }
    // A gated worker may still be waiting for a permit at the end of a test. Opening the probe
    // lets it finish before the filter and the probe go.
    void TearDown() override { probe->open(); }
    std::uint64_t worker_thread() {
        std::lock_guard lock(probe->mu);
        return probe->thread;
    }

    const Frame& next_frame() { return frames[fed++ % frames.size()]; }
    // A frame whose result is there at the drain, a frame's time after the one before.
    std::vector<float> hit() {
        sim_now += std::chrono::milliseconds(10);
        EXPECT_TRUE(feed(*filter, next_frame()).empty());
        // Missed frames still wait in the worker's queue and need permits too. After four hits and
        // a miss, fed is 5 and released is 4; the next hit feeds a sixth frame and releases two
        // permits, one for the missed frame and one for its own.
        probe->permits.release(static_cast<std::ptrdiff_t>(fed) - released);
        released = static_cast<int>(fed);
        EXPECT_TRUE(eventually([&] { return filter->status()->model_frames.load() >= fed; }));
        return drain(*filter, sim_now);
    }
    // A frame still missing at a drain 20 ms after it was submitted.
    std::vector<float> miss() {
        sim_now += std::chrono::milliseconds(10);
        // No permit is released, so the worker cannot finish this frame however fast the machine
        // is. Only the simulated 20 ms make it late.
        EXPECT_TRUE(feed(*filter, next_frame()).empty());
        sim_now += std::chrono::milliseconds(20);
        return drain(*filter, sim_now);
    }
    // Fallback of frame k: the standard output of frame k − 2 (DeepFilterNet3's latency is 3).
    Frame fallback(std::size_t k, std::size_t delay = 2) const {
        // The first frames have nothing to delay yet and are silence: with a delay of 2, frames 0
        // and 1 are zeros and frame 4 is standard[2].
        return k < delay ? Frame{} : standard[(k - delay) % frames.size()];
    }
};

TEST_F(WorkerFixture, ALateFrameIsAMissAndTheModelFadesBackInOverFourFrames) {
    start();
    for (int k = 0; k < 4; ++k) expect_frame(hit(), filled(0.5f), "model frame");
    expect_frame(miss(), fallback(4), "fallback of the missed frame");
    // The mix is the fallback's share: a miss takes it straight to 1, with no fade, and each frame
    // on time then lowers it by 0.25.
    EXPECT_EQ(filter->model_mix(), 1.0f);

    for (float want_mix : {0.75f, 0.5f, 0.25f, 0.0f}) {
        const std::size_t k = fed;
        const auto got = hit();
        const float old_mix = want_mix + 0.25f;
        Frame want;
        for (std::size_t i = 0; i < 480; ++i) {
            // The share moves linearly within the frame and lands on the new mix at the last
            // sample, hence i + 1. In the first frame it runs from 1 to 0.75; at i = 239 it is
            // 0.875, so the output is 0.875 of the fallback plus 0.0625 from the model's 0.5.
            const float w = old_mix + static_cast<float>(i + 1) * (want_mix - old_mix) / 480.0f;
            want[i] = fallback(k)[i] * w + 0.5f * (1.0f - w);
        }
        expect_frame(got, want, "cross-fade");
        EXPECT_EQ(filter->model_mix(), want_mix);
    }
    EXPECT_EQ(filter->status()->misses.load(), 1u);
    EXPECT_EQ(filter->status()->frames.load(), 9u);
    EXPECT_EQ(filter->status()->current_state(), dsp::ModelState::Running);
}

TEST_F(WorkerFixture, TenMissesInARowSwitchToTheFallbackForGood) {
    auto& logs = Logs::get();
    start(NoiseSuppression::Maximum);
    logs.clear();
    expect_frame(miss(), fallback(0, 4), "fallback");
    ASSERT_TRUE(eventually([&] { return probe->entered.load() >= 1; }));  // the worker stays in frame 0

    // Nine more misses on the capture thread's side: the last gives the model up. None of it
    // allocates, frees or waits for the worker.
    std::vector<Frame> got(10);
    // Results go into storage set up beforehand and are checked after the watch ends, since
    // growing a vector, as feed() and drain() do, would count as an allocation.
    std::array<std::size_t, 10> sizes{};
    std::array<dsp::ModelState, 10> states{};
    {
        noise_test::HeapWatch heap;
        for (std::size_t k = 1; k < 10; ++k) {
            // Read before the round's own miss, so states[9] is the state after nine misses and
            // must still be Running. The tenth miss, in round 9, changes it.
            states[k] = filter->status()->current_state();
            // Counts samples from both ways out, so each round must give exactly one frame in
            // total, with none lost or doubled at the switch.
            for (float x : next_frame()) sizes[k] += filter->process_sample(x).size();
            sim_now += std::chrono::milliseconds(20);
            filter->clear_output();
            const auto out = filter->drain_model_output(sim_now);
            sizes[k] += out.size();
            std::copy_n(out.begin(), std::min<std::size_t>(out.size(), 480), got[k].begin());
        }
        EXPECT_EQ(heap.allocations(), 0u);
        EXPECT_EQ(heap.frees(), 0u);
    }
    for (std::size_t k = 1; k < 10; ++k) {
        EXPECT_EQ(states[k], dsp::ModelState::Running) << k;
        ASSERT_EQ(sizes[k], 480u) << k;
        expect_frame(std::vector<float>(got[k].begin(), got[k].end()), fallback(k, 4), "fallback");
    }
    EXPECT_EQ(filter->status()->current_state(), dsp::ModelState::TooSlow);
    EXPECT_EQ(records::to_text(*dsp::fallback_reason(*filter->status())), "\"too_slow\"");
    EXPECT_FALSE(filter->model_active());
    EXPECT_EQ(probe->frames.load(), 0);

    // The worker finishes the frame it is in, sees the stop and ends on its own thread.
    probe->open();
    ASSERT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    // Nine more frames were fed while the worker was held in frame 0. A count of one shows that it
    // left them alone once it saw the stop.
    EXPECT_EQ(probe->frames.load(), 1);
    EXPECT_EQ(logs.count("Noise suppression worker stopped", worker_thread()), 1u);

    // The capture side's half of the worker waits for the engine thread, which frees it once.
    bool released = false, again = true;
    std::thread engine([&] {
        released = filter->status()->release_retired();
        again = filter->status()->release_retired();
    });
    // The lambda writes both results by reference, so they may be read only after the join.
    engine.join();
    EXPECT_TRUE(released);
    EXPECT_FALSE(again);

    // From now on each frame comes out at once as its fallback, still delayed; no more misses.
    for (std::size_t k = 10; k < 13; ++k) expect_frame(feed(*filter, next_frame()), fallback(k, 4), "fallback");
    EXPECT_EQ(filter->status()->misses.load(), 10u);
    EXPECT_EQ(filter->status()->frames.load(), 13u);
}

// A stalled server hands the capture 20 frames at once: they are due 10 ms apart, so a worker
// that has done two by the next drain 20 ms later is on time, and gives the rest as model frames.
TEST_F(WorkerFixture, ABurstOfFramesIsDueAtItsOwnPace) {
    start();
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(feed(*filter, next_frame()).empty());
    probe->permits.release(2);
    ASSERT_TRUE(eventually([&] { return filter->status()->model_frames.load() >= 2; }));
    sim_now += std::chrono::milliseconds(20);
    // The same 20 ms make a lone frame late in miss(), yet the eighteen unfinished frames here are
    // not counted as misses, because each is due 10 ms after the one before it.
    EXPECT_EQ(drain(*filter, sim_now).size(), 2u * 480u);
    probe->permits.release(18);
    ASSERT_TRUE(eventually([&] { return filter->status()->model_frames.load() >= 20; }));
    sim_now += std::chrono::milliseconds(5);
    const auto rest = drain(*filter, sim_now);
    ASSERT_EQ(rest.size(), 18u * 480u);
    for (std::size_t k = 0; k < 18; ++k)
        expect_frame(std::vector<float>(rest.begin() + 480 * k, rest.begin() + 480 * (k + 1)), filled(0.5f), "model frame");
    EXPECT_EQ(filter->status()->misses.load(), 0u);
    EXPECT_EQ(filter->status()->current_state(), dsp::ModelState::Running);
}

TEST_F(WorkerFixture, ElevenMissesWithinAThousandFramesSwitchToTheFallback) {
    start();
    auto spread_misses = [&](int n) {
        for (int i = 0; i < n; ++i) {
            miss();
            // The hit between two misses breaks the run, so the limit of ten in a row is never
            // reached and only the count per thousand frames is tested.
            hit();
        }
    };
    spread_misses(10);
    while (fed < 1000) hit();
    EXPECT_EQ(filter->status()->current_state(), dsp::ModelState::Running);
    spread_misses(10);  // the 1001st frame starts a new window
    EXPECT_EQ(filter->status()->current_state(), dsp::ModelState::Running);
    // The eleventh miss of the second window. The total of 21 shows that the first window's ten
    // were not carried over, or the filter would have given up at the first miss after frame 1000.
    miss();
    EXPECT_EQ(filter->status()->current_state(), dsp::ModelState::TooSlow);
    EXPECT_EQ(filter->status()->misses.load(), 21u);
    EXPECT_FALSE(filter->model_active());
}

TEST_F(WorkerFixture, ThirtyTwoPendingFramesLoseTheNextAndGiveUpTheOldest) {
    start();
    for (int k = 0; k < 33; ++k) EXPECT_TRUE(feed(*filter, next_frame()).empty());
    // The 33rd frame found the queue full and is not among those pending.
    EXPECT_EQ(filter->pending_frames(), 32u);

    const auto got = drain(*filter, std::nullopt);  // none is late, but the queue is full
    // Frame 0 comes before the fallback's delay of two frames has filled, so the expected output
    // is silence. Giving up one frame is enough: with 31 pending the queue is no longer full, and
    // the next drain returns nothing.
    expect_frame(got, fallback(0), "oldest given up");
    EXPECT_EQ(filter->pending_frames(), 31u);
    EXPECT_EQ(filter->status()->misses.load(), 1u);
    EXPECT_EQ(filter->status()->frames.load(), 1u);
    EXPECT_TRUE(drain(*filter, std::nullopt).empty());  // the others may still come
}

TEST(NoiseFilter, DroppingTheFilterStopsItsWorker) {
    auto& logs = Logs::get();
    auto probe = std::make_shared<ModelProbe>();
    std::uint64_t worker = 0;
    {
        NoiseFilter filter(config_for(NoiseSuppression::Advanced), scripted(probe, noise_test::copy_input()));
        feed(filter, filled(0.1f));
        // Waits for a finished frame so that the worker has certainly run and left its thread id
        // in the probe before the filter goes.
        ASSERT_TRUE(eventually([&] { return probe->frames.load() == 1; }));
        // Declared after the filter, so at the end of the block the lock is released before the
        // filter is destroyed and cannot hold up a worker that needs it to stop.
        std::lock_guard lock(probe->mu);
        worker = probe->thread;
    }
    EXPECT_EQ(logs.count("Noise suppression worker started", worker), 1u);
    // The model may be destroyed after the filter's destructor has returned, so this has to be
    // waited for. The log lines are counted by thread id, which keeps out those of other tests'
    // workers.
    ASSERT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_EQ(logs.count("Noise suppression worker stopped", worker), 1u);  // logged before the model goes
}

}  // namespace
}  // namespace tsn
