// audio-probe --backend sim|pulse|pipewire list|loopback
//   list      prints the audio devices as a JSON array of AudioDevice records
//   loopback  plays a 1 kHz sine (amplitude 0.5) into the best virtual output, records what that
//             output plays, and prints its level (the median of 20 ms blocks) and the blocks
//             with a gap; exits 1 when the level is off by more than 1 dB
// "sim" runs a simulated world (Speakers, CABLE Input/Output, Microphone); "pulse" the sound server
// that PULSE_SERVER names; "pipewire" the PipeWire daemon, natively.
#include "audio_host/catalogue.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "platform/audio/pipewire/pipewire_backend.hpp"
#include "platform/audio/pulse/pulse_backend.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "records/codec.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ah = tsn::audio_host;
namespace plat = tsn::platform::audio;

// Exit code 2 marks a wrong command line, apart from the 1 that a failed probe returns.
int usage() {
    std::cerr << "usage: audio-probe --backend sim|pulse|pipewire list|loopback\n";
    return 2;
}

// Rebuilds the simulated world from nothing. CABLE Input must be added before CABLE Output, which
// needs its id in cable_of to carry the same sound. The clock starts last, when the devices are in
// place.
void make_sim_world() {
    auto& sim = plat::sim::Simulation::instance();
    sim.reset();
    sim.add_device({.name = "Speakers", .flow = plat::DataFlow::Render});
    auto cable = sim.add_device({.name = "CABLE Input", .flow = plat::DataFlow::Render});
    sim.add_device({.name = "Microphone", .flow = plat::DataFlow::Capture, .tone_hz = 440, .tone_amplitude = 0.25});
    sim.add_device({.name = "CABLE Output", .flow = plat::DataFlow::Capture, .cable_of = cable});
    sim.run_realtime(true);
}

// Finds the first endpoint with this name and direction. The direction matters because the search
// is by name alone otherwise. A device whose name or direction cannot be read is passed over, so
// one bad device does not end the search.
std::optional<ah::Device> endpoint_named(const std::string& name, plat::DataFlow flow) {
    auto list = ah::enumerate_devices();
    if (!list.ok()) return std::nullopt;
    while (auto d = list->next()) {
        auto f = ah::data_flow(*d);
        auto n = ah::device_name(*d);
        if (f.ok() && f.value() == flow && n.ok() && n.value() == name) return d;
    }
    return std::nullopt;
}

