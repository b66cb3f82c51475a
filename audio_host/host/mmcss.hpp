#pragma once
// Raises the calling thread to the "Pro Audio" multimedia task at high priority, falling back
// to the time-critical thread priority when the task is refused. Never fails; `description`
// says what was reached, for the worker's log line. Make it at the start of the worker's body
// and drop it on the same thread: dropping leaves the task; a time-critical fallback stays
// until the thread ends.

#include "platform/audio/priority.hpp"

#include <string_view>

namespace tsn::audio_host {

class MmcssGuard {
public:
    static MmcssGuard enter();
    ~MmcssGuard() { drop(); }
    MmcssGuard(MmcssGuard&& other) noexcept;
    MmcssGuard& operator=(MmcssGuard&&) = delete;
    MmcssGuard(const MmcssGuard&) = delete;

    bool registered() const noexcept { return registered_; }
    std::string_view description() const noexcept { return description_; }
    // Leaves the task if the thread joined one; later calls do nothing.
    void drop() noexcept;

private:
    MmcssGuard(bool registered, platform::audio::TaskHandle handle, const char* description)
        : registered_(registered), task_handle_(handle), description_(description) {}
    bool registered_;
    platform::audio::TaskHandle task_handle_;
    const char* description_;
};

}  // namespace tsn::audio_host
