/*
 * Carries a YouTube sound from link to library in separate commands that share nothing but a temp
 * file path. The download command leaves an MP3 in a temp folder; the caller then hands a path
 * back either to cut and import it or to drop it. Because that path comes from the caller, both
 * follow-up commands resolve it against the allowed temp folders before touching the disk.
 * Trimming writes a second temp file, and that file is what gets imported.
 */
#include "application/web_import/youtube_commands.hpp"

#include "application/sound/commands.hpp"
#include "application/web_import/commands.hpp"
#include "application/web_import/tools.hpp"
#include "application/web_import/ytdlp.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::youtube";

lib::Reply trim_and_import(const lib::AppHandle& app, const std::string& temp_path, double start, double end,
                           const std::string& name) {
    // Written as !(start < end) so that NaN in either value is refused too, since comparisons with
    // NaN are false. An infinite end passes here but fails the 300 second limit below.
    if (start < 0 || !(start < end)) return lib::fail("Invalid trim range");
    const double length = end - start;
    if (length < 0.5) return lib::fail("Selection must be at least 0.5 seconds");
    if (length > 300) return lib::fail("Selection must be at most 5 minutes");
    auto roots = import_temp_dirs();
    if (!roots) return lib::fail(roots.error());
    auto input = resolve_existing_temp_file(*roots, temp_path);
    if (!input) return lib::fail(input.error());
    auto bin = binaries_dir();
    if (!bin) return lib::fail(bin.error());
    const fs::path ffmpeg = ffmpeg_path(*bin);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(ffmpeg, ec)) || ec)
        return lib::fail("ffmpeg is not installed. Please install binaries first.");
    auto folder = import_temp_dir("youtube");
    if (!folder) return lib::fail(folder.error());
    const fs::path output = *folder / ("trimmed_" + new_uuid() + ".mp3");
    TSN_INFO(kTarget, "Trimming audio: {:.2f}s - {:.2f}s -> {}", start, end, lossy_utf8(output.native()));
    // The one-year deadline and the fresh token mean that trimming has in practice no time limit.
    auto run = run_tool_with_deadline(
        ffmpeg, ffmpeg_trim_args(start, end, lossy_utf8(input->native()), path_text_or(output, "output.mp3")),
        std::chrono::hours(24 * 365), CancelToken{});
    if (!run.output) return lib::fail("Failed to run ffmpeg: " + run.error.text);
    if (run.output->exit_code != 0) {
        const std::string err = lossy_utf8(run.output->err);
        TSN_ERROR(kTarget, "ffmpeg failed: {}", err);
        return lib::fail("Failed to trim audio: " + last_line_or_unknown(err));
    }
    auto imported = sound::run_import_normalized(app, lossy_utf8(output.native()));
    if (!imported) return lib::fail(imported.error());
    // Deleted after the import has succeeded, so a failed import leaves the download in place for
    // another try.
    fs::remove(*input, ec);
    fs::remove(output, ec);
    if (!name.empty()) imported->name = name;
    return lib::ok(*imported);
}

lib::Reply cancel_temp_download(const std::string& temp_path) {
    auto roots = import_temp_dirs();
    if (!roots) return lib::fail(roots.error());
    auto checked = check_import_temp_path(*roots, temp_path);
    if (!checked) return lib::fail(checked.error());
    // An empty path or an already missing file counts as done, so cancelling twice succeeds.
    if (!*checked) return lib::ok();
    std::error_code ec;
    fs::remove(**checked, ec);
    if (ec) return lib::fail("Failed to delete temp file: " + ec.message());
    TSN_INFO(kTarget, "Cleaned up temp file: {}", lossy_utf8((*checked)->native()));
    return lib::ok();
}

}  // namespace

std::vector<std::string> ffmpeg_trim_args(double start, double end, const std::string& input,
                                          const std::string& output) {
    // With -ss before -i, ffmpeg seeks in the input and output time restarts at zero, so -to takes
    // the length, not the end. For start 10 and end 15.5 this gives "-ss 10.000" and "-to 5.500".
    return {"-y",  "-ss",        fmt::format("{:.3f}", start), "-i",   input, "-to", fmt::format("{:.3f}", end - start),
            "-c:a", "libmp3lame", "-q:a",                       "0",    output};
}

void register_youtube_commands(lib::Registry& r) {
    r.add("youtube_download", [](lib::Call&, std::string url) -> lib::Reply {
        auto link = parse_youtube_video_id(url);
        if (!link) return lib::fail(link.error());
        // Passes on the canonical watch URL built from the parsed id, not the caller's text.
        auto result = download_youtube_audio(link->url, link->video_id, CancelToken{});
        if (!result) return lib::fail(result.error());
        return lib::Reply{true, records::youtube_download_result_to_json(*result)};
    });
    r.add("youtube_cancel", [](lib::Call&, std::string temp_path) -> lib::Reply {
        return cancel_temp_download(temp_path);
    });
    r.add("youtube_trim_and_import",
          [](lib::Call& call, std::string temp_path, double start, double end, std::string name) -> lib::Reply {
              return trim_and_import(call.app(), temp_path, start, end, name);
          });
}

}  // namespace tsn::web_import
