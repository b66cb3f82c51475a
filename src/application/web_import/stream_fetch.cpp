/*
 * Downloads the start of an audio stream straight into a preview's buffer. The fetch checks the
 * host, starts a helper thread that passes the stream's cancellation on to the download, pumps the
 * chunks, and then finishes the buffer with success or the error text. The pump only appends;
 * finishing the buffer is the fetch's duty on both of its return paths. Reaching the limit, or a
 * buffer that takes no more, ends the download early but counts as success.
 */
#include "application/web_import/stream_fetch.hpp"

#include <algorithm>
#include <thread>

namespace tsn::web_import {

Result<std::uint64_t> pump_preview_stream(const DownloadClient& client, const Url& url,
                                          const std::optional<std::string>& user_agent, std::uint64_t limit,
                                          engine::PreviewStreamBuffer& buffer, const CancelToken& cancel) {
    using R = Result<std::uint64_t>;
    // Range ends are inclusive, hence limit - 1: a limit of 2097152 asks for bytes 0 to 2097151.
    // The limit must be at least 1.
    std::vector<std::string> headers{"Range: bytes=0-" + std::to_string(limit - 1)};
    if (user_agent) headers.push_back("User-Agent: " + *user_agent);
    std::uint64_t counted = 0;
    bool stopped = false;  // the input ended or was closed: not a failure
    auto result = guarded_get(
        client, url, headers, cancel,
        [](const HttpResponse& resp) -> std::optional<std::string> {
            if (resp.status < 200 || resp.status > 299)
                return "The preview stream failed (HTTP " + std::to_string(resp.status) + ")";
            if (!is_audio_content_type(resp.visible("content-type"))) return std::string("The preview stream is not audio");
            return std::nullopt;
        },
        [&](const char* data, std::size_t n) -> std::optional<std::string> {
            // A server may ignore the range and send more, so the count is clamped: with 2097000
            // of 2097152 counted, a chunk of 16384 adds only 152. The buffer is still offered the
            // whole chunk.
            counted += std::min<std::uint64_t>(limit - counted, n);
            const auto pushed = buffer.append({reinterpret_cast<const std::uint8_t*>(data), n});
            if (pushed != engine::PreviewStreamAppend::Taken || counted >= limit) {
                stopped = true;
                return std::string("stopped");
            }
            return std::nullopt;
        });
    if (result.outcome == Outcome::Cancelled) return R::failure("cancelled");
    // A deliberate stop and a refused response both end as Aborted; the flag tells them apart.
    if (result.outcome == Outcome::Aborted && stopped) return counted;
    if (result.outcome == Outcome::Aborted) return R::failure(result.text);
    if (result.outcome != Outcome::Ok) return R::failure(http_error_text(result, "preview stream"));
    return counted;
}

Result<std::uint64_t> fetch_preview_stream(const DownloadClient& client, const Url& url,
                                           const std::optional<std::string>& user_agent,
                                           engine::PreviewStreamGuard guard,
                                           const std::shared_ptr<engine::LiveStreamState>& stream) {
    using R = Result<std::uint64_t>;
    if (!is_allowed_stream_url(url)) {
        guard.buffer().finish(engine::PreviewStreamOutcome::failed("The preview stream is not on an allowed host"));
        return R::failure("The preview stream is not on an allowed host");
    }
    // The stream's token is a plain flag; follow it with a token the download watches.
    CancelToken cancel;
    CancelToken done;
    std::thread follow([&] {
        while (!done.wait_for(std::chrono::milliseconds(10)))
            if (stream->cancel.is_cancelled()) {
                cancel.cancel();
                return;
            }
    });
    auto result = pump_preview_stream(client, url, user_agent, kPreviewStreamLimit, guard.buffer(), cancel);
    // The helper thread uses this function's locals by reference, so it must be told to end and be
    // joined before they go out of scope.
    done.cancel();
    follow.join();
    if (result) guard.buffer().finish(engine::PreviewStreamOutcome::finished());
    else guard.buffer().finish(engine::PreviewStreamOutcome::failed(result.error()));
    return result;
}

}  // namespace tsn::web_import
