/*
 * Turns a list of names into the end of an error message, each name in backquotes: two are joined
 * by "or", three or more follow "one of" with commas.
 */
#include "records/codec.hpp"

namespace tsn::records {
namespace detail {

std::string expected_names(const std::string_view* names, std::size_t count) {
    if (count == 0) return "there are no variants";
    auto quoted = [&](std::size_t i) { return "`" + std::string(names[i]) + "`"; };
    if (count == 1) return quoted(0);
    if (count == 2) return quoted(0) + " or " + quoted(1);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += quoted(i);
    }
    return out;
}

}  // namespace detail
}  // namespace tsn::records
