#pragma once
// What waits to be run in the page, in one script per delivery. Answers go at the next main-loop
// turn; events at most once per interval, so that reports arriving a few milliseconds apart share
// a delivery. A report of a kind where only the newest counts (levels) replaces the one of its kind
// still waiting. Not thread-safe: the host holds its lock around every call.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn::desktop {

class Outbox {
public:
    using Clock = std::chrono::steady_clock;

    Outbox(std::chrono::milliseconds event_interval, std::size_t max_events)
        : interval_(event_interval), max_events_(max_events) {}

    void answer(std::string message) { answers_.push_back(std::move(message)); }

    // `latest_only`: a waiting event of the same name is replaced, in its place.
    void event(std::string_view name, std::string message, bool latest_only) {
        if (latest_only)
            for (auto& [n, m] : events_)
                if (n == name) {
                    m = std::move(message);
                    return;
                }
        if (events_.size() >= max_events_) events_.pop_front();
        events_.emplace_back(std::string(name), std::move(message));
    }

    bool has_answers() const { return !answers_.empty(); }
    bool has_events() const { return !events_.empty(); }

    // How long until the waiting events may go (zero: now).
    Clock::duration events_due_in(Clock::time_point now) const {
        const auto due = last_events_ + interval_;
        return due > now ? due - now : Clock::duration::zero();
    }

    // Everything that may go now: the answers, and the events when the page takes them.
    std::vector<std::string> take(bool with_events, Clock::time_point now) {
        std::vector<std::string> out;
        out.swap(answers_);
        if (with_events && !events_.empty()) {
            out.reserve(out.size() + events_.size());
            for (auto& e : events_) out.push_back(std::move(e.second));
            events_.clear();
            last_events_ = now;
        }
        return out;
    }

private:
    std::chrono::milliseconds interval_;
    std::size_t max_events_;
    std::vector<std::string> answers_;
    std::deque<std::pair<std::string, std::string>> events_;
    Clock::time_point last_events_{};
};

}  // namespace tsn::desktop
