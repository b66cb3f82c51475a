/*
 * Raises threads to real-time or high priority on Linux and gives joined ones their former
 * scheduling back. The free functions for the calling thread and its tasks go to the scheduler in
 * g_scheduler, or to g_linux when none is set. Joining a task tries the kernel first and
 * RealtimeKit after a refusal; the handle is a heap-allocated TaskState that remembers the old
 * policy and which of the two was used, and later calls on the handle depend on both.
 * raise_thread_priority bypasses the scheduler object: it takes a thread id and steps down through
 * weaker options inside the reply callbacks.
 */
#include "platform/audio/priority.hpp"

#include "infrastructure/log/log.hpp"
#include "platform/audio/realtime_kit.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tsn::platform::audio {
namespace {

constexpr const char* kTarget = "tessarindo_lib::platform::audio::priority";
// How long a thread starting up waits for RealtimeKit's answer; a later one still applies.
constexpr auto kAnswerWait = std::chrono::milliseconds(250);
// The strongest nice value Linux has; lower numbers get more processor time.
constexpr int kTimeCriticalNice = -20;

// What a joined task must restore.
struct TaskState {
    int policy;
    sched_param param;
    // Both names of the thread are needed: the pthread calls take this one, RealtimeKit and
    // sched_setscheduler take the kernel's id.
    pthread_t thread;
    pid_t tid;
    bool realtime_kit;  // granted (or still being asked) by RealtimeKit, not by the kernel directly
};

// The kernel's id of this one thread, which differs from the process id on every thread but the
// main one.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "thread " + std::to_string(current_tid());
    return name;
}

// Linux allows 1 to 99 for SCHED_FIFO, which gives 50. The upper check keeps 10 steps free above
// the base, room for two levels of task_priority: with a maximum of 55 the base would be 45.
int base_priority() {
    int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    int p = 50;
    return p < lo ? lo : (p + 10 > hi ? hi - 10 : p);
}

// A task's SCHED_FIFO priority: 5 steps a level around the base.
int task_priority(TaskPriority priority) { return base_priority() + static_cast<int>(priority) * 5; }

void log_realtime(const std::string& name, int refused, const rtkit::Answer& a) {
    if (a.granted)
        TSN_INFO(kTarget, "[Priority] {}: RealtimeKit SCHED_RR {} (SCHED_FIFO: {})", name, a.level, std::strerror(refused));
    else
        TSN_INFO(kTarget, "[Priority] {}: no real-time scheduling (SCHED_FIFO: {}; RealtimeKit: {})", name,
                 std::strerror(refused), a.error);
}

void log_nice(const std::string& name, int nice, int refused, const rtkit::Answer& a) {
    if (a.granted)
        TSN_INFO(kTarget, "[Priority] {}: RealtimeKit nice {} (nice {}: {})", name, a.level, nice, std::strerror(refused));
    else
        TSN_INFO(kTarget, "[Priority] {}: normal priority (nice {}: {}; RealtimeKit: {})", name, nice,
                 std::strerror(refused), a.error);
}

// Asks RealtimeKit and waits for the answer at most kAnswerWait. Without an answer by then, `late`
// gets it when it comes.
std::optional<rtkit::Answer> ask_and_wait(void (*request)(pid_t, int, rtkit::Reply), pid_t tid, int level,
                                          std::function<void(const rtkit::Answer&)> late) {
    // Shared by the waiting thread and the reply. `gone` and `answer` change only under the mutex,
    // so an answer goes either to the caller or to `late`, not to both.
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<rtkit::Answer> answer;
        bool gone = false;
    };
    // Shared ownership, because the reply may come after this function has returned.
    auto w = std::make_shared<Wait>();
    request(tid, level, [w, late = std::move(late)](const rtkit::Answer& a) {
        std::unique_lock lock(w->mutex);
        if (w->gone) {
            // Released first, so `late` runs without the lock.
            lock.unlock();
            late(a);
            return;
        }
        w->answer = a;
        w->cv.notify_all();
    });
    // Locked only after the request is made, so a reply that comes from within request() can take
    // the mutex; the predicate then finds it without waiting.
    std::unique_lock lock(w->mutex);
    // The predicate is tested once more at the timeout. An answer after 100 ms is returned; one
    // after 400 ms finds `gone` set, and the caller has already got an empty optional.
    if (!w->cv.wait_for(lock, kAnswerWait, [&] { return w->answer.has_value(); })) w->gone = true;
    return w->answer;
}

