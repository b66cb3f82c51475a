#pragma once
// The shape of the compiled-in application configuration that the desktop layer is started with.
// The application fills it (identity, window, policy, local-file folders, permissions).

#include "platform/desktop/packed_assets.hpp"
#include "platform/desktop/permissions.hpp"

#include <string>
#include <vector>

namespace tsn::desktop {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 1024, height = 768;
    int min_width = 0, min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool file_drop = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    std::vector<CspDirective> policy;              // production content security policy
    std::vector<std::string> local_file_folders;   // under the app data folder
    PermissionSet permissions;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
};

// The application's own origin in the web view, and the local-file scheme.
inline constexpr const char* kAppScheme = "tessarindo";
inline constexpr const char* kAppOrigin = "tessarindo://localhost";
inline constexpr const char* kFileScheme = "asset";
// The script message handler the page posts to.
inline constexpr const char* kMessageHandler = "tessarindo";

}  // namespace tsn::desktop
