// The session's microphone-to-cable delay against the engine's own estimate, on the shared
// private sound server. Clicks played into the microphone feed are recorded at once from the
// feed's monitor (what the microphone hears) and the cable's monitor (what the session plays); the
// delay between the two is the session's path.
#include "application/engine/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "sound_server/monitor_recorder.hpp"
#include "sound_server/server_support.hpp"
#include "sound_server/session_config.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace latency_test {
namespace {

using namespace std::chrono_literals;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;

// A click of one sample every half second from 0.25 s, over the feed's steady silence.
constexpr std::size_t kClicks = 16;
void write_clicks(const std::filesystem::path& clicks) {
    run("sox -n -r 48000 -c 1 -b 16 " + quoted(clicks) + " synth 8 sine 0 vol 0");
    std::vector<std::int16_t> frames(8 * 48000, 0);
    for (std::size_t k = 0; k < kClicks; ++k) frames[12000 + k * 24000] = 16000;
    std::FILE* fp = std::fopen(clicks.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    std::fseek(fp, -static_cast<long>(frames.size() * 2), SEEK_END);
    std::fwrite(frames.data(), 2, frames.size(), fp);
    std::fclose(fp);
}

TEST(LatencyOnServer, TheEngineEstimateIsWithinOneBlockOfTheMeasuredDelay) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    tsn::sound::testing::TempDir dir;
    const auto clicks = dir.path() / "clicks.wav";
    ASSERT_NO_FATAL_FAILURE(write_clicks(clicks));

    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    tsn::engine::StreamSession session(shared, tsn::engine::host_stream_factory());
    session.set_config(sound_server_test::cable_session_config(), tsn::engine::EngineInstant{});
    ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Input));
    ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Output));

    sound_server_test::MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    ASSERT_TRUE(recorder.ok()) << "the monitors cannot be recorded";
    // What the microphone gave while the output was still opening waits in the ring until the
    // reader cuts it, a second or two in; the clicks come after that cut, or after 4 s.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 25 && shared->stats->snapshot().output_reader.frames_cut == 0; ++i)
        std::this_thread::sleep_for(100ms);
    shared->stats->snapshot();  // forget the start-up figures
    run(sound_server_test::rig_priority() + "pacat --playback --device=mic_feed --file-format=wav " + quoted(clicks) + " >/dev/null 2>&1 &");
    // The estimate every 100 ms over the clicks' playback, with when it was taken, leaving out
    // the figures from before the output has read from the ring.
    struct Estimate {
        double at_us, ms;
        std::string terms;  // what it is made of, for a failure's message
    };
    std::vector<Estimate> estimates;
    double block_ms = 0;
    for (int i = 0; i < 85; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto s = shared->stats->snapshot();
        block_ms = std::max({block_ms, 1000.0 * s.input.frames / 48000.0, 1000.0 * s.output.frames / 48000.0});
        if (s.output_reader.maximum_fill != 0) {
            char terms[160];
            std::snprintf(terms, sizeof terms, "in %u+%u fr %u us, ring %u..%u, out %u fr %u us", s.input.delay,
                          s.input.staged, s.input.latency_us, s.output_reader.minimum_fill, s.output_reader.maximum_fill,
                          s.output.staged + s.output.delay, s.output.latency_us);
            estimates.push_back({static_cast<double>(pa_rtclock_now()),
                                 tsn::engine::mic_to_output_latency(s).count() / 1000.0, terms});
        }
    }
    std::this_thread::sleep_for(500ms);
    const auto tracks = recorder.finish();
    session.close_all();
    ASSERT_GT(estimates.size(), 40u) << "the output read too little from the ring";

    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    const auto heard = sound_server_test::clicks_in(mic.samples);
    const auto played = sound_server_test::clicks_in(cable.samples);
    // A glitching server may drop a cycle with a click in it, on either monitor; most clicks
    // still give a sound median.
    ASSERT_GE(heard.size(), kClicks * 3 / 4) << "the microphone feed missed clicks";
    ASSERT_LE(heard.size(), kClicks) << "clicks heard that were not played";
    // Each click against the median of the estimates the engine gave in the second after it reached
    // the cable: an estimate is taken over the last second's ring fill, whose extremes swing from
    // one second to the next when the capture arrives in uneven chunks, and the path's delay may
    // change over the run (a server glitch, a drift correction).
    std::vector<double> delays;
    std::vector<std::pair<double, const Estimate*>> differences;
    for (std::size_t m : heard)
        for (std::size_t c : played)
            if (const double ms = (cable.time_us(c) - mic.time_us(m)) / 1000.0; ms > 0.0 && ms < 400.0) {
                const double at = cable.time_us(c);
                std::vector<const Estimate*> around;
                for (const Estimate& e : estimates)
                    if (e.at_us >= at && e.at_us <= at + 1'100'000.0) around.push_back(&e);
                if (around.empty()) break;
                std::sort(around.begin(), around.end(), [](const Estimate* a, const Estimate* b) { return a->ms < b->ms; });
                const Estimate* median = around[around.size() / 2];
                delays.push_back(ms);
                differences.push_back({median->ms - ms, median});
                break;
            }
    ASSERT_GE(delays.size(), kClicks / 2) << "clicks lost on the way to the cable";
    std::sort(delays.begin(), delays.end());
    std::sort(differences.begin(), differences.end());
    const auto& [difference_ms, median] = differences[differences.size() / 2];
    std::printf("mic to cable: measured %.1f ms (%zu clicks, %.1f..%.1f), estimate less measured %.1f ms "
                "(%.1f..%.1f), block %.1f ms; the median's estimate: %s\n",
                delays[delays.size() / 2], delays.size(), delays.front(), delays.back(), difference_ms,
                differences.front().first, differences.back().first, block_ms, median->terms.c_str());
    ASSERT_GT(block_ms, 0.0);
    EXPECT_LE(std::abs(difference_ms), block_ms);
}

