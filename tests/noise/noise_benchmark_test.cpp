/*
 * Checks the noise suppression benchmark from its synthetic input to the verdict that decides
 * whether a model may run. The timing tests drive 220 frames through scripted models, then examine
 * the recorded frame times and the thread. The StoreFixture tests put a benchmark cache over a
 * temporary folder, ask it or benchmark_for_mode for an answer, and read the file back from disk.
 * A result enters through record(), whose returned copy goes to save(), while update() drops a
 * mode and saves in one call. The log capture is process-wide, so tests that count lines clear it
 * first.
 */
#include "application/noise/noise_benchmark.hpp"

#include "application/stores/durable_store.hpp"
#include "application/dsp/deep_filter.hpp"
#include "application/dsp/deep_filter_net.hpp"
#include "application/dsp/inference.hpp"
#include "application/dsp/realtime_rest.hpp"
#include "lib/dispatcher.hpp"
#include "lib/runtime.hpp"
#include "noise_fakes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tsn {
namespace {

namespace fs = std::filesystem;
using noise::BenchmarkVerdict;
using noise::NoiseBenchmarks;
using noise_test::Logs;
using noise_test::ModelProbe;
using noise_test::ScriptedModel;
using records::Benchmark;
using records::NoiseSuppression;

// The largest 32-bit value, which a failed benchmark carries in its three time fields.
constexpr std::uint32_t kMax = 4294967295u;

// The factory ignores the mode and parameters it is given. The model of a build holds the same
// probe as the test, so its counters can still be read after the model is destroyed.
dsp::ModelFactory scripted(std::shared_ptr<ModelProbe> probe, ScriptedModel::Fn fn) {
    return [=](NoiseSuppression, const dsp::ModelParameters&) -> dsp::ModelBuild {
        // Converting to the base pointer first leaves a single implicit conversion to ModelBuild
        // for the return.
        return std::unique_ptr<dsp::ModelDenoiser>(std::make_unique<ScriptedModel>(probe, fn));
    };
}

TEST(BenchmarkSignal, IsTheFixedVoiceLikeSignal) {
    const auto signal = noise::synthesize_benchmark_signal(noise::kBenchmarkSeed, 0, noise::kBenchmarkSamples);
    // 220 frames of 480 samples: 220 * 480 = 105600.
    ASSERT_EQ(signal.size(), 105600u);
    EXPECT_EQ(signal, noise::synthesize_benchmark_signal(noise::kBenchmarkSeed, 0, noise::kBenchmarkSamples));

    // One xorshift step from the seed gives the first noise value. Dividing by 2^32 maps it to
    // 0..1, and the shift and scale bring it to -0.005..0.005, the same bound the pause is held to
    // below.
    std::uint32_t s = 0x12345678;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    EXPECT_FLOAT_EQ(signal[0], (static_cast<float>(s) / 4294967296.0f - 0.5f) * 0.01f);  // the envelope is 0 at t = 0

    float loudest = 0.0f, loudest_in_pause = 0.0f;
    for (std::size_t n = 0; n < signal.size(); ++n) {
        loudest = std::max(loudest, std::fabs(signal[n]));
        if (n >= 6000 && n < 12000) loudest_in_pause = std::max(loudest_in_pause, std::fabs(signal[n]));  // 125..250 ms
    }
    EXPECT_LT(loudest, 0.33f);
    EXPECT_GT(loudest, 0.1f);
    EXPECT_LE(loudest_in_pause, 0.005f);  // noise alone
}

// When each frame of a model began and ended.
struct FrameTimes {
    using Clock = std::chrono::steady_clock;
    // Guards `spans`, which the model may fill from the benchmark thread while the test owns the
    // object.
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;

