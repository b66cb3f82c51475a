#pragma once
// The desktop window: GTK 3 with a WebKitGTK web view. The page comes from the packed assets on
// the app scheme, local files from the asset scheme within their scope; calls arrive through one
// script message handler that answers only the main frame of the app's own origin; answers and
// events are coalesced into one script run per main-loop turn.

#include "platform/desktop/host.hpp"
#include "platform/desktop/local_files.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tsn::desktop {

struct GtkHostOptions {
    const AppConfig* config = nullptr;
    const PackedAssets* assets = nullptr;
    LocalFileScope files;
    std::filesystem::path website_data;  // local storage and caches; empty: nothing kept
    std::string start_url;               // default: the app origin's configured page
    std::string icon_png;                // window icon (PNG bytes)
    std::vector<std::string> argv;       // for a relaunch
    // Scripts run in each page of the app's origin once its document is parsed (tests drive the page with them).
    std::vector<std::string> page_scripts;
    // Lets a WebDriver session drive the window (tests only).
    bool automation = false;
    // Told about each message refused because it did not come from the app's own page.
    std::function<void(const std::string& uri)> on_refused;
};

class GtkHost final : public Host {
public:
    explicit GtkHost(GtkHostOptions options);
    ~GtkHost() override;

    std::optional<std::string> run(Bridge& bridge, const Hooks& hooks) override;
    void post(std::function<void()> task) override;
    void quit() override;
    void set_menu(const Menu& menu) override;

    void open_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) override;
    void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
    bool open_url(const std::string& url, std::string* error) override;
    void destroy_window() override;
    void restart() override;
    void exit(int code) override;
    std::string window_title() override;
    std::pair<int, int> window_inner_size() override;
    void emit(std::string_view event, std::string payload) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// File paths of a text/uri-list drop ("file:///a%20b\r\n..."); other addresses are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace tsn::desktop
