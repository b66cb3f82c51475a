/*
 * Builds yt-dlp command lines, runs the tool under a deadline, and turns its output or error text
 * into records and messages for the user. A full download reads the metadata first, which settles
 * whether the video is acceptable and whether browser cookies are needed, and only then fetches
 * the audio with the same choice. A preview is a single run without cookies. The public download
 * and preview functions wrap inner ones, so that any failure inside leads to one cleanup of
 * partial files. The deadlines sit in one process-wide object that is read at each run.
 */
#include "application/web_import/ytdlp.hpp"

#include "infrastructure/log/log.hpp"

#include <cmath>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::youtube";
// Preview warnings are logged under this target, while full downloads use the one above.
constexpr const char* kImportTarget = "tessarindo_lib::application::commands::web_import";

// The path's own entry can be read.
bool has_entry(const fs::path& p) {
    // Links are not followed, so a link whose target is gone still counts as present.
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st);
}

// Blank lines inside the text are kept, so callers can read by position, but a final newline adds
// no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The whole string must be a number, so "12x" and "NA" give nothing. strtod also accepts "inf" and
// "nan", which is why the caller still checks for a finite value.
std::optional<double> number_text(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Returns a reference to the shared object, so a changed value applies to every later run in the
// process.
YtdlpDeadlines& ytdlp_deadlines() {
    static YtdlpDeadlines d;
    return d;
}

// Flat listing avoids resolving each video in turn. The 12 in the search prefix matches the cap in
// parse_ytdlp_search_output, so change both together.
Args ytdlp_search_args(const std::string& query) {
    return {"--flat-playlist", "--dump-single-json", "--skip-download", "--no-warnings", "--ignore-config", "--",
            "ytsearch12:" + query};
}

// Each --print gives one output line, and parse_ytdlp_metadata reads them by position: title,
// duration, live status. Keep the two in step. Options must come before "--", after which yt-dlp
// takes everything as a URL; hence the cookie option is inserted first.
Args ytdlp_metadata_args(const std::string& url, const std::string& deno, const std::optional<std::string>& browser) {
    Args a{"--ignore-config", "--no-download", "--no-playlist", "--js-runtimes", deno, "-f", "bestaudio/best",
           "--print", "title", "--print", "duration", "--print", "live_status"};
    if (browser) a.insert(a.end(), {"--cookies-from-browser", *browser});
    a.insert(a.end(), {"--", url});
    return a;
}

// The size limit makes yt-dlp skip a file, which need not show in the exit code; download_audio
// therefore looks for the message in the output when no file appears.
Args ytdlp_download_args(const std::string& url, const std::string& ffmpeg, const std::string& deno,
                         const std::string& output, const std::optional<std::string>& browser) {
    Args a{"--ignore-config", "-x", "--audio-format", "mp3", "--audio-quality", "0", "--ffmpeg-location", ffmpeg,
           "--no-playlist", "--no-mtime", "--max-filesize", "300M", "--js-runtimes", deno, "-o", output};
    if (browser) a.insert(a.end(), {"--cookies-from-browser", *browser});
    a.insert(a.end(), {"--", url});
    return a;
}

// "*0-12" asks for a time range, the first twelve seconds. The 8M limit applies to what yt-dlp
// downloads; check_preview_file applies the same figure to the finished MP3.
Args ytdlp_preview_args(const std::string& watch_url, const std::string& ffmpeg, const std::string& deno,
                        const std::string& output) {
    return {"--ignore-config", "--no-playlist", "--no-warnings", "--no-mtime", "--js-runtimes", deno, "-f",
            "bestaudio/best", "--download-sections", "*0-12", "-x", "--audio-format", "mp3", "--ffmpeg-location",
            ffmpeg, "--max-filesize", "8M", "-o", output, "--", watch_url};
}

// Both format choices require plain https, with m4a preferred and other audio as the second
// choice. The template prints a single JSON object holding just the named fields.
Args ytdlp_stream_args(const std::string& watch_url, const std::string& deno) {
    return {"--ignore-config", "--no-playlist", "--no-warnings", "--js-runtimes", deno, "-f",
            "bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]", "--print",
            "%(.{id,title,duration,live_status,url,ext,acodec,protocol,filesize,http_headers})j", "--", watch_url};
}

// Turns one search entry into a hit, or nothing if it has no valid video id or is live or
// upcoming. Other fields are optional: a missing or wrongly typed one gets a default or stays
// unset.
std::optional<records::YoutubeSearchHit> parse_youtube_search_hit(const json::Value& e) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    // The id is checked before use because the watch and thumbnail addresses below are built from
    // it.
    if (id == e.end() || !id->is_string() || !youtube_url_regex(id->get<std::string>())) return std::nullopt;
    if (auto live = e.find("live_status"); live != e.end() && live->is_string()) {
        const auto s = live->get<std::string>();
        if (s == "is_live" || s == "is_upcoming") return std::nullopt;
    }
    records::YoutubeSearchHit hit;
    hit.video_id = id->get<std::string>();
    auto title = e.find("title");
    if (title != e.end() && title->is_string()) hit.title = truncate_trimmed(title->get<std::string>(), 200);
    // Also reached when the title held nothing but white space or control characters, since
    // truncate_trimmed drops both.
    if (hit.title.empty()) hit.title = "Untitled";
    if (auto d = e.find("duration"); d != e.end() && d->is_number()) {
        const double v = d->get<double>();
        if (v > 0 && std::isfinite(v)) hit.duration = v;
    }
    if (auto c = e.find("channel"); c != e.end() && c->is_string()) {
        auto channel = truncate_trimmed(c->get<std::string>(), 100);
        if (!channel.empty()) hit.channel = channel;
    }
    hit.url = youtube_watch_url(hit.video_id);
    hit.thumbnail_url = "https://" + web_hosts().youtube_thumbnails + "/vi/" + hit.video_id + "/mqdefault.jpg";
    return hit;
}