    // A model that takes `cost` of busy work (or sleep) per frame and copies its input.
    ScriptedModel::Fn model(std::chrono::microseconds cost, bool sleeps) {
        return [this, cost, sleeps](auto in, auto out) {
            const auto start = Clock::now();
            if (sleeps) std::this_thread::sleep_for(cost);
            else while (Clock::now() - start < cost) {}
            std::copy(in.begin(), in.end(), out.begin());
            std::lock_guard lock(mu);
            // The end is taken after the copy and under the lock, so a span covers the whole cost
            // of the frame.
            spans.emplace_back(start, Clock::now());
        };
    }
    // The benchmark thread slept after every frame and began the frames one period apart at most
    // (a frame that overran its period begins right after that sleep).
    void expect_paced(std::chrono::microseconds period) {
        std::lock_guard lock(mu);
        // 20 warm-up frames and 200 timed ones. An ASSERT here leaves only this function, and the
        // calling test goes on.
        ASSERT_EQ(spans.size(), 220u);
        for (std::size_t f = 1; f < spans.size(); ++f) {
            // Measured from the end of one frame to the start of the next, so a model slower than
            // its period must still leave the rest time free.
            ASSERT_GE(spans[f].first - spans[f - 1].second, dsp::kRest) << f;
            // Counted from the first frame, with one period of slack for a late first start. At
            // 2000 us, frame 219 may begin no earlier than 218 * 2000 = 436000 us after frame 0.
            ASSERT_GE(spans[f].first - spans[0].first, (f - 1) * period) << f;
        }
    }
};

TEST(NoiseBenchmark, TimesTwoHundredFramesAfterTwentyOnePerPeriodOnTheBenchmarkThread) {
    noise_test::FakeScheduler scheduler(true, true);
    // Declared after the scheduler, so it is destroyed first and uninstalls the scheduler before
    // that object goes away.
    noise_test::SchedulerScope scope(&scheduler);
    auto probe = std::make_shared<ModelProbe>();
    FrameTimes times;
    const auto period = std::chrono::microseconds(2000);
    const Benchmark b = noise::spawn_benchmark_thread(
        NoiseSuppression::Advanced, scripted(probe, times.model(std::chrono::microseconds(0), false)), period);
    EXPECT_TRUE(b.affordable);
    // The frames start about 2000 us apart, so a mean that included the wait would reach the
    // period and fail here.
    EXPECT_LT(b.mean_us, 2000u);  // the frame alone, not the wait before it
    EXPECT_LE(b.p99_us, b.worst_us);
    EXPECT_EQ(probe->frames.load(), 220);
    times.expect_paced(period);
    EXPECT_EQ(probe->thread_name, "tessarindo-deno");  // "tessarindo-denoise-benchmark", cut to 15
    // The model is already gone when the call returns, which is why the probe is shared rather
    // than owned by the model.
    EXPECT_TRUE(probe->destroyed.load());
    std::lock_guard lock(probe->mu);
    // The probe holds a thread_serial(), the same key the scheduler uses, so a worker left over
    // from an earlier test cannot be mistaken for this thread.
    EXPECT_TRUE(scheduler.joined(probe->thread));
    EXPECT_EQ(scheduler.left(probe->thread), 1);
    const auto signal = noise::synthesize_benchmark_signal(noise::kBenchmarkSeed, 0, 480 * 220);
    // The frames are consecutive blocks of the signal: frame 2 starts at sample 960. The warm-up
    // frames take the first 20 blocks, and nothing is skipped or repeated.
    for (std::size_t f = 0; f < 220; ++f) ASSERT_EQ(probe->first_samples[f], signal[f * 480]) << f;
}

TEST(NoiseBenchmark, ASlowModelIsNotAffordableAndStillSleepsBetweenFrames) {
    // Sleeping leaves the processor idle and computing keeps it busy; the pacing must hold for
    // both.
    for (const bool sleeps : {true, false}) {
        SCOPED_TRACE(sleeps ? "a model that sleeps" : "a model that computes");
        auto probe = std::make_shared<ModelProbe>();
        FrameTimes times;
        const auto period = std::chrono::microseconds(1000);  // shorter than a frame
        const Benchmark b = noise::run_noise_benchmark(
            NoiseSuppression::Maximum, scripted(probe, times.model(std::chrono::microseconds(4500), sleeps)), period);
        EXPECT_FALSE(b.affordable);
        // Both kinds of model take at least 4500 us per frame, so the bound leaves 500 us of
        // margin.
        EXPECT_GT(b.mean_us, 4000u);
        // With frames of 4500 us and a period of 1000 us the start-time check is met by the cost
        // alone; the rest between frames is the check that counts here.
        times.expect_paced(period);
    }
}

TEST(NoiseBenchmark, AModelThatDoesNotLoadOrARunThatFailsGivesTheFailedRecord) {
    struct Case {
        NoiseSuppression mode;
        dsp::ModelFactory models;
        const char* name;
        std::string load_error;  // empty: the run itself fails
        bool in_build;           // the build carries the model: its failure to load is an error
    };
    // Throws instead of returning a failed build, so the benchmark must turn an exception into the
    // failed record too.
    const dsp::ModelFactory throwing = [](NoiseSuppression, const dsp::ModelParameters&) -> dsp::ModelBuild {
        throw std::runtime_error("broken");
    };
    // Asked at run time because the same refusal is logged differently in the two kinds of build:
    // as an error when the weights are built in, as information when they are not.
    const bool deep_filter_built_in = dsp::built_in_deep_filter_files().has_value();
    for (const Case& c : {Case{NoiseSuppression::Advanced, noise_test::without_deep_filter, "Advanced", dsp::kNoDeepFilterRuntime,
                               deep_filter_built_in},
                          Case{NoiseSuppression::Maximum, dsp::build_model_denoiser, "Maximum", dsp::inference::kNoInferenceEngine,
                               false},
                          Case{NoiseSuppression::Maximum, throwing, "Maximum", "", false}}) {
        SCOPED_TRACE(c.name);
        auto& logs = Logs::get();
        // Drops the lines of the previous case, since the counts below expect one run.
        logs.clear();
        EXPECT_EQ(noise::spawn_benchmark_thread(c.mode, c.models), records::failed_benchmark());

        const auto failed = logs.with_message("The noise suppression model did not load");
        const auto absent = logs.with_message("The noise suppression model is not in this build");
        const auto& said = c.in_build ? failed : absent;
        // The two messages exclude each other: a case must not log the one that belongs to the
        // other kind of build.
        EXPECT_TRUE((c.in_build ? absent : failed).empty());
        // The throwing factory has no load error to report, so neither message appears and only
        // the summary below is logged.
        ASSERT_EQ(said.size(), c.load_error.empty() ? 0u : 1u);
        if (!said.empty()) {
            EXPECT_EQ(said[0].level, c.in_build ? log::Level::Error : log::Level::Info);
            EXPECT_EQ(said[0].field("mode"), c.name);
            EXPECT_EQ(said[0].field("error"), c.load_error);
        }
        const auto summary = logs.with_message("Noise suppression benchmark");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].field("mode"), c.name);
        EXPECT_EQ(summary[0].field("benchmark"),
                  "Benchmark { affordable: false, mean_us: 4294967295, p99_us: 4294967295, worst_us: 4294967295 }");
    }
}

