#pragma once
// What a test sees of the back end's warnings as they are logged (see warnings_to_stderr.cpp).

#include <functional>
#include <string_view>
#include <utility>

namespace sound_server_test {

// Calls `seen` with each warning's message from now on, on the thread that logs it, until it is
// replaced; an empty function stops it.
void watch_warnings(std::function<void(std::string_view)> seen);

// Watches over its lifetime.
class WarningWatch {
public:
    explicit WarningWatch(std::function<void(std::string_view)> seen) { watch_warnings(std::move(seen)); }
    ~WarningWatch() { watch_warnings({}); }
    WarningWatch(const WarningWatch&) = delete;
    WarningWatch& operator=(const WarningWatch&) = delete;
};

}  // namespace sound_server_test
