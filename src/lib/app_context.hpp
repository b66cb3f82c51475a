#pragma once
// The compiled-in application context: the configuration (identity, window, content security
// policy, local-file folders, updater settings, the page's permissions) and the packed front end.

#include "platform/desktop/app_config.hpp"
#include "platform/desktop/packed_assets.hpp"

namespace tsn::lib {

struct AppContext {
    desktop::AppConfig config;
    const desktop::PackedTable* assets = nullptr;
};

// The configuration alone (constant).
desktop::AppConfig app_config();

// The configuration with the packed web assets. Throws when the configuration is malformed.
AppContext build_app_context();

}  // namespace tsn::lib