// On PipeWire the microphone and the cable are lanes of the mixing node, which runs the capture
// before the render in each cycle: a click reaches the cable in the cycle the microphone gave it,
// as through the server's own loopback module from the same microphone, measured beside it. The
// delays are the graph's (positions in its cycles), which a loaded machine does not move.
TEST(LatencyOnServer, OnPipeWireTheMicrophoneReachesTheCableInItsOwnCycle) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    if (!sound_server_test::server_is_pipewire()) GTEST_SKIP() << "only PipeWire's backend runs both in one cycle";
    tsn::audio_host::ensure_com();
    tsn::sound::testing::TempDir dir;
    const auto clicks = dir.path() / "clicks.wav";
    ASSERT_NO_FATAL_FAILURE(write_clicks(clicks));
    sound_server_test::LoadedModules modules;
    ASSERT_TRUE(modules.load("module-null-sink sink_name=loop_cable rate=48000 format=float32le channels=2"));
    ASSERT_TRUE(modules.load("module-loopback source=microphone sink=loop_cable source_dont_move=true sink_dont_move=true"));

    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    tsn::engine::StreamSession session(shared, tsn::engine::host_stream_factory());
    session.set_config(sound_server_test::cable_session_config(), tsn::engine::EngineInstant{});
    ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Input));
    ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Output));
    sound_server_test::MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor", "loop_cable.monitor"});
    ASSERT_TRUE(recorder.ok()) << "the monitors cannot be recorded";
    std::this_thread::sleep_for(1500ms);
    run(sound_server_test::rig_priority() + "pacat --playback --device=mic_feed --file-format=wav " + quoted(clicks) +
        " >/dev/null 2>&1 &");
    const auto clicks_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(7000ms);
    // Which driver each node followed, and the latency it asked for, while the clicks ran.
    const std::string graph = sound_server_test::run(
        "pw-dump | jq -r '.[] | select(.type == \"PipeWire:Interface:Node\") | [.id, .info.state, .info.props[\"node.name\"], "
        "(.info.props[\"node.driver-id\"] // \"-\"), (.info.props[\"node.latency\"] // \"-\")] | @tsv'");
    std::this_thread::sleep_until(clicks_from + 8500ms);
    const auto figures = shared->stats->snapshot();
    const auto tracks = recorder.finish();
    session.close_all();

    const auto sent = sound_server_test::clicks_in(tracks[0].samples);
    ASSERT_GE(sent.size(), kClicks * 3 / 4) << "the microphone feed missed clicks";
    // Click by click (for a failure's message), and sorted.
    const auto our_clicks = sound_server_test::click_matches(tracks[0], sent, tracks[1], 200.0);
    const auto ours = sound_server_test::found_delays_ms(our_clicks);
    const auto module = sound_server_test::click_delays_ms(tracks[0], sent, tracks[2], 200.0);
    ASSERT_GE(ours.size(), kClicks / 2) << "clicks lost on the way to the cable";
    // The module's delay is the graph's own (its place in the cycle), the same click after click.
    // Under a loaded pass its recording now and then loses most clicks; ours is then held to the
    // cycle alone, as if the module took no time, which is stricter.
    const bool peer = module.size() >= kClicks / 2;
    if (!peer) std::printf("the loopback module carried %zu of %zu clicks: it is taken as 0 ms\n", module.size(), sent.size());
    const double ours_ms = ours[ours.size() / 2], module_ms = peer ? module[module.size() / 2] : 0.0;
    const double cycle_ms = 1000.0 * figures.output.frames / 48000.0;
    const double output_ms = 1000.0 * (figures.output.delay + figures.output.staged) / 48000.0;
    std::printf("mic to cable: ours %.1f ms, the loopback module %.1f ms, cycle %.1f ms, the output's own delay %.1f ms, "
                "ring left %u frames\n",
                ours_ms, module_ms, cycle_ms, output_ms, figures.output_reader.minimum_fill);
    EXPECT_TRUE(figures.output_reader.in_step);
    // Ours adds the output's own delay (the limiter's look-ahead), what the ring keeps over its
    // reads (steered to within 25 frames, whatever the cycle) and two frames of interpolation; a
    // cycle later would be a whole cycle more. Half a cycle tells the two apart at 128 frames too.
    ASSERT_GT(cycle_ms, 0.0);
    const double ring_ms = 1000.0 * figures.output_reader.minimum_fill / 48000.0;
    // Click by click, so that a failure shows whether the path was late from the start or fell
    // behind at one moment, beside what the streams and the ring counted.
    std::string each;
    for (const auto& m : our_clicks)
        each += m ? std::to_string(static_cast<int>(std::lround(*m))) + " " : "- ";
    const auto& in = figures.input;
    const auto& out = figures.output;
    const auto& reader = figures.output_reader;
    EXPECT_LE(ours_ms, module_ms + output_ms + ring_ms + cycle_ms / 2)
        << "each click, ms: " << each << "\ninput: " << in.callbacks << " callbacks, " << in.frames << " frames, delay "
        << in.delay << ", longest gap " << in.longest_gap_us << " us; output: " << out.callbacks << " callbacks, longest gap "
        << out.longest_gap_us << " us; ring: fill " << reader.minimum_fill << ".." << reader.maximum_fill << ", margin "
        << reader.margin << ", " << reader.frames_cut << " frames cut, " << reader.underruns << " underruns, "
        << reader.ring_overflow << " overflows, correction " << reader.correction_ppm << " ppm"
        << "\nthe graph while the clicks ran:\n" << graph;
}