Result<std::vector<records::YoutubeSearchHit>> parse_ytdlp_search_output(std::string_view out) {
    using R = Result<std::vector<records::YoutubeSearchHit>>;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const auto doc = json::Value::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return R::failure("Unexpected YouTube search output");
    auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_array()) return R::failure("Unexpected YouTube search output");
    std::vector<records::YoutubeSearchHit> hits;
    for (const auto& e : *entries) {
        // Counts accepted hits, so entries that were rejected do not use up a place.
        if (hits.size() == 12) break;
        if (auto hit = parse_youtube_search_hit(e)) hits.push_back(std::move(*hit));
    }
    return hits;
}

Result<VideoMetadata> parse_ytdlp_metadata(std::string_view out) {
    auto lines = split_lines(out);
    // A line that is absent reads as empty, so short output falls back to defaults instead of
    // reading past the end.
    auto line = [&](std::size_t i) { return i < lines.size() ? trim_unicode(lines[i]) : std::string(); };
    VideoMetadata m;
    m.title = line(0);
    if (m.title.empty()) m.title = "Unknown";
    auto d = number_text(line(1));
    // An unknown, negative or non-finite duration becomes 0, which also lets it pass the length
    // check below. "212" gives 212 seconds, "NA" gives 0.
    m.duration = d && std::isfinite(*d) && *d > 0 ? *d : 0;
    const auto live = line(2);
    if (live == "is_live" || live == "is_upcoming") return Result<VideoMetadata>::failure("Live streams are not supported");
    // 10800 seconds is exactly three hours and is still accepted.
    if (m.duration > 10800) return Result<VideoMetadata>::failure("This video is longer than 3 hours");
    return m;
}

