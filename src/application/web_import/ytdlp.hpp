#pragma once
// yt-dlp runs of the web import: argument vectors, readers of its output, the wording of its
// failures, and the metadata, audio download and preview runs.

#include "application/web_import/cancel.hpp"
#include "application/web_import/tools.hpp"
#include "application/web_import/urls.hpp"
#include "json/json_text.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn::web_import {

using Args = std::vector<std::string>;

Args ytdlp_search_args(const std::string& query);
Args ytdlp_metadata_args(const std::string& url, const std::string& deno, const std::optional<std::string>& browser);
Args ytdlp_download_args(const std::string& url, const std::string& ffmpeg, const std::string& deno,
                         const std::string& output, const std::optional<std::string>& browser);
Args ytdlp_preview_args(const std::string& watch_url, const std::string& ffmpeg, const std::string& deno,
                        const std::string& output);
Args ytdlp_stream_args(const std::string& watch_url, const std::string& deno);

std::optional<records::YoutubeSearchHit> parse_youtube_search_hit(const json::Value& entry);
Result<std::vector<records::YoutubeSearchHit>> parse_ytdlp_search_output(std::string_view out);

struct VideoMetadata {
    std::string title;
    double duration = 0;
};
Result<VideoMetadata> parse_ytdlp_metadata(std::string_view out);

enum class YtdlpFailureKind { AuthRequired, NotAccessible, RegionBlocked, Live, Text, Other };
struct YtdlpFailure {
    YtdlpFailureKind kind;
    std::string text;  // Text: the message; Other: the line
};
YtdlpFailure classify_ytdlp_error(std::string_view stderr_text);
// The text's last line without its line ending; "Unknown error" when it has none.
std::string last_line_or_unknown(std::string_view text);
std::string ytdlp_error_message(const YtdlpFailure& failure);

std::string js_runtime_value(const std::filesystem::path& deno);
// Path text, or `fallback` when the path is not valid UTF-8.
std::string path_text_or(const std::filesystem::path& path, std::string_view fallback);
std::vector<std::string> cookie_browsers();

// Exact texts: "cancelled", "The download timed out", "Failed to run yt-dlp: " + cause.
Result<ToolOutput> run_ytdlp_with_timeout(const std::filesystem::path& program, const Args& args,
                                          std::chrono::milliseconds deadline, const CancelToken& cancel);

// Deletes every entry beside `output` whose name starts with its stem followed by ".".
void remove_download_leftovers(const std::filesystem::path& output);
std::optional<std::string> check_preview_file(const std::filesystem::path& path);  // the refusal

// The audio of `url` as MP3 at `output`, with the browser-cookie retry of sign-in refusals.
Result<VideoMetadata> ytdlp_download_audio(const std::string& url, const std::filesystem::path& output,
                                           const CancelToken& cancel);
// The first 12 s of a video as MP3 at `output`; nothing on success.
std::optional<std::string> create_ytdlp_preview(const std::string& watch_url, const std::filesystem::path& output,
                                                const CancelToken& cancel);

// Deadlines of the runs; tests shorten them.
struct YtdlpDeadlines {
    std::chrono::milliseconds search{20000};
    std::chrono::milliseconds metadata{120000};
    std::chrono::milliseconds download{900000};
    std::chrono::milliseconds preview{60000};
    std::chrono::milliseconds stream{20000};
    std::chrono::milliseconds warm_up{60000};
};
YtdlpDeadlines& ytdlp_deadlines();

}  // namespace tsn::web_import
