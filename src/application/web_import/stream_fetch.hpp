#pragma once
// The first bytes of a resolved stream fed to a live preview while they arrive: one ranged GET,
// each chunk appended to the preview's stream buffer at once.

#include "application/engine/preview_stream.hpp"
#include "application/web_import/download.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tsn::web_import {

inline constexpr std::uint64_t kPreviewStreamLimit = 2097152;

// Bytes counted (at most `limit`), "cancelled", or the failure's text.
Result<std::uint64_t> pump_preview_stream(const DownloadClient& client, const Url& url,
                                          const std::optional<std::string>& user_agent, std::uint64_t limit,
                                          engine::PreviewStreamBuffer& buffer, const CancelToken& cancel);

// The fetch task: checks the host, pumps, and ends the stream buffer with the outcome. `stream`
// carries the token that stops both the fetch and the engine's decoding.
Result<std::uint64_t> fetch_preview_stream(const DownloadClient& client, const Url& url,
                                           const std::optional<std::string>& user_agent,
                                           engine::PreviewStreamGuard guard,
                                           const std::shared_ptr<engine::LiveStreamState>& stream);

}  // namespace tsn::web_import
