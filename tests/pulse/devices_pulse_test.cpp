// The device catalogue, the device watcher and streams against the private PulseAudio server.
#include "application/device_watcher.hpp"
#include "audio_host/catalogue.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "pulse_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

namespace ah = tsn::audio_host;
using namespace std::chrono_literals;

namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would leave just the helper. It expands to two statements, and the caller supplies the
// last semicolon.
#define REQUIRE_SERVER()                                                               \
    if (!pulse_test::private_server_running()) GTEST_SKIP() << "no private sound server"; \
    ah::ensure_com()

class CountingEmitter final : public tsn::lib::Emitter {
public:
    // The EXPECTs don't abort, so an event with a wrong name or payload is still counted.
    void emit(std::string_view event, std::string payload) override {
        EXPECT_EQ(event, "audio-devices-changed");
        EXPECT_EQ(payload, "null");
        ++count;
    }
    std::atomic<int> count{0};
};

// Walks the enumerator to the first output device with this exact name. A failed enumeration and
// an unmatched name both give nullopt, so callers can't tell them apart.
std::optional<ah::Device> render_endpoint(const std::string& name) {
    auto list = ah::enumerate_devices();
    if (!list.ok()) return std::nullopt;
    while (auto d = list->next())
        if (ah::supports_output(*d) && ah::device_name(*d).ok() && ah::device_name(*d).value() == name) return d;
    return std::nullopt;
}

}  // namespace

TEST(PulseDevices, CableIsTheVirtualOutput) {
    REQUIRE_SERVER();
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
    // Must be an ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked.front().name, "CABLE Input");
}

TEST(PulseDevices, WatcherReportsALoadedSinkOnce) {
    REQUIRE_SERVER();
    CountingEmitter emitter;
    tsn::application::DeviceWatcher watcher(emitter);
    // Polled before the probe sink exists, so the watcher has met the existing devices first. This
    // first poll must not emit either, since the count is still expected to be 0 after the loop.
    watcher.poll();
    for (int i = 0; i < 5; ++i) {
        watcher.poll();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(emitter.count.load(), 0);  // nothing changes, nothing is said

    // pactl prints the new module's index and run() trims the newline, so the text can be appended
    // to the unload command below. A failed load leaves it empty.
    const std::string module = pulse_test::run(
        "pactl load-module module-null-sink sink_name=watcher_probe sink_properties=device.description=WatcherProbe");
    ASSERT_FALSE(module.empty());
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (emitter.count.load() == 0 && std::chrono::steady_clock::now() < until) {
        watcher.poll();
        std::this_thread::sleep_for(20ms);
    }
    // The loop above stops at the first event. These ten polls, about 200 ms, give a repeated
    // report of the same sink the chance to be counted.
    for (int i = 0; i < 10; ++i) {
        watcher.poll();
        std::this_thread::sleep_for(20ms);
    }
    // No ASSERT stands between the check of the load and this line, so a wrong count can't leave
    // the probe sink behind for later tests.
    pulse_test::run("pactl unload-module " + module);
    EXPECT_EQ(emitter.count.load(), 1);
}

TEST(PulseDevices, ToneThroughTheCableComesBackAtItsLevel) {
    REQUIRE_SERVER();
    auto out = render_endpoint("CABLE Input");
    auto in = render_endpoint("CABLE Input");  // loopback: what the cable plays
    ASSERT_TRUE(out && in);
    const ah::StreamConfig config{2, 48000, ah::BufferSize::of_frames(480)};
    // Declared before the stream whose callback holds a reference to it, so it outlives that
    // stream. It carries the sine across buffers without a jump.
    double phase = 0;
    std::atomic<int> errors{0};
    auto render = ah::build_output_stream<float>(
        *out, config,
        [&phase](std::span<float> buf, const ah::PlaybackTimestamp&) {
            // Samples are interleaved stereo; each step fills one frame with the same value left
            // and right.
            for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
                buf[i] = buf[i + 1] = static_cast<float>(0.5 * std::sin(phase));
                // The step is 2π·1000/48000, about 0.131 rad, so a cycle takes 48 frames and a
                // 480-frame buffer holds ten. The fmod keeps the phase small, so precision doesn't
                // fade as the stream runs.
                phase = std::fmod(phase + 2 * std::numbers::pi * 1000 / 48000, 2 * std::numbers::pi);
            }
        },
        [&](const ah::HostError&) { ++errors; });
    ASSERT_TRUE(render.ok()) << render.error().text();

    // 24000 stereo frames, half a second at 48 kHz, counted in samples.
    constexpr std::size_t kWanted = 24000 * 2;
    std::vector<float> kept(kWanted);
    std::atomic<std::size_t> filled{0};
    auto capture = ah::build_input_stream<float>(
        *in, config,
        [&](std::span<const float> buf, const ah::CaptureTimestamp&) {
            std::size_t at = filled.load(std::memory_order_relaxed);
            for (float v : buf) {
                // Drops the silence before the tone arrives, which would lower the measured level.
                // Once one sample is kept, at is above 0 and the sine's own zero crossings stay
                // in.
                if (at == 0 && std::fabs(v) < 1e-4f) continue;
                if (at == kWanted) break;
                kept[at++] = v;
            }
            // Publishes the samples written above to the waiting test thread. After kWanted is
            // reached the callback writes no more, so kept can be read while the stream still
            // runs.
            filled.store(at, std::memory_order_release);
        },
        [](const ah::HostError&) {});
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    ASSERT_TRUE(render->play().ok() && capture->play().ok());
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (filled.load() < kWanted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(filled.load(), kWanted);
    double sum = 0;
    for (float v : kept) sum += static_cast<double>(v) * v;
    // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354, so 0 dB means an unchanged level.
    // The 1 dB tolerance below allows a ratio from about 0.89 to 1.12.
    const double db = 20 * std::log10(std::sqrt(sum / kWanted) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(db, 0.0, 1.0);
    EXPECT_EQ(errors.load(), 0);
}
