/*
 * Turns web sources into local audio files for the application and answers the searches that find
 * them. import_web_link sorts a request into a YouTube video, a page for yt-dlp or a direct audio
 * URL, and each route ends in a WebDownloadResult naming a file in a temp folder, its title,
 * duration and source key. YouTube imports first try a stream the preview resolver has cached and
 * fall back to yt-dlp. Downloads and their cancel command meet in the shared DownloadRegistry,
 * which manage_web_import_states provides together with the resolver. Searches go to yt-dlp or,
 * for a signed-in user, to the cloud service.
 */
#include "application/web_import/commands.hpp"

#include "application/auth/auth.hpp"
#include "application/cloud/client.hpp"
#include "application/web_import/downloads.hpp"
#include "application/web_import/search.hpp"
#include "application/web_import/resolver.hpp"
#include "application/web_import/temp.hpp"
#include "application/web_import/tools.hpp"
#include "application/web_import/ytdlp.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::web_import";
constexpr const char* kPreviewTarget = "tessarindo_lib::application::commands::web_preview";
// 100 MiB (100 * 1024 * 1024), the cap for one file that import_web_audio fetches.
constexpr std::uint64_t kMaxWebAudioBytes = 104857600;

using records::WebDownloadResult;
using R = Result<WebDownloadResult>;

// A path on Linux is plain bytes, but the answer to the front end is JSON and needs text.
std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// The target check of a pasted direct link: every address of its host must be public.
std::optional<std::string> check_direct_target(const Url& url) {
    if (url.host.empty()) return std::string(kPrivateNetwork);
    auto addresses = check_download_target(url.host);
    if (addresses) return std::nullopt;
    // The unreachable text is passed on as it is; every other failure of the check, like the empty
    // host above, is answered as a private network.
    if (addresses.error() == kUnreachable) return addresses.error();
    return std::string(kPrivateNetwork);
}

// 300 MiB, the cap for a directly fetched stream. With the ranges of 10 MiB below, a stream of
// exactly that size takes 30 of them.
constexpr std::uint64_t kMaxStreamBytes = 314572800;
constexpr std::uint64_t kStreamRangeBytes = 10485760;

// The cached stream of a preview, fetched directly in ranges.
R fetch_cached_stream(const ResolvedStream& stream, const CancelToken& cancel, bool& from_download) {
    auto folder = import_temp_dir("youtube");
    if (!folder) return R::failure(folder.error());
    auto client = build_download_client(is_allowed_stream_url);
    if (!client) return R::failure(client.error());
    // The client applies the same predicate to redirects; this line covers the address the fetch
    // starts from.
    if (!is_allowed_stream_url(stream.url)) return R::failure("The YouTube stream is not on an allowed host");
    // The fresh UUID gives two imports of the same video separate files.
    const fs::path dest = *folder / (stream.video_id + "-" + new_uuid() + ".m4a");
    // Set just before the transfer, so the caller can tell a failure that came after contacting
    // the stream's host from one in the preparation above.
    from_download = true;
    auto bytes = download_to_temp_file(**client, stream.url, dest, cancel, stream.user_agent, kMaxStreamBytes,
                                       kStreamRangeBytes);
    if (!bytes) return R::failure(bytes.error());
    auto duration = check_duration_limit(dest);
    if (!duration) return R::failure(duration.error());
    TSN_DEBUG_F(kTarget, (log::Fields{{"video_id", stream.video_id}, {"bytes", *bytes}, {"duration", *duration}}),
                "YouTube audio downloaded directly");
    return WebDownloadResult{path_text(dest), clean_title(stream.title, "YouTube video"), *duration,
                             "youtube:" + stream.video_id, stream.video_id};
}

