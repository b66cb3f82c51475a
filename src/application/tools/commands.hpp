#pragma once
// Commands of the tools folder and yt-dlp: "check_binaries_status", "install_binaries",
// "check_ytdlp_update", "update_ytdlp".

namespace tsn::lib {
class Registry;
}

namespace tsn::tools {
void register_tool_commands(lib::Registry& registry);
}