class LinuxScheduler final : public ThreadScheduler {
public:
    // Makes the calling thread real-time and returns the handle that leave_task needs. The task's
    // name is only checked for being empty and does not affect the priority. Null means the
    // scheduling was left as it was.
    TaskHandle join_task(std::u16string_view task, std::uint32_t* task_index) override {
        if (task.empty()) return nullptr;
        pthread_t self = pthread_self();
        auto* state = new (std::nothrow) TaskState{};
        if (!state) return nullptr;
        state->thread = self;
        state->tid = current_tid();
        // Read before anything changes, since this is what leave_task restores.
        if (pthread_getschedparam(self, &state->policy, &state->param) != 0) {
            delete state;
            return nullptr;
        }
        sched_param p{};
        p.sched_priority = base_priority();
        // pthread_setschedparam returns the error number itself and does not report it through
        // errno.
        const int refused = pthread_setschedparam(self, SCHED_FIFO, &p);
        if (refused == 0) {
            TSN_INFO(kTarget, "[Priority] {}: SCHED_FIFO {}", thread_name(), p.sched_priority);
        } else {
            const std::string name = thread_name();
            const auto answer = ask_and_wait(rtkit::make_thread_realtime, state->tid, p.sched_priority,
                                             [name, refused](const rtkit::Answer& a) { log_realtime(name, refused, a); });
            // Still unanswered: the thread counts as joined and is made real-time when the answer comes.
            if (answer) log_realtime(name, refused, *answer);
            if (answer && !answer->granted) {
                delete state;
                return nullptr;
            }
            // Also set while the answer is outstanding, so that later priority changes and
            // leave_task take the RealtimeKit way.
            state->realtime_kit = true;
        }
        if (task_index) *task_index = 1;
        return state;
    }

    bool set_task_priority(TaskHandle task, TaskPriority priority) override {
        if (!task || task == kInvalidTaskHandle) return false;
        auto* state = static_cast<TaskState*>(task);
        sched_param p{};
        p.sched_priority = task_priority(priority);
        // The kernel refused this thread SCHED_FIFO when it joined, so a new level is requested
        // from RealtimeKit again.
        if (!state->realtime_kit) return pthread_setschedparam(state->thread, SCHED_FIFO, &p) == 0;
        const auto answer = ask_and_wait(rtkit::make_thread_realtime, state->tid, p.sched_priority, [](const rtkit::Answer&) {});
        // No answer in time counts as success, as in join_task: the request still stands and may
        // be granted later.
        return !answer || answer->granted;
    }

    bool leave_task(TaskHandle task) override {
        if (!task || task == kInvalidTaskHandle) return false;
        auto* state = static_cast<TaskState*>(task);
        // RealtimeKit's grant carries SCHED_RESET_ON_FORK, which only a privileged thread may clear.
        bool ok = state->realtime_kit
                      ? ::sched_setscheduler(state->tid, state->policy | SCHED_RESET_ON_FORK, &state->param) == 0
                      : pthread_setschedparam(state->thread, state->policy, &state->param) == 0;
        // Freed even when restoring failed, so a handle is used up by one call and must not be
        // passed in again.
        delete state;
        return ok;
    }

    bool set_thread_priority(ThreadPriority priority) override {
        const int nice = priority == ThreadPriority::TimeCritical ? kTimeCriticalNice : 0;
        const pid_t tid = current_tid();
        // On Linux a thread id given with PRIO_PROCESS changes that thread alone, not the whole
        // process.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
            if (nice != 0) TSN_INFO(kTarget, "[Priority] {}: nice {}", thread_name(), nice);
            return true;
        }
        // Saved at once, because the calls that follow may overwrite errno.
        const int refused = errno;
        // RealtimeKit is asked only for raised priority, not for the return to nice 0.
        if (nice == 0) return false;
        const std::string name = thread_name();
        const auto answer = ask_and_wait(rtkit::make_thread_high_priority, tid, nice,
                                         [name, nice, refused](const rtkit::Answer& a) { log_nice(name, nice, refused, a); });
        if (answer) log_nice(name, nice, refused, *answer);
        // Stricter than set_task_priority: a missing answer is reported as false, although a later
        // grant still takes effect and is logged.
        return answer && answer->granted;
    }
};