// A store folder of its own, with the registry the cache finds.
struct StoreFixture : ::testing::Test {
    fs::path dir;
    std::shared_ptr<stores::StoreRegistry> registry;
    // Kept apart from `registry` so that a test can swap it or set it to null without touching the
    // folder.
    std::shared_ptr<stores::StoreRegistry> found;  // what the cache finds (none: no registry yet)

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tsn-noise.XXXXXX").string();
        // mkdtemp replaces the six X's inside the string itself, so `tmpl` holds the real folder
        // name afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        registry = std::make_shared<stores::StoreRegistry>(dir);
        found = registry;
    }
    void TearDown() override { fs::remove_all(dir); }

    NoiseBenchmarks cache() {
        // The lookup reads `found` when it is called, not when the cache is made. The cache refers
        // to the fixture and must not outlive it.
        return NoiseBenchmarks([this] { return found; });
    }
    void seed(const std::string& benchmarks) {
        // The text goes in unchecked, so a test can plant a malformed value under a valid outer
        // object. The temporary stream closes at the end of the statement, so the file is complete
        // before a cache reads it.
        std::ofstream(dir / noise::kNoiseBenchmarksFile) << R"({"benchmarks": )" << benchmarks << "}";
    }
    nlohmann::json file() const {
        // Reads the disk directly instead of asking the registry, so a passing check proves the
        // result was written. A missing key throws and fails the test.
        std::ifstream in(dir / noise::kNoiseBenchmarksFile);
        std::stringstream ss;
        ss << in.rdbuf();
        return nlohmann::json::parse(ss.str()).at("benchmarks");
    }
};

constexpr const char* kAffordableAdvanced =
    R"({"version": 1, "results": {"advanced": {"affordable": true, "meanUs": 900, "p99Us": 1500, "worstUs": 2000}}})";

