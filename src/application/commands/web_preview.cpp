/*
 * Turns a web preview request into a sound file in the temp folder and answers the file's path.
 * resolve_preview_source first checks the request and makes a target: a watch URL for yt-dlp, or a
 * media URL paired with the predicate its redirects must meet. fetch_preview then downloads that
 * target, and the command turns a failed Result into a failed reply. The two prefetch commands go
 * to the StreamResolver instead.
 */
#include "application/commands/web_preview.hpp"

#include "application/commands/web_import.hpp"
#include "application/web_import/downloads.hpp"
#include "application/web_import/resolver.hpp"
#include "application/web_import/temp.hpp"
#include "application/web_import/ytdlp.hpp"
#include "infrastructure/log.hpp"
#include "lib/dispatcher.hpp"

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::web_import";
constexpr std::uint64_t kMaxPreviewBytes = 8388608;

Result<std::string> fetch_preview(const PreviewTarget& target, const CancelToken& cancel) {
    using R = Result<std::string>;
    auto folder = import_temp_dir("web");
    if (!folder) return R::failure(folder.error());
    // Runs before the new file exists, so the clean-up cannot take the file that is about to be
    // written.
    remove_preview_temp_files(*folder);
    const fs::path output = *folder / new_preview_file_name();
    if (auto* media = std::get_if<MediaTarget>(&target)) {
        auto client = build_download_client(media->redirect_ok);
        if (!client) return R::failure(client.error());
        // The size cap and the 30 s deadline apply on this path; the yt-dlp path is given just the
        // output path and the cancel token.
        auto bytes = download_with_deadline(**client, media->url, output, cancel, kMaxPreviewBytes,
                                            std::chrono::seconds(30));
        if (!bytes) return R::failure(bytes.error());
        TSN_DEBUG_F(kTarget, (log::Fields{{"bytes", *bytes}}), "Web preview downloaded");
    } else if (auto err = create_ytdlp_preview(std::get<VideoTarget>(target).watch_url, output, cancel)) {
        // Here a value that tests true is the error, the reverse of the Result values above, so
        // success falls through to the return below.
        return R::failure(*err);
    }
    return lossy_utf8(output.native());
}

}  // namespace

Result<PreviewTarget> resolve_preview_source(const records::WebPreviewRequest& request) {
    using R = Result<PreviewTarget>;
    if (auto* yt = std::get_if<records::YoutubePreview>(&request)) {
        // The id is checked before it is put into a link, and the target then takes the URL that
        // the link parser answers, not the request's own text.
        if (!youtube_url_regex(yt->video_id)) return R::failure(kInvalidYoutubeUrl);
        auto link = parse_youtube_video_id(youtube_short_link(yt->video_id));
        if (!link) return R::failure(link.error());
        return PreviewTarget{VideoTarget{link->url}};
    }
    const bool freesound = std::holds_alternative<records::FreesoundPreview>(request);
    const std::string& text = freesound ? std::get<records::FreesoundPreview>(request).url
                                        : std::get<records::MyinstantsPreview>(request).url;
    // One flag picks the URL check here and the redirect predicate below. Keep them paired, so
    // that redirects are judged by the rules of the site whose check the first URL passed.
    auto url = check_media_url(freesound ? MediaSite::Freesound : MediaSite::Myinstants, text);
    if (!url) return R::failure(url.error());
    return PreviewTarget{MediaTarget{*url, freesound ? UrlPredicate(is_freesound_media_url)
                                                     : UrlPredicate(is_myinstants_media_url)}};
}

void register_web_preview_commands(lib::Registry& r) {
    r.add("web_preview_prefetch",
          [](lib::Call&, lib::State<StreamResolver> resolver, std::vector<std::string> video_ids) -> lib::Reply {
              resolver->prefetch(video_ids);
              return lib::ok();
          });
    r.add("web_preview_prefetch_cancel", [](lib::Call&, lib::State<StreamResolver> resolver) -> lib::Reply {
        resolver->cancel_prefetch();
        return lib::ok();
    });
    r.add("web_preview_fetch", [](lib::Call&, lib::State<DownloadRegistry> downloads,
                                  records::WebPreviewRequest request, std::optional<std::string> download_id) {
        auto target = resolve_preview_source(request);
        if (!target) return lib::fail(target.error());
        // A start value that both branches overwrite.
        Result<std::string> path = Result<std::string>::failure("");
        if (download_id) {
            // The registration is held in a local until the fetch ends, since the cancel token
            // comes from it. A refused id ends the command before any file is touched.
            auto registration = downloads->register_download(*download_id);
            if (!registration) return lib::fail(registration.error());
            path = fetch_preview(*target, (*registration)->token());
        } else {
            // Without an id there is no registration, so the download registry has no handle for
            // cancelling this fetch.
            path = fetch_preview(*target, CancelToken{});
        }
        return path ? lib::ok(*path) : lib::fail(path.error());
    });
}

}  // namespace tsn::web_import
