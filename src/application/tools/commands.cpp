/*
 * Registers the general binaries commands and then the yt-dlp commands on the registry passed in.
 */
#include "application/tools/commands.hpp"

#include "application/tools/binary_manager.hpp"
#include "application/tools/ytdlp_install.hpp"

namespace tsn::tools {

void register_tool_commands(lib::Registry& registry) {
    register_binaries_commands(registry);
    register_ytdlp_commands(registry);
}

}  // namespace tsn::tools
