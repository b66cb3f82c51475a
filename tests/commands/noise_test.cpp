// The noise and voice-processing commands, and the noise-mode check of "start_mixing".
#include "command_fixture.hpp"

#include "application/dsp/deep_filter_net.hpp"
#include "application/noise/noise_benchmark.hpp"

namespace commands_test {
namespace {

using tsn::records::NoiseSuppression;

// Maximum measured as too heavy, advanced as affordable.
constexpr const char* kBenchmarks = R"({"benchmarks":{"version":1,"results":{
    "advanced":{"affordable":true,"meanUs":2000,"p99Us":3000,"worstUs":4000},
    "maximum":{"affordable":false,"meanUs":12345,"p99Us":20000,"worstUs":30000}}}})";

// Changes the settings in memory without going through "set_noise_suppression", so no benchmark
// check, save or event takes place. Tests can thus start from a mode the command would refuse, or
// from a pair of fields it would not produce, such as enabled together with Off.
void set_mode(CommandFixture& f, bool enabled, std::optional<NoiseSuppression> mode) {
    f.state->settings.write([&](tsn::records::AppSettings& s) {
        s.audio.noise_suppression_enabled = enabled;
        s.audio.noise_suppression = mode;
    });
}

// The enabled flag decides first: when it is false the answer is "off" even with Maximum stored.
// When it is true, a stored Off or no stored mode is answered as "standard", and other modes are
// answered as they are.
TEST(NoiseCommands, ModeInForce) {
    struct Case {
        bool enabled;
        std::optional<NoiseSuppression> stored;
        const char* answer;
    };
    CommandFixture f;
    for (const Case c :
         {Case{true, NoiseSuppression::Off, "\"standard\""}, Case{true, std::nullopt, "\"standard\""},
          Case{false, NoiseSuppression::Maximum, "\"off\""}, Case{true, NoiseSuppression::Strong, "\"strong\""}}) {
        set_mode(f, c.enabled, c.stored);
        EXPECT_EQ(f.call("get_noise_suppression").json, c.answer);
    }
}

// One mode argument sets two stored fields: "off" also clears the enabled flag, and "strong" sets
// it again. Both must agree, because the mode in force is worked out from the two together.
TEST(NoiseCommands, SetModeStoresBothFieldsAndTellsTheFrontEnd) {
    CommandFixture f;
    ASSERT_EQ(f.call("set_noise_suppression", R"({"mode":"off"})").json, "null");
    EXPECT_EQ(f.stored_audio()["noise_suppression"], "off");
    EXPECT_EQ(f.stored_audio()["noise_suppression_enabled"], false);
    EXPECT_EQ(f.call("get_noise_suppression").json, "\"off\"");
    ASSERT_EQ(f.call("set_noise_suppression", R"({"mode":"strong"})").json, "null");
    EXPECT_EQ(f.stored_audio()["noise_suppression"], "strong");
    EXPECT_EQ(f.stored_audio()["noise_suppression_enabled"], true);
    // Payloads are compared as JSON text, hence the inner quotes, and in the order they were sent.
    // The refused "loud" below comes after this check and stops at argument parsing.
    EXPECT_EQ(f.emitter.payloads("noise-suppression-changed"), (std::vector<std::string>{"\"off\"", "\"strong\""}));
    EXPECT_EQ(f.error_of("set_noise_suppression", R"({"mode":"loud"})"),
              "invalid args `mode` for command `set_noise_suppression`: unknown variant `loud`, expected one of `off`, "
              "`standard`, `strong`, `advanced`, `maximum`");
}

TEST(NoiseCommands, ModesThisMachineCannotAffordAreRefusedWithTheStoredTimes) {
    CommandFixture f;
    // Must be written before the first command, so that the check finds these times and does not
    // measure this machine, which would make the message unpredictable.
    f.write_file("noise-benchmarks.json", kBenchmarks);
    // The stored microseconds are shown as milliseconds with one decimal: a mean of 12345 gives
    // 12.3 and a p99 of 20000 gives 20.0. The worst time is not part of the message.
    EXPECT_EQ(f.error_of("set_noise_suppression", R"({"mode":"maximum"})"),
              "too_heavy: this computer took 12.3 ms per 10 ms on average, and 20.0 ms for the slowest 1%");
    // A refusal leaves no trace: nothing is saved, the mode in memory is still the initial
    // Standard, and no event is sent.
    EXPECT_TRUE(f.stored_audio().is_null());
    EXPECT_EQ(f.state->settings.get().audio.noise_suppression, NoiseSuppression::Standard);
    EXPECT_TRUE(f.emitter.payloads("noise-suppression-changed").empty());
    // Same store, but this record says affordable, so the mode is accepted and saved.
    ASSERT_EQ(f.call("set_noise_suppression", R"({"mode":"advanced"})").json, "null");
    EXPECT_EQ(f.stored_audio()["noise_suppression"], "advanced");
}

