/*
 * Plays or fetches short previews of web search results and registers the commands for it. Playing
 * first tries the live stream: the resolver gives the address, a detached thread fetches into a
 * buffer, and the engine reads from that buffer. If this fails for a reason other than
 * cancellation, yt-dlp writes a file and the engine plays that instead. Fetching only writes a
 * file and returns its path. Cancels arrive through the download registry, and playing also
 * follows the token of its preview turn.
 */
#include "application/web_import/preview_commands.hpp"

#include "application/auth/auth.hpp"
#include "application/preview/commands.hpp"
#include "application/web_import/commands.hpp"
#include "application/engine/state.hpp"
#include "application/web_import/downloads.hpp"
#include "application/web_import/resolver.hpp"
#include "application/web_import/stream_fetch.hpp"
#include "application/web_import/temp.hpp"
#include "application/web_import/ytdlp.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <cmath>
#include <future>
#include <thread>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::web_import";
constexpr const char* kPlayTarget = "tessarindo_lib::application::commands::web_preview";
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Searches the error text for the status, so the wording of the fetch errors matters here. A match
// makes the play path drop the cached stream.
bool http_refused(const std::string& text) {
    return text.find("HTTP 403") != std::string::npos || text.find("HTTP 410") != std::string::npos;
}

// The preview token follows the turn token and the download's token until `stopper` fires.
struct LinkedCancellation {
    CancelToken preview;
    CancelToken stopper;
    std::thread watcher;

    LinkedCancellation(engine::CancellationToken turn, CancelToken download) {
        // The tokens are captured by value, so the thread holds no pointer into this object. This
        // relies on copies of a token sharing one state.
        watcher = std::thread([turn, download, preview = preview, stopper = stopper] {
            // The wait is both the poll interval and the way out: a cancelled turn or download
            // reaches the preview token after about 10 ms, and a fired stopper ends the loop
            // without touching it.
            while (!stopper.wait_for(10ms))
                if (turn.is_cancelled() || download.is_cancelled()) {
                    preview.cancel();
                    return;
                }
        });
    }
    ~LinkedCancellation() {
        // Must come before the join, which would otherwise last until the turn or the download is
        // cancelled.
        stopper.cancel();
        watcher.join();
    }
};

// Holds references to the caller's objects, among them the token inside LinkedCancellation, so it
// must not outlive the call that built it.
struct PlayContext {
    const lib::AppHandle& app;
    engine::AppState& state;
    StreamResolver& resolver;
    std::string video_id, device, pad_id;
    float volume;
    std::uint64_t generation;
    const CancelToken& preview;
    Clock::time_point start;
};

// The live stream road; "cancelled" or the failure's text when it does not play.
std::optional<std::string> play_stream(PlayContext& c) {
    // Asked before resolving, since the resolve itself can fill the cache; the answer only goes
    // into the log.
    const bool cache_hit = static_cast<bool>(c.resolver.cached_stream(c.video_id));
    const auto resolve_start = Clock::now();
    SharedStream stream;
    for (int attempt = 0; attempt < 2 && !stream; ++attempt) {
        // The run may belong to a prefetch that gets cancelled; its outcome then leaves the stream
        // empty and the second attempt starts or joins another run. A run started here gets a
        // fresh token, so cancelling this preview ends the wait but not the run, which other
        // callers may share.
        auto outcome = wait_outcome(c.resolver.resolve(c.video_id, CancelToken{}, false), c.preview);
        if (!outcome) return std::string("cancelled");
        if (auto* err = std::get_if<std::string>(&*outcome)) return *err;
        if (auto* s = std::get_if<SharedStream>(&*outcome)) stream = *s;
    }
    // Two cancelled runs in a row count as a cancelled preview, so no file download follows.
    if (!stream) return std::string("cancelled");
    TSN_DEBUG_F(kPlayTarget,
                (log::Fields{{"video_id", c.video_id}, {"cache_hit", cache_hit}, {"resolve_ms", ms_since(resolve_start)}}),
                "YouTube preview stream resolved");
    if (stream->ext != "m4a") return std::string("Unsupported YouTube stream");
    auto client = build_download_client(is_allowed_stream_url);
    if (!client) return client.error();

    // Shared by the request, the buffer's cancellation and the fetch thread, so cancelling it
    // below reaches all of them.
    auto live = std::make_shared<engine::LiveStreamState>();
    auto parts = engine::PreviewStreamBuffer::create(kPreviewStreamLimit, engine::kPreviewStreamStall, live->cancel);
    auto [reply, first_audio] = engine::make_reply<engine::PreviewStartReply>();
    auto request = std::make_shared<engine::PlayStreamRequest>();
    request->device = c.device;
    request->pad_id = c.pad_id;
    request->source = parts.reader;
    request->live = live;
    request->reply = std::move(reply);
    request->max_seconds = 12.0;
    request->volume = c.volume;
    std::promise<Result<std::uint64_t>> fetched;
    auto fetch_done = fetched.get_future();
    // The thread owns or shares all it uses and refers to no local of this function, because after
    // a successful start it goes on fetching while this function has already returned.
    std::thread([client = *client, stream, guard = std::move(parts.guard), live, fetched = std::move(fetched)]() mutable {
        fetched.set_value(fetch_preview_stream(*client, stream->url, stream->user_agent, std::move(guard), live));
    }).detach();

    std::optional<std::string> failure;
    if (auto err = preview::send_preview_command(c.app, c.state, c.device, c.generation,
                                                 engine::PreviewCommand::PlayStream{request})) {
        failure = *err;
    } else {
        // Counted from after the command was sent, so a slow yt-dlp run does not use up these six
        // seconds.
        const auto deadline = Clock::now() + 6s;
        while (!failure) {
            if (c.preview.is_cancelled()) {
                failure = "cancelled";
                break;
            }
            if (Clock::now() >= deadline) {
                failure = "The preview stream took too long to start";
                break;
            }
            // The short wait lets the loop look at the cancellation and the deadline about every
            // 20 ms.
            auto got = first_audio.wait_for(20ms);
            if (std::holds_alternative<engine::RecvTimeout>(got)) continue;
            // The sending end went away without an answer, so waiting longer would bring nothing.
            if (std::holds_alternative<engine::RecvClosed>(got)) {
                failure = "The preview stream stopped before it played";
                break;
            }
            const auto& started = std::get<engine::PreviewStartReply>(got);
            if (started.kind == engine::PreviewStartReply::Kind::Started) {
                TSN_DEBUG_F(kPlayTarget, (log::Fields{{"video_id", c.video_id}, {"first_audio_ms", ms_since(c.start)}}),
                            "YouTube preview stream plays");
                return std::nullopt;
            }
            failure = started.kind == engine::PreviewStartReply::Kind::Cancelled ? "cancelled" : started.error;
        }
    }
    // From here on the start has failed. The request reference is dropped and the live state
    // cancelled before waiting for the fetch; without the cancel, get() could block until the
    // fetch ended by itself.
    request.reset();
    live->cancel.cancel();
    auto fetch = fetch_done.get();
    if (*failure == "cancelled") return failure;
    // The fetch's own error says more than the engine's: after an HTTP 403 the engine may only see
    // a stream that stopped, while the caller needs the status in the text. A fetch that reports
    // "cancelled" merely felt the cancel above, so the first failure is kept.
    if (!fetch && fetch.error() != "cancelled") return fetch.error();
    return failure;
}

