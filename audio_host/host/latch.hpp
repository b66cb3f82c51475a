#pragma once
// A one-shot start signal between a stream builder and the thread it spawns.
//
//   Latch latch;
//   auto parker = std::make_shared<Parker>();
//   LatchWaiter waiter = latch.waiter(parker);
//   std::thread t([waiter]() mutable { if (!waiter.wait()) return; ... });
//   latch.register_thread(parker);
//   latch.release();            // the thread goes on; dropping the latch instead makes wait() false
//
// The waiter holds only a weak reference to the latch's record: once the latch is gone its wait
// answers false. Release and drop wake every registered thread; a wake that comes before the
// thread parks is kept, so no wake is lost.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tsn::audio_host {

// Park/unpark for one thread: an unpark before the park makes that park return at once.
class Parker {
public:
    void park();
    void unpark();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
};

struct LatchRecord {
    std::atomic<bool> released{false};
};

class LatchWaiter {
public:
    LatchWaiter(std::weak_ptr<LatchRecord> record, std::shared_ptr<Parker> parker)
        : record_(std::move(record)), parker_(std::move(parker)) {}
    // true once the latch is released, false once it is dropped unreleased.
    bool wait();

private:
    std::weak_ptr<LatchRecord> record_;
    std::shared_ptr<Parker> parker_;
};

class Latch {
public:
    Latch() : record_(std::make_shared<LatchRecord>()) {}
    ~Latch();
    Latch(Latch&&) noexcept = default;
    Latch& operator=(Latch&&) = delete;
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // A waiter that parks on `parker`. Stops the process when the latch was moved from
    // ("waiter called on a dropped Latch").
    LatchWaiter waiter(std::shared_ptr<Parker> parker) const;
    void register_thread(std::shared_ptr<Parker> parker);
    // Sets the released flag, then wakes every registered thread.
    void release();

private:
    void wake_all();
    std::shared_ptr<LatchRecord> record_;
    std::vector<std::shared_ptr<Parker>> threads_;
};

}  // namespace tsn::audio_host
