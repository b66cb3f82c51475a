/*
 * Moves callables through mutex-guarded queues to the threads that run them. The constructor
 * starts the task workers at once, while spawn_pooled starts blocking and long threads on demand,
 * and both pools share pool_loop. Jobs run with the queue's mutex released, so a job may itself
 * queue more work.
 */
#include "lib/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace tsn::lib {
namespace {

constexpr auto kBlockingIdle = std::chrono::seconds(10);

// The runtime whose long-work pool runs the current thread, if any.
thread_local const void* t_long_pool_of = nullptr;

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
    // With a maximum of 0, spawn_pooled would never start a thread and its jobs would wait
    // forever.
    if (options_.blocking_threads == 0) options_.blocking_threads = 1;
    if (options_.long_threads == 0) options_.long_threads = 1;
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

    // Long jobs may still hand work to the blocking pool, so that one goes last.
    stop_pool(long_);
    stop_pool(blocking_);
}

void Runtime::stop_pool(Queue& q) {
    std::unique_lock lock(q.mu);
    q.stopping = true;
    q.cv.notify_all();
    // Pool threads are detached, so waiting for the count replaces a join. Queued jobs still run
    // first, because pool_loop looks for jobs before it looks at stopping.
    q.done.wait(lock, [&q] { return q.threads == 0; });
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_.mu);
        tasks_.jobs.push_back(std::move(task));
    }
    tasks_.cv.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) {
    spawn_pooled(blocking_, options_.blocking_threads, "tsn-blocking", std::move(job));
}

void Runtime::spawn_long(std::function<void()> job) {
    spawn_pooled(long_, options_.long_threads, "tsn-long", std::move(job));
}

bool Runtime::on_long_thread() const { return t_long_pool_of == this; }

void Runtime::spawn_pooled(Queue& q, std::size_t most, const char* name, std::function<void()> job) {
    bool start_thread = false;
    {
        std::lock_guard lock(q.mu);
        q.jobs.push_back(std::move(job));
        // The queue length includes the new job. With 1 idle thread and 2 queued jobs another
        // thread starts; with 2 idle and 1 queued an idle one is woken. At the maximum, the job
        // waits for a busy thread to return.
        if (q.idle < q.jobs.size() && q.threads < most) {
            ++q.threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        std::thread t([this, &q] {
            if (&q == &long_) t_long_pool_of = this;
            pool_loop(q);
        });
        pthread_setname_np(t.native_handle(), name);
        t.detach();  // counted in q.threads; the destructor waits for the count to reach 0
    } else {
        q.cv.notify_one();
    }
}

void Runtime::spawn_long_lived(std::string name, std::function<void()> body) {
    std::thread t([body = std::move(body)]() mutable { run_guarded(body); });
    // Linux refuses thread names longer than 15 characters, so a longer one is cut to fit.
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

void Runtime::pool_loop(Queue& q) {
    std::unique_lock lock(q.mu);
    for (;;) {
        if (q.jobs.empty()) {
            if (q.stopping) break;
            ++q.idle;
            // The result is the predicate's value even on timeout, so a job queued at the last
            // moment is still taken.
            const bool woke = q.cv.wait_for(lock, kBlockingIdle, [&q] { return q.stopping || !q.jobs.empty(); });
            --q.idle;
            if (!woke) break;  // idle for a while: let the thread go
            continue;
        }
        auto job = std::move(q.jobs.front());
        q.jobs.pop_front();
        lock.unlock();
        run_guarded(job);
        // Destroys the job's captures while the mutex is free, since their destructors may run
        // code that queues work here.
        job = nullptr;
        lock.lock();
    }
    // The lock is held from finding the queue empty to this decrement, so spawn_pooled never
    // counts on a thread that is leaving.
    --q.threads;
    q.done.notify_all();
}

}  // namespace tsn::lib
