#pragma once
// An emitter that keeps the preview events, and an in-memory byte stream for live previews.

#include "application/engine/preview_stream.hpp"
#include "lib/emitter.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

struct Emitted {
    std::string event;
    std::string payload;
    bool operator==(const Emitted&) const = default;
};

class RecordingEmitter final : public tsn::lib::Emitter {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
        changed_.notify_all();
    }
    // The events other than "preview-level", in order.
    std::vector<Emitted> starts_and_stops() const {
        std::lock_guard lock(mutex_);
        std::vector<Emitted> out;
        for (const auto& e : events_)
            if (e.event != "preview-level") out.push_back(e);
        return out;
    }
    std::vector<Emitted> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits until an event equal to `e` has been emitted.
    bool wait_for(const Emitted& e, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& x : events_)
                if (x == e) return true;
            return false;
        });
    }

    // Waits until the latest event equals `e`: what the thread emits last after a step.
    bool wait_for_last(const Emitted& e, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !events_.empty() && events_.back() == e; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Emitted> events_;
};

// The loudest 100 ms of the left channel of a 48000 Hz stereo recording (raw 32-bit floats):
// its RMS level and its frequency from the zero crossings.
struct LoudestTone {
    double rms = 0;
    double hz = 0;
    std::size_t samples = 0;  // of the whole recording
};
inline LoudestTone loudest_tone(const std::vector<std::uint8_t>& raw) {
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    double best = 0;
    std::size_t best_at = 0;
    for (std::size_t at = 0; at + 9600 <= samples.size(); at += 9600) {
        double sum = 0;
        for (std::size_t i = at; i < at + 9600; i += 2) sum += samples[i] * samples[i];
        if (sum > best) {
            best = sum;
            best_at = at;
        }
    }
    int crossings = 0;
    for (std::size_t i = best_at + 2; i < best_at + 9600 && i < samples.size(); i += 2)
        crossings += (samples[i - 2] < 0) != (samples[i] < 0);
    return {std::sqrt(best / 4800), crossings / 2.0 / 0.1, samples.size()};
}

// Bytes handed out in small pieces; with `hold` set it waits (until cancelled) before the first.
class MemoryBytes final : public tsn::engine::LiveByteSource {
public:
    MemoryBytes(std::vector<std::uint8_t> bytes, tsn::engine::CancellationToken cancel, bool hold = false)
        : bytes_(std::move(bytes)), cancel_(std::move(cancel)), hold_(hold) {}
    tsn::sound::Result<std::size_t> read(std::span<std::uint8_t> into) override {
        while (hold_ && !cancel_.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (cancel_.is_cancelled()) return tsn::sound::Result<std::size_t>::failure("cancelled");
        const std::size_t n = std::min<std::size_t>({into.size(), bytes_.size() - at_, 4096});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        return n;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    tsn::engine::CancellationToken cancel_;
    bool hold_;
};

}  // namespace engine_test
