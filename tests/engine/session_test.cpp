// The stream session: which roles a configuration opens and rebuilds, in which order, the retry
// back-off, and how stream errors reach it.
#include "application/engine/stream_session.hpp"
#include "fake_streams.hpp"

#include <gtest/gtest.h>

namespace engine_test {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Runs a session against fake streams that log each build, play and drop and can be told to fail.
// Time is passed into the calls, so the back-off is checked without sleeping.
class SessionTest : public ::testing::Test {
protected:
    std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>(nullptr, nullptr);
    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    // Must stay below the two pointers: members are initialised in declaration order and this one
    // reads both.
    StreamSession session{shared, streams};
    EngineInstant t0 = EngineInstant(1000s);

    SessionConfig config(std::string in = "Mic", std::string out = "Cable", std::string mon = "Speakers") {
        SessionConfig c;
        c.input_device = std::move(in);
        c.output_device = std::move(out);
        c.monitoring_device = std::move(mon);
        return c;
    }
};

TEST_F(SessionTest, FirstConfigurationOpensTheThreeRolesInOrderEachStartedBeforeTheNext) {
    session.set_config(config(), t0);
    EXPECT_EQ(streams->log, (Log{"build input Mic", "play input Mic", "build output Cable", "play output Cable",
                                 "build monitoring Speakers", "play monitoring Speakers"}));
    for (StreamRole role : kStreamRoles) {
        EXPECT_TRUE(session.is_open(role));
        // The count is already 1 after an open that worked, while an open that failed leaves it at
        // 2, as the back-off test below shows.
        EXPECT_EQ(session.slot(role).failures, 1u);
        EXPECT_FALSE(session.slot(role).last_error);
    }
}

TEST_F(SessionTest, OnlyTheRolesWhoseInputsChangedAreRebuilt) {
    struct Case {
        const char* what;
        std::function<void(SessionConfig&)> change;
        Log expected;
    };
    // When the device changes, the new stream is built while the old one still exists, then the
    // old one is dropped and the new one started. An empty log means that no stream was touched.
    const std::vector<Case> cases = {
        {"monitoring device", [](SessionConfig& c) { c.monitoring_device = "Headset"; },
         {"build monitoring Headset", "drop monitoring Speakers", "play monitoring Headset"}},
        // The running input stream takes a new noise filter.
        {"voice gate", [](SessionConfig& c) { c.voice_gate = true; }, {}},
        {"noise suppression", [](SessionConfig& c) { c.noise_suppression = tsn::records::NoiseSuppression::Off; }, {}},
        {"echo cancellation", [](SessionConfig& c) { c.echo_cancellation = true; }, {}},
        {"input device", [](SessionConfig& c) { c.input_device = "Headset mic"; },
         {"build input Headset mic", "drop input Mic", "play input Headset mic"}},
        {"output device", [](SessionConfig& c) { c.output_device = "Other"; },
         {"build output Other", "drop output Cable", "play output Other"}},
        {"nothing", [](SessionConfig&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a closed session, and the log is cleared after the base
        // configuration so that it holds just what the change caused.
        session.close_all();
        session.set_config(config(), t0);
        streams->log.clear();
        SessionConfig next = config();
        c.change(next);
        session.set_config(next, t0);
        EXPECT_EQ(streams->log, c.expected);
    }
}

// Here the old stream goes before the new one is built, the reverse of the order used when the
// device changes.
TEST_F(SessionTest, ReopeningOnTheSameDeviceDropsTheOldStreamFirst) {
    session.set_config(config(), t0);
    streams->log.clear();
    session.open_role(StreamRole::Output, t0);
    EXPECT_EQ(streams->log, (Log{"drop output Cable", "build output Cable", "play output Cable"}));
}

TEST_F(SessionTest, FailedOpenAfterAConfigurationIsRetriedOnTheBackOff) {
    // Each listed failure is used up by one attempt, so the next build of this role succeeds.
    streams->build_failures[StreamRole::Output] = {"Output device not found: Cable"};
    session.set_config(config(), t0);
    // A reference, so the checks below see the slot as it stands after each later call.
    const RoleSlot& out = session.slot(StreamRole::Output);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(out.last_error, "Output device not found: Cable");
    EXPECT_EQ(out.next_retry, t0 + 250ms);
    EXPECT_EQ(out.failures, 2u);
    // One role's failure does not keep the roles after it from opening.
    EXPECT_TRUE(session.is_open(StreamRole::Monitoring));

    // A start refusal counts the same way.
    streams->play_failures[StreamRole::Output] = {"device busy"};
    // The test makes the retry itself by calling at the time the slot gave. This time the build
    // works and the start is refused.
    session.open_role(StreamRole::Output, t0 + 250ms);
    EXPECT_EQ(out.last_error, "Failed to start the stream: device busy");
    // The wait doubles from 250 ms to 500 ms and runs from the failed attempt, not from the first
    // failure, giving t0 + 750 ms.
    EXPECT_EQ(out.next_retry, t0 + 250ms + 500ms);

    session.open_role(StreamRole::Output, t0 + 750ms);
    EXPECT_TRUE(out.is_open());
    EXPECT_FALSE(out.last_error);
    EXPECT_FALSE(out.next_retry);
}

// The first stream ran 10 s, so its failure starts the back-off afresh with no wait. The second
// ran from t0 + 10s to t0 + 11s, too short to count as recovered, so it gets the next wait, 250
// ms.
TEST_F(SessionTest, FailureOfAStreamThatRanFiveSecondsRestartsTheBackOff) {
    session.set_config(config(), t0);
    session.close_failed(StreamRole::Input, "gone", t0 + 10s);
    EXPECT_EQ(session.slot(StreamRole::Input).next_retry, t0 + 10s);  // at once
    session.open_role(StreamRole::Input, t0 + 10s);
    session.close_failed(StreamRole::Input, "gone", t0 + 11s);
    EXPECT_EQ(session.slot(StreamRole::Input).next_retry, t0 + 11s + 250ms);
}

TEST_F(SessionTest, CloseAllDropsInRoleOrderAndForgetsEverything) {
    // Monitoring never opens, so it has an error and a retry time to forget but no stream to drop.
    streams->build_failures[StreamRole::Monitoring] = {"nope"};
    session.set_config(config(), t0);
    streams->log.clear();
    session.close_all();
    EXPECT_EQ(streams->log, (Log{"drop input Mic", "drop output Cable"}));
    EXPECT_FALSE(session.config());
    for (StreamRole role : kStreamRoles) {
        EXPECT_FALSE(session.is_open(role));
        EXPECT_FALSE(session.slot(role).last_error || session.slot(role).next_retry);
        EXPECT_EQ(session.slot(role).failures, 0u);
    }
    session.open_role(StreamRole::Input, t0);  // no configuration: nothing
    EXPECT_EQ(streams->log.size(), 2u);
}

TEST_F(SessionTest, StreamErrorsReachTheSlotByKind) {
    using tsn::audio_host::HostError;
    using tsn::audio_host::HostErrorKind;
    session.set_config(config(), t0);
    auto out = streams->live(StreamRole::Output);

    // These three kinds leave the stream running: the xrun is counted, and none of them raises a
    // failure.
    out->error(HostError(HostErrorKind::Xrun));
    out->error(HostError(HostErrorKind::RouteChanged));
    out->error(HostError(HostErrorKind::RealtimeRefused));
    EXPECT_EQ(shared->xruns[role_index(StreamRole::Output)].load(), 1u);
    EXPECT_FALSE(session.take_failure(StreamRole::Output));

    {  // A busy slot still raises the flag; the text is skipped.
        // The error is reported on the thread that holds this mutex, so a handler that waited for
        // the lock would never return. It has to give up the text and still signal the failure.
        std::lock_guard busy(out->slot->mutex);
        out->error(HostError(HostErrorKind::DeviceNotAvailable, "unplugged"));
    }
    // With the text lost, a general message takes its place. Taking the failure also clears it, so
    // the second call finds nothing.
    EXPECT_EQ(session.take_failure(StreamRole::Output), "The stream stopped");
    EXPECT_FALSE(session.take_failure(StreamRole::Output));

    out->error(HostError(HostErrorKind::BackendError, "Failed to wait for audio event"));
    EXPECT_EQ(session.take_failure(StreamRole::Output), "Failed to wait for audio event");
}

TEST(SessionTexts, SummaryAndLevels) {
    SummaryValues v;
    // Bit 8 is the low cut and the low bits are the preset, where 2 prints as Warm. The later
    // value 9 leaves bit 8 clear and names no known preset.
    v.voice_effects = (1u << 8) | 2u;
    v.ducking_db = 12.5f;
    v.mic_volume = 0.8f;
    v.mic_muted = true;
    EXPECT_EQ(session_summary(v, std::nullopt),
              "no session, voice chain VoiceChainSettings { low_cut: true, enhancement: Warm }, ducking 12.5 dB, mic "
              "80% muted, master 100%, soundboard gain 100%, monitoring 100%, mic monitoring false");
    SessionConfig c;
    c.noise_suppression = tsn::records::NoiseSuppression::Maximum;
    c.voice_gate = true;
    v.voice_effects = 9;  // an unknown preset counts as off
    // The expected beginning is exactly 118 characters long. The configuration's part replaces "no
    // session".
    EXPECT_EQ(session_summary(v, c).substr(0, 118),
              "noise suppression Maximum, voice gate true, echo cancellation false, voice chain VoiceChainSettings { "
              "low_cut: false, ");
    EXPECT_NE(session_summary(v, c).find("enhancement: Off"), std::string::npos);

    EXPECT_EQ(format_level_db(-12.345f), "-12.3");
    EXPECT_EQ(format_level_db(-std::numeric_limits<float>::infinity()), "silent");
    EXPECT_EQ(format_level_db(std::numeric_limits<float>::infinity()), "inf");
    // NaN takes the same text as positive infinity; negative infinity alone reads as silent.
    EXPECT_EQ(format_level_db(std::numeric_limits<float>::quiet_NaN()), "inf");
}

}  // namespace
}  // namespace engine_test
