#pragma once
// A host without a window: a main loop on the thread that calls `run`, a simulated page that
// calls commands and collects events, and answers for the window facilities (no dialog choice,
// a clipboard text set by the caller, URLs recorded instead of opened). For tests and tools.

#include "platform/desktop/host.hpp"
#include "platform/desktop/task_queue.hpp"

#include <condition_variable>
#include <future>
#include <mutex>

namespace tsn::desktop {

struct PageAnswer {
    bool ok = false;
    std::string json;
};

struct PageEvent {
    std::string name;
    std::string payload;
};

class HeadlessHost final : public Host {
public:
    HeadlessHost() = default;

    std::optional<std::string> run(Bridge& bridge, const Hooks& hooks) override;
    void post(std::function<void()> task) override;
    void quit() override;
    void set_menu(const Menu& menu) override;

    // The page's side: calls a command through the bridge (once `run` is running).
    std::future<PageAnswer> call(std::string command, nlohmann::json args = nlohmann::json::object());
    // Waits until `count` events have arrived or `timeout` passed; answers all received so far.
    std::vector<PageEvent> wait_events(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<std::string> opened_urls() const;
    void set_clipboard_text(std::optional<std::string> text);
    bool destroyed() const;
    const Menu& menu() const { return menu_; }
    // Simulates a click on a menu item.
    void click_menu(const std::string& id);

    // WindowServices
    void open_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) override;
    void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
    bool open_url(const std::string& url, std::string* error) override;
    void destroy_window() override;
    void restart() override;
    void exit(int code) override;
    std::string window_title() override;
    std::pair<int, int> window_inner_size() override;
    void emit(std::string_view event, std::string payload) override;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    TaskQueue loop_;
    bool destroyed_ = false;
    Bridge* bridge_ = nullptr;
    Hooks hooks_;
    std::vector<PageEvent> events_;
    std::vector<std::string> urls_;
    std::optional<std::string> clipboard_;
    Menu menu_;
};

}  // namespace tsn::desktop
