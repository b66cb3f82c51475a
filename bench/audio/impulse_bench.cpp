// The microphone-to-cable delay of a running session against the engine's own estimate.
// Clicks played into the microphone feed are recorded at once from the feed's monitor (what the
// microphone hears) and the cable's monitor (what the session plays), so the delay between the
// two is the session's own path: capture buffer, rings and output buffer.
//
//   eval "$(scripts/audio-server start /tmp/audio)"; build/bench/audio/impulse_bench

#include "application/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "pulse/pulse_support.hpp"
#include "sound/fixtures.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;

int fail(const char* why) {
    std::printf("impulse_bench: %s\n", why);
    return 1;
}

// Records several monitors from one client. A chunk cannot arrive before its sink rendered it, so
// the arrival time less the frames recorded so far bounds when the stream's first frame was
// rendered; the earliest bound over a run is that stream's origin on the monotonic clock, and
// scheduling delays under load only loosen bounds that are then not the earliest.
class MonitorRecorder {
public:
    struct Track {
        std::vector<float> samples;
        std::int64_t origin_us = std::numeric_limits<std::int64_t>::max();
        pa_stream* stream = nullptr;
        // Where frame `i` was rendered, on the monotonic clock.
        double time_us(std::size_t i) const { return static_cast<double>(origin_us) + i * 1e6 / 48000.0; }
    };

    explicit MonitorRecorder(const std::vector<std::string>& devices) : tracks_(devices.size()) {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tsn-latency-probe");
        pa_context_set_state_callback(context_, [](pa_context*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        }, loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
            while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
                   PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
                pa_threaded_mainloop_wait(loop_);
        }
        ok_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        // Small fragments keep both sinks rendering in short blocks of the same size.
        const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                  static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 48 * 4 * 2};
        for (std::size_t i = 0; ok_ && i < devices.size(); ++i) {
            Track& t = tracks_[i];
            t.stream = pa_stream_new(context_, "monitor", &spec, nullptr);
            pa_stream_set_read_callback(t.stream, &MonitorRecorder::on_read, &t);
            ok_ = pa_stream_connect_record(t.stream, devices[i].c_str(), &attr,
                                           static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                          PA_STREAM_DONT_MOVE)) >= 0;
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    ~MonitorRecorder() {
        pa_threaded_mainloop_stop(loop_);
        for (Track& t : tracks_)
            if (t.stream) {
                pa_stream_disconnect(t.stream);
                pa_stream_unref(t.stream);
            }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool ok() const { return ok_; }
    // Stops recording and answers the tracks.
    std::vector<Track> finish() {
        pa_threaded_mainloop_lock(loop_);
        for (Track& t : tracks_) pa_stream_set_read_callback(t.stream, nullptr, nullptr);
        std::vector<Track> out = tracks_;
        pa_threaded_mainloop_unlock(loop_);
        return out;
    }

private:
    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto& t = *static_cast<Track*>(user);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) >= 0 && bytes > 0) {
            const auto* f = static_cast<const float*>(data);
            const std::size_t n = bytes / sizeof(float);
            if (f) t.samples.insert(t.samples.end(), f, f + n);
            else t.samples.resize(t.samples.size() + n, 0.0f);  // a hole
            pa_stream_drop(s);
            const auto now = static_cast<std::int64_t>(pa_rtclock_now());
            t.origin_us = std::min(t.origin_us, now - static_cast<std::int64_t>(t.samples.size() * 1'000'000 / 48000));
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<Track> tracks_;
    bool ok_ = false;
};

// Frames where a one-frame click stands out of the server's 440 Hz microphone tone: a jump up and
// straight back down.
std::vector<std::size_t> clicks_in(const std::vector<float>& x) {
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i + 1 < x.size(); ++i)
        if (x[i] - x[i - 1] > 0.2f && x[i] - x[i + 1] > 0.2f && (at.empty() || i - at.back() > 4800)) at.push_back(i);
    return at;
}

