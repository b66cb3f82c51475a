// A microphone that delivers in irregular bursts (a pipe source fed in chunks of 5 to 40 ms, each
// written when its last frame is due, as a Bluetooth headset or a USB device on a busy bus does),
// heard by the session and by the server's own loopback module side by side. Every click the
// microphone gave must reach the cable, but for those the recorder itself lost; through PipeWire
// no later than the loopback module's copy reaches its sink.
#include "application/engine/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "sound_server/bursty_feeder.hpp"
#include "sound_server/monitor_recorder.hpp"
#include "sound_server/server_support.hpp"
#include "sound_server/session_config.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bursty_capture_test {
namespace {

using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kRate = 48000;
constexpr std::size_t kLeadIn = 4 * kRate;  // tone only, while the session settles
constexpr std::size_t kClickEvery = kRate / 2;
constexpr std::size_t kClicks = 24;

// A 440 Hz tone with a one-frame click every half second after the lead-in.
std::vector<float> tone_with_clicks() {
    std::vector<float> samples(kLeadIn + kClicks * kClickEvery + 2 * kRate);
    for (std::size_t t = 0; t < samples.size(); ++t) {
        samples[t] = 0.1f * static_cast<float>(std::sin(2 * kPi * 440.0 * static_cast<double>(t) / kRate));
        if (t >= kLeadIn && (t - kLeadIn) % kClickEvery == 0 && (t - kLeadIn) / kClickEvery < kClicks) samples[t] = 0.6f;
    }
    return samples;
}

struct Path {
    std::vector<std::optional<double>> delays_ms;  // per click of the microphone
    std::size_t caught = 0;
    std::size_t lost_by_recording = 0;
    double median_ms = 0;
    double worst_ms = 0;
};

// Frames a sink's recording lacks between two moments on the monotonic clock, in microseconds of
// audio. A sink renders a whole period every period whatever its inputs do (an underrun or a late
// period adds silence), so frames missing from its recording were lost on the way to the
// recorder: under a heavy load the server's recording stream drops audio now and then, in one
// piece or spread over a few chunks.
double recording_lack_us(const sound_server_test::MonitorRecorder::Track& out, double from, double to) {
    const std::size_t a = out.frame_at(from), b = out.frame_at(to);
    if (b <= a) return to - from;
    return (out.time_us(b) - out.time_us(a)) - static_cast<double>(b - a) * 1e6 / kRate;
}

// Where the recording of a path lost frames: 1 ms steps whose frames span less time than passed.
std::vector<std::pair<double, double>> recording_losses(const sound_server_test::MonitorRecorder::Track& out) {
    constexpr std::size_t kStep = 48;  // 1 ms
    std::vector<std::pair<double, double>> lost;
    if (out.samples.size() <= kStep) return lost;
    double at = out.time_us(0);
    for (std::size_t j = kStep; j < out.samples.size(); j += kStep) {
        const double from = at + 1000.0, to = out.time_us(j);
        if (to - from > 2500.0) lost.emplace_back(from, to);
        at = to;
    }
    return lost;
}

// Each click of the microphone against the first click after it on a path, within 400 ms. A
// click missing where the recording lacks more than 2.5 ms of audio, within the delays the path's
// other clicks had, is counted apart.
Path follow(const char* name, const sound_server_test::MonitorRecorder::Track& mic,
            const std::vector<std::size_t>& heard, const sound_server_test::MonitorRecorder::Track& out) {
    Path p;
    p.delays_ms = sound_server_test::click_matches(mic, heard, out, 400.0);
    const auto delays = sound_server_test::found_delays_ms(p.delays_ms);
    p.caught = delays.size();
    if (delays.empty()) return p;
    p.median_ms = delays[delays.size() / 2];
    p.worst_ms = delays.back();
    for (std::size_t k = 0; k < p.delays_ms.size(); ++k) {
        if (p.delays_ms[k]) continue;
        const double sent = mic.time_us(heard[k]);
        const double earliest = sent + (delays.front() - 20.0) * 1000.0, latest = sent + (p.worst_ms + 20.0) * 1000.0;
        const double lack = recording_lack_us(out, earliest, latest);
        if (lack > 2500.0) ++p.lost_by_recording;
        float loudest = 0;
        for (std::size_t i = out.frame_at(earliest); i < out.frame_at(latest); ++i) loudest = std::max(loudest, out.samples[i]);
        std::printf("click %zu not found on %s: its recording lacks %.1f ms of audio there, the loudest sample %.2f\n", k,
                    name, lack / 1000.0, loudest);
    }
    return p;
}

// How much later ours carried each click than the module did, for the clicks both carried; sorted.
std::vector<double> ours_later_ms(const Path& ours, const Path& loopback) {
    std::vector<double> later;
    for (std::size_t k = 0; k < ours.delays_ms.size(); ++k)
        if (ours.delays_ms[k] && loopback.delays_ms[k]) later.push_back(*ours.delays_ms[k] - *loopback.delays_ms[k]);
    std::sort(later.begin(), later.end());
    return later;
}

TEST(BurstyCapture, EveryClickReachesTheCableNoLaterThanThroughTheLoopbackModule) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    tsn::sound::testing::TempDir dir;
    const std::string fifo = (dir.path() / "bursty.fifo").string();