// Matching is case-sensitive and the first pattern in table order wins, so a text with both "Video
// unavailable" and "blocked in your country" is NotAccessible. AuthRequired matters most, as it
// alone makes download_audio try browser cookies. An unmatched text keeps its last line for the
// message.
YtdlpFailure classify_ytdlp_error(std::string_view text) {
    using K = YtdlpFailureKind;
    static const std::pair<const char*, K> kPatterns[] = {
        {"Sign in to confirm your age", K::AuthRequired}, {"sign in", K::AuthRequired},
        {"login required", K::AuthRequired},              {"Video unavailable", K::NotAccessible},
        {"Private video", K::NotAccessible},              {"This video has been removed", K::NotAccessible},
        {"geo restriction", K::RegionBlocked},            {"available in your country", K::RegionBlocked},
        {"blocked in your country", K::RegionBlocked},    {"is a live event", K::Live},
        {"live stream", K::Live},
    };
    for (const auto& [pattern, kind] : kPatterns)
        if (text.find(pattern) != std::string_view::npos) return {kind, ""};
    return {K::Other, last_line_or_unknown(text)};
}

// Command-line tools tend to print the deciding error last. Empty text gives "Unknown error"; the
// ffmpeg trim uses this as well.
std::string last_line_or_unknown(std::string_view text) {
    auto lines = split_lines(text);
    return lines.empty() ? std::string("Unknown error") : lines.back();
}

std::string ytdlp_error_message(const YtdlpFailure& f) {
    switch (f.kind) {
        case YtdlpFailureKind::AuthRequired:
            return "This video is age-restricted. Please sign in to YouTube in your browser and try again.";
        case YtdlpFailureKind::NotAccessible: return "Video not accessible (private or deleted)";
        case YtdlpFailureKind::RegionBlocked: return "Video not available in your region";
        case YtdlpFailureKind::Live: return "Live streams are not supported";
        // Text holds a message that is already complete, such as a timeout, so it gets no prefix,
        // unlike Other.
        case YtdlpFailureKind::Text: return f.text;
        case YtdlpFailureKind::Other: return "Failed to download: " + f.text;
    }
    return f.text;
}

// lossy_utf8 alters a string only where it is not valid UTF-8, so equality shows that the path can
// be passed on as text unchanged.
std::string path_text_or(const fs::path& path, std::string_view fallback) {
    const std::string& s = path.native();
    return lossy_utf8(s) == s ? s : std::string(fallback);
}

// Without a deno of our own, the bare name leaves yt-dlp to look for one itself.
std::string js_runtime_value(const fs::path& deno) {
    if (has_entry(deno)) return "deno:" + lossy_utf8(deno.native());
    return "deno";
}

// Table order is the order in which download_audio tries the browsers. The break keeps each name
// single, so having both firefox and firefox-esr gives one "firefox".
std::vector<std::string> cookie_browsers() {
    static const std::pair<const char*, std::vector<const char*>> kBrowsers[] = {
        {"firefox", {"/usr/bin/firefox", "/usr/bin/firefox-esr"}},
        {"edge", {"/usr/bin/microsoft-edge"}},
        {"brave", {"/usr/bin/brave-browser"}},
        {"chromium", {"/usr/bin/chromium"}},
        {"chrome", {"/usr/bin/google-chrome", "/opt/google/chrome/chrome"}},
    };
    std::vector<std::string> names;
    for (const auto& [name, paths] : kBrowsers)
        for (const char* p : paths)
            if (has_entry(p)) {
                names.emplace_back(name);
                break;
            }
    return names;
}

// Success means that the tool ran to its end, not that it worked; callers must still check the
// exit code. make_preview compares against the timeout text, so change both together.
Result<ToolOutput> run_ytdlp_with_timeout(const fs::path& program, const Args& args,
                                          std::chrono::milliseconds deadline, const CancelToken& cancel) {
    auto run = run_tool_with_deadline(program, args, deadline, cancel);
    if (run.output) return *run.output;
    switch (run.error.kind) {
        case ToolRunErrorKind::Cancelled: return Result<ToolOutput>::failure("cancelled");
        case ToolRunErrorKind::TimedOut: return Result<ToolOutput>::failure("The download timed out");
        case ToolRunErrorKind::Failed: break;
    }
    return Result<ToolOutput>::failure("Failed to run yt-dlp: " + run.error.text);
}