// The node.latency the server has for the session's mixing node: "none" without the node, ""
// when it asks for no quantum.
std::string mixing_node_latency() {
    return sound_server_test::run(
        "pw-dump | jq -r '[.[] | select(.type == \"PipeWire:Interface:Node\" and .info.props[\"node.name\"] == "
        "\"Tessarindo\" and .info.props[\"media.category\"] == \"Duplex\")] | if length == 0 then \"none\" "
        "else (.[0].info.props[\"node.latency\"] // \"\") end'");
}

// The quantum the private server's graph runs at when no node asks for one, as a node.latency.
std::string default_quantum() {
    return sound_server_test::run(
               "pw-dump | jq -r '.[] | select(.type == \"PipeWire:Interface:Core\") | .info.props[\"default.clock.quantum\"]'") +
           "/48000";
}

// With noise off nothing in the mix works in frames, and the mixing node follows the graph's
// quantum; a mode of 10 ms frames (the echo canceller's too) asks for one that holds a frame, on
// the running node, and going back to off asks for the graph's default, which is no ask at all
// (the server keeps the property once a node has it).
TEST(LatencyOnServer, TheMixingNodeAsksForAFrameQuantumOnlyWhileTheFilterWorksInFrames) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    if (!sound_server_test::server_is_pipewire()) GTEST_SKIP() << "only PipeWire's graph has a quantum to ask for";
    tsn::audio_host::ensure_com();
    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    tsn::engine::StreamSession session(shared, tsn::engine::host_stream_factory());
    auto config = sound_server_test::cable_session_config();
    using tsn::records::NoiseSuppression;
    struct Step {
        NoiseSuppression mode;
        bool echo;
        const char* latency;  // the private server does not round its quantum
    };
    const std::string follow = default_quantum();
    const Step steps[] = {{NoiseSuppression::Off, false, ""},          {NoiseSuppression::Standard, false, "480/48000"},
                          {NoiseSuppression::Off, false, nullptr},     {NoiseSuppression::Strong, false, "480/48000"},
                          {NoiseSuppression::Off, true, "480/48000"}, {NoiseSuppression::Off, false, nullptr}};
    for (Step step : steps) {
        if (!step.latency) step.latency = follow.c_str();
        config.noise_suppression = step.mode;
        config.echo_cancellation = step.echo;
        session.set_config(config, tsn::engine::EngineInstant{});
        ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Input));
        ASSERT_TRUE(session.is_open(tsn::engine::StreamRole::Output));
        std::string latency = mixing_node_latency();
        for (int i = 0; i < 100 && latency != step.latency; ++i) {
            std::this_thread::sleep_for(50ms);
            latency = mixing_node_latency();
        }
        EXPECT_EQ(latency, step.latency) << "mode " << static_cast<int>(step.mode) << ", echo cancellation " << step.echo;
    }
    session.close_all();
}

}  // namespace
}  // namespace latency_test