// Clicks played into the microphone feed are recorded at once from the feed's monitor (what the
// microphone hears) and the cable's monitor (what the session plays), so the delay between the two
// is the session's own path: capture buffer, rings and output buffer.
int measure() {
    tsn::audio_host::ensure_com();
    tsn::sound::testing::TempDir dir;

    // Clicks of one sample every half second from 0.25 s.
    constexpr std::size_t kClicks = 6;
    run("sox -n -r 48000 -c 1 -b 16 " + quoted(dir.path() / "clicks.wav") + " synth 3 sine 0 vol 0");
    {
        std::vector<std::int16_t> frames(3 * 48000, 0);
        for (std::size_t k = 0; k < kClicks; ++k) frames[12000 + k * 24000] = 16000;
        std::FILE* fp = std::fopen((dir.path() / "clicks.wav").c_str(), "r+b");
        if (!fp) return fail("the click file cannot be written");
        std::fseek(fp, -static_cast<long>(frames.size() * 2), SEEK_END);
        std::fwrite(frames.data(), 2, frames.size(), fp);
        std::fclose(fp);
    }

    auto shared = std::make_shared<tsn::app::EngineShared>(nullptr, nullptr);
    tsn::app::StreamSession session(shared, tsn::app::host_stream_factory());
    tsn::app::SessionConfig config;
    config.input_device = "default";
    config.output_device = "CABLE Input";
    config.monitoring_device = "Speakers";
    config.noise_suppression = tsn::records::NoiseSuppression::Off;
    session.set_config(config, tsn::app::EngineInstant{});
    if (!session.is_open(tsn::app::StreamRole::Input) || !session.is_open(tsn::app::StreamRole::Output))
        return fail("the session did not open");

    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    if (!recorder.ok()) return fail("the monitors cannot be recorded");
    std::this_thread::sleep_for(1500ms);
    shared->stats->snapshot();  // forget the start-up maxima
    // The engine's estimate over the clicks' playback (the median of its 100 ms figures).
    run("pacat --playback --device=mic_feed --file-format=wav " + quoted(dir.path() / "clicks.wav") + " &");
    // Intervals before the output has read from the ring carry no ring figures and are left out.
    std::vector<double> estimates;
    double block_ms = 0;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto snapshot = shared->stats->snapshot();
        block_ms = std::max({block_ms, 1000.0 * snapshot.input.frames / 48000.0, 1000.0 * snapshot.output.frames / 48000.0});
        if (snapshot.output_reader.maximum_fill == 0) continue;
        estimates.push_back(tsn::app::mic_to_output_latency(snapshot).count() / 1000.0);
        if (i % 10 == 5)
            std::printf("estimate terms: input %u+%u frames %u us, ring %u..%u, output %u+%u frames %u us\n",
                        snapshot.input.delay, snapshot.input.staged, snapshot.input.latency_us,
                        snapshot.output_reader.minimum_fill, snapshot.output_reader.maximum_fill, snapshot.output.delay,
                        snapshot.output.staged, snapshot.output.latency_us);
    }
    if (estimates.size() <= 10) return fail("the output read too little from the ring");
    std::sort(estimates.begin(), estimates.end());
    const double estimate_ms = estimates[estimates.size() / 2];
    std::this_thread::sleep_for(1500ms);
    const auto tracks = recorder.finish();
    session.close_all();

    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    const auto mic_clicks = clicks_in(mic.samples);
    const auto cable_clicks = clicks_in(cable.samples);
    if (mic_clicks.size() != kClicks) return fail("the microphone feed did not hear every click");
    std::vector<double> delays;
    for (std::size_t m : mic_clicks)
        for (std::size_t c : cable_clicks)
            if (const double ms = (cable.time_us(c) - mic.time_us(m)) / 1000.0; ms > 0.0 && ms < 500.0) {
                delays.push_back(ms);
                break;
            }
    // Under heavy load the session may drop a block with a click in it; half the clicks still give a
    // sound median.
    if (delays.size() < kClicks / 2) {
        std::printf("mic to cable: only %zu of %zu clicks reached the cable (engine estimate %.1f ms)\n",
                    delays.size(), kClicks, estimate_ms);
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    const double measured_ms = delays[delays.size() / 2];
    std::printf("mic to cable: measured %.1f ms (of %zu clicks, %.1f..%.1f), engine estimate %.1f ms, block %.1f ms\n",
                measured_ms, delays.size(), delays.front(), delays.back(), estimate_ms, block_ms);
    std::printf("estimate / measured: %.2f; difference %.1f ms (%.2f blocks)\n", estimate_ms / measured_ms,
                estimate_ms - measured_ms, (estimate_ms - measured_ms) / block_ms);
    return 0;
}


}  // namespace

int main() {
    if (!pulse_test::private_server_running()) {
        std::puts("impulse_bench: skipped (no private sound server; see scripts/audio-server)");
        return 0;
    }
    tsn::audio_host::ensure_com();
    return measure();
}