// Has two routes to the same result. The cached stream saves a yt-dlp run, and any failure there
// except a cancellation leads on to yt-dlp. A null resolver means there is no cache to ask.
R import_youtube_audio(const std::string& watch_url, const std::string& video_id, const CancelToken& cancel,
                       StreamResolver* resolver) {
    SharedStream cached = resolver ? resolver->cached_stream(video_id) : nullptr;
    // Only m4a qualifies because fetch_cached_stream stores the bytes unconverted under that
    // extension.
    if (cached && cached->ext == "m4a" && is_allowed_stream_url(cached->url)) {
        const auto start = std::chrono::steady_clock::now();
        bool from_download = false;
        auto fast = fetch_cached_stream(*cached, cancel, from_download);
        if (fast) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            TSN_DEBUG_F(kTarget, (log::Fields{{"video_id", video_id}, {"total_ms", ms.count()}}),
                        "YouTube import reused a cached stream");
            return fast;
        }
        const std::string& reason = fast.error();
        // Status 403 or 410 during the transfer means the host no longer serves this address, so
        // the entry is dropped and a later import does not try it again. Other failures leave it
        // cached.
        if (from_download && (reason.find("HTTP 403") != std::string::npos || reason.find("HTTP 410") != std::string::npos))
            resolver->forget(video_id);
        // A cancelled import has to stop here; falling through would start the download again
        // through yt-dlp.
        if (reason == "cancelled") return fast;
        TSN_INFO_F(kTarget, (log::Fields{{"video_id", video_id}, {"reason", reason}}),
                   "Direct YouTube download failed; using yt-dlp");
    }
    auto download = download_youtube_audio(watch_url, video_id, cancel);
    if (!download) return R::failure(download.error());
    // The source key has the same form as on the direct route, "youtube:" and the video id, so one
    // video gets one key whichever route fetched it.
    return WebDownloadResult{download->temp_path, clean_title(download->title, "YouTube video"), download->duration,
                             "youtube:" + download->video_id, download->video_id};
}

R import_link_site(const LinkSiteLink& link, const CancelToken& cancel) {
    auto folder = import_temp_dir("web");
    if (!folder) return R::failure(folder.error());
    const fs::path output = *folder / (new_uuid() + ".mp3");
    auto meta = ytdlp_download_audio(link.url, output, cancel);
    if (!meta) return R::failure(meta.error());
    double duration = meta->duration;
    // A duration of zero or less means the metadata did not give one. The finished file is then
    // measured, and that check can still refuse it.
    if (duration <= 0) {
        auto measured = check_duration_limit(output);
        if (!measured) return R::failure(measured.error());
        duration = *measured;
    }
    return WebDownloadResult{path_text(output), clean_title(meta->title, "Sound"), duration, url_source_key(link.url),
                             std::nullopt};
}

// The id is tested before it is put into a link. The link is then parsed again, so the address and
// id used for the download come from the parser and not straight from the request.
R import_youtube_id(const std::string& video_id, const CancelToken& cancel, StreamResolver* resolver) {
    if (!youtube_url_regex(video_id)) return R::failure(kInvalidYoutubeUrl);
    auto link = parse_youtube_video_id(youtube_short_link(video_id));
    if (!link) return R::failure(link.error());
    return import_youtube_audio(link->url, link->video_id, cancel, resolver);
}

// The failure text goes out unchanged, since the texts made in the import functions are already
// the ones to show or to match on.
lib::Reply answer(const R& result) {
    if (!result) return lib::fail(result.error());
    return lib::Reply{true, records::web_download_result_to_json(*result)};
}

// Runs `work` with the token of `download_id` (registered for the run), or with a fresh token.
template <class F>
auto with_download_id(DownloadRegistry& downloads, const std::optional<std::string>& download_id, F work)
    -> decltype(work(CancelToken{})) {
    using Out = decltype(work(CancelToken{}));
    // Without an id nothing can look this download up, so its token is never cancelled from
    // outside.
    if (!download_id) return work(CancelToken{});
    auto registration = downloads.register_download(*download_id);
    // A failed registration is returned in the type that work itself returns, which is why work
    // has to return a Result. In that case work is not run.
    if (!registration) return Out::failure(registration.error());
    // The registration is a local, so it lives until work has returned and the id can be cancelled
    // for that whole time.
    return work((*registration)->token());
}

// Runs yt-dlp as a search and answers its parsed hits. The token is a fresh one that nobody else
// holds, so only the search deadline can cut the run short.
lib::Reply youtube_search(const std::string& query) {
    auto normalized = normalize_search_query(query);
    if (!normalized) return lib::fail(normalized.error());
    auto bin = binaries_dir();
    if (!bin) return lib::fail(bin.error());
    const fs::path program = ytdlp_executable_path(*bin);
    std::error_code ec;
    // symlink_status does not follow a link, so a link in the program's place counts as present.
    // The error code is read after the call has set it, which the order around || guarantees.
    if (!fs::exists(fs::symlink_status(program, ec)) || ec) return lib::fail("tools_missing");
    auto run = run_tool_with_deadline(program, ytdlp_search_args(*normalized), ytdlp_deadlines().search, CancelToken{});
    if (!run.output) {
        if (run.error.kind == ToolRunErrorKind::TimedOut) return lib::fail("YouTube search timed out");
        return lib::fail("Failed to run yt-dlp: " + run.error.text);
    }
    // yt-dlp ran but failed: the full error output goes to the log, and the user gets the message
    // for the class of error found in it.
    if (run.output->exit_code != 0) {
        const std::string err = lossy_utf8(run.output->err);
        TSN_WARN_F(kTarget, (log::Fields{{"stderr", err}}), "yt-dlp search failed");
        return lib::fail(ytdlp_error_message(classify_ytdlp_error(err)));
    }
    auto hits = parse_ytdlp_search_output(lossy_utf8(run.output->out));
    if (!hits) return lib::fail(hits.error());
    return lib::Reply{true, records::youtube_results_to_json(*hits)};
}

