#pragma once
// Thread priority: the "multimedia task" call that puts a thread into a real-time class, and
// the plain thread-priority fallback.
//
// On Linux a task maps to SCHED_FIFO, or when the kernel refuses it (an unprivileged user) to
// SCHED_RR granted by RealtimeKit; the previous policy is restored when the task is left. The
// time-critical priority maps to nice -20, or to RealtimeKit's least nice level when refused.
// A thread waits a quarter second at most for RealtimeKit: a task still unanswered then counts as
// joined, and the grant applies when it comes. Each outcome is logged with the thread's name. A
// scheduler can be swapped in for tests.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tsn::platform::audio {

// Opaque handle of a joined multimedia task; null means refused.
using TaskHandle = void*;
inline TaskHandle const kInvalidTaskHandle = reinterpret_cast<TaskHandle>(~std::uintptr_t{0});

enum class TaskPriority : std::int32_t { Low = -1, Normal = 0, High = 1, Critical = 2 };
enum class ThreadPriority : std::int32_t { Normal = 0, TimeCritical = 15 };

class ThreadScheduler {
public:
    virtual ~ThreadScheduler() = default;
    // Joins the calling thread to the named task; null (or kInvalidTaskHandle) when refused.
    virtual TaskHandle join_task(std::u16string_view task, std::uint32_t* task_index) = 0;
    virtual bool set_task_priority(TaskHandle task, TaskPriority priority) = 0;
    virtual bool leave_task(TaskHandle task) = 0;
    // Sets the calling thread's priority; false when refused.
    virtual bool set_thread_priority(ThreadPriority priority) = 0;
};

// The process-wide scheduler (the Linux one unless replaced).
ThreadScheduler& thread_scheduler();
// Replaces it (tests); null restores the Linux one. Not thread-safe against concurrent calls.
void set_thread_scheduler(ThreadScheduler* scheduler);

TaskHandle set_mm_thread_characteristics(std::u16string_view task, std::uint32_t* task_index);
bool set_mm_thread_priority(TaskHandle task, TaskPriority priority);
bool revert_mm_thread_characteristics(TaskHandle task);
bool set_current_thread_priority(ThreadPriority priority);

// The kernel's id of the calling thread.
pid_t current_thread_id();

// The high multimedia-task priority, or SCHED_FIFO `fifo_priority` when given (clamped to the
// policy's range, and by RealtimeKit to its limit), else the time-critical one, for thread `tid` of
// this process, for a thread that must not wait for it, such as a sound server connection's loop:
// asked from here, RealtimeKit's answer comes on its client's thread; the outcome is logged under
// `name`.
void raise_thread_priority(pid_t tid, std::string name, int fifo_priority = 0);

}  // namespace tsn::platform::audio
