/*
 * Stands in for a window by working off posted tasks on the thread that calls run, until quit
 * stops the loop. Commands and menu clicks from other threads become such tasks, so the bridge and
 * the hooks do their work on the loop's thread. Events, opened URLs and the clipboard text are
 * shared with the calling threads under one mutex, and emit wakes those that wait for events.
 */
#include "platform/desktop/headless_host.hpp"

namespace tsn::desktop {

std::vector<MenuItem> standard_edit_items() {
    using K = MenuItem::Kind;
    return {{K::Undo, "", ""},  {K::Redo, "", ""},  {K::Separator, "", ""}, {K::Cut, "", ""},
            {K::Copy, "", ""},  {K::Paste, "", ""}, {K::SelectAll, "", ""}};
}

std::optional<std::string> HeadlessHost::run(Bridge& bridge, const Hooks& hooks) {
    {
        // Held for this block only: the setup hook and the loop's tasks may call services that
        // take the same non-recursive mutex.
        std::lock_guard lock(mu_);
        bridge_ = &bridge;
        hooks_ = hooks;
    }
    if (hooks.setup)
        if (auto error = hooks.setup()) return error;
    loop_.run();
    std::lock_guard lock(mu_);
    bridge_ = nullptr;
    return std::nullopt;
}

void HeadlessHost::post(std::function<void()> task) { loop_.post(std::move(task)); }

void HeadlessHost::quit() { loop_.stop(); }

void HeadlessHost::set_menu(const Menu& menu) { menu_ = menu; }

void HeadlessHost::click_menu(const std::string& id) {
    post([this, id] {
        if (hooks_.menu_event) hooks_.menu_event(id);
    });
}

std::future<PageAnswer> HeadlessHost::call(std::string command, nlohmann::json args) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    auto future = promise->get_future();
    post([this, promise, command = std::move(command), args = std::move(args)]() mutable {
        // A second set_value on a promise throws, so the flag lets the first answer through and
        // drops later ones.
        auto once = std::make_shared<std::once_flag>();
        bridge_->handle(std::move(command), std::move(args), Caller{},
                        [promise, once](bool ok, std::string json) {
                            std::call_once(*once, [&] { promise->set_value(PageAnswer{ok, std::move(json)}); });
                        });
    });
    return future;
}

std::vector<PageEvent> HeadlessHost::wait_events(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The total since the start counts, as events are not removed. A timeout is no error: with 3
    // wanted and 2 received, those 2 are returned.
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
}

std::vector<std::string> HeadlessHost::opened_urls() const {
    std::lock_guard lock(mu_);
    return urls_;
}

void HeadlessHost::set_clipboard_text(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    clipboard_ = std::move(text);
}

bool HeadlessHost::destroyed() const {
    std::lock_guard lock(mu_);
    return destroyed_;
}

void HeadlessHost::open_dialog(const nlohmann::json&, std::function<void(nlohmann::json)> done) { done(nullptr); }

void HeadlessHost::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> text;
    {
        // Copied under the lock and handed over after it, so done may call methods that lock
        // again.
        std::lock_guard lock(mu_);
        text = clipboard_;
    }
    done(text);
}

bool HeadlessHost::open_url(const std::string& url, std::string*) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    return true;
}

void HeadlessHost::destroy_window() {
    {
        std::lock_guard lock(mu_);
        destroyed_ = true;
    }
    quit();
}

void HeadlessHost::restart() { quit(); }
void HeadlessHost::exit(int) { quit(); }
std::string HeadlessHost::window_title() { return "headless"; }
std::pair<int, int> HeadlessHost::window_inner_size() { return {0, 0}; }

void HeadlessHost::emit(std::string_view event, std::string payload) {
    {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(event), std::move(payload)});
    }
    cv_.notify_all();
}

}  // namespace tsn::desktop
