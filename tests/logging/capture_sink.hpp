/*
 * Stores a copy of each event it receives in a vector owned by the test, under a mutex the test
 * also owns; both must outlive the sink, and a reader must take the same mutex.
 */
#pragma once
// A sink that keeps what reaches it, for assertions.
#include "infrastructure/log/logger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tsn::log::testing {

struct Captured {
    Level level;
    std::string target;
    std::string message;
    Fields fields;
};

class CaptureSink final : public Sink {
public:
    explicit CaptureSink(std::vector<Captured>& out, std::mutex& mu) : out_(out), mu_(mu) {}
    void write(const Event& e) noexcept override {
        std::lock_guard lock(mu_);
        // Makes owned strings, so an entry stays valid after the event is gone.
        out_.push_back({e.level, std::string(e.target), std::string(e.message), e.fields});
    }

private:
    std::vector<Captured>& out_;
    std::mutex& mu_;
};

// A fixed clock for exact lines.
inline Clock::time_point at_utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

}  // namespace tsn::log::testing
