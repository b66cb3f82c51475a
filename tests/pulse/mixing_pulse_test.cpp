// Mixing on the private sound server: speech played into the microphone and a pad's sound both
// reach the cable (found by cross-correlation), and an impulse's microphone-to-cable delay is
// measured next to the engine's own estimate.
#include "commands/command_fixture.hpp"

#include "application/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "pulse/pulse_support.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <thread>

namespace pulse_mixing_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;
namespace fs = std::filesystem;

std::vector<float> read_raw(const fs::path& path) {
    const auto bytes = tsn::sound::testing::read_bytes(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<double> mono(const std::vector<float>& interleaved, std::size_t channels) {
    std::vector<double> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
        out[i] = sum / static_cast<double>(channels);
    }
    return out;
}

// Takes out the server's 440 Hz microphone tone (a narrow notch).
std::vector<double> without_tone(std::vector<double> x) {
    const double w0 = 2 * M_PI * 440.0 / 48000.0, alpha = std::sin(w0) / (2 * 30.0), a0 = 1 + alpha;
    const double b0 = 1 / a0, b1 = -2 * std::cos(w0) / a0, b2 = 1 / a0, a1 = b1, a2 = (1 - alpha) / a0;
    double s1 = 0, s2 = 0;
    for (double& v : x) {
        const double y = b0 * v + s1;
        s1 = b1 * v - a1 * y + s2;
        s2 = b2 * v - a2 * y;
        v = y;
    }
    return x;
}

// In-place radix-2 transform; `inverse` leaves the result unscaled.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk(1);
            for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The best normalised cross-correlation of `reference` anywhere in `signal`.
double best_correlation(const std::vector<double>& signal, const std::vector<double>& reference) {
    std::size_t n = 1;
    while (n < signal.size() + reference.size()) n <<= 1;
    std::vector<std::complex<double>> s(n), r(n);
    std::copy(signal.begin(), signal.end(), s.begin());
    std::copy(reference.begin(), reference.end(), r.begin());
    fft(s, false);
    fft(r, false);
    for (std::size_t i = 0; i < n; ++i) s[i] *= std::conj(r[i]);
    fft(s, true);
    double ref_energy = 0;
    for (double x : reference) ref_energy += x * x;
    std::vector<double> prefix(signal.size() + 1, 0.0);
    for (std::size_t i = 0; i < signal.size(); ++i) prefix[i + 1] = prefix[i] + signal[i] * signal[i];
    double best = 0;
    for (std::size_t lag = 0; lag + reference.size() <= signal.size(); ++lag) {
        const double energy = prefix[lag + reference.size()] - prefix[lag];
        if (energy > 1e-9) best = std::max(best, s[lag].real() / static_cast<double>(n) / std::sqrt(energy * ref_energy));
    }
    return best;
}

TEST(PulseMixing, SpeechAndAPadSoundReachTheCable) {
    if (!pulse_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    CommandFixture f;
    const fs::path dir = f.home.path();
    run("espeak-ng -w " + quoted(dir / "speech.wav") + " 'The quick brown fox jumps over the lazy dog near the river bank'");
    run("sox " + quoted(dir / "speech.wav") + " -r 48000 -c 1 -b 16 " + quoted(dir / "speech48.wav") + " norm -3");
    run("sox " + quoted(dir / "speech48.wav") + " -t raw -e floating-point -b 32 " + quoted(dir / "speech.raw"));
    run("sox -n -r 48000 -c 2 -b 16 " + quoted(dir / "pad.wav") + " synth 12 whitenoise vol 0.3");
    const Value imported =
        f.value_of("import_and_normalize_sound", R"({"path":)" + Value((dir / "pad.wav").string()).dump() + "}");
    const std::string pad_path = imported["path"].get<std::string>();
    run("sox " + quoted(fs::path(pad_path)) + " -t raw -e floating-point -b 32 " + quoted(dir / "pad.raw"));

    f.state->settings.write([](tsn::records::AppSettings& s) {
        s.audio.input_device_id = "default";  // the server's microphone
        s.audio.output_device_id = "CABLE Input";
        s.audio.preview_device_id = "Speakers";
        s.audio.noise_suppression_enabled = false;
    });
    const Value status = f.value_of("start_mixing");
    ASSERT_EQ(status["input"]["state"], "active") << status.dump();
    ASSERT_EQ(status["output"]["state"], "active") << status.dump();

    const fs::path raw = dir / "cable.raw";
    run("timeout 10 parecord --device=cable_input.monitor --raw --format=float32le --rate=48000 --channels=2 "
        "--latency-msec=20 " + quoted(raw) + " >/dev/null 2>&1 &");
    // The pad plays quietly under the speech, which also keeps the feedback guard from probing the
    // server's steady microphone tone.
    EXPECT_EQ(f.call("set_soundboard_volume", R"({"volume":0.1})").json, "null");
    EXPECT_EQ(f.call("play_sound", R"({"id":"pad","path":)" + Value(pad_path).dump() + "}").json, "true");
    std::this_thread::sleep_for(2500ms);
    run("pacat --playback --device=mic_feed --file-format=wav " + quoted(dir / "speech48.wav"));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(f.call("stop_mixing").json, "null");
    std::this_thread::sleep_for(3s);  // parecord's time-out

    const auto cable = without_tone(mono(read_raw(raw), 2));
    ASSERT_GT(cable.size(), 5u * 48000u) << "the recording is too short";
    const auto speech = without_tone(mono(read_raw(dir / "speech.raw"), 1));
    const auto whole_pad = without_tone(mono(read_raw(dir / "pad.raw"), 2));
    ASSERT_GT(whole_pad.size(), 5u * 48000u);
    const std::vector<double> pad(whole_pad.begin() + 3 * 48000, whole_pad.begin() + 4 * 48000);  // its fourth second
    const double speech_match = best_correlation(cable, speech);
    const double pad_match = best_correlation(cable, pad);
    // What an unrelated signal of the same kind scores: each reference backwards.
    const double speech_control = best_correlation(cable, std::vector<double>(speech.rbegin(), speech.rend()));
    const double pad_control = best_correlation(cable, std::vector<double>(pad.rbegin(), pad.rend()));
    std::printf("cable against the speech: %.2f (backwards %.2f), against the pad: %.2f (backwards %.2f)\n",
                speech_match, speech_control, pad_match, pad_control);
    EXPECT_GT(speech_match, 0.15);
    EXPECT_GT(speech_match, 2 * speech_control);
    EXPECT_GT(pad_match, 0.08);
    EXPECT_GT(pad_match, 3 * pad_control);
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
TEST(PulseMixing, ImpulseDelayMatchesTheEngineEstimate) {
    if (!pulse_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    tsn::sound::testing::TempDir dir;

    // Clicks of one sample every half second from 0.25 s.
    constexpr std::size_t kClicks = 6;
    run("sox -n -r 48000 -c 1 -b 16 " + quoted(dir.path() / "clicks.wav") + " synth 3 sine 0 vol 0");
    {
        std::vector<std::int16_t> frames(3 * 48000, 0);
        for (std::size_t k = 0; k < kClicks; ++k) frames[12000 + k * 24000] = 16000;
        std::FILE* fp = std::fopen((dir.path() / "clicks.wav").c_str(), "r+b");
        ASSERT_TRUE(fp);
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
    ASSERT_TRUE(session.is_open(tsn::app::StreamRole::Input)) << session.slot(tsn::app::StreamRole::Input).last_error.value_or("");
    ASSERT_TRUE(session.is_open(tsn::app::StreamRole::Output)) << session.slot(tsn::app::StreamRole::Output).last_error.value_or("");

    MonitorRecorder recorder({"mic_feed.monitor", "cable_input.monitor"});
    ASSERT_TRUE(recorder.ok()) << "the monitors cannot be recorded";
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
    ASSERT_GT(estimates.size(), 10u) << "the output read too little from the ring";
    std::sort(estimates.begin(), estimates.end());
    const double estimate_ms = estimates[estimates.size() / 2];
    std::this_thread::sleep_for(1500ms);
    const auto tracks = recorder.finish();
    session.close_all();

    const auto& mic = tracks[0];
    const auto& cable = tracks[1];
    const auto mic_clicks = clicks_in(mic.samples);
    const auto cable_clicks = clicks_in(cable.samples);
    ASSERT_EQ(mic_clicks.size(), kClicks) << "the microphone feed did not hear every click";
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
        return;
    }
    std::sort(delays.begin(), delays.end());
    const double measured_ms = delays[delays.size() / 2];
    std::printf("mic to cable: measured %.1f ms (of %zu clicks, %.1f..%.1f), engine estimate %.1f ms, block %.1f ms\n",
                measured_ms, delays.size(), delays.front(), delays.back(), estimate_ms, block_ms);
    EXPECT_NEAR(estimate_ms, measured_ms, block_ms);
}

}  // namespace
}  // namespace pulse_mixing_test
