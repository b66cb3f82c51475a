/*
 * Tries two ways to raise the calling thread's priority and returns a guard that records the
 * result. Only joining the task sets registered_, which decides whether drop() has anything to
 * revert.
 */
#include "audio_host/host/mmcss.hpp"

namespace tsn::audio_host {
namespace plat = platform::audio;

MmcssGuard MmcssGuard::enter() {
    std::uint32_t task_index = 0;
    plat::TaskHandle h = plat::set_mm_thread_characteristics(u"Pro Audio", &task_index);
    if (h && h != plat::kInvalidTaskHandle) {
        (void)plat::set_mm_thread_priority(h, plat::TaskPriority::High);
        return MmcssGuard(true, h, "MMCSS Pro Audio, high");
    }
    if (plat::set_current_thread_priority(plat::ThreadPriority::TimeCritical))
        return MmcssGuard(false, nullptr, "time critical (MMCSS refused)");
    return MmcssGuard(false, nullptr, "normal (MMCSS and time critical refused)");
}

MmcssGuard::MmcssGuard(MmcssGuard&& other) noexcept
    : registered_(other.registered_), task_handle_(other.task_handle_), description_(other.description_) {
    // The duty to leave the task moves with the flag, so the source's destructor does nothing.
    other.registered_ = false;
}

void MmcssGuard::drop() noexcept {
    if (!registered_) return;
    (void)plat::revert_mm_thread_characteristics(task_handle_);
    registered_ = false;
}

}  // namespace tsn::audio_host