TEST_F(StoreFixture, ReadsTheStoredVerdicts) {
    seed(R"({"version": 1, "results": {
        "advanced": {"affordable": true, "meanUs": 900, "p99Us": 1500, "worstUs": 2000},
        "maximum": {"affordable": false, "meanUs": 5000, "p99Us": 9000, "worstUs": 12000, "note": "kept"}}})");
    auto c = cache();
    EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::Affordable);
    EXPECT_EQ(c.verdict(NoiseSuppression::Maximum), BenchmarkVerdict::NotAffordable);
    // The extra "note" key is accepted and does not spoil the record.
    EXPECT_EQ(c.stored(NoiseSuppression::Maximum), (Benchmark{false, 5000, 9000, 12000}));
    // These modes have no record in the file and are affordable all the same; the snapshot below
    // still counts only the two stored ones.
    for (auto mode : {NoiseSuppression::Off, NoiseSuppression::Standard, NoiseSuppression::Strong})
        EXPECT_EQ(c.verdict(mode), BenchmarkVerdict::Affordable);
    EXPECT_EQ(c.snapshot().size(), 2u);

    // A mode measured and not affordable is answered without a run.
    auto probe = std::make_shared<ModelProbe>();
    EXPECT_EQ(noise::benchmark_for_mode(c, NoiseSuppression::Maximum, scripted(probe, noise_test::copy_input())),
              (Benchmark{false, 5000, 9000, 12000}));
    // No value means the mode may start; a record means it is refused.
    EXPECT_EQ(noise::benchmark_for_mode(c, NoiseSuppression::Advanced, scripted(probe, noise_test::copy_input())),
              std::nullopt);
    EXPECT_EQ(probe->frames.load(), 0);
}

TEST_F(StoreFixture, AnUnreadableValueMeansNoResults) {
    // In turn: another version, a record lacking "worstUs", a flag that is text, and an array in
    // place of the object. In the second value the sound "advanced" record is lost with the broken
    // one, because the value is taken whole or not at all.
    const char* bad[] = {
        R"({"version": 2, "results": {"advanced": {"affordable": true, "meanUs": 1, "p99Us": 1, "worstUs": 1}}})",
        R"({"version": 1, "results": {"advanced": {"affordable": true, "meanUs": 1, "p99Us": 1, "worstUs": 1},
                                      "maximum": {"affordable": false, "meanUs": 1, "p99Us": 1}}})",
        R"({"version": 1, "results": {"advanced": {"affordable": "yes", "meanUs": 1, "p99Us": 1, "worstUs": 1}}})",
        R"([1, 2])",
    };
    for (const char* value : bad) {
        seed(value);
        auto c = cache();
        EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotMeasured) << value;
        EXPECT_TRUE(c.snapshot().empty()) << value;
    }
    // The next record rewrites the value as version 1 with only that result.
    auto fresh_registry = std::make_shared<stores::StoreRegistry>(dir);
    // The caches made from here on find this registry, which has read none of the files planted in
    // the loop.
    found = fresh_registry;
    seed(bad[0]);
    auto c = cache();
    // The planted version 2 value holds an "advanced" record; it must not be merged into what is
    // written.
    c.save(c.record(NoiseSuppression::Maximum, Benchmark{true, 10, 20, 30}));
    EXPECT_EQ(file(), nlohmann::json::parse(R"({"version": 1, "results": {
        "maximum": {"affordable": true, "meanUs": 10, "p99Us": 20, "worstUs": 30}}})"));
}

TEST_F(StoreFixture, UpdateForgetsAModeAndSavesTheFile) {
    seed(R"({"version": 1, "results": {
        "advanced": {"affordable": true, "meanUs": 900, "p99Us": 1500, "worstUs": 2000},
        "maximum": {"affordable": false, "meanUs": 5000, "p99Us": 9000, "worstUs": 12000}}})");
    auto c = cache();
    // Forgets and writes in one call, so no save() is needed here.
    c.update(NoiseSuppression::Advanced);
    EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotMeasured);
    EXPECT_FALSE(file().at("results").contains("advanced"));
    EXPECT_TRUE(file().at("results").contains("maximum"));
    EXPECT_EQ(file().at("version"), 1);
}