// Maximum has no model here, nor Advanced in a build without the DeepFilterNet3 weights: their
// first choice is measured, the model does not load, and the refusal says so without the failed
// record's times, then and from the store.
TEST(NoiseCommands, ModesWithoutTheirModelAreRefusedAsNotAvailableWithNoTimes) {
    if (tsn::dsp::built_in_deep_filter_files()) GTEST_SKIP() << "this build runs Advanced on its DeepFilterNet3 weights";
    CommandFixture f;
    // The first round has no record to go by and creates one; the second finds that record. The
    // text must be the same both times.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [mode, text] :
             {std::pair{"advanced", "not_available: Advanced is not available in this build"},
              std::pair{"maximum", "not_available: Maximum is not available in this build"}}) {
            const std::string error = f.error_of("set_noise_suppression", std::string(R"({"mode":")") + mode + "\"}");
            EXPECT_EQ(error, text);
            EXPECT_EQ(error.find_first_of("0123456789"), std::string::npos) << error;
        }
    }
    EXPECT_EQ(f.state->settings.get().audio.noise_suppression, NoiseSuppression::Standard);
    EXPECT_TRUE(f.emitter.payloads("noise-suppression-changed").empty());
    // A model that did not load is recorded as not affordable, with all three times at 4294967295,
    // the largest 32-bit unsigned value.
    EXPECT_EQ(f.call("get_noise_benchmarks").json,
              R"({"advanced":{"affordable":false,"meanUs":4294967295,"p99Us":4294967295,"worstUs":4294967295},)"
              R"("maximum":{"affordable":false,"meanUs":4294967295,"p99Us":4294967295,"worstUs":4294967295}})");

    // A slow measurement that happens to be that large is still a timing.
    tsn::records::Benchmark slow = tsn::records::failed_benchmark();
    // One below the maximum in a single field is enough for the record to stop counting as a
    // failed load. The refusal then begins with "too_heavy: "; rfind with position 0 tests just
    // the start of the text.
    slow.p99_us = 4294967294u;
    EXPECT_EQ(tsn::noise::refusal_message(NoiseSuppression::Maximum, slow).rfind("too_heavy: ", 0), 0u);

    // Starting in such a mode reports a model that did not load, not a slow machine.
    set_mode(f, true, NoiseSuppression::Advanced);
    // The device error still ends the start, but the mode was checked before it, so the fallback
    // event below has already been sent.
    EXPECT_EQ(f.error_of("start_mixing"), "No input device selected");
    EXPECT_EQ(f.emitter.payloads("audio-noise-fallback"),
              std::vector<std::string>{R"({"mode":"advanced","reason":"load_failed"})"});
}

TEST(NoiseCommands, BenchmarksAnswerAndForgetAfterAFallback) {
    // Asked before any mode is picked, every model mode is measured: Maximum has no model here.
    CommandFixture f;
    // With no benchmark file, this call does the measuring itself. Advanced is checked for
    // presence alone because its times depend on the build and the machine.
    const Value fresh = f.value_of("get_noise_benchmarks");
    EXPECT_TRUE(fresh.contains("advanced"));
    EXPECT_EQ(fresh["maximum"].dump(),
              R"({"affordable":false,"meanUs":4294967295,"p99Us":4294967295,"worstUs":4294967295})");
    // The measured results are also written to the store, so a later run can read them.
    EXPECT_TRUE(f.stored("noise-benchmarks.json", "benchmarks")["results"].contains("maximum"));

    CommandFixture g;
    // A second fixture with known times, so that the whole answer can be compared as text.
    g.write_file("noise-benchmarks.json", kBenchmarks);
    EXPECT_EQ(g.call("get_noise_benchmarks").json,
              R"({"advanced":{"affordable":true,"meanUs":2000,"p99Us":3000,"worstUs":4000},)"
              R"("maximum":{"affordable":false,"meanUs":12345,"p99Us":20000,"worstUs":30000}})");
    auto cache = tsn::noise::noise_benchmarks(g.dispatcher.app());
    // Called for Advanced, this drops that mode's record and keeps the one for Maximum. The record
    // goes from the snapshot and from the file alike, so the old verdict does not come back on the
    // next load.
    cache->update(NoiseSuppression::Advanced);
    const auto after = cache->snapshot();
    EXPECT_FALSE(after.contains("advanced"));
    EXPECT_TRUE(after.contains("maximum"));
    EXPECT_FALSE(g.stored("noise-benchmarks.json", "benchmarks")["results"].contains("advanced"));
}

// The store of a build without the DeepFilterNet3 weights, read by one that has them: Advanced is
// measured on this build instead of staying "not available".
TEST(NoiseCommands, ABuildWithTheWeightsMeasuresAdvancedOverTheRecordOfOneWithout) {
    if (!tsn::dsp::built_in_deep_filter_files()) GTEST_SKIP() << "this build has no DeepFilterNet3 weights";
    CommandFixture f;
    f.write_file("noise-benchmarks.json",
                 R"({"benchmarks": {"version": 1, "results": {"advanced": {"affordable": false, "meanUs": 4294967295,)"
                 R"( "p99Us": 4294967295, "worstUs": 4294967295}}}})");
    // The stored record has the failed-load times, which this build does not accept as an answer
    // for Advanced; the call measures the mode again.
    const Value answered = f.value_of("get_noise_benchmarks");
    // Any mean below the 32-bit maximum is a real timing. The exact number depends on the machine,
    // so no closer check is possible.
    EXPECT_LT(answered["advanced"]["meanUs"].get<std::uint32_t>(), 4294967295u) << answered.dump();
    // The new result replaces the old record in the store, not just in the answer.
    EXPECT_EQ(f.stored("noise-benchmarks.json", "benchmarks")["results"]["advanced"], answered["advanced"]);
    // A slow machine may still refuse the mode as too heavy, so the check rules out just the
    // "not_available" prefix. With position 0, rfind gives npos when the text does not start with
    // it.
    EXPECT_EQ(f.error_of("set_noise_suppression", R"({"mode":"advanced"})").rfind("not_available", 0), std::string::npos);
}

