#include "lib/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace tsn::lib {
namespace {

constexpr auto kBlockingIdle = std::chrono::seconds(10);

void run_guarded(std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        // A task that throws ends; the runtime goes on.
    }
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options) {
    std::size_t n = options_.workers;
    if (n == 0) n = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    if (options_.blocking_threads == 0) options_.blocking_threads = 1;
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workers_.emplace_back([this] { worker_loop(); });
        pthread_setname_np(workers_.back().native_handle(), "tsn-worker");
    }
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(tasks_.mu);
        tasks_.stopping = true;
    }
    tasks_.cv.notify_all();
    for (auto& t : workers_) t.join();

    std::vector<std::thread> long_lived;
    {
        std::lock_guard lock(long_lived_mu_);
        long_lived.swap(long_lived_);
    }
    for (auto& t : long_lived)
        if (t.joinable()) t.join();

    std::unique_lock lock(blocking_.mu);
    blocking_.stopping = true;
    blocking_.cv.notify_all();
    blocking_done_.wait(lock, [this] { return blocking_.threads == 0; });
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_.mu);
        tasks_.jobs.push_back(std::move(task));
    }
    tasks_.cv.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) {
    bool start_thread = false;
    {
        std::lock_guard lock(blocking_.mu);
        blocking_.jobs.push_back(std::move(job));
        if (blocking_.idle < blocking_.jobs.size() && blocking_.threads < options_.blocking_threads) {
            ++blocking_.threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        std::thread t([this] { blocking_loop(); });
        pthread_setname_np(t.native_handle(), "tsn-blocking");
        t.detach();  // counted in blocking_.threads; the destructor waits for the count to reach 0
    } else {
        blocking_.cv.notify_one();
    }
}

void Runtime::spawn_long_lived(std::string name, std::function<void()> body) {
    std::thread t([body = std::move(body)]() mutable { run_guarded(body); });
    if (!name.empty()) pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    std::lock_guard lock(long_lived_mu_);
    long_lived_.push_back(std::move(t));
}

void Runtime::worker_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(tasks_.mu);
            tasks_.cv.wait(lock, [this] { return tasks_.stopping || !tasks_.jobs.empty(); });
            if (tasks_.jobs.empty()) return;  // stopping and drained
            job = std::move(tasks_.jobs.front());
            tasks_.jobs.pop_front();
        }
        run_guarded(job);
    }
}

void Runtime::blocking_loop() {
    std::unique_lock lock(blocking_.mu);
    for (;;) {
        if (blocking_.jobs.empty()) {
            if (blocking_.stopping) break;
            ++blocking_.idle;
            const bool woke = blocking_.cv.wait_for(lock, kBlockingIdle, [this] {
                return blocking_.stopping || !blocking_.jobs.empty();
            });
            --blocking_.idle;
            if (!woke) break;  // idle for a while: let the thread go
            continue;
        }
        auto job = std::move(blocking_.jobs.front());
        blocking_.jobs.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;
        lock.lock();
    }
    --blocking_.threads;
    blocking_done_.notify_all();
}

}  // namespace tsn::lib
