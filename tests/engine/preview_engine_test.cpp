// The preview engine on the simulated backend: file previews, replacing and stopping them, their
// natural end, and live streams fed from memory.
#include "application/engine/preview_engine.hpp"
#include "audio_host/host/com.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "preview_support.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace engine_test {
namespace {

using namespace tsn::engine;
using namespace std::chrono_literals;
namespace plat = tsn::platform::audio;
using plat::DataFlow;
using plat::sim::Simulation;
namespace fx = tsn::sound::testing;

// The payload is the pad id in double quotes with no escaping, so ids used here must not contain
// quotes or backslashes. An empty id gives just the two quotes.
Emitted started(const std::string& pad) { return {"preview-started", "\"" + pad + "\""}; }
Emitted stopped(const std::string& pad) { return {"preview-stopped", "\"" + pad + "\""}; }

// Gives each test a fresh simulation with two outputs and an engine whose events land in a
// recording emitter. The simulation is a single shared instance, so it is reset both before and
// after a test.
class PreviewSim : public ::testing::Test {
protected:
    Simulation& sim = Simulation::instance();
    fx::TempDir dir;

    void SetUp() override {
        sim.reset();
        tsn::audio_host::ensure_com();
        speakers = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
        // One channel at 44100 Hz, so the stereo 48000 Hz files have to be converted in both
        // channel count and rate to play here.
        headset = sim.add_device({.name = "Headset", .flow = DataFlow::Render, .channels = 1, .rate = 44100});
        emitter = std::make_shared<RecordingEmitter>();
        preview.emplace(PreviewEngine::spawn(emitter));
        sim.run_realtime(true);
    }
    void TearDown() override {
        // The engine goes first, so its thread has ended before the simulation it plays on is
        // cleared.
        preview.reset();
        sim.run_realtime(false);
        sim.reset();
    }

    // The length handed to the generator is seconds times rate: 0.5 s at 48000 Hz gives 24000.
    std::string wav(const std::string& name, double seconds, float amplitude = 0.3f, std::uint32_t rate = 48000) {
        const auto path = dir / name;
        fx::write_float_wav(path, 2, rate, fx::sine(440, amplitude, rate, static_cast<std::size_t>(seconds * rate)));
        return path.string();
    }
    // Checks only that the command was queued. A file that cannot be opened passes this check too,
    // so tests must wait for events to learn the result.
    void play(const std::string& path, const std::string& pad, const std::string& device = "default") {
        ASSERT_EQ(preview->send(PreviewCommand::PlayFile{path, device, pad, 1.0f, {}, {}}), std::nullopt);
    }

    std::string speakers, headset;
    std::shared_ptr<RecordingEmitter> emitter;
    std::optional<PreviewEngine> preview;
};

TEST_F(PreviewSim, AFilePlaysReportsItsLevelAndEndsNaturally) {
    // Recording has to be on before the preview starts, or the peak check below would miss output.
    sim.record_output(speakers, true);
    play(wav("short.wav", 0.3), "pad-1");
    ASSERT_TRUE(emitter->wait_for(started("pad-1")));
    EXPECT_EQ(preview->current_pad(), "pad-1");
    ASSERT_TRUE(emitter->wait_for(stopped("pad-1")));
    // The zero level follows the stop event.
    EXPECT_TRUE(emitter->wait_for_last({"preview-level", "0.0"}));
    EXPECT_EQ(emitter->starts_and_stops(), (std::vector<Emitted>{started("pad-1"), stopped("pad-1")}));
    const auto all = emitter->all();
    bool loud = false;
    // The event name is tested first because stof would throw on the quoted pad ids of the other
    // events.
    for (const auto& e : all) loud = loud || (e.event == "preview-level" && std::stof(e.payload) > 0.05f);
    EXPECT_TRUE(loud);
    EXPECT_FALSE(preview->current_pad());
    double peak = 0;
    for (double v : sim.recorded_output(speakers)) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1);
    EXPECT_LE(peak, 0.502);  // the loudness gain stops at a peak of 0.501
}