TEST(NoiseCommands, VoiceGateAndProcessingAreStoredWithTheirEvents) {
    CommandFixture f;
    ASSERT_EQ(f.call("set_voice_gate", R"({"enabled":true})").json, "null");
    EXPECT_EQ(f.stored_audio()["voice_gate_enabled"], true);
    EXPECT_EQ(f.call("get_voice_gate").json, "true");
    EXPECT_EQ(f.emitter.payloads("voice-gate-changed"), std::vector<std::string>{"true"});

    // The ducking value is text because it goes straight into the JSON arguments. It is clamped to
    // 0 to 30 rather than refused: 45 is stored as 30, -5 as 0, and 12.5 stays.
    struct Case {
        const char* ducking;
        double stored;
    };
    for (const Case c : {Case{"45", 30.0}, Case{"-5", 0.0}, Case{"12.5", 12.5}}) {
        const std::string args = std::string(R"({"processing":{"echo_cancellation":true,"low_cut":true,)") +
                                 R"("voice_enhancement":"warm","ducking_db":)" + c.ducking + "}}";
        ASSERT_EQ(f.call("set_voice_processing", args).json, "null") << c.ducking;
        EXPECT_EQ(f.stored_audio()["ducking_db"].get<double>(), c.stored);
    }
    EXPECT_EQ(f.stored_audio()["echo_cancellation"], true);
    EXPECT_EQ(f.stored_audio()["voice_enhancement"], "warm");
    // The first event belongs to the round that sent 45, and it carries 30.0: listeners are told
    // the value that was kept, not the one that was asked for.
    EXPECT_EQ(f.emitter.payloads("voice-processing-changed").front(),
              R"({"echo_cancellation":true,"low_cut":true,"voice_enhancement":"warm","ducking_db":30.0})");
    // The last round sent 12.5, so that is what the getter answers.
    EXPECT_EQ(f.call("get_voice_processing").json,
              R"({"echo_cancellation":true,"low_cut":true,"voice_enhancement":"warm","ducking_db":12.5})");
    // An explicit null for the enhancement is valid and is stored as "off".
    EXPECT_EQ(
        f.call("set_voice_processing",
               R"({"processing":{"echo_cancellation":false,"low_cut":false,"voice_enhancement":null,"ducking_db":0}})")
            .json,
        "null");
    EXPECT_EQ(f.stored_audio()["voice_enhancement"], "off");
    // Leaving the enhancement out is an error, unlike sending null: the key has to be there.
    EXPECT_NE(f.error_of("set_voice_processing",
                         R"({"processing":{"echo_cancellation":false,"low_cut":false,"ducking_db":0}})"),
              "");
}

// The setter changes memory first, then saves, then sends its event. A failed save therefore
// leaves the gate on in memory but stops the event, so the front end is not told.
TEST(NoiseCommands, SettersWithoutStoresKeepTheChangeInMemory) {
    CommandFixture f({}, false);
    EXPECT_EQ(f.error_of("set_voice_gate", R"({"enabled":true})"), "The stores are not ready");
    EXPECT_TRUE(f.state->settings.get().audio.voice_gate_enabled);
    EXPECT_TRUE(f.emitter.payloads("voice-gate-changed").empty());
}

TEST(StartMixing, TooHeavyModeFallsBackForTheSessionOnly) {
    CommandFixture f;
    f.write_file("noise-benchmarks.json", kBenchmarks);
    // Set directly, because the command would refuse Maximum with these benchmarks.
    set_mode(f, true, NoiseSuppression::Maximum);
    // The check runs before the devices are looked at.
    EXPECT_EQ(f.error_of("start_mixing"), "No input device selected");
    EXPECT_EQ(f.emitter.payloads("audio-noise-fallback"),
              std::vector<std::string>{R"({"mode":"maximum","reason":"too_heavy"})"});
    // The fallback applies to the session; the user's choice of Maximum stays in the settings.
    EXPECT_EQ(f.state->settings.get().audio.noise_suppression, NoiseSuppression::Maximum);

    set_mode(f, false, NoiseSuppression::Maximum);  // off: no benchmark is consulted
    EXPECT_EQ(f.error_of("start_mixing"), "No input device selected");
    // The count includes the event from the first start, so 1 means that the second start sent
    // none.
    EXPECT_EQ(f.emitter.payloads("audio-noise-fallback").size(), 1u);
}

}  // namespace
}  // namespace commands_test