// Removes the output and its partial siblings by stem. For "abc.mp3" the prefix is "abc.", which
// matches "abc.webm.part" but not "abcd.mp3". The stem must therefore be unique in its folder, or
// other files go too.
void remove_download_leftovers(const fs::path& output) {
    const std::string prefix = output.stem().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(output.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (lossy_utf8(name) == name && name.compare(0, prefix.size(), prefix) == 0) {
            // A separate error code, because the loop stops on ec and one file that cannot be
            // deleted must not end the cleanup.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Returns the error, or nothing if the file is acceptable. Exactly 8388608 bytes (8 * 1024 * 1024)
// still passes.
std::optional<std::string> check_preview_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::string("The preview could not be created");
    if (size > 8388608) return std::string("This preview is too large");
    return std::nullopt;
}

namespace {

// The result carries just a message, so the kind of failure goes out through the reference, which
// is left untouched on success. The caller needs the kind to decide whether cookies could help.
Result<VideoMetadata> fetch_ytdlp_metadata(const fs::path& program, const std::string& url, const std::string& deno,
                                           const std::optional<std::string>& browser, const CancelToken& cancel,
                                           YtdlpFailure& failure) {
    auto run = run_ytdlp_with_timeout(program, ytdlp_metadata_args(url, deno, browser), ytdlp_deadlines().metadata,
                                      cancel);
    if (!run) {
        // Timeouts and cancellation get the kind Text, so a first attempt that ends this way is
        // not retried with cookies.
        failure = {YtdlpFailureKind::Text, run.error()};
        return Result<VideoMetadata>::failure(run.error());
    }
    if (run->exit_code != 0) {
        failure = classify_ytdlp_error(lossy_utf8(run->err));
        return Result<VideoMetadata>::failure(ytdlp_error_message(failure));
    }
    auto meta = parse_ytdlp_metadata(lossy_utf8(run->out));
    if (!meta) failure = {YtdlpFailureKind::Text, meta.error()};
    return meta;
}

Result<VideoMetadata> download_audio(const std::string& url, const fs::path& output, const CancelToken& cancel) {
    using R = Result<VideoMetadata>;
    auto bin = binaries_dir();
    if (!bin) return R::failure(bin.error());
    const fs::path program = ytdlp_executable_path(*bin);
    const fs::path ffmpeg = ffmpeg_path(*bin);
    if (!has_entry(program)) return R::failure("yt-dlp is not installed. Please install binaries first.");
    if (!has_entry(ffmpeg)) return R::failure("ffmpeg is not installed. Please install binaries first.");
    const std::string ffmpeg_location = path_text_or(ffmpeg, "ffmpeg");
    const std::string deno = js_runtime_value(deno_path(*bin));
    TSN_INFO_F(kTarget,
               (log::Fields{{"output_path", lossy_utf8(output.native())}, {"ffmpeg_location", ffmpeg_location}}),
               "Downloading audio with yt-dlp");

    YtdlpFailure failure{YtdlpFailureKind::Other, ""};
    // Stays empty when no cookies were needed. After the loop below, empty means that no browser
    // worked.
    std::optional<std::string> browser;
    auto meta = fetch_ytdlp_metadata(program, url, deno, std::nullopt, cancel, failure);
    if (meta) {
        TSN_INFO(kTarget, "Metadata fetched without cookies");
    } else if (failure.kind != YtdlpFailureKind::AuthRequired) {
        TSN_ERROR_F(kTarget, (log::Fields{{"error", meta.error()}}), "yt-dlp metadata fetch failed (not retryable)");
        return meta;
    } else {
        TSN_WARN(kTarget, "Metadata fetch failed without cookies (auth required), trying browsers");
        // Any failure moves on to the next browser and overwrites the stored one, so the final
        // message describes the last attempt. With no browser found, it is still the sign-in
        // message from the first try.
        for (const auto& name : cookie_browsers()) {
            TSN_INFO_F(kTarget, (log::Fields{{"browser", name}}), "Trying browser cookies for metadata");
            auto attempt = fetch_ytdlp_metadata(program, url, deno, name, cancel, failure);
            if (attempt) {
                TSN_INFO_F(kTarget, (log::Fields{{"browser", name}}), "Metadata fetched with browser cookies");
                meta = attempt;
                browser = name;
                break;
            }
            TSN_WARN_F(kTarget, (log::Fields{{"browser", name}, {"error", attempt.error()}}),
                       "Browser cookie attempt failed");
        }
        if (!browser) return R::failure(ytdlp_error_message(failure));
    }

    const std::string output_text = path_text_or(output, "output.mp3");
    // Uses the browser whose cookies worked for the metadata, since the same sign-in check applies
    // to the download.
    auto run = run_ytdlp_with_timeout(program, ytdlp_download_args(url, ffmpeg_location, deno, output_text, browser),
                                      ytdlp_deadlines().download, cancel);
    if (!run) return R::failure(run.error());
    if (run->exit_code != 0) {
        const std::string err = lossy_utf8(run->err);
        TSN_ERROR(kTarget, "yt-dlp download failed: {}", err);
        return R::failure(ytdlp_error_message(classify_ytdlp_error(err)));
    }
    // An exit code of 0 does not prove that a file was written, as a skipped oversized video
    // shows.
    if (!has_entry(output)) {
        if (lossy_utf8(run->out).find("larger than max-filesize") != std::string::npos)
            return R::failure("This video is too large to import");
        return R::failure("Download completed but audio file was not created");
    }
    TSN_INFO(kTarget, "Downloaded: {} ({:.1f}s)", meta->title, meta->duration);
    return meta;
}

std::optional<std::string> make_preview(const std::string& watch_url, const fs::path& output,
                                        const CancelToken& cancel) {
    auto bin = binaries_dir();
    if (!bin) return bin.error();
    const fs::path program = ytdlp_executable_path(*bin);
    const fs::path ffmpeg = ffmpeg_path(*bin);
    // A short code instead of a sentence, unlike the other errors returned here.
    if (!has_entry(program) || !has_entry(ffmpeg)) return std::string("tools_missing");
    const std::string output_text = output.native();
    // No fallback name is used here: a path that is not valid UTF-8 is refused, so the file
    // checked afterwards is the one yt-dlp was told to write.
    if (lossy_utf8(output_text) != output_text) return std::string("Invalid temp path");
    auto run = run_ytdlp_with_timeout(
        program,
        ytdlp_preview_args(watch_url, path_text_or(ffmpeg, "ffmpeg"), js_runtime_value(deno_path(*bin)), output_text),
        ytdlp_deadlines().preview, cancel);
    // The shared timeout text speaks of a download, so it is reworded for previews; other run
    // errors pass through.
    if (!run) return run.error() == "The download timed out" ? std::string("The preview timed out") : run.error();
    if (run->exit_code != 0) {
        const std::string err = lossy_utf8(run->err);
        TSN_WARN_F(kImportTarget, (log::Fields{{"stderr", err}}), "yt-dlp preview failed");
        return ytdlp_error_message(classify_ytdlp_error(err));
    }
    if (has_entry(output)) return check_preview_file(output);
    if (lossy_utf8(run->out).find("larger than max-filesize") != std::string::npos)
        return std::string("This preview is too large");
    return std::string("The preview could not be created");
}

}  // namespace

// Cleanup sits here so that each early return in download_audio is covered. On success nothing is
// removed.
Result<VideoMetadata> ytdlp_download_audio(const std::string& url, const fs::path& output, const CancelToken& cancel) {
    auto result = download_audio(url, output, cancel);
    if (!result) remove_download_leftovers(output);
    return result;
}

// Returns the error text, or nothing when the preview is ready at the output path.
std::optional<std::string> create_ytdlp_preview(const std::string& watch_url, const fs::path& output,
                                                const CancelToken& cancel) {
    auto error = make_preview(watch_url, output, cancel);
    if (error) remove_download_leftovers(output);
    return error;
}

}  // namespace tsn::web_import
