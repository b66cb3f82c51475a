// Registers every command area listed in src/lib/app.cmake.
#include "lib/app_core.hpp"
#include "lib/command_areas.inc"

namespace tsn::lib {

void register_all_commands(Registry& registry) {
    for (auto* add : command_areas) add(registry);
}

}  // namespace tsn::lib
