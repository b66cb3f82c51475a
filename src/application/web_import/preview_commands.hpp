#pragma once
// Web preview commands: "web_preview_fetch" (a short local preview file of a search result in
// the "web" temp folder), "web_preview_prefetch" and "web_preview_prefetch_cancel" (stream
// resolutions ahead of a click).

#include "application/web_import/download.hpp"
#include "records/web_import.hpp"

#include <string>
#include <variant>

namespace tsn::lib {
class Registry;
}

namespace tsn::web_import {

struct VideoTarget {
    std::string watch_url;
};
struct MediaTarget {
    Url url;
    UrlPredicate redirect_ok;
};
using PreviewTarget = std::variant<VideoTarget, MediaTarget>;

Result<PreviewTarget> resolve_preview_source(const records::WebPreviewRequest& request);

void register_web_preview_commands(lib::Registry& registry);

}  // namespace tsn::web_import
