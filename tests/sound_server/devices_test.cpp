// The device catalogue and the device watcher against the private PulseAudio server (the cable
// loopback: audio_probe.sh).
#include "application/devices/device_watcher.hpp"
#include "audio_host/catalogue.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "server_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ah = tsn::audio_host;
using namespace std::chrono_literals;

namespace {

// The skip returns from the enclosing function, so this belongs directly in a test body, before
// anything that touches audio. It expands to two statements, and the caller's semicolon ends the
// second.
#define REQUIRE_SERVER()                                                               \
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server"; \
    ah::ensure_com()

// Stands in for the front end's event channel: each emit is checked and counted. The count is
// atomic, so a test may read it whichever thread emits.
class CountingEmitter final : public tsn::lib::Emitter {
public:
    void emit(std::string_view event, std::string payload) override {
        // Non-fatal checks, so an unexpected event fails the test and is still counted.
        EXPECT_EQ(event, "audio-devices-changed");
        EXPECT_EQ(payload, "null");
        ++count;
    }
    std::atomic<int> count{0};
};

}  // namespace

TEST(DevicesOnServer, CableIsTheVirtualOutput) {
    REQUIRE_SERVER();
    // Set in the loop and checked after it: the type checks inside would pass unnoticed if a
    // device were missing from the list.
    bool cable = false, speakers = false;
    for (const auto& d : ah::list_audio_devices()) {
        if (d.name == "CABLE Input") {
            cable = true;
            EXPECT_EQ(d.device_type, tsn::records::DeviceType::OutputVirtual);
        }
        if (d.name == "Speakers") {
            speakers = true;
            EXPECT_EQ(d.device_type, tsn::records::DeviceType::OutputPhysical);
            EXPECT_TRUE(d.is_default);
        }
    }
    EXPECT_TRUE(cable);
    EXPECT_TRUE(speakers);
    const auto ranked = ah::list_virtual_outputs_by_priority();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked.front().name, "CABLE Input");
}

TEST(DevicesOnServer, WatcherReportsALoadedSinkOnce) {
    REQUIRE_SERVER();
    CountingEmitter emitter;
    tsn::devices::DeviceWatcher watcher(emitter);
    // The devices present at the start must not be reported either: the zero checked below covers
    // this first poll too.
    watcher.poll();
    for (int i = 0; i < 5; ++i) {
        watcher.poll();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(emitter.count.load(), 0);  // nothing changes, nothing is said

    // pactl prints the new module's index, which the unload below needs.
    const std::string module = sound_server_test::run(
        "pactl load-module module-null-sink sink_name=watcher_probe sink_properties=device.description=WatcherProbe");
    ASSERT_FALSE(module.empty());
    const auto until = std::chrono::steady_clock::now() + 3s;
    // Stops at the first report, or after 3 s without one.
    while (emitter.count.load() == 0 && std::chrono::steady_clock::now() < until) {
        watcher.poll();
        std::this_thread::sleep_for(20ms);
    }
    // About 200 ms of further polls, so that a second report of the same sink would show up in the
    // count.
    for (int i = 0; i < 10; ++i) {
        watcher.poll();
        std::this_thread::sleep_for(20ms);
    }
    sound_server_test::run("pactl unload-module " + module);
    EXPECT_EQ(emitter.count.load(), 1);
}

TEST(DevicesOnServer, DefaultStreamReportsANewDefaultAndRunsOn) {
    REQUIRE_SERVER();
    // Declared before the stream, whose callbacks hold references to them: locals are destroyed in
    // reverse order, so the counters outlive it.
    std::atomic<int> invalidated{0}, others{0}, callbacks{0};
    auto device = ah::default_output_device();
    ASSERT_TRUE(device);
    auto stream = ah::build_output_stream<float>(
        *device, ah::StreamConfig{2, 48000, ah::BufferSize::default_size()},
        [&](std::span<float>, const ah::PlaybackTimestamp&) { ++callbacks; },
        [&](const ah::HostError& e) { ++(e.kind == ah::HostErrorKind::StreamInvalidated ? invalidated : others); });
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_EQ(stream->wait_handle_count(), 3u);
    ASSERT_TRUE(stream->play().ok());
    // On PipeWire the new default passes through the pulse server and the session manager, both
    // at normal priority: with every core loaded that can take seconds.
    auto wait = [](auto pred) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        // Asked once more after the deadline, so a condition met during the last sleep still
        // counts.
        return pred();
    };
    // The stream must be running before the default changes under it.
    ASSERT_TRUE(wait([&] { return callbacks.load() > 0; }));
    const std::string before = sound_server_test::run("pactl get-default-sink");
    sound_server_test::run("pactl set-default-sink cable_input");
    const bool reported = wait([&] { return invalidated.load() > 0; });
    // Read before the default is put back, which would hide what the server had; gathered only for
    // a failure's message.
    const std::string after = reported ? "" : sound_server_test::run("pactl get-default-sink");
    const std::string metadata = reported ? "" : sound_server_test::run("pw-metadata 0 2>&1 || true");
    // Restored ahead of the checks, since other tests expect Speakers to be the default.
    sound_server_test::run("pactl set-default-sink speakers");
    EXPECT_TRUE(reported) << "default sink before: " << before << ", after: " << after << "\n" << metadata;
    EXPECT_EQ(others.load(), 0);
    EXPECT_TRUE(stream->play().ok());  // still running
}