TEST_F(StoreFixture, AStaleCopyNeverOverwritesANewerOne) {
    auto c = cache();
    const auto older = c.record(NoiseSuppression::Advanced, Benchmark{true, 1, 2, 3});
    // This copy holds both modes, while `older` holds Advanced alone. Written last, `older` would
    // remove "maximum" from the file.
    const auto newer = c.record(NoiseSuppression::Maximum, Benchmark{false, 4, 5, 6});
    c.save(newer);
    c.save(older);  // arrives late: skipped
    EXPECT_TRUE(file().at("results").contains("maximum"));
    EXPECT_TRUE(file().at("results").contains("advanced"));

    // A removal racing a record from other threads: the file ends as the cache.
    for (int round = 0; round < 20; ++round) {
        // Either thread may change the cache first and either may reach the file first. The file
        // must match the final cache whichever way they interleave.
        std::thread a([&] { c.save(c.record(NoiseSuppression::Advanced, Benchmark{true, 7, 8, 9})); });
        std::thread b([&] { c.update(NoiseSuppression::Maximum); });
        a.join();
        b.join();
        EXPECT_EQ(file().at("results"), nlohmann::json::parse(records::to_text(c.snapshot()))) << round;
        // Puts Maximum back so that the next round has something to remove.
        c.save(c.record(NoiseSuppression::Maximum, Benchmark{false, 4, 5, 6}));
    }
}

TEST_F(StoreFixture, WithoutStoresTheResultsStayInMemory) {
    // The cache finds no registry, as at a moment before the stores exist.
    found = nullptr;
    auto& logs = Logs::get();
    logs.clear();
    auto c = cache();
    EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotMeasured);
    c.save(c.record(NoiseSuppression::Advanced, Benchmark{false, kMax, kMax, kMax}));
    // A failed record made in this process counts as a refusal at once. The same numbers read from
    // a file mean NotMeasured, as a later test shows.
    EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotAffordable);
    const auto lines = logs.with_message("Could not save the noise suppression benchmarks");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].field("error"), stores::kStoresNotReady);
    EXPECT_FALSE(fs::exists(dir / noise::kNoiseBenchmarksFile));
}

// A first start in Advanced on a build without its weights: the benchmark cannot load the model,
// its failed record is stored and the mode is refused from then on.
TEST_F(StoreFixture, AdvancedWithoutItsModelIsStoredAsNotAvailable) {
    auto c = cache();
    const auto refused = noise::benchmark_for_mode(c, NoiseSuppression::Advanced, noise_test::without_deep_filter);
    EXPECT_EQ(refused, records::failed_benchmark());
    const auto stored = nlohmann::json::parse(R"({"version": 1, "results": {
        "advanced": {"affordable": false, "meanUs": 4294967295, "p99Us": 4294967295, "worstUs": 4294967295}}})");
    // The failed record is written too, with its maximum values intact.
    EXPECT_EQ(file(), stored);

    auto& logs = Logs::get();
    // Removes the summary line of the first run, so the count below covers only the later cache.
    logs.clear();
    // The next process of the same build tries the model once more, gets the same record and
    // leaves the file as it is; the process asks no more.
    const auto written = fs::last_write_time(dir / noise::kNoiseBenchmarksFile);
    auto later = cache();
    for (int ask = 0; ask < 3; ++ask)
        EXPECT_EQ(noise::benchmark_for_mode(later, NoiseSuppression::Advanced, noise_test::without_deep_filter),
                  records::failed_benchmark());
    // The first ask finds a stored failed record, which is no verdict, and runs the benchmark. The
    // second and third are answered by the record that run left in memory.
    EXPECT_EQ(logs.count("Noise suppression benchmark"), 1u);
    EXPECT_EQ(later.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotAffordable);
    EXPECT_EQ(file(), stored);
    // An equal record must not cause a rewrite; comparing the contents alone would not reveal one.
    EXPECT_EQ(fs::last_write_time(dir / noise::kNoiseBenchmarksFile), written);
}

