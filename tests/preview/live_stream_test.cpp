// A live preview whose bytes arrive through the stream buffer, on the simulated backend: played
// to its end, and a stalled download cut short by stopping the preview.
#include "application/engine/preview_engine.hpp"
#include "audio_host/host/com.hpp"
#include "engine/preview_support.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace preview_test {
namespace {

using namespace tsn::engine;
using namespace std::chrono_literals;
using engine_test::Emitted;
using engine_test::RecordingEmitter;
namespace sim = tsn::platform::audio::sim;
namespace fx = tsn::sound::testing;

// Drives a real PreviewEngine on the simulated audio backend while the test thread plays the part
// of the download. play() creates a stream buffer, keeps its writing guard and hands the reader to
// the engine together with a reply channel. The test then appends bytes or sends a stop, and takes
// the engine's answer through reply_of(). Bytes and commands reach the engine by separate paths,
// which share the LiveStreamState that play() creates.
class LiveStream : public ::testing::Test {
protected:
    sim::Simulation& world = sim::Simulation::instance();
    fx::TempDir dir;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::optional<PreviewEngine> preview;

    void SetUp() override {
        // The simulation is one process-wide instance, so what an earlier test left in it is
        // cleared before the device is added.
        world.reset();
        tsn::audio_host::ensure_com();
        world.add_device({.name = "Speakers", .flow = tsn::platform::audio::DataFlow::Render});
        world.run_realtime(true);
        preview.emplace(PreviewEngine::spawn(emitter));
    }
    // Reverse order of SetUp: the engine goes while the simulated device still exists and runs,
    // and the world is cleared last.
    void TearDown() override {
        preview.reset();
        world.run_realtime(false);
        world.reset();
    }

    struct Started {
        std::shared_ptr<LiveStreamState> live = std::make_shared<LiveStreamState>();
        std::optional<PreviewStreamGuard> guard;
        ReplyReceiver<PreviewStartReply> answer;
    };
    // Returns once the command is queued, without waiting for the engine. The buffer takes its
    // cancel token from the same LiveStreamState that goes into the request.
    Started play(const std::string& pad) {
        Started s;
        auto parts = PreviewStreamBuffer::create(kPreviewStreamByteCap, kPreviewStreamStall, s.live->cancel);
        s.guard.emplace(std::move(parts.guard));
        auto [reply, answer] = make_reply<PreviewStartReply>();
        s.answer = std::move(answer);
        auto request = std::make_shared<PlayStreamRequest>();
        request->device = "default";
        request->pad_id = pad;
        request->source = std::move(parts.reader);
        request->live = s.live;
        request->hint_extension = "wav";
        request->hint_mime = "audio/wav";
        request->reply = std::move(reply);
        EXPECT_EQ(preview->send(PreviewCommand::PlayStream{request}), std::nullopt);
        return s;
    }
    // A wait that yields anything but a reply within 10 s becomes nullopt, so the caller's
    // comparison fails instead of hanging.
    static std::optional<PreviewStartReply> reply_of(Started& s) {
        auto got = s.answer.wait_for(10s);
        if (auto* r = std::get_if<PreviewStartReply>(&got)) return *r;
        return std::nullopt;
    }
};

TEST_F(LiveStream, ADownloadAppendedInPiecesPlaysToItsEnd) {
    const auto wav = dir / "web.wav";
    fx::write_float_wav(wav, 2, 44100, fx::sine(440, 0.3, 44100, 44100 / 2));
    const auto bytes = fx::read_bytes(wav);
    auto s = play("web");
    {
        // Moving the guard into this block ends its life at the closing brace. finish() has to
        // come before that, because a guard dropped unfinished ends the stream with an error.
        PreviewStreamGuard guard = std::move(*s.guard);
        for (std::size_t at = 0; at < bytes.size(); at += 3000) {
            const std::size_t n = std::min<std::size_t>(3000, bytes.size() - at);
            ASSERT_EQ(guard.buffer().append(std::span(bytes).subspan(at, n)), PreviewStreamAppend::Taken);
            std::this_thread::sleep_for(2ms);
        }
        guard.buffer().finish(PreviewStreamOutcome::finished());
    }
    EXPECT_EQ(reply_of(s), PreviewStartReply::started());
    ASSERT_TRUE(emitter->wait_for({"preview-stopped", "\"web\""}));
    EXPECT_EQ(s.live->current(), LivePhase::Decoded);
}

TEST_F(LiveStream, StoppingThePreviewUnblocksAReaderWaitingForData) {
    auto s = play("web");
    std::this_thread::sleep_for(100ms);  // the decoder waits for its first bytes
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(preview->send(PreviewCommand::Stop{}), std::nullopt);
    EXPECT_EQ(reply_of(s), PreviewStartReply::cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // well before the 5 s stall
    // The decoder is gone, so the download learns that nobody reads.
    for (int i = 0; i < 200 && s.guard->buffer().append({}) != PreviewStreamAppend::ReaderGone; ++i)
        std::this_thread::sleep_for(10ms);
    // The loop above polls with empty appends for up to 2 s (200 × 10 ms), since the engine may
    // release its reader some time after replying. A chunk with real bytes must then get the same
    // answer.
    EXPECT_EQ(s.guard->buffer().append(std::vector<std::uint8_t>(10)), PreviewStreamAppend::ReaderGone);
}

}  // namespace
}  // namespace preview_test
