// A desktop's description of a shortcut's trigger, as the portal passes it on, on any text.
#include "platform/shortcuts/shortcut.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

namespace ps = tsn::platform::shortcuts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string description(reinterpret_cast<const char*>(data), size);
    const std::string text = ps::text_of_trigger_description(description);
    // Either the description as given or a shortcut that parses and reads back as itself.
    if (text != description) {
        if (!std::holds_alternative<ps::Shortcut>(ps::parse(text))) std::abort();
        if (ps::text_of_trigger_description(text) != text) std::abort();
    }
    return 0;
}
