#pragma once
// YouTube import commands: "youtube_download" (the video's audio as MP3 in the "youtube" temp
// folder), "youtube_cancel" (drops a temp download) and "youtube_trim_and_import" (cuts a range
// of a temp download with ffmpeg and imports it as a sound).

#include <string>
#include <vector>

namespace tsn::lib {
class Registry;
}

namespace tsn::web_import {

std::vector<std::string> ffmpeg_trim_args(double start, double end, const std::string& input,
                                          const std::string& output);

void register_youtube_commands(lib::Registry& registry);

}  // namespace tsn::web_import
