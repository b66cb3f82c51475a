#pragma once
// The engine threads' clock: the system's monotonic clock, the audio backend's counter (the
// simulated backend's manual clock in tests), or a clock moved by hand.

#include <atomic>
#include <chrono>
#include <memory>

namespace tsn::engine {

using EngineInstant = std::chrono::steady_clock::time_point;
using EngineDuration = std::chrono::steady_clock::duration;

// Where the engine threads take "now" from.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual EngineInstant now() const = 0;
};

// The monotonic system clock.
std::shared_ptr<EngineClock> steady_engine_clock();
// The audio backend's performance counter: with the simulated backend its manual clock, so the
// engine's timing follows the simulation's ticks.
std::shared_ptr<EngineClock> audio_backend_clock();

// A clock that moves only when told to.
class ManualClock final : public EngineClock {
public:
    explicit ManualClock(EngineInstant start = EngineInstant(std::chrono::seconds(1000))) : now_(start.time_since_epoch().count()) {}
    EngineInstant now() const override { return EngineInstant(EngineDuration(now_.load())); }
    void advance(EngineDuration d) { now_.fetch_add(d.count()); }

private:
    std::atomic<EngineDuration::rep> now_;
};

}  // namespace tsn::engine