    // The pipe source follows the graph's clock, as a device on a busy bus does, rather than
    // driving on a timer of its own: PipeWire 1.4's pipe source leaves that timer running once
    // another driver takes its group over, wakes its stream outside the graph's cycles ("out of
    // buffers") and reads the other driver's clock after that driver has gone, which crashed the
    // pulse server. PulseAudio takes the property as a plain one.
    sound_server_test::LoadedModules modules;
    for (const std::string& args :
         {"module-pipe-source source_name=bursty_mic file=" + fifo +
              " format=float32le rate=48000 channels=1 \"source_properties='device.description=BurstyMicrophone "
              "device.class=sound device.api=alsa node.driver=false'\"",
          std::string("module-null-sink sink_name=loop_cable rate=48000 format=float32le channels=2"),
          std::string("module-loopback source=bursty_mic sink=loop_cable latency_msec=20 source_dont_move=true "
                      "sink_dont_move=true")}) {
        ASSERT_TRUE(modules.load(args)) << "cannot load " << args;
    }

    sound_server_test::BurstyFeeder feeder(fifo, tone_with_clicks());
    ASSERT_TRUE(feeder.ok()) << "the pipe source's FIFO cannot be opened";
    sound_server_test::MonitorRecorder recorder({"bursty_mic", "cable_input.monitor", "loop_cable.monitor"});
    ASSERT_TRUE(recorder.ok()) << "the paths cannot be recorded";

    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    tsn::engine::StreamSession session(shared, tsn::engine::host_stream_factory());
    auto config = sound_server_test::cable_session_config();
    config.input_device = "BurstyMicrophone";
    session.set_config(config, tsn::engine::EngineInstant{});
    ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Input));
    ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Output));

    std::this_thread::sleep_for(std::chrono::microseconds((kLeadIn + kClicks * kClickEvery + kRate) * 1'000'000 / kRate));
    const auto tracks = recorder.finish();
    const auto stats = shared->stats->snapshot();
    session.close_all();

    // A click the recorder lost on the microphone's own track cannot be followed: those are
    // left out, as long as the recording of the microphone lost frames at least as often.
    const auto heard = sound_server_test::clicks_in(tracks[0].samples);
    ASSERT_LE(heard.size(), kClicks);
    ASSERT_LE(kClicks - heard.size(), recording_losses(tracks[0]).size()) << "the microphone did not give every click";
    ASSERT_GE(heard.size(), kClicks - kClicks / 8) << "the recorder lost many periods: the rig is starved";
    const Path ours = follow("ours", tracks[0], heard, tracks[1]);
    const Path loopback = follow("the module's", tracks[0], heard, tracks[2]);
    const auto later = ours_later_ms(ours, loopback);
    const double median_later = later.empty() ? 0.0 : later[later.size() / 2];
    std::printf("bursts up to %zu frames; ours: %zu/%zu clicks (%zu more lost by the recorder), median %.1f ms, worst "
                "%.1f; loopback module: %zu/%zu (%zu), median %.1f ms, worst %.1f; ours later than the module's by a "
                "median %.1f ms over %zu clicks; mic ring: %u underruns, %llu frames cut, margin %u\n",
                feeder.longest_chunk(), ours.caught, heard.size(), ours.lost_by_recording, ours.median_ms, ours.worst_ms,
                loopback.caught, heard.size(), loopback.lost_by_recording, loopback.median_ms, loopback.worst_ms,
                median_later, later.size(),
                stats.output_reader.underruns, static_cast<unsigned long long>(stats.output_reader.frames_cut),
                stats.output_reader.margin);
    EXPECT_EQ(ours.caught + ours.lost_by_recording, heard.size()) << "clicks lost on the way to the cable";
    EXPECT_LE(ours.lost_by_recording, kClicks / 8) << "the recorder lost many periods: the rig is starved";
    // PipeWire's loopback module itself loses a click now and then on this source (its delay
    // jumps to hundreds of milliseconds), and under a heavy load most of them, its sink's
    // recording then empty for whole stretches (seen once in about ten loaded passes): with no
    // sound median of its own the module is no peer, and only our clicks are checked.
    const bool peer = loopback.caught >= heard.size() / 2;
    if (!peer)
        std::printf("the loopback module lost %zu of %zu clicks: ours is not compared with it\n",
                    heard.size() - loopback.caught, heard.size());
    // Through PulseAudio every client's audio passes the server's main thread, which the module's
    // does not: there a client keeps a longer buffer on the server (here 55 against 45 ms), and
    // only the clicks are checked. Under load either path now and then carries a click one cycle
    // late, and ours settles over the first seconds as the reader follows the source's clock: the
    // paths are compared click by click.
    if (peer && sound_server_test::server_is_pipewire()) {
        EXPECT_GE(later.size(), heard.size() / 2);
        EXPECT_LE(median_later, 0.0) << "ours carries most clicks later than the loopback module";
    }
}

}  // namespace
}  // namespace bursty_capture_test
