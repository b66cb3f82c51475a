#pragma once
// Records sink monitors from one client, with each stream's origin on the monotonic clock, and
// finds one-frame clicks in what was recorded.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "sound_server/rig_priority.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sound_server_test {

// Records several monitors from one client. A chunk cannot arrive before its sink rendered it, so
// a chunk's arrival time less the frames after a given frame bounds when that frame was rendered;
// the earliest bound from the chunks of the next 100 ms places the frame on the monotonic clock.
// Scheduling delays under load only loosen bounds that are then not the earliest, and audio a
// glitching server never delivered shifts only the frames before it by its length, not the whole
// rest of the run.
class MonitorRecorder {
public:
    struct Chunk {
        std::int64_t arrival_us;
        std::size_t end;  // frames recorded with it
    };
    struct Track {
        std::vector<float> samples;
        std::vector<Chunk> chunks;
        std::int64_t origin_us = std::numeric_limits<std::int64_t>::max();
        pa_stream* stream = nullptr;
        bool chunks_full = false;  // arrivals went unrecorded: times are then guessed from the origin
        // Where frame `i` was rendered, on the monotonic clock.
        double time_us(std::size_t i) const {
            auto at = std::lower_bound(chunks.begin(), chunks.end(), i + 1,
                                       [](const Chunk& c, std::size_t n) { return c.end < n; });
            double best = std::numeric_limits<double>::max();
            for (; at != chunks.end() && at->end - i <= 4800; ++at)
                best = std::min(best, static_cast<double>(at->arrival_us) - (at->end - i) * 1e6 / 48000.0);
            return best != std::numeric_limits<double>::max() ? best : static_cast<double>(origin_us) + i * 1e6 / 48000.0;
        }
        // The first frame rendered at or after `us` on the monotonic clock.
        std::size_t frame_at(double us) const {
            std::size_t lo = 0, hi = samples.size();
            while (lo < hi) {
                const std::size_t mid = (lo + hi) / 2;
                if (time_us(mid) < us) lo = mid + 1;
                else hi = mid;
            }
            return lo;
        }
    };

    // `seconds`: the longest recording, kept without reallocation in the read callback.
    explicit MonitorRecorder(const std::vector<std::string>& devices, std::size_t seconds = 200)
        : tracks_(devices.size()) {
        for (auto& t : tracks_) {
            t.samples.reserve(48000 * seconds);
            t.chunks.reserve(seconds * 4000);  // a monitor may deliver in blocks of a dozen frames
        }
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_set_name(loop_, "bench-recorder");  // left out of the session's CPU
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tsn-latency-probe");
        pa_context_set_state_callback(context_, [](pa_context*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        }, loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        // A starved recorder loses the periods the test is looking for.
        pa_threaded_mainloop_once_unlocked(loop_, [](pa_threaded_mainloop*, void*) { raise_to_rig_priority(); }, nullptr);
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
    // True once every monitor has delivered (a new stream on a monitor waits a second or more).
    bool wait_started(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return wait_for(timeout, [](const std::vector<Track>& tracks) {
            return std::all_of(tracks.begin(), tracks.end(), [](const Track& t) { return !t.samples.empty(); });
        });
    }
    // True once track `i` has carried a sample above `level` (a feeder has started playing).
    bool wait_heard(std::size_t i, float level, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::size_t seen = 0;
        return wait_for(timeout, [&](const std::vector<Track>& tracks) {
            const auto& x = tracks[i].samples;
            for (; seen < x.size(); ++seen)
                if (std::abs(x[seen]) > level) return true;
            return false;
        });
    }
    // The tracks so far; recording goes on.
    std::vector<Track> tracks_now() {
        pa_threaded_mainloop_lock(loop_);
        std::vector<Track> out = tracks_;
        pa_threaded_mainloop_unlock(loop_);
        return out;
    }
    // Stops recording and answers the tracks.
    std::vector<Track> finish() {
        pa_threaded_mainloop_lock(loop_);
        for (Track& t : tracks_) pa_stream_set_read_callback(t.stream, nullptr, nullptr);
        std::vector<Track> out = tracks_;
        pa_threaded_mainloop_unlock(loop_);
        return out;
    }

private:
    template <class Done>
    bool wait_for(std::chrono::seconds timeout, Done done) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (ok_ && std::chrono::steady_clock::now() < until) {
            pa_threaded_mainloop_lock(loop_);
            const bool now = done(tracks_);
            pa_threaded_mainloop_unlock(loop_);
            if (now) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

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
            if (t.chunks.size() < t.chunks.capacity()) t.chunks.push_back({now, t.samples.size()});
            else t.chunks_full = true;
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<Track> tracks_;
    bool ok_ = false;
};

// Frames where a one-frame click stands out of the server's 440 Hz microphone tone: a jump up and
// back down after one frame, or after two where a read between frames (drift correction) spread
// it over both.
inline std::vector<std::size_t> clicks_in(const std::vector<float>& x) {
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i + 2 < x.size(); ++i)
        if (x[i] - x[i - 1] > 0.2f && (x[i] - x[i + 1] > 0.2f || x[i + 1] - x[i + 2] > 0.2f) &&
            (at.empty() || i - at.back() > 4800))
            at.push_back(i);
    return at;
}

// The delay in milliseconds from each of the feed's clicks `sent` to the first click on `path`
// after it, within `within_ms`; none for a click not found there.
inline std::vector<std::optional<double>> click_matches(const MonitorRecorder::Track& feed,
                                                        const std::vector<std::size_t>& sent,
                                                        const MonitorRecorder::Track& path, double within_ms) {
    const auto got = clicks_in(path.samples);
    std::vector<std::optional<double>> matches(sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k)
        for (std::size_t c : got)
            if (const double ms = (path.time_us(c) - feed.time_us(sent[k])) / 1000.0; ms > 0.0 && ms < within_ms) {
                matches[k] = ms;
                break;
            }
    return matches;
}

// The delays of the clicks that were found, sorted.
inline std::vector<double> found_delays_ms(const std::vector<std::optional<double>>& matches) {
    std::vector<double> delays;
    for (const auto& m : matches)
        if (m) delays.push_back(*m);
    std::sort(delays.begin(), delays.end());
    return delays;
}

inline std::vector<double> click_delays_ms(const MonitorRecorder::Track& feed, const std::vector<std::size_t>& sent,
                                           const MonitorRecorder::Track& path, double within_ms) {
    return found_delays_ms(click_matches(feed, sent, path, within_ms));
}

}  // namespace sound_server_test
