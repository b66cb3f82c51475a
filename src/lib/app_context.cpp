/*
 * Builds the fixed configuration of the application and checks it before anything uses it.
 * app_config fills in the window, the content policy, the updater settings and the commands
 * granted by permissions. build_app_context joins that configuration to the table of packed
 * front-end files and throws std::runtime_error if the version is malformed, the start page is not
 * a relative path, or the page is missing from the table.
 */
#include "lib/app_context.hpp"

#include <stdexcept>
#include <string_view>

const tsn::desktop::PackedTable& tsn_web_assets_table();

namespace tsn::lib {

namespace {

using desktop::PermissionSet;
using V = std::vector<std::string_view>;

PermissionSet permissions() {
    PermissionSet p;
    // The window label the grants apply to; it has to stay equal to the label set in app_config.
    const char* w = "main";
    p.grant("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                    "supports_multiple_windows", "version", "framework_version"}, w);
    p.grant("clipboard-manager", {"read_text"}, w);
    p.grant("dialog", {"message", "open", "save"}, w);
    p.grant("event", {"emit", "emit_to", "listen", "unlisten"}, w);
    const V http = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"};
    // Each http command gets its own scope id, counted from 1 by its place in the list: "fetch"
    // has 1 and "fetch_send" has 5. The id passed to grant and the key in `scopes` must agree, and
    // all five scopes admit any http or https address.
    for (int i = 0; i < static_cast<int>(http.size()); ++i) {
        p.grant("http", {http[i]}, w, i + 1);
        p.scopes[i + 1] = desktop::UrlScope{{"https://**", "http://**"}, {}};
    }
    p.grant("image", {"from_bytes", "from_path", "new", "rgba", "size"}, w);
    p.grant("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                     "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                     "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                     "set_text", "text"}, w);
    p.grant("opener", {"open_url", "reveal_item_in_dir"}, w);
    // "**" so that whole addresses match: with "*" (one path segment) "https://host/legal/terms/"
    // would be refused.
    p.global_scopes["opener"] = desktop::UrlScope{{"mailto:*", "tel:*", "http://**", "https://**"}, {}};
    p.grant("os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, w);
    p.grant("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                     "resolve_directory"}, w);
    p.grant("process", {"exit", "restart"}, w);
    p.grant("resources", {"close"}, w);
    p.grant("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                      "reset", "save", "set", "values"}, w);
    p.grant("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                     "set_title", "set_tooltip", "set_visible"}, w);
    p.grant("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, w);
    p.grant("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "destroy",
                       "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                       "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                       "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                       "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                       "scene_identifier", "theme", "title"}, w);
    return p;
}

}  // namespace

desktop::AppConfig app_config() {
    desktop::AppConfig c;
    c.product_name = "Tessarindo";
    // Has to satisfy is_semantic_version, or build_app_context throws.
    c.version = "26.1.193";
    c.identifier = "com.tessarindo.app";
    c.window.label = "main";
    // Without a leading slash; build_app_context adds one when it looks the page up among the
    // packed files.
    c.window.page = "index.html";
    c.window.title = "Tessarindo - Virtual Microphone Mixer";
    c.window.width = 1024;
    c.window.height = 768;
    // As narrow as a tiling desktop makes a window beside another; the page fits it.
    c.window.min_width = 600;
    c.window.min_height = 480;
    c.window.resizable = true;
    c.window.decorations = true;
    c.window.file_drop = true;
    // default-src is the fallback for fetch directives that are not listed. base-uri, form-action
    // and frame-ancestors do not fall back to it, so they need their own entries. Inline styles
    // are allowed but inline scripts are not, and images may come from any http or https host
    // while media may not. A host that the page itself is to contact must be added to connect-src.
    c.policy = {
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self' asset: http://asset.localhost https: http: data: blob:"},
        {"media-src", "'self' asset: http://asset.localhost blob:"},
        {"font-src", "'self' data:"},
        {"connect-src",
         "'self' ipc: http://ipc.localhost asset: http://asset.localhost https://*.ingest.sentry.io "
         "https://*.ingest.us.sentry.io"},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'none'"},
        {"frame-ancestors", "'none'"},
    };
    // The folders the page loads from; never the whole data folder, which holds "auth.json".
    c.local_file_folders = {"images", "sounds", "temp", "youtube", "web"};
    c.permissions = permissions();
    c.updater_endpoints = {TSN_UPDATE_ENDPOINT};
    c.updater_pubkey = TSN_UPDATER_PUBKEY;
    return c;
}

namespace {

// MAJOR.MINOR.PATCH, numbers without leading zeros, then an optional "-pre" and "+build" of
// [0-9A-Za-z.-].
bool is_semantic_version(std::string_view v) {
    // Both lambdas consume what they match from the front of `v`, so the order of the calls is the
    // grammar. The caller's text is untouched, as `v` is a by-value view.
    auto number = [&v] {
        std::size_t n = 0;
        while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
        // "0" alone is a valid number; "01" is not.
        if (n == 0 || (n > 1 && v[0] == '0')) return false;
        v.remove_prefix(n);
        return true;
    };
    auto tag = [&v](char lead) {
        // An absent tag is fine: the function succeeds and consumes nothing.
        if (v.empty() || v[0] != lead) return true;
        std::size_t n = 1;
        while (n < v.size() && (std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-").find(v[n]) != std::string_view::npos)) ++n;
        // A lead character with nothing after it, as in "1.2.3-", is refused.
        if (n == 1) return false;
        v.remove_prefix(n);
        return true;
    };
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (v.empty() || v[0] != '.') return false;
            v.remove_prefix(1);
        }
        if (!number()) return false;
    }
    return tag('-') && tag('+') && v.empty();
}

}  // namespace

AppContext build_app_context() {
    // The context holds a pointer to the table, not a copy, so the table must outlive it.
    AppContext ctx{app_config(), &tsn_web_assets_table()};
    if (!is_semantic_version(ctx.config.version))
        throw std::runtime_error("the version is not a semantic version: " + ctx.config.version);
    // front() is undefined on an empty string, so the empty test has to stand first.
    if (ctx.config.window.page.empty() || ctx.config.window.page.front() == '/')
        throw std::runtime_error("the window page is not a relative path: " + ctx.config.window.page);
    // A temporary view of the table, used only for this lookup; the context keeps the table
    // pointer itself.
    desktop::PackedAssets assets(*ctx.assets);
    if (!assets.find("/" + ctx.config.window.page))
        throw std::runtime_error("the packed front end has no " + ctx.config.window.page);
    return ctx;
}

}  // namespace tsn::lib