LinuxScheduler g_linux;
std::atomic<ThreadScheduler*> g_scheduler{nullptr};

}  // namespace

ThreadScheduler& thread_scheduler() {
    ThreadScheduler* s = g_scheduler.load(std::memory_order_acquire);
    return s ? *s : g_linux;
}

// Null brings back g_linux. The pointer is not owned, so the object has to outlive its use here. A
// handle goes to whichever scheduler is set at that moment, so exchange it only while no task is
// joined; another scheduler would misread the handle.
void set_thread_scheduler(ThreadScheduler* scheduler) { g_scheduler.store(scheduler, std::memory_order_release); }

TaskHandle set_mm_thread_characteristics(std::u16string_view task, std::uint32_t* task_index) {
    return thread_scheduler().join_task(task, task_index);
}
bool set_mm_thread_priority(TaskHandle task, TaskPriority priority) {
    return thread_scheduler().set_task_priority(task, priority);
}
bool revert_mm_thread_characteristics(TaskHandle task) { return thread_scheduler().leave_task(task); }
bool set_current_thread_priority(ThreadPriority priority) { return thread_scheduler().set_thread_priority(priority); }

pid_t current_thread_id() { return current_tid(); }

void raise_thread_priority(pid_t tid, std::string name, int fifo_priority) {
    sched_param p{};
    // A given priority is forced into the allowed range, so 150 becomes 99; zero or less selects
    // the High task level.
    p.sched_priority = fifo_priority > 0 ? std::clamp(fifo_priority, sched_get_priority_min(SCHED_FIFO),
                                                      sched_get_priority_max(SCHED_FIFO))
                                         : task_priority(TaskPriority::High);
    if (::sched_setscheduler(tid, SCHED_FIFO, &p) == 0) {
        TSN_INFO(kTarget, "[Priority] {}: SCHED_FIFO {}", name, p.sched_priority);
        return;
    }
    const int refused = errno;
    // Everything is captured by value, since the answer may come after this function has returned.
    // The thread is named by its id because the callback need not run on it.
    rtkit::make_thread_realtime(tid, p.sched_priority, [tid, name, refused](const rtkit::Answer& rt) {
        if (rt.granted) return log_realtime(name, refused, rt);
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kTimeCriticalNice) == 0) {
            TSN_INFO(kTarget, "[Priority] {}: nice {} (SCHED_FIFO: {}; RealtimeKit: {})", name, kTimeCriticalNice,
                     std::strerror(refused), rt.error);
            return;
        }
        // The second refusal is kept apart from the first, so the final log line can give the
        // reason for each step.
        const int nice_refused = errno;
        auto last = [name, refused, nice_refused](const rtkit::Answer& a) {
            if (a.granted)
                TSN_INFO(kTarget, "[Priority] {}: RealtimeKit nice {} (SCHED_FIFO: {}; nice {}: {})", name, a.level,
                         std::strerror(refused), kTimeCriticalNice, std::strerror(nice_refused));
            else
                TSN_INFO(kTarget, "[Priority] {}: normal priority (SCHED_FIFO: {}; nice {}: {}; RealtimeKit: {})", name,
                         std::strerror(refused), kTimeCriticalNice, std::strerror(nice_refused), a.error);
        };
        // A service that does not answer is not asked again.
        if (rt.silent) return last(rt);
        // The last step: RealtimeKit is asked for the nice value that the kernel has just refused.
        // Whatever it answers, `last` only logs the outcome.
        rtkit::make_thread_high_priority(tid, kTimeCriticalNice, last);
    });
}

}  // namespace tsn::platform::audio
