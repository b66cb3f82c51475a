#include "platform/audio/priority.hpp"

#include "infrastructure/log.hpp"
#include "platform/audio/realtime_kit.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tsn::platform::audio {
namespace {

constexpr const char* kTarget = "tessarindo_lib::platform::audio::priority";

// What a joined task must restore.
struct TaskState {
    int policy;
    sched_param param;
    pthread_t thread;
    pid_t tid;
    bool realtime_kit;  // granted by RealtimeKit, not by the kernel directly
};

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "thread " + std::to_string(current_tid());
    return name;
}

class LinuxScheduler final : public ThreadScheduler {
public:
    TaskHandle join_task(std::u16string_view task, std::uint32_t* task_index) override {
        if (task.empty()) return nullptr;
        pthread_t self = pthread_self();
        auto* state = new (std::nothrow) TaskState{};
        if (!state) return nullptr;
        state->thread = self;
        state->tid = current_tid();
        if (pthread_getschedparam(self, &state->policy, &state->param) != 0) {
            delete state;
            return nullptr;
        }
        sched_param p{};
        p.sched_priority = base_priority();
        const int refused = pthread_setschedparam(self, SCHED_FIFO, &p);
        if (refused == 0) {
            TSN_INFO(kTarget, "[Priority] {}: SCHED_FIFO {}", thread_name(), p.sched_priority);
        } else {
            std::string error;
            const int granted = rtkit::make_thread_realtime(state->tid, p.sched_priority, error);
            if (granted < 0) {
                TSN_INFO(kTarget, "[Priority] {}: no real-time scheduling (SCHED_FIFO: {}; RealtimeKit: {})",
                         thread_name(), std::strerror(refused), error);
                delete state;
                return nullptr;
            }
            state->realtime_kit = true;
            TSN_INFO(kTarget, "[Priority] {}: RealtimeKit SCHED_RR {} (SCHED_FIFO: {})", thread_name(), granted,
                     std::strerror(refused));
        }
        if (task_index) *task_index = 1;
        return state;
    }

    bool set_task_priority(TaskHandle task, TaskPriority priority) override {
        if (!task || task == kInvalidTaskHandle) return false;
        auto* state = static_cast<TaskState*>(task);
        sched_param p{};
        p.sched_priority = base_priority() + static_cast<int>(priority) * 5;
        if (!state->realtime_kit) return pthread_setschedparam(state->thread, SCHED_FIFO, &p) == 0;
        std::string error;
        return rtkit::make_thread_realtime(state->tid, p.sched_priority, error) >= 0;
    }

    bool leave_task(TaskHandle task) override {
        if (!task || task == kInvalidTaskHandle) return false;
        auto* state = static_cast<TaskState*>(task);
        // RealtimeKit's grant carries SCHED_RESET_ON_FORK, which only a privileged thread may clear.
        bool ok = state->realtime_kit
                      ? ::sched_setscheduler(state->tid, state->policy | SCHED_RESET_ON_FORK, &state->param) == 0
                      : pthread_setschedparam(state->thread, state->policy, &state->param) == 0;
        delete state;
        return ok;
    }

    bool set_thread_priority(ThreadPriority priority) override {
        const int nice = priority == ThreadPriority::TimeCritical ? -20 : 0;
        const pid_t tid = current_tid();
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
            if (nice != 0) TSN_INFO(kTarget, "[Priority] {}: nice {}", thread_name(), nice);
            return true;
        }
        const int refused = errno;
        if (nice == 0) return false;
        std::string error;
        const int granted = rtkit::make_thread_high_priority(tid, nice, error);
        if (granted > 19) {
            TSN_INFO(kTarget, "[Priority] {}: normal priority (nice {}: {}; RealtimeKit: {})", thread_name(), nice,
                     std::strerror(refused), error);
            return false;
        }
        TSN_INFO(kTarget, "[Priority] {}: RealtimeKit nice {} (nice {}: {})", thread_name(), granted, nice,
                 std::strerror(refused));
        return true;
    }

private:
    static int base_priority() {
        int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
        int p = 50;
        return p < lo ? lo : (p + 10 > hi ? hi - 10 : p);
    }
};

LinuxScheduler g_linux;
std::atomic<ThreadScheduler*> g_scheduler{nullptr};

}  // namespace

ThreadScheduler& thread_scheduler() {
    ThreadScheduler* s = g_scheduler.load(std::memory_order_acquire);
    return s ? *s : g_linux;
}

void set_thread_scheduler(ThreadScheduler* scheduler) { g_scheduler.store(scheduler, std::memory_order_release); }

TaskHandle set_mm_thread_characteristics(std::u16string_view task, std::uint32_t* task_index) {
    return thread_scheduler().join_task(task, task_index);
}
bool set_mm_thread_priority(TaskHandle task, TaskPriority priority) {
    return thread_scheduler().set_task_priority(task, priority);
}
bool revert_mm_thread_characteristics(TaskHandle task) { return thread_scheduler().leave_task(task); }
bool set_current_thread_priority(ThreadPriority priority) { return thread_scheduler().set_thread_priority(priority); }

}  // namespace tsn::platform::audio