Result<std::string> play_web_preview(const lib::AppHandle& app, engine::AppState& state, DownloadRegistry& downloads,
                                     StreamResolver& resolver, const std::string& video_id, const std::string& device,
                                     const std::string& pad_id, std::optional<float> volume,
                                     const std::string& download_id) {
    using R = Result<std::string>;
    if (!youtube_url_regex(video_id)) return R::failure(kInvalidYoutubeUrl);
    if (auto err = preview::check_preview_device(app, state, device)) return R::failure(*err);
    // Held until this function returns: meanwhile a second play with the same id is refused, and a
    // cancel for it reaches the token linked below.
    auto registration = downloads.register_download(download_id);
    if (!registration) return R::failure(registration.error());
    // Begun after the checks and the registration, so a refused request starts no new turn. The
    // generation goes along with both the stream and the file command.
    const auto begun = state.preview_cancel.begin();
    LinkedCancellation link(begun.token, (*registration)->token());
    // A missing, NaN or infinite volume becomes 1.0; others are clamped, so 3.5 gives 2.0 and -1
    // gives 0. The finite test comes first because clamp would let NaN through.
    const float gain = volume && std::isfinite(*volume) ? std::clamp(*volume, 0.0f, 2.0f) : 1.0f;
    PlayContext c{app, state, resolver, video_id, device, pad_id, gain, begun.generation, link.preview, Clock::now()};

    std::string mode = "stream";
    if (auto failed = play_stream(c)) {
        // The token is checked as well as the text, since a cancel can arrive together with
        // another failure and must not start the file download.
        if (*failed == "cancelled" || link.preview.is_cancelled()) return R::failure("cancelled");
        // A refused address would be served from the cache again, so it is dropped and the next
        // play resolves anew.
        if (http_refused(*failed)) resolver.forget(video_id);
        TSN_INFO_F(kPlayTarget, (log::Fields{{"video_id", video_id}, {"reason", *failed}}),
                   "YouTube preview stream failed; downloading it instead");
        auto link_url = parse_youtube_video_id(youtube_short_link(video_id));
        if (!link_url) return R::failure(link_url.error());
        auto folder = import_temp_dir("web");
        if (!folder) return R::failure(folder.error());
        // Runs before the new file exists, so the cleanup cannot take it away.
        remove_preview_temp_files(*folder);
        const fs::path file = *folder / new_preview_file_name();
        if (auto err = create_ytdlp_preview(link_url->url, file, link.preview)) return R::failure(*err);
        if (auto err = preview::send_preview_command(
                app, state, device, begun.generation,
                engine::PreviewCommand::PlayFile{lossy_utf8(file.native()), device, pad_id, gain, {}, {}}))
            return R::failure(*err);
        mode = "file";
    }
    TSN_DEBUG_F(kPlayTarget, (log::Fields{{"video_id", video_id}, {"mode", mode == "stream" ? "Stream" : "File"},
                                          {"total_ms", ms_since(c.start)}}),
                "YouTube preview plays");
    return mode;
}
// 8 * 1024 * 1024 bytes, the limit for direct media downloads; the yt-dlp branch is not given it.
constexpr std::uint64_t kMaxPreviewBytes = 8388608;