// The file of a build without the model, read by one that has it: the failed record is no verdict
// on this build, so the mode is measured and its real record replaces it. A measured "too heavy"
// record is kept as it is.
TEST_F(StoreFixture, ABuildWithTheModelMeasuresAgainOverTheFailedRecordOfOneWithout) {
    seed(R"({"version": 1, "results": {
        "advanced": {"affordable": false, "meanUs": 4294967295, "p99Us": 4294967295, "worstUs": 4294967295},
        "maximum": {"affordable": false, "meanUs": 5000, "p99Us": 9000, "worstUs": 12000}}})");
    auto c = cache();
    EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotMeasured);
    EXPECT_EQ(c.verdict(NoiseSuppression::Maximum), BenchmarkVerdict::NotAffordable);

    auto probe = std::make_shared<ModelProbe>();
    // The short period keeps the run brief: the paced starts of 220 frames span little more than
    // 220 * 500 us = 110 ms.
    EXPECT_EQ(noise::benchmark_for_mode(c, NoiseSuppression::Advanced, scripted(probe, noise_test::copy_input()),
                                              std::chrono::microseconds(500)),
              std::nullopt);
    EXPECT_EQ(probe->frames.load(), 220);
    EXPECT_EQ(noise::benchmark_for_mode(c, NoiseSuppression::Maximum, scripted(probe, noise_test::copy_input())),
              (Benchmark{false, 5000, 9000, 12000}));
    EXPECT_EQ(probe->frames.load(), 220);  // measured once, Maximum not at all
    const auto results = file().at("results");
    EXPECT_EQ(results.at("advanced").at("affordable"), true);
    // A loose bound that still tells a measured mean from the 4294967295 it replaced.
    EXPECT_LT(results.at("advanced").at("meanUs").get<std::uint32_t>(), 4000u);
    EXPECT_EQ(results.at("maximum"), nlohmann::json::parse(R"({"affordable": false, "meanUs": 5000, "p99Us": 9000,
        "worstUs": 12000})"));
    EXPECT_EQ(cache().verdict(NoiseSuppression::Advanced), BenchmarkVerdict::Affordable);  // the next process
}

// A stored affordable record lets Advanced start; the model then fails to load and the stream's
// status says "load_failed".
TEST_F(StoreFixture, AnAffordableAdvancedWhoseModelFailsReportsLoadFailed) {
    seed(kAffordableAdvanced);
    auto c = cache();
    // The stored record is enough for an answer, so the mode is let through before anyone finds
    // that its model cannot load.
    EXPECT_EQ(noise::benchmark_for_mode(c, NoiseSuppression::Advanced), std::nullopt);

    dsp::NoiseFilterConfig config;
    config.mode = static_cast<std::uint8_t>(NoiseSuppression::Advanced);
    dsp::NoiseFilter filter(config, noise_test::without_deep_filter);
    // The filter does not fail when its model does; it runs the Standard stage instead and keeps
    // the reason in its status.
    EXPECT_EQ(filter.kind(), dsp::StageKind::Standard);
    const auto reason = dsp::fallback_reason(*filter.status());
    ASSERT_TRUE(reason);
    EXPECT_EQ(records::to_text(records::NoiseFallbackNotice{NoiseSuppression::Advanced, *reason}),
              R"({"mode":"advanced","reason":"load_failed"})");
    EXPECT_EQ(dsp::worker_description(*filter.status()), "0 frames, 0 missed, worker 0 frames at 0 us on average, 0 us at most");

    c.update(NoiseSuppression::Advanced);  // what the forwarder does with the fallback event
    // With the record forgotten, the next request for Advanced measures again instead of trusting
    // the old affordable result.
    EXPECT_EQ(c.verdict(NoiseSuppression::Advanced), BenchmarkVerdict::NotMeasured);
}

TEST_F(StoreFixture, TheProcessCacheIsOneManagedStateOverTheAppsRegistry) {
    seed(kAffordableAdvanced);
    lib::ManagedStates states;
    lib::NullEmitter emitter;
    lib::Runtime runtime(lib::Runtime::Options{1, 1});
    lib::AppHandle app(states, emitter, runtime);
    states.manage(registry);
    auto first = noise::noise_benchmarks(app);
    // Compares the two answers themselves: asking twice must give the same cache, or records made
    // through one would be unknown to the other.
    EXPECT_EQ(first, noise::noise_benchmarks(app));
    // The planted verdict arrives only if the cache reached the registry managed by the app.
    EXPECT_EQ(first->verdict(NoiseSuppression::Advanced), BenchmarkVerdict::Affordable);
}

}  // namespace
}  // namespace tsn