// Translates a cloud error into the kinds that web_sounds_error_code takes. Only an answer from
// the service itself carries a status and a code.
SearchFailure search_failure(const cloud::ApiError& e) {
    using K = cloud::ApiError::Kind;
    SearchFailure f;
    f.text = e.message();
    switch (e.kind) {
        case K::Network: f.kind = SearchFailure::Kind::Network; break;
        case K::SessionExpired: f.kind = SearchFailure::Kind::SessionExpired; break;
        case K::OtherAccount: f.kind = SearchFailure::Kind::OtherAccount; break;
        case K::Api:
            f.kind = SearchFailure::Kind::Api;
            f.status = e.status;
            f.code = e.text;
            break;
        // Takes in the remaining kinds, among them InvalidResponse, which web_sounds_search
        // creates for an answer that is too large or cannot be parsed.
        default: f.kind = SearchFailure::Kind::Other; break;
    }
    return f;
}

lib::Reply web_sounds_search(const lib::AppHandle& app, const std::string& query, const std::string& source,
                             std::uint32_t page) {
    // The query is checked before the session is loaded, so bad input is reported as such even to
    // a user who is not signed in.
    auto pairs = build_search_query(query, source, page);
    if (!pairs) return lib::fail(pairs.error());
    auto session = auth::load_session(app);
    // A session that cannot be read and one that does not exist get the same answer: the user has
    // to sign in.
    if (!session || !*session) return lib::fail("sign_in_required");
    // The token source is tied to the user of the session just loaded.
    auto client = cloud::ApiClient::create(cloud::cloud_api_base(),
                                           std::make_shared<auth::SessionTokenSource>(app, (*session)->user.id));
    if (!client) return lib::fail("unavailable");
    // From here on each failure passes through one mapping, so the front end gets a code for the
    // "search" operation and not a raw error text.
    auto fail_with = [](const cloud::ApiError& e) { return lib::fail(web_sounds_error_code("search", search_failure(e))); };
    auto url = (*client)->endpoint_url({"web-sounds", "search"});
    if (!url) return fail_with(url.error());
    auto answer = (*client)->send_authorized(cloud::HttpMethod::Get, *url + "?" + form_encode(*pairs), nullptr,
                                             kMaxSearchAnswerBytes);
    if (!answer) return fail_with(answer.error());
    // The status is looked at before size and body, so a refusal by the service is reported with
    // its own error and not as a malformed page.
    if (!answer->success()) return fail_with(cloud::ApiClient::decode_error(*answer));
    if (answer->too_large)
        return fail_with(cloud::ApiError::make(cloud::ApiError::Kind::InvalidResponse, "Response too large"));
    if (answer->body_error) return fail_with(cloud::ApiError::network(*answer->body_error));
    auto parsed = records::web_search_page_from_text(answer->body);
    if (!parsed) return fail_with(cloud::ApiError::make(cloud::ApiError::Kind::InvalidResponse, parsed.error()));
    // Results pass the filter before they are answered, so a page can hold fewer entries than the
    // service sent.
    parsed->results = filter_web_results(std::move(parsed->results));
    return lib::Reply{true, records::web_search_page_to_json(*parsed)};
}

// Holds the install generation of the last warm-up plus one; zero means none has run yet. The
// added one keeps generation 0 (mark 1) apart from that start value.
std::atomic<std::uint64_t> g_warm_up_mark{0};

// Starts yt-dlp once just to have it run; its version text is not used. It works in the background
// after the command has been answered, so success and failure end only in the debug log.
void warm_up_ytdlp(fs::path program) {
    const auto start = std::chrono::steady_clock::now();
    auto run = run_tool_with_deadline(program, {"--version"}, ytdlp_deadlines().warm_up, CancelToken{});
    std::string error;
    if (!run.output) {
        error = run.error.kind == ToolRunErrorKind::TimedOut ? "The download timed out"
                                                             : "Failed to run yt-dlp: " + run.error.text;
    } else if (run.output->exit_code != 0) {
        error = "yt-dlp --version exited with exit code: " + std::to_string(run.output->exit_code);
    }
    if (error.empty()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        TSN_DEBUG_F(kPreviewTarget, (log::Fields{{"ms", ms.count()}}), "yt-dlp warmed up");
    } else {
        TSN_DEBUG_F(kPreviewTarget, (log::Fields{{"error", error}}), "yt-dlp warm-up failed (non-critical)");
    }
}

}  // namespace

