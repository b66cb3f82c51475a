#include "platform/audio/priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace tsn::platform::audio {
namespace {

// What a joined task must restore.
struct TaskState {
    int policy;
    sched_param param;
    pthread_t thread;
};

class LinuxScheduler final : public ThreadScheduler {
public:
    TaskHandle join_task(std::u16string_view task, std::uint32_t* task_index) override {
        if (task.empty()) return nullptr;
        pthread_t self = pthread_self();
        auto* state = new (std::nothrow) TaskState{};
        if (!state) return nullptr;
        state->thread = self;
        if (pthread_getschedparam(self, &state->policy, &state->param) != 0) {
            delete state;
            return nullptr;
        }
        sched_param p{};
        p.sched_priority = base_priority();
        if (pthread_setschedparam(self, SCHED_FIFO, &p) != 0) {
            delete state;
            return nullptr;
        }
        if (task_index) *task_index = 1;
        return state;
    }

    bool set_task_priority(TaskHandle task, TaskPriority priority) override {
        if (!task || task == kInvalidTaskHandle) return false;
        auto* state = static_cast<TaskState*>(task);
        sched_param p{};
        p.sched_priority = base_priority() + static_cast<int>(priority) * 5;
        return pthread_setschedparam(state->thread, SCHED_FIFO, &p) == 0;
    }

    bool leave_task(TaskHandle task) override {
        if (!task || task == kInvalidTaskHandle) return false;
        auto* state = static_cast<TaskState*>(task);
        bool ok = pthread_setschedparam(state->thread, state->policy, &state->param) == 0;
        delete state;
        return ok;
    }

    bool set_thread_priority(ThreadPriority priority) override {
        int nice = priority == ThreadPriority::TimeCritical ? -20 : 0;
        auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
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
