// The sign-in listener's answer to a request head: no fault, an error status unless the request
// is taken or is the start address, and a taken one always brings the expected state back.

#include "application/auth/auth.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto* expected = [] {
        auto* state = new tsn::auth::ExpectedState;
        state->set("s1", "https://id.example/auth");
        return state;
    }();
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const auto answer = tsn::auth::answer_callback_request(head, *expected);
    if (!answer.taken) {
        if (answer.response.rfind("HTTP/1.1 4", 0) != 0 && answer.response.rfind("HTTP/1.1 302 ", 0) != 0) std::abort();
        return 0;
    }
    if (answer.response.rfind("HTTP/1.1 200 ", 0) != 0) std::abort();
    const auto result = tsn::auth::read_callback_target(*answer.taken);
    if (const auto* ok = std::get_if<tsn::auth::CallbackSuccess>(&result); ok && ok->state != "s1") std::abort();
    return 0;
}