// The title is returned as yt-dlp gave it; import_youtube_audio cleans it afterwards. The file
// name joins the video id with a fresh UUID, so repeated downloads do not collide.
Result<records::YoutubeDownloadResult> download_youtube_audio(const std::string& watch_url, const std::string& video_id,
                                                              const CancelToken& cancel) {
    using Y = Result<records::YoutubeDownloadResult>;
    auto folder = import_temp_dir("youtube");
    if (!folder) return Y::failure(folder.error());
    const fs::path output = *folder / (video_id + "-" + new_uuid() + ".mp3");
    auto meta = ytdlp_download_audio(watch_url, output, cancel);
    if (!meta) return Y::failure(meta.error());
    return records::YoutubeDownloadResult{path_text(output), meta->title, meta->duration, video_id};
}

Result<fs::path> import_temp_dir(const std::string& name) {
    auto data = paths::app_data_dir();
    if (!data) return Result<fs::path>::failure("Failed to get app data dir: no application data folder");
    const fs::path dir = *data / "temp" / name;
    std::error_code ec;
    // A folder that already exists is not an error, so each import can call this without checking
    // first.
    fs::create_directories(dir, ec);
    if (ec) return Result<fs::path>::failure("Failed to create temp directory: " + ec.message());
    return dir;
}

Result<std::vector<fs::path>> import_temp_dirs() {
    auto data = paths::app_data_dir();
    if (!data) return Result<std::vector<fs::path>>::failure("Failed to get app data dir: no application data folder");
    // Only names the folders and creates nothing. The list has to match the names that the imports
    // pass to import_temp_dir, "youtube" and "web"; a new name there needs an entry here.
    return std::vector<fs::path>{*data / "temp" / "youtube", *data / "temp" / "web"};
}

// Builds a random UUID of version 4. Each thread has its own generator, so concurrent downloads
// need no lock.
std::string new_uuid() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint8_t b[16];
    // Two draws of 64 bits fill the 16 bytes, the lowest byte of each draw first.
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // Byte 6 carries the version in its upper half: 0xAB becomes 0x0B and then 0x4B. Byte 8
    // carries the variant in its top two bits: 0xFF becomes 0x3F and then 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, four dashes and the closing zero make 37.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// Fetches one audio file over HTTP. The caller has to have checked the URL itself, since
// redirect_ok judges only where redirects may lead; the source key goes into the result unchanged.
R import_web_audio(const Url& url, std::string source_key, const std::string& title, UrlPredicate redirect_ok,
                   const CancelToken& cancel) {
    auto ext = audio_file_extension(url);
    static constexpr std::string_view kExts[] = {"mp3", "wav", "ogg", "m4a", "flac", "opus"};
    // The extension is settled before any folder is made or connection opened. It also becomes
    // part of the local file name, so only these six can end up there.
    if (!ext || std::find(std::begin(kExts), std::end(kExts), *ext) == std::end(kExts))
        return R::failure("This link is not an audio file");
    auto folder = import_temp_dir("web");
    if (!folder) return R::failure(folder.error());
    const fs::path dest = *folder / (new_uuid() + "." + *ext);
    auto client = build_download_client(std::move(redirect_ok));
    if (!client) return R::failure(client.error());
    // The two empty arguments are the user agent and the range size, which fetch_cached_stream
    // fills in for its streams.
    auto bytes = download_to_temp_file(**client, url, dest, cancel, std::nullopt, kMaxWebAudioBytes, std::nullopt);
    if (!bytes) return R::failure(bytes.error());
    // The length can be measured only once the file is on disk, so a sound that is too long is
    // refused after the transfer.
    auto duration = check_duration_limit(dest);
    if (!duration) return R::failure(duration.error());
    TSN_INFO_F(kTarget, (log::Fields{{"bytes", *bytes}, {"duration", *duration}, {"source_key", source_key}}),
               "Web audio downloaded");
    return WebDownloadResult{path_text(dest), clean_title(title, "Sound"), *duration, std::move(source_key),
                             std::nullopt};
}

