/*
 * Keeps a nesting depth and an apartment for each thread, the apartment being fixed by the call
 * that takes the depth from 0 to 1, and counts both kinds of call across the process.
 */
#include "platform/audio/com.hpp"

#include <atomic>

namespace tsn::platform::audio {
namespace {
struct ThreadCom {
    int depth = 0;
    Apartment apartment = Apartment::Multithreaded;
};
thread_local ThreadCom t_com;
thread_local std::u16string t_origin;
std::atomic<std::uint64_t> g_inits{0};
std::atomic<std::uint64_t> g_uninits{0};
}  // namespace

Status com_initialize(Apartment apartment) {
    if (t_com.depth > 0) {
        // A refused call leaves the depth and g_inits alone, so it has no uninitialise to pair
        // with.
        if (t_com.apartment != apartment) return code::kChangedMode;
        ++t_com.depth;
        g_inits.fetch_add(1, std::memory_order_relaxed);
        return code::kFalse;
    }
    t_com.depth = 1;
    t_com.apartment = apartment;
    g_inits.fetch_add(1, std::memory_order_relaxed);
    return code::kOk;
}

void com_uninitialize() {
    g_uninits.fetch_add(1, std::memory_order_relaxed);
    // The depth stops at 0, where the thread may choose either apartment again.
    if (t_com.depth > 0) --t_com.depth;
}

std::uint64_t com_initialize_count() { return g_inits.load(); }
std::uint64_t com_uninitialize_count() { return g_uninits.load(); }

void originate_error(Status, std::u16string_view text) { t_origin.assign(text); }
std::u16string last_origin_text() { return t_origin; }

}  // namespace tsn::platform::audio
