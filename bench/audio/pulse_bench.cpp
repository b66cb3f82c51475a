// Render wake-up jitter, virtual-cable round-trip latency, and a render paced by a source ready in
// 10 ms frames (a noise filter behind the microphone), on PulseAudio.
//
//   eval "$(scripts/audio-server start /tmp/audio)"; build/bench/audio/audio_pulse_bench

#include "sound_server/server_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace sound_server_test;
using clock_type = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void fill_free(Stream& out, float impulse_value, bool& impulse_pending, std::uint64_t& impulse_written_qpc) {
    std::uint32_t padding = 0;
    if (plat::failed(out.client->get_current_padding(padding))) return;
    const std::uint32_t free = out.buffer_frames - padding;
    if (!free) return;
    std::uint8_t* data;
    if (plat::failed(out.render->get_buffer(free, data))) return;
    auto* s = reinterpret_cast<float*>(data);
    std::fill(s, s + 2 * free, 0.0f);
    if (impulse_pending) {
        s[0] = s[1] = impulse_value;
        impulse_pending = false;
        // The impulse is heard after the frames already queued.
        std::uint64_t pos = 0, qpc = 0;
        out.clock->get_position(pos, &qpc);
        impulse_written_qpc = qpc;
    }
    out.render->release_buffer(free, 0);
}