TEST_F(PreviewSim, ANewPreviewReplacesTheOldOneAndStopEndsIt) {
    // Five seconds is long enough that the file should not end by itself before it is replaced.
    play(wav("long.wav", 5.0), "a");
    ASSERT_TRUE(emitter->wait_for(started("a")));
    play(wav("other.wav", 5.0), "b", "Headset");  // a mono device at 44100 Hz
    ASSERT_TRUE(emitter->wait_for(started("b")));
    // The old stream must already be closed when the start of "b" is reported, even though it was
    // on another device.
    EXPECT_EQ(sim.open_streams(speakers), 0u);
    EXPECT_EQ(sim.open_streams(headset), 1u);
    ASSERT_EQ(preview->send(PreviewCommand::Stop{}), std::nullopt);
    ASSERT_TRUE(emitter->wait_for(stopped("b")));
    // Waits for the trailing zero level before clear(), otherwise it could arrive late and be
    // counted in the next check.
    ASSERT_TRUE(emitter->wait_for_last({"preview-level", "0.0"}));
    EXPECT_EQ(emitter->starts_and_stops(),
              (std::vector<Emitted>{started("a"), stopped("a"), started("b"), stopped("b")}));
    EXPECT_EQ(sim.open_streams(headset), 0u);

    // Stop with nothing playing sends only the zero level.
    emitter->clear();
    ASSERT_EQ(preview->send(PreviewCommand::Stop{}), std::nullopt);
    // There is no event to wait for when proving that nothing more is sent, so a fixed pause gives
    // a stray one time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(emitter->all(), (std::vector<Emitted>{{"preview-level", "0.0"}}));
}

TEST_F(PreviewSim, AFileThatCannotBeOpenedStopsThePreviousPreviewAndPlaysNothing) {
    play(wav("long.wav", 5.0), "a");
    ASSERT_TRUE(emitter->wait_for(started("a")));
    // This file is never written. The old preview still stops, so a failed open does not leave "a"
    // playing.
    play((dir / "missing.wav").string(), "b");
    ASSERT_TRUE(emitter->wait_for(stopped("a")));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(emitter->starts_and_stops(), (std::vector<Emitted>{started("a"), stopped("a")}));
    EXPECT_EQ(sim.open_streams(speakers), 0u);
}

TEST_F(PreviewSim, AnUnknownDeviceFallsBackToTheDefault) {
    // Neither added device has this name, and it differs in case from the usual "default". The
    // preview is expected on the speakers.
    play(wav("short.wav", 2.0), "a", "Default");
    ASSERT_TRUE(emitter->wait_for(started("a")));
    EXPECT_EQ(sim.open_streams(speakers), 1u);
}

// Keeps the test's ends of a live request: the shared state, through which it can cancel, and the
// receiver for the single start reply.
struct LiveCall {
    std::shared_ptr<LiveStreamState> live = std::make_shared<LiveStreamState>();
    ReplyReceiver<PreviewStartReply> answer;
};

LiveCall send_stream(PreviewEngine& preview, std::vector<std::uint8_t> bytes, double max_seconds,
                     std::optional<std::string> pad = std::nullopt, bool hold = false) {
    LiveCall call;
    auto [reply, answer] = make_reply<PreviewStartReply>();
    call.answer = std::move(answer);
    auto request = std::make_shared<PlayStreamRequest>();
    request->device = "default";
    request->pad_id = std::move(pad);
    // The byte source gets the cancel token of the same live state as the request, so one cancel()
    // reaches a blocked read as well as the engine.
    request->source = std::make_shared<MemoryBytes>(std::move(bytes), call.live->cancel, hold);
    request->live = call.live;
    request->reply = std::move(reply);
    request->max_seconds = max_seconds;
    EXPECT_EQ(preview.send(PreviewCommand::PlayStream{request}), std::nullopt);
    return call;
}