R import_web_link(const records::WebDownloadRequest& request, const CancelToken& cancel, StreamResolver* resolver) {
    using namespace records;
    if (auto* yt = std::get_if<YoutubeDownload>(&request)) return import_youtube_id(yt->video_id, cancel, resolver);
    if (auto* fs_req = std::get_if<FreesoundDownload>(&request)) {
        auto url = check_media_url(MediaSite::Freesound, fs_req->url);
        if (!url) return R::failure(url.error());
        // The key hashes only the path, so the same file requested with a different query string
        // keeps its key.
        return import_web_audio(*url, "freesound:" + web_import_sha256_hex(url->path), fs_req->title,
                                is_freesound_media_url, cancel);
    }
    if (auto* mi = std::get_if<MyinstantsDownload>(&request)) {
        auto url = check_media_url(MediaSite::Myinstants, mi->url);
        if (!url) return R::failure(url.error());
        // Here the last part of the path is the key: an address ending in /a.mp3 gives
        // "myinstants:a.mp3".
        return import_web_audio(*url, "myinstants:" + std::string(url->last_segment()), mi->title,
                                is_myinstants_media_url, cancel);
    }
    // std::get throws when the variant holds something else, so every other kind of request has to
    // be handled above this line. The same holds for the direct link further down.
    const auto& link_req = std::get<LinkDownload>(request);
    auto link = classify_import_link(link_req.url);
    if (!link) return R::failure(link.error());
    if (auto* yt = std::get_if<YoutubeLink>(&*link))
        return import_youtube_audio(yt->url, yt->video_id, cancel, resolver);
    if (auto* site = std::get_if<LinkSiteLink>(&*link)) return import_link_site(*site, cancel);
    const Url& url = std::get<DirectAudioLink>(*link).url;
    // A pasted link can name any host, unlike the media sites above, so its addresses are checked
    // before the client connects. Redirects are then judged by is_public_link_url.
    if (auto refused = check_direct_target(url)) return R::failure(*refused);
    return import_web_audio(url, url_source_key(url.text()), title_from_url(url), is_public_link_url, cancel);
}

void register_web_import_commands(lib::Registry& r) {
    r.add("web_download", [](lib::Call& call, lib::State<DownloadRegistry> downloads,
                             records::WebDownloadRequest request, std::optional<std::string> download_id) -> lib::Reply {
        // The work receives a raw pointer and references to locals. That holds because
        // with_download_id runs it to the end before this handler returns.
        auto resolver = call.app().states().get<StreamResolver>();
        return answer(with_download_id(*downloads, download_id, [&](const CancelToken& token) {
            return import_web_link(request, token, resolver.get());
        }));
    });
    r.add("web_download_cancel",
          [](lib::Call&, lib::State<DownloadRegistry> downloads, std::string download_id) -> lib::Reply {
              // The registry answers with a text when it could not cancel; no text means success.
              if (auto err = downloads->cancel(download_id)) return lib::fail(*err);
              return lib::ok();
          });
    r.add("youtube_search", [](lib::Call&, std::string query) -> lib::Reply { return youtube_search(query); });
    r.add("web_sounds_search", [](lib::Call& call, std::string query, std::string source, std::uint32_t page) {
        return web_sounds_search(call.app(), query, source, page);
    });
    r.add("web_import_cleanup", [](lib::Call&) -> lib::Reply {
        // Clears only the "web" folder; files from YouTube imports stay.
        auto folder = import_temp_dir("web");
        if (!folder) return lib::fail(folder.error());
        return lib::ok(remove_preview_temp_files(*folder));
    });
    r.add("web_import_warm_up", [](lib::Call& call) -> lib::Reply {
        auto bin = binaries_dir();
        // Warming up is optional, so every way out of this handler answers success, even with the
        // tool missing.
        if (!bin) return lib::ok();
        fs::path program = ytdlp_executable_path(*bin);
        std::error_code ec;
        // Tested before the mark is set, so a call made while the program is absent does not use
        // up the warm-up for that generation.
        if (!fs::is_regular_file(fs::symlink_status(program, ec)) || ec) return lib::ok();
        const std::uint64_t mark = ytdlp_install_generation() + 1;
        // The exchange lets only one of several simultaneous calls go on. After a warm-up at
        // generation 0 the mark is 1, so repeats stop here, while generation 1 gives mark 2 and
        // runs again.
        if (g_warm_up_mark.exchange(mark) == mark) return lib::ok();
        call.app().runtime().spawn_long([program = std::move(program)] { warm_up_ytdlp(program); });
        return lib::ok();
    });
}

void manage_web_import_states(lib::ManagedStates& states) {
    states.manage(std::make_shared<DownloadRegistry>());
    // The resolver gets its lookup function here; import_youtube_audio only reads or drops what it
    // has cached.
    states.manage(StreamResolver::create(resolve_youtube_stream));
}

}  // namespace tsn::web_import
