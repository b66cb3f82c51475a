/*
 * Registers the binaries commands and then the ytdlp commands in the caller's registry.
 */
#include "application/commands/binaries.hpp"

#include "application/binary_manager.hpp"
#include "application/ytdlp_install.hpp"

namespace tsn::tools {

void register_tool_commands(lib::Registry& registry) {
    register_binaries_commands(registry);
    register_ytdlp_commands(registry);
}

}  // namespace tsn::tools
