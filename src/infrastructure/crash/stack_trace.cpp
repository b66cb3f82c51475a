/*
 * Captures return addresses of the calling thread and turns them into JSON frames. Capturing only
 * collects raw addresses; looking up symbols, demangling and building JSON come in a separate step
 * that allocates memory. Each capturing function removes its own frame, and the JSON step strips
 * leading reporting frames before it reverses the order.
 */
#include "infrastructure/crash/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tsn::crash {
namespace {

bool is_reporting_frame(const std::string& function) {
    return function.starts_with("tsn::crash::") || function.starts_with("tsn::log::");
}

}  // namespace

std::string demangle(const char* name) {
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, hence the free below.
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string s(out);
    std::free(out);
    return s;
}

void prepare_stack_traces() {
    // The first call loads the unwinder; doing it early keeps later calls free of the loader.
    void* frames[4];
    (void)::backtrace(frames, 4);
}

std::size_t capture_addresses(void** out, std::size_t max) {
    void* frames[129];
    // Asks for one address more than wanted, to make up for this function's own frame: a max of 64
    // requests 65 and copies up to 64. The array of 129 limits the result to 128.
    const int n = ::backtrace(frames, static_cast<int>(std::min<std::size_t>(max + 1, 129)));
    if (n <= 1) return 0;
    // Leave out this function's own frame.
    const auto count = static_cast<std::size_t>(n - 1);
    std::copy(frames + 1, frames + n, out);
    return count;
}

json::Value stack_trace_json(void* const* addresses, std::size_t count) {
    json::Value frames = json::Value::array();
    bool leading = true;
    for (std::size_t i = 0; i < count; ++i) {
        json::Value frame = json::Value::object();
        frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addresses[i]));
        std::string function;
        Dl_info info{};
        if (::dladdr(addresses[i], &info)) {
            if (info.dli_fname) frame["package"] = info.dli_fname;
            if (info.dli_fbase) frame["image_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            if (info.dli_sname) {
                function = demangle(info.dli_sname);
                frame["function"] = function;
                frame["symbol_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            }
        }
        // Only the unbroken run at the innermost end is skipped; a logging frame further out is
        // kept. An address without a symbol has an empty name, so it ends the run.
        if (leading && is_reporting_frame(function)) continue;
        leading = false;
        frames.push_back(std::move(frame));
    }
    // Reports list the oldest frame first.
    std::reverse(frames.begin(), frames.end());
    json::Value trace = json::Value::object();
    trace["frames"] = std::move(frames);
    return trace;
}

json::Value current_stack_trace() {
    void* addresses[64];
    const std::size_t n = capture_addresses(addresses, 64);
    // Leave out this function's own frame.
    return stack_trace_json(addresses + (n > 0 ? 1 : 0), n > 0 ? n - 1 : 0);
}

}  // namespace tsn::crash
