// Render wake-up jitter and virtual-cable round-trip latency on PulseAudio.
//
//   eval "$(scripts/audio-server start /tmp/audio)"; build/bench/audio/audio_pulse_bench

#include "sound_server/server_support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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
    return 0;
}
