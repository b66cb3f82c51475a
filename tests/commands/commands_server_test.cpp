// A pad click end to end on the private sound server: an imported MP3 played while mixing is heard
// on the cable's monitor, and a "stop_all_sounds" during its decode keeps the sound from starting.
#include "command_fixture.hpp"

#include "application/sound/sound_cache.hpp"
#include "audio_host/host/com.hpp"
#include "sound_server/server_support.hpp"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace commands_test {
namespace {

using namespace std::chrono_literals;
using tsn::sound::testing::quoted;

// Level of `hz` in a run of one channel of interleaved stereo (Goertzel, normalised to amplitude).
double tone_level(const std::vector<float>& stereo, std::size_t first_frame, std::size_t frames, double hz) {
    // At 1000 Hz, w is 2 pi / 48, about 0.131 radians a frame, and a window of 4800 frames holds
    // exactly 100 periods.
    const double w = 2 * M_PI * hz / 48000.0, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    // Index 2 * i picks the first channel of each stereo frame. A run past the end stops early but
    // is still divided by `frames`, so it reads lower.
    for (std::size_t i = first_frame; i < first_frame + frames && 2 * i < stereo.size(); ++i) {
        const double s0 = stereo[2 * i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // A sine of amplitude A over N frames gives a power near (A * N / 2) squared, hence the factor
    // 2 / N. Rounding can push the power of silence just below zero, which the max keeps out of
    // the root.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

// Lets the test hold a decode at its start. The test sets `hold`, the decoding thread sets
// `inside`, and both flags are touched under `mu`.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, inside = false;
};

TEST(CommandsOnServer, ImportedSoundIsHeardOnTheCableAndStopAllDropsADecodingOne) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    auto gate = std::make_shared<Gate>();
    auto base = tsn::sound::default_sound_decoding();
    tsn::engine::AppStateOptions options;
    options.sound_cache = std::make_shared<tsn::sound::SoundCache>(
        tsn::sound::SoundCache::kDefaultCapacitySamples,
        tsn::sound::SoundDecoding{[gate, base](const fs::path& p) {
                                      std::unique_lock lock(gate->mu);
                                      gate->inside = true;
                                      gate->cv.notify_all();
                                      // With `hold` false this returns at once, so the import and
                                      // the later play pass straight through. The lock is released
                                      // before the real decode starts.
                                      gate->cv.wait(lock, [&] { return !gate->hold; });
                                      gate->inside = false;
                                      lock.unlock();
                                      return base.decode(p);
                                  },
                                  base.estimate});
    CommandFixture f(std::move(options));

    const fs::path mp3 = f.home.path() / "beep.mp3";
    tsn::sound::testing::run("ffmpeg -loglevel error -f lavfi -i sine=frequency=1000:duration=2 -ac 2 -y " +
                             quoted(mp3));
    const Value imported = f.value_of("import_and_normalize_sound", R"({"path":)" + Value(mp3.string()).dump() + "}");
    const std::string play = R"({"id":"beep","path":)" + imported["path"].dump() + "}";

    // The devices have to be in the settings before start_mixing opens them.
    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";  // the server's microphone
        s.audio.output_device_id = "CABLE Input";
        s.audio.preview_device_id = "Speakers";
    });
    const Value status = f.value_of("start_mixing");
    ASSERT_EQ(status["output"]["state"], "active") << status.dump();
    ASSERT_EQ(status["input"]["state"], "active") << status.dump();

    // A stop during the decode: the play answers false.
    {
        // Set before the playing thread starts; otherwise its decode could slip through before the
        // stop.
        std::lock_guard lock(gate->mu);
        gate->hold = true;
    }
    std::promise<tsn::lib::Reply> dropped;
    // `call` blocks until the answer, so the held play needs a thread of its own.
    std::thread first([&] { dropped.set_value(f.call("play_sound", play)); });
    {
        std::unique_lock lock(gate->mu);
        // Only once the decode has been reached is the stop below sure to fall in the middle of
        // the play.
        gate->cv.wait(lock, [&] { return gate->inside; });
    }
    EXPECT_EQ(f.call("stop_all_sounds").json, "null");
    {
        std::lock_guard lock(gate->mu);
        gate->hold = false;
    }
    gate->cv.notify_all();
    first.join();
    EXPECT_EQ(dropped.get_future().get().json, "false");

    // The cable's monitor, recorded while the sound plays.
    const fs::path raw = f.home.path() / "cable.raw";
    // The recorder runs before the play, so the start of the sound cannot be missed.
    sound_server_test::MonitorRecording recording(raw);
    ASSERT_TRUE(recording.wait_started()) << "parecord did not start";
    EXPECT_EQ(f.call("play_sound", play).json, "true");
    // Longer than the 2 seconds of sound, and long enough for the 3 seconds of recording asked for
    // below.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(f.call("stop_mixing").json, "null");
    ASSERT_TRUE(recording.stop()) << "parecord did not end";

    const auto bytes = tsn::sound::testing::read_bytes(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    // Windows of 4800 frames are 0.1 s each; taking the loudest means the test need not know when
    // the sound began.
    const std::size_t frames = samples.size() / 2, window = 4800;
    ASSERT_GT(frames, 3 * 48000u) << "the recording is too short";
    double loudest = 0;
    for (std::size_t at = 0; at + window <= frames; at += window)
        loudest = std::max(loudest, tone_level(samples, at, window, 1000.0));
    EXPECT_GT(loudest, 0.05) << "no 1 kHz tone on the cable";
}

}  // namespace
}  // namespace commands_test
