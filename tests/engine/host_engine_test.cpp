// The engine thread on the simulated audio backend: real host streams, the simulation's clock
// as the engine's, and a room in which the microphone hears the monitoring speakers.
#include "application/engine/audio_engine.hpp"
#include "audio_host/host/com.hpp"
#include "platform/audio/sim/simulation.hpp"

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
using tsn::records::EngineStatus;
using tsn::records::FeedbackCut;
using tsn::records::StreamState;

class HostEngine : public ::testing::Test {
protected:
    Simulation& sim = Simulation::instance();

    void SetUp() override {
        sim.reset();
        tsn::audio_host::ensure_com();
        speakers = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
        cable = sim.add_device({.name = "Cable", .flow = DataFlow::Render});
        mic = sim.add_device(
            {.name = "Mic", .flow = DataFlow::Capture, .hears = speakers, .acoustic_gain = 0.0});
    }
    void TearDown() override {
        stop_ticking();
        engine.reset();
        sim.reset();
    }

    void spawn() {
        EngineOptions options;
        options.clock = audio_backend_clock();
        engine.emplace(AudioEngineHandle::spawn(std::move(options)));
        events = engine->take_events();
    }

    // Moves the simulation's clock five times faster than real time, so the engine's seconds pass quickly.
    void start_ticking() {
        ticking = true;
        ticker = std::thread([this] {
            while (ticking) {
                sim.tick();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void stop_ticking() {
        ticking = false;
        if (ticker.joinable()) ticker.join();
    }

    EngineStatus start(std::string input = "Mic") {
        auto [reply, answer] = make_reply<EngineStatus>();
        EXPECT_EQ(engine->send(EngineCommand::Start{std::move(input), "Cable", std::move(reply), false, false, 1}),
                  std::nullopt);
        auto got = answer.wait_for(5s);
        EXPECT_TRUE(std::holds_alternative<EngineStatus>(got));
        return std::holds_alternative<EngineStatus>(got) ? std::get<EngineStatus>(got) : EngineStatus{};
    }

    // Reads events until `pred` accepts one or `limit` passes.
    template <class T, class P>
    std::optional<T> wait_for_event(P pred, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto got = events.recv_for(20ms);
            if (auto* e = std::get_if<EngineEvent>(&got))
                if (auto* v = std::get_if<T>(&e->value); v && pred(*v)) return *v;
        }
        return std::nullopt;
    }

    std::string speakers, cable, mic;
    std::optional<AudioEngineHandle> engine;
    EngineEvents events;
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

TEST_F(HostEngine, StartOpensTheThreeRolesPlaysASoundAndStopClosesThem) {
    spawn();
    EXPECT_FALSE(engine->is_running());
    const EngineStatus status = start();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.input.state, StreamState::Active);
    EXPECT_EQ(status.output.state, StreamState::Active);
    EXPECT_EQ(status.monitoring.state, StreamState::Active);
    EXPECT_EQ(sim.open_streams(mic), 1u);
    EXPECT_EQ(sim.open_streams(cable), 1u);
    EXPECT_EQ(sim.open_streams(speakers), 1u);
    EXPECT_TRUE(engine->is_running());

    sim.record_output(cable, true);
    start_ticking();
    auto samples = std::make_shared<std::vector<float>>(2 * 4800, 0.5f);  // 100 ms
    ASSERT_EQ(engine->send(EngineCommand::PlaySound{"pad", 0, 4800, false, false, samples, 9, 1.0f, 1.0f}),
              std::nullopt);
    auto finished = wait_for_event<EngineEvent::SoundFinished>([](auto&) { return true; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->id, "pad");
    EXPECT_EQ(finished->generation, 9u);
    stop_ticking();
    const auto played = sim.recorded_output(cable);
    double peak = 0;
    for (double v : played) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5, 0.01);

    ASSERT_EQ(engine->send(EngineCommand::Stop{}), std::nullopt);
    // The inactive status, then all-zero levels.
    auto inactive = wait_for_event<EngineEvent::DeviceStatus>([](auto& s) { return !s.status.running; });
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->status.output.state, StreamState::Inactive);
    auto zero = wait_for_event<EngineEvent::Levels>([](auto&) { return true; });
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->levels.output_rms, 0.0f);
    EXPECT_EQ(zero->levels.input_peak, 0.0f);
    EXPECT_EQ(sim.open_streams(mic) + sim.open_streams(cable) + sim.open_streams(speakers), 0u);
}

TEST_F(HostEngine, AnUnpluggedOutputIsLostAndReopenedWhenItReturns) {
    spawn();
    start();
    start_ticking();
    sim.remove_device(cable);
    auto lost = wait_for_event<EngineEvent::DeviceStatus>(
        [](auto& s) { return s.status.output.state == StreamState::Lost; });
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->status.output.error);
    EXPECT_EQ(lost->status.input.state, StreamState::Active);
    EXPECT_FALSE(engine->is_running());  // no sound can be heard, yet the session runs
    EXPECT_TRUE(engine->status().running);
    sim.restore_device(cable);
    auto back = wait_for_event<EngineEvent::DeviceStatus>(
        [](auto& s) { return s.status.output.state == StreamState::Active; });
    ASSERT_TRUE(back);
    EXPECT_GT(back->status.revision, lost->status.revision);
}

// The room mic hears the monitoring speakers louder than it sends them: with microphone monitoring
// on, a burst grows into a steady loud loop until the guard cuts the monitoring path.
TEST_F(HostEngine, FeedbackGuardCutsTheLoopThroughTheRoomAndRestoresIt) {
    const auto room = sim.add_device({.name = "Room mic",
                                      .flow = DataFlow::Capture,
                                      .hears = speakers,
                                      .acoustic_gain = 1.5,
                                      .acoustic_delay_frames = 480});
    spawn();
    ASSERT_EQ(engine->send(EngineCommand::SetMicMonitoring{true}), std::nullopt);
    const EngineStatus status = start("Room mic");
    ASSERT_EQ(status.input.state, StreamState::Active);
    std::vector<double> burst(2 * 24000);
    for (std::size_t i = 0; i < 24000; ++i) burst[2 * i] = burst[2 * i + 1] = 0.3 * std::sin(0.05 * i);
    sim.feed(room, burst);
    start_ticking();

    auto any = [](auto&) { return true; };
    auto cut = wait_for_event<EngineEvent::FeedbackGuard>(any, 30s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->notice, (tsn::records::FeedbackGuardNotice{FeedbackCut::Monitoring, 5}));
    const auto cut_at = sim.now_100ns();
    auto restored = wait_for_event<EngineEvent::FeedbackGuard>(any, 20s);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->notice, (tsn::records::FeedbackGuardNotice{FeedbackCut::None, 0}));
    // The guard's own tests time the five seconds to the frame. Here the clock runs five times
    // real time and each event is timed when it reaches this thread, so a late wake of the engine's
    // thread or of this one (a tenth of a second on a loaded machine) moves the figure by half a
    // second either way.
    const double seconds = static_cast<double>(sim.now_100ns() - cut_at) / 1e7;
    EXPECT_GE(seconds, 4.0);
    EXPECT_LE(seconds, 7.5);
}

}  // namespace
}  // namespace engine_test
