#pragma once
// The back end's asynchronous runtime: a task pool, a blocking pool and long-lived threads.
//
//   Runtime rt;                                   // workers: one per core, at least 4
//   rt.spawn([] { ... });                         // a task; one per task-mode command invocation
//   auto f = rt.blocking([] { return decode(); });  // blocking work (file, decoder, credential store)
//   auto v = f.get();                             // a task may wait for it
//   rt.spawn_long([] { run_tool(); });             // work that waits on a process, the network or a person
//   rt.spawn_long_lived("sync-scheduler", [] { ... });  // its own thread, never starves the pool
//
// Tasks are plain callables run on worker threads; an exception escaping a task is caught and
// dropped (command tasks answer their caller before that can happen). The blocking pool grows up
// to `blocking_threads` threads and lets idle ones go after a while, so a burst of slow file work
// never holds a task worker. Long work (tool runs, downloads, installs, imports, the sign-in wait)
// goes to a pool of its own that grows up to `long_threads`, so however many such jobs wait, the
// task workers stay free for quick commands; blocking work asked for from a long job runs right
// there on its thread and so never takes a thread of the blocking pool either. Destroying the runtime runs the tasks already queued, then joins every
// thread, long-lived ones included: their owners must have told them to end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tsn::lib {

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;            // 0: one per core, at least 4
        std::size_t blocking_threads = 64;  // most threads of the blocking pool at once
        std::size_t long_threads = 256;     // most threads of the long-work pool at once
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a task on the task pool. Callable from any thread.
    void spawn(std::function<void()> task);

    // Runs `f` on the blocking pool; the future carries its value or its exception.
    // Called from a long job, it runs `f` at once on that job's thread.
    template <class F>
    auto blocking(F f) -> std::future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto job = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = job->get_future();
        if (on_long_thread()) {
            (*job)();
        } else {
            spawn_blocking([job] { (*job)(); });
        }
        return future;
    }

    // Queues work that may wait for a long time on the long-work pool. Callable from any thread.
    void spawn_long(std::function<void()> job);

    // True on a thread of this runtime's long-work pool.
    bool on_long_thread() const;

    // Runs `body` on a thread of its own, joined when the runtime is destroyed.
    void spawn_long_lived(std::string name, std::function<void()> body);

    std::size_t worker_count() const { return workers_.size(); }

private:
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        std::size_t idle = 0;     // blocking pool: threads waiting for a job
        std::size_t threads = 0;  // blocking pool: threads alive
        std::condition_variable done;  // a pool thread ended (with mu)
    };

    void spawn_blocking(std::function<void()> job);
    void spawn_pooled(Queue& q, std::size_t most, const char* name, std::function<void()> job);
    void worker_loop();
    void pool_loop(Queue& q);
    static void stop_pool(Queue& q);

    Options options_;
    Queue tasks_;
    Queue blocking_;
    Queue long_;
    std::vector<std::thread> workers_;
    std::mutex long_lived_mu_;
    std::vector<std::thread> long_lived_;
};

}  // namespace tsn::lib
