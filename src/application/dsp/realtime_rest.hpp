#pragma once
// Keeps a real-time thread within the kernel's rule: a SCHED_FIFO or SCHED_RR thread that runs
// longer than RLIMIT_RTTIME without blocking gets the whole process killed (RealtimeKit's grants
// come with 200 ms). A thread that may work back to back makes an AwakeBudget and calls `rest_if_due`
// between units of work; it sleeps for kRest once it has been awake for its budget.
//
//   AwakeBudget budget;
//   while (work()) budget.rest_if_due();
//   if (park()) budget.slept();          // a wait that blocked counts as a sleep

#include <chrono>

namespace tsn::dsp {

using RestClock = std::chrono::steady_clock;
inline constexpr auto kRest = std::chrono::microseconds(500);
inline constexpr auto kMostAwake = std::chrono::milliseconds(50);

// The longest a thread of this process stays awake: a quarter of its RLIMIT_RTTIME, at most
// kMostAwake, at least 1 ms.
std::chrono::microseconds awake_budget();

class AwakeBudget {
public:
    AwakeBudget() : budget_(awake_budget()), since_(RestClock::now()) {}
    explicit AwakeBudget(std::chrono::microseconds budget) : budget_(budget), since_(RestClock::now()) {}

    void slept() { since_ = RestClock::now(); }
    // Sleeps kRest when the thread has been awake for its budget; answers whether it did.
    bool rest_if_due();
    std::chrono::microseconds budget() const { return budget_; }

private:
    std::chrono::microseconds budget_;
    RestClock::time_point since_;
};

}  // namespace tsn::dsp