// Direct media goes through a client that checks redirects with the target's own predicate, under
// a size limit and a 30 second deadline. A video goes to yt-dlp instead. Both write to the same
// kind of temp file.
Result<std::string> fetch_preview(const PreviewTarget& target, const CancelToken& cancel) {
    using R = Result<std::string>;
    auto folder = import_temp_dir("web");
    if (!folder) return R::failure(folder.error());
    remove_preview_temp_files(*folder);
    const fs::path output = *folder / new_preview_file_name();
    if (auto* media = std::get_if<MediaTarget>(&target)) {
        auto client = build_download_client(media->redirect_ok);
        if (!client) return R::failure(client.error());
        auto bytes = download_with_deadline(**client, media->url, output, cancel, kMaxPreviewBytes,
                                            std::chrono::seconds(30));
        if (!bytes) return R::failure(bytes.error());
        TSN_DEBUG_F(kTarget, (log::Fields{{"bytes", *bytes}}), "Web preview downloaded");
    } else if (auto err = create_ytdlp_preview(std::get<VideoTarget>(target).watch_url, output, cancel)) {
        return R::failure(*err);
    }
    return lossy_utf8(output.native());
}

}  // namespace

Result<PreviewTarget> resolve_preview_source(const records::WebPreviewRequest& request) {
    using R = Result<PreviewTarget>;
    if (auto* yt = std::get_if<records::YoutubePreview>(&request)) {
        if (!youtube_url_regex(yt->video_id)) return R::failure(kInvalidYoutubeUrl);
        auto link = parse_youtube_video_id(youtube_short_link(yt->video_id));
        if (!link) return R::failure(link.error());
        return PreviewTarget{VideoTarget{link->url}};
    }
    // After the YouTube branch, whatever is not Freesound is read as Myinstants, and std::get
    // throws if it is something else. A new kind of request therefore needs its own branch above.
    const bool freesound = std::holds_alternative<records::FreesoundPreview>(request);
    const std::string& text = freesound ? std::get<records::FreesoundPreview>(request).url
                                        : std::get<records::MyinstantsPreview>(request).url;
    auto url = check_media_url(freesound ? MediaSite::Freesound : MediaSite::Myinstants, text);
    if (!url) return R::failure(url.error());
    // The predicate travels with the address, so that the client built later applies the rule of
    // the same site to redirects.
    return PreviewTarget{MediaTarget{*url, freesound ? UrlPredicate(is_freesound_media_url)
                                                     : UrlPredicate(is_myinstants_media_url)}};
}

void register_web_preview_commands(lib::Registry& r) {
    r.add("web_preview_prefetch",
          [](lib::Call& call, lib::State<StreamResolver> resolver, std::vector<std::string> video_ids) -> lib::Reply {
              auto session = auth::load_session(call.app());
              // A session that fails to load and one that does not exist get the same answer.
              if (!session || !*session) return lib::fail("sign_in_required");
              resolver->prefetch(video_ids);
              return lib::ok();
          });
    r.add("web_preview_play", [](lib::Call& call, lib::State<engine::AppState> state, lib::State<DownloadRegistry> downloads,
                                 lib::State<StreamResolver> resolver, std::string video_id, std::string device,
                                 std::string pad_id, std::optional<float> volume, std::string download_id) {
        auto mode = play_web_preview(call.app(), *state, *downloads, *resolver, video_id, device, pad_id, volume,
                                     download_id);
        // The reply is "stream" or "file", telling the caller which way the preview is played.
        return mode ? lib::ok(*mode) : lib::fail(mode.error());
    });
    r.add("web_preview_prefetch_cancel", [](lib::Call&, lib::State<StreamResolver> resolver) -> lib::Reply {
        resolver->cancel_prefetch();
        return lib::ok();
    });
    r.add("web_preview_fetch", [](lib::Call&, lib::State<DownloadRegistry> downloads,
                                  records::WebPreviewRequest request, std::optional<std::string> download_id) {
        auto target = resolve_preview_source(request);
        if (!target) return lib::fail(target.error());
        // Only a starting value; both branches below replace it.
        Result<std::string> path = Result<std::string>::failure("");
        if (download_id) {
            // Lives to the end of this block, so the id stays taken for the whole fetch.
            auto registration = downloads->register_download(*download_id);
            if (!registration) return lib::fail(registration.error());
            path = fetch_preview(*target, (*registration)->token());
        } else {
            // No id means no registry entry, so nothing else holds this token and the fetch runs
            // until it finishes or fails.
            path = fetch_preview(*target, CancelToken{});
        }
        return path ? lib::ok(*path) : lib::fail(path.error());
    });
}

}  // namespace tsn::web_import