// A microphone that the client has ready only in whole 10 ms frames, as behind a noise filter:
// each 480 frames recorded make 480 more ready. The recordings are late while none came for a
// period and a half (the server, or this process held off the CPUs on a loaded machine), and for
// 2 s after one that came 15 ms or more after the one before: the backend then writes the server
// what it asks, as it must.
struct FramedSource final : plat::PeriodHandler {
    Stream* in = nullptr;
    std::atomic<std::uint64_t> made{0};
    std::atomic<std::int64_t> late_until_ns{0};
    std::uint64_t recorded = 0;
    std::atomic<std::int64_t> last_ns{0};
    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    bool late() const {
        const std::int64_t now = now_ns();
        return now < late_until_ns.load(std::memory_order_relaxed) || now - last_ns.load(std::memory_order_relaxed) >= 7'500'000;
    }
    void on_period(std::uint32_t) noexcept override {
        const std::int64_t now = now_ns();
        const std::int64_t last = last_ns.load(std::memory_order_relaxed);
        if (last != 0 && now - last >= 15'000'000) late_until_ns.store(now + 2'000'000'000, std::memory_order_relaxed);
        last_ns.store(now, std::memory_order_relaxed);
        for (;;) {
            std::uint8_t* data = nullptr;
            std::uint32_t frames = 0, flags = 0;
            if (in->capture->get_buffer(data, frames, flags, nullptr, nullptr) != plat::code::kOk || frames == 0) break;
            in->capture->release_buffer(frames);
            recorded += frames;
        }
        if (const std::uint64_t whole = recorded / 480 * 480; whole > made.load(std::memory_order_relaxed))
            made.store(whole, std::memory_order_release);
    }
};

// Renders what the source has ready and silence past it, as the engine's reader does, and counts
// the requests that went past it, apart from those while the recordings came late.
struct PacedWriter final : plat::PeriodHandler {
    Stream* out = nullptr;
    const FramedSource* source = nullptr;
    std::atomic<int> late_short_writes{0};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> counting{false};
    std::atomic<bool> skip_backlog{false};  // drops what is ready, as the engine's reader cuts a surplus
    std::atomic<int> short_writes{0};
    std::atomic<std::uint64_t> short_frames{0};
    void on_period(std::uint32_t frames) noexcept override {
        std::uint32_t padding = 0;
        if (out->client->get_current_padding(padding) != plat::code::kOk || padding >= frames) return;
        const std::uint32_t free = frames - padding;
        std::uint8_t* data = nullptr;
        if (out->render->get_buffer(free, data) != plat::code::kOk) return;
        std::fill_n(reinterpret_cast<float*>(data), 2 * std::size_t{free}, 0.0f);
        const std::uint64_t made = source->made.load(std::memory_order_acquire);
        const std::uint64_t t = skip_backlog.exchange(false) ? made : taken.load(std::memory_order_relaxed);
        const std::uint64_t ready = made - t;
        const std::uint64_t from_source = std::min<std::uint64_t>(free, ready);
        taken.store(t + from_source, std::memory_order_release);
        if (from_source < free && counting.load(std::memory_order_relaxed)) {
            if (source->late()) {
                ++late_short_writes;
            } else {
                ++short_writes;
                short_frames += free - from_source;
            }
        }
        out->render->release_buffer(free, 0);
    }
};

// Twenty seconds of the cable paced by a framed microphone, from a second into the recordings: the
// writes that went past what the source had ready while its recordings came in time. Each is
// silence in the cable; the server's requests and the frames fall every way against each other,
// and the wait of a request that comes just after a frame was written is the one that decides.
void paced_framed_source(plat::DeviceEnumerator& e) {
    auto mic = endpoint_by_id(e, "source:microphone");
    auto cable = endpoint_by_id(e, "sink:cable_input");
    std::shared_ptr<plat::AudioClient> capture_client, render_client;
    if (!mic || !cable || plat::failed(mic->activate(plat::guid::kAudioClient, capture_client)) ||
        plat::failed(cable->activate(plat::guid::kAudioClient, render_client))) {
        std::puts("paced framed source: no microphone or cable");
        return;
    }
    Stream in = open_stream(capture_client, 0, 0, {plat::SampleKind::F32, 1, 48000, 4, 4});
    Stream out = open_stream(render_client);
    FramedSource source;
    source.in = &in;
    PacedWriter writer;
    writer.out = &out;
    writer.source = &source;
    if (plat::failed(in.status) || plat::failed(out.status) ||
        plat::failed(out.client->set_render_pace(&source.made, &writer.taken)) ||
        plat::failed(in.client->set_period_handler(&source)) || plat::failed(out.client->set_period_handler(&writer)) ||
        plat::failed(in.client->start()) || plat::failed(out.client->start())) {
        std::puts("paced framed source: the streams did not start");
        return;
    }
    for (int i = 0; i < 100 && source.made.load() < 48000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The render may have started later than the recordings: what it has not taken yet would
    // leave it more than a frame ahead of every request.
    writer.skip_backlog = true;
    for (int i = 0; i < 100 && writer.skip_backlog.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writer.counting = true;
    const std::uint64_t taken_before = writer.taken.load();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    writer.counting = false;
    const std::uint64_t taken = writer.taken.load() - taken_before;
    out.client->stop();
    in.client->stop();
    out.client->set_period_handler(nullptr);
    in.client->set_period_handler(nullptr);
    std::printf("paced framed source: %.1f s written from the source in 20 s; %d writes went past it by %llu frames "
                "(and %d while the recordings came late)\n",
                static_cast<double>(taken) / 48000.0, writer.short_writes.load(),
                static_cast<unsigned long long>(writer.short_frames.load()), writer.late_short_writes.load());
}

}  // namespace

int main() {
    if (!private_server_running()) {
        std::puts("audio_pulse_bench: skipped (no private sound server; see scripts/audio-server)");
        return 0;
    }
    std::string error;
    auto backend = plat::pulse::PulseBackend::connect(error);
    if (!backend) {
        std::printf("audio_pulse_bench: cannot connect: %s\n", error.c_str());
        return 1;
    }
    auto e = backend->enumerator();
    auto cable = endpoint_by_id(*e, "sink:cable_input");
    if (!cable) {
        std::puts("audio_pulse_bench: no cable sink");
        return 1;
    }
    std::shared_ptr<plat::AudioClient> rc, cc;
    cable->activate(plat::guid::kAudioClient, rc);
    cable->activate(plat::guid::kAudioClient, cc);
    auto out = open_stream(rc);
    auto in = open_stream(cc, plat::stream_flag::kLoopback);
    if (plat::failed(out.status) || plat::failed(in.status)) {
        std::puts("audio_pulse_bench: cannot open the cable streams");
        return 1;
    }
    out.client->start();
    in.client->start();

    // 1) Render wake-up jitter (render stream alone for 5 s).
    std::vector<double> intervals;
    auto last = clock_type::now();
    bool pending = false, first_wake = true;
    std::uint64_t written_qpc = 0;
    const auto jitter_end = last + std::chrono::seconds(5);
    while (clock_type::now() < jitter_end) {
        if (plat::wait_for_multiple_objects(std::span(&out.event, 1), false, 500) != plat::kWaitObject0) continue;
        const auto now = clock_type::now();
        if (first_wake) first_wake = false;  // the start-up wait is no interval
        else intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        fill_free(out, 0, pending, written_qpc);
        // Keep the capture side drained.
        std::uint8_t* d;
        std::uint32_t f, fl;
        while (in.capture->get_buffer(d, f, fl, nullptr, nullptr) == plat::code::kOk) in.capture->release_buffer(f);
    }
    double mean = 0;
    for (double v : intervals) mean += v;
    mean /= std::max<std::size_t>(1, intervals.size());
    double var = 0;
    for (double v : intervals) var += (v - mean) * (v - mean);
    std::printf("render wake-up: %zu wakes, mean %.3f ms, stddev %.3f ms, p99 %.3f ms, max %.3f ms\n", intervals.size(),
                mean, std::sqrt(var / std::max<std::size_t>(1, intervals.size())), percentile(intervals, 0.99),
                percentile(intervals, 1.0));

    // 2) Cable round trip: an impulse every 250 ms, found in the loopback capture.
    std::vector<double> latencies;
    plat::Event events[2] = {out.event, in.event};
    auto next_impulse = clock_type::now();
    std::uint64_t impulse_qpc = 0;
    bool waiting = false;
    const auto rt_end = clock_type::now() + std::chrono::seconds(5);
    while (clock_type::now() < rt_end) {
        if (plat::wait_for_multiple_objects(events, false, 500) == plat::kWaitTimeout) continue;
        if (!waiting && clock_type::now() >= next_impulse) {
            pending = true;
            waiting = true;
            next_impulse = clock_type::now() + std::chrono::milliseconds(250);
        }
        fill_free(out, 0.9f, pending, impulse_qpc);
        std::uint8_t* d;
        std::uint32_t frames, flags;
        std::uint64_t qpc = 0;
        while (in.capture->get_buffer(d, frames, flags, nullptr, &qpc) == plat::code::kOk) {
            const auto* s = reinterpret_cast<const float*>(d);
            if (waiting && impulse_qpc && !(flags & plat::buffer_flag::kSilent)) {
                for (std::uint32_t i = 0; i < frames; ++i)
                    if (s[2 * i] > 0.5f) {
                        const double at = qpc + i * 10'000'000.0 / 48000;
                        latencies.push_back((at - static_cast<double>(impulse_qpc)) / 10'000.0);
                        waiting = false;
                        impulse_qpc = 0;
                        break;
                    }
            }
            in.capture->release_buffer(frames);
        }
    }
    // The first impulses fall into the monitor's start-up delay.
    if (latencies.size() > 2) latencies.erase(latencies.begin());
    std::printf("cable round trip: %zu impulses, median %.2f ms, min %.2f ms, max %.2f ms\n", latencies.size(),
                percentile(latencies, 0.5), percentile(latencies, 0.0), percentile(latencies, 1.0));
    paced_framed_source(*e);
    return 0;
}