// An empty result covers a timeout and anything else that is not a reply. Comparing it with an
// expected reply then fails the test instead of crashing it.
std::optional<PreviewStartReply> reply_of(LiveCall& call) {
    auto got = call.answer.wait_for(10s);
    if (auto* r = std::get_if<PreviewStartReply>(&got)) return *r;
    return std::nullopt;
}

TEST_F(PreviewSim, ALiveStreamStartsPlaysAndEndsWithAnEmptyPadId) {
    // The 12 s limit is far above the 0.5 s of audio, so the stream ends because its data runs
    // out. No pad id is given, and the events then carry an empty one.
    auto call = send_stream(*preview, fx::read_bytes(wav("web.wav", 0.5, 0.3f, 44100)), 12.0);
    EXPECT_EQ(reply_of(call), PreviewStartReply::started());
    ASSERT_TRUE(emitter->wait_for(started("")));
    ASSERT_TRUE(emitter->wait_for(stopped("")));
    EXPECT_EQ(call.live->current(), LivePhase::Decoded);
    EXPECT_EQ(emitter->starts_and_stops(), (std::vector<Emitted>{started(""), stopped("")}));
}

TEST_F(PreviewSim, ALiveStreamThatFailsOrIsCancelledBeforeAudioSendsNoEvent) {
    // The file itself is valid, but a limit of 0 s leaves nothing of it to play.
    auto empty = send_stream(*preview, fx::read_bytes(wav("web.wav", 0.5)), 0.0, "pad");
    EXPECT_EQ(reply_of(empty), PreviewStartReply::failed("The preview stream holds no audio"));

    auto garbage = send_stream(*preview, std::vector<std::uint8_t>(5000, 7), 12.0, "pad");
    auto reply = reply_of(garbage);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, PreviewStartReply::Kind::Error);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // decoder's own wording open.
    EXPECT_EQ(reply->error.rfind("The preview stream could not be decoded: ", 0), 0u) << reply->error;

    // With hold set, the stream must not start during the 100 ms pause, so the cancel arrives
    // before any audio and is answered through the reply.
    auto held = send_stream(*preview, fx::read_bytes(wav("web.wav", 0.5)), 12.0, "pad", true);
    std::this_thread::sleep_for(100ms);
    held.live->cancel.cancel();
    EXPECT_EQ(reply_of(held), PreviewStartReply::cancelled());
    std::this_thread::sleep_for(200ms);
    // The phase has no separate check for cancelling here: the reply says cancelled while the
    // phase ends as Failed.
    EXPECT_EQ(held.live->current(), LivePhase::Failed);
    EXPECT_TRUE(emitter->starts_and_stops().empty());
}

TEST_F(PreviewSim, CancellingAStartedLiveStreamStopsItWithAnEvent) {
    auto call = send_stream(*preview, fx::read_bytes(wav("web.wav", 5.0)), 12.0, "pad");
    EXPECT_EQ(reply_of(call), PreviewStartReply::started());
    ASSERT_TRUE(emitter->wait_for(started("pad")));
    // The start reply has already been used, so this cancel shows up as a stop event, unlike a
    // cancel before audio.
    call.live->cancel.cancel();
    ASSERT_TRUE(emitter->wait_for(stopped("pad")));
    EXPECT_FALSE(preview->current_pad());
}

// Needs no simulated devices because nothing is played. The copied sender outlives the engine, and
// sending on it must return the disconnected text rather than block or throw.
TEST(PreviewHandle, ClosingTheLastSenderOrDroppingTheHandleEndsTheThread) {
    auto emitter = std::make_shared<RecordingEmitter>();
    std::optional<PreviewEngine> preview(PreviewEngine::spawn(emitter));
    auto sender = preview->sender();
    preview.reset();  // joins through Shutdown
    EXPECT_EQ(sender.send(PreviewCommand::Stop{}), std::string(kDisconnectedChannel));
}

}  // namespace
}  // namespace engine_test