int loopback() {
    const auto outputs = ah::list_virtual_outputs_by_priority();
    if (outputs.empty()) {
        std::cerr << "audio-probe: no virtual output\n";
        return 1;
    }
    const std::string name = outputs.front().name;
    auto out_device = endpoint_named(name, plat::DataFlow::Render);
    auto in_device = endpoint_named(name, plat::DataFlow::Render);  // loopback of the same endpoint
    if (!out_device || !in_device) {
        std::cerr << "audio-probe: " << name << " vanished\n";
        return 1;
    }
    auto config = ah::default_output_config(*out_device);
    if (!config.ok()) {
        std::cerr << "audio-probe: " << config.error().text() << '\n';
        return 1;
    }
    const ah::StreamConfig sc = config->config();
    const std::uint16_t channels = sc.channels;
    // Phase advance per frame: at 48000 Hz, 2 * pi * 1000 / 48000 is about 0.131, or 48 frames per
    // cycle.
    const double step = 2 * std::numbers::pi * 1000.0 / sc.sample_rate;
    constexpr double kAmplitude = 0.5;

    // The callbacks hold references to these variables, so they are declared before the streams
    // and outlive them. The phase can be a plain double because the render callback alone uses it;
    // the counters are also read by the main thread and are atomic.
    double phase = 0;
    std::atomic<std::uint64_t> rendered{0}, captured{0};
    std::atomic<float> loudest{0.0f};
    auto on_error = [](const ah::HostError& e) { std::fprintf(stderr, "stream error: %s\n", e.text().c_str()); };
    auto render = ah::build_output_stream<float>(
        *out_device, sc,
        [&phase, &rendered, channels, step](std::span<float> buf, const ah::PlaybackTimestamp&) {
            rendered.fetch_add(buf.size() / channels, std::memory_order_relaxed);
            // The condition stops before an incomplete frame at the end of the buffer, so the
            // inner loop never writes past it.
            for (std::size_t i = 0; i + channels <= buf.size(); i += channels) {
                const float v = static_cast<float>(kAmplitude * std::sin(phase));
                // Wrapping keeps the phase small and so precise. It carries over from one buffer
                // to the next, which leaves no jump in the sine between them.
                phase = std::fmod(phase + step, 2 * std::numbers::pi);
                for (std::uint16_t c = 0; c < channels; ++c) buf[i + c] = v;
            }
        },
        on_error);
    if (!render.ok()) {
        std::cerr << "audio-probe: render stream: " << render.error().text() << '\n';
        return 1;
    }

    // Half a second of audio once the tone arrives (a new monitor stream starts late).
    const std::size_t wanted = static_cast<std::size_t>(sc.sample_rate / 2) * channels;
    // Allocated in full up front, so the capture callback never has to grow it. At 48000 Hz in
    // stereo it holds 24000 frames, or 48000 samples.
    std::vector<float> kept(wanted);
    std::atomic<std::size_t> filled{0};
    auto capture = ah::build_input_stream<float>(
        *in_device, sc,
        [&](std::span<const float> buf, const ah::CaptureTimestamp&) {
            std::size_t at = filled.load(std::memory_order_relaxed);
            captured.fetch_add(buf.size() / channels, std::memory_order_relaxed);
            for (float v : buf) {
                if (std::fabs(v) > loudest.load(std::memory_order_relaxed))
                    loudest.store(std::fabs(v), std::memory_order_relaxed);
                // Skips silence only until the first sample is kept. After that quiet samples are
                // stored too, otherwise a gap in the tone would vanish from the recording.
                if (at == 0 && std::fabs(v) < 1e-4f) continue;
                // Keeps the write below inside the buffer, since callbacks go on arriving after it
                // is full.
                if (at == wanted) break;
                kept[at++] = v;
            }
            // The release store pairs with the acquire loads in the waiting code: whoever sees the
            // new count also sees the samples written before it.
            filled.store(at, std::memory_order_release);
        },
        on_error);
    if (!capture.ok()) {
        std::cerr << "audio-probe: capture stream: " << capture.error().text() << '\n';
        return 1;
    }
    if (!render->play().ok() || !capture->play().ok()) {
        std::cerr << "audio-probe: the streams did not start\n";
        return 1;
    }
    // Bounds the wait, so an output that plays nothing ends in the report below and not in an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (filled.load(std::memory_order_acquire) < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t n = filled.load(std::memory_order_acquire);
    capture = ah::HostError();  // drop the streams before reading
    render = ah::HostError();
    // The counters help to tell the sides apart: no frames rendered means the output callback
    // never got any, while captured frames with a loudest value near 0 mean that only silence came
    // back.
    if (n < wanted) {
        std::printf("loopback: %s: only %zu of %zu samples arrived (%llu frames rendered, %llu captured, loudest %.4f)\n",
                    name.c_str(), n, wanted, static_cast<unsigned long long>(rendered.load()),
                    static_cast<unsigned long long>(captured.load()), static_cast<double>(loudest.load()));
        return 1;
    }
    // The level is the median of 20 ms blocks: a gap (a stream starting, a late wake on a busy
    // machine) is counted apart, not as a loss of gain.
    const double expected = kAmplitude / std::sqrt(2.0);
    // At 48000 Hz in stereo a block is 960 frames, or 1920 samples, so half a second gives 25
    // blocks.
    const std::size_t block = static_cast<std::size_t>(sc.sample_rate / 50) * channels;
    std::vector<double> blocks;
    for (std::size_t at = 0; at + block <= n; at += block) {
        double sum = 0;
        for (std::size_t i = at; i < at + block; ++i) sum += static_cast<double>(kept[i]) * kept[i];
        blocks.push_back(std::sqrt(sum / static_cast<double>(block)));
    }
    const auto gaps = std::count_if(blocks.begin(), blocks.end(), [&](double b) { return b < expected / 2; });
    // Puts the median in its place without a full sort: with 25 blocks, index 12. The order of the
    // blocks in time is lost from here on.
    std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(blocks.size() / 2), blocks.end());
    const double rms = blocks[blocks.size() / 2];
    // One dB either way allows an RMS from about 0.315 to 0.397. A median of 0 gives minus
    // infinity, which fails the comparison below as it should.
    const double off_db = 20 * std::log10(rms / expected);
    std::printf("loopback: %s: rms %.4f (expected %.4f, %+.2f dB), %td of %zu blocks of 20 ms below half\n",
                name.c_str(), rms, expected, off_db, gaps, blocks.size());
    return std::fabs(off_db) <= 1.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "--backend") return usage();
    const std::string backend = argv[2], action = argv[3];
    if (action != "list" && action != "loopback") return usage();
    if (backend == "sim") {
        make_sim_world();
    } else if (backend == "pulse" || backend == "pipewire") {
        std::string error;
        std::shared_ptr<plat::Backend> server;
        const bool pulse = backend == "pulse";
        if (pulse) server = plat::pulse::PulseBackend::connect(error);
        else server = plat::pipewire::PipeWireBackend::connect(error);
        // The null check comes first, so a failed connection is never installed as the backend.
        // This must succeed before the audio_host calls below, which then work on the chosen
        // server.
        if (!server || !plat::install_backend(server)) {
            std::cerr << "audio-probe: " << (pulse ? "PulseAudio" : "PipeWire") << " is not reachable: " << error << '\n';
            return 1;
        }
    } else {
        return usage();
    }
    ah::ensure_com();
    if (action == "list") {
        std::cout << tsn::records::to_text(ah::list_audio_devices()) << std::endl;
        return 0;
    }
    return loopback();
}
