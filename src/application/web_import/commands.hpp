#pragma once
// Web sound import commands: "web_download", "web_download_cancel", "youtube_search",
// "web_import_cleanup", "web_import_warm_up", and the imports behind "web_download".

#include "application/web_import/cancel.hpp"
#include "application/web_import/download.hpp"
#include "application/web_import/urls.hpp"
#include "records/web_import.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tsn::lib {
class Registry;
class ManagedStates;
}  // namespace tsn::lib

namespace tsn::web_import {

// The folder `name` ("web" or "youtube") under "temp" of the application data folder, created.
Result<std::filesystem::path> import_temp_dir(const std::string& name);
// Both import temp folders ("youtube", then "web"); they need not exist.
Result<std::vector<std::filesystem::path>> import_temp_dirs();
// A random version-4 UUID, hyphenated lower case.
std::string new_uuid();

// yt-dlp's MP3 of a video in the "youtube" temp folder.
Result<records::YoutubeDownloadResult> download_youtube_audio(const std::string& watch_url, const std::string& video_id,
                                                              const CancelToken& cancel);

class StreamResolver;

// A cached preview stream of the video (from `resolver`, when given) is fetched directly.
Result<records::WebDownloadResult> import_web_link(const records::WebDownloadRequest& request,
                                                   const CancelToken& cancel, StreamResolver* resolver = nullptr);
Result<records::WebDownloadResult> import_web_audio(const Url& url, std::string source_key, const std::string& title,
                                                    UrlPredicate redirect_ok, const CancelToken& cancel);

void register_web_import_commands(lib::Registry& registry);

// Setup step: the managed states of the web import (the download registry and the stream
// resolver). Call once while the application is set up.
void manage_web_import_states(lib::ManagedStates& states);

}  // namespace tsn::web_import
