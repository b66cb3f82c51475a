#pragma once
// Routes each call of the page: "plugin:<name>|<command>" through the permission set to the
// desktop layer's own facilities, every other name to the application's command sink.
//
// The page-side wire format (shared with the front end's transport):
//   page → host   {"id": n, "cmd": "...", "args": {...}}  a call; without "id" nothing is answered
//                 {"id": n, "cmd", "args", "bytes": length} a call with bytes beside its arguments
//                 {"ready": true}                          the page listens; events flow from now on
//   host → page   {"id": n, "ok": value} | {"id": n, "error": value} | {"event": "...", "payload": value}
//                 {"id": n, "upload": ticket}              where the call's bytes go (below)
//
// A call with bytes is checked as any call is, then held until its bytes arrive apart from the
// message, as the body of one request that names the ticket (`take_upload`): a JSON array of
// numbers would cost the page and the host many times the bytes. A ticket is good once, for its
// length only, and for a minute.

#include "platform/desktop/app_config.hpp"
#include "platform/desktop/http_fetch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <mutex>
#include <vector>

namespace tsn::desktop {

// Settles one call: ok with a JSON value, or rejected with one (both as compact JSON text).
// Callable once, from any thread.
using Answer = std::function<void(bool ok, std::string json)>;

// An application command as the page sent it.
struct AppCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    Answer answer;
    std::optional<std::vector<std::uint8_t>> bytes;  // beside the arguments
};

// The bytes one call may carry, at most.
inline constexpr std::uint64_t kMaxCallBytes = 32ull << 20;
using CommandSink = std::function<void(AppCall)>;

// What the plugin commands need of the window host.
class WindowServices {
public:
    virtual ~WindowServices() = default;
    // Answers the chosen path, a list of paths (`multiple`), or null when cancelled.
    virtual void open_dialog(const nlohmann::json& options, std::function<void(nlohmann::json)> done) = 0;
    virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
    // Hands an address to the system's default handler; false with the reason on failure.
    virtual bool open_url(const std::string& url, std::string* error) = 0;
    virtual void destroy_window() = 0;
    virtual void restart() = 0;
    virtual void exit(int code) = 0;
    virtual std::string window_title() = 0;
    virtual std::pair<int, int> window_inner_size() = 0;
    // Pushes an event to the page (any thread).
    virtual void emit(std::string_view event, std::string payload) = 0;
};

std::string json_text(const nlohmann::json& v);  // compact; invalid UTF-8 replaced
std::string json_string(std::string_view text);   // a JSON string literal

class Bridge {
public:
    Bridge(const AppConfig& config, WindowServices& window, CommandSink sink, FetchPolicy fetch_policy = {});

    void handle(std::string command, nlohmann::json args, const Caller& caller, Answer answer,
                std::optional<std::vector<std::uint8_t>> bytes = std::nullopt);

    // Parses one message text of the page and handles it; `answer_id` gets the answered id.
    // Answers go to `deliver` as the host→page message texts. False for a malformed message.
    using Deliver = std::function<void(std::string message)>;
    bool handle_message(std::string_view text, const Caller& caller, const Deliver& deliver, bool* ready = nullptr);

    // Hands the held call of `ticket` its bytes and handles it; the reason when no call waits
    // for them (an unknown, used or expired ticket, or another length).
    std::optional<std::string> take_upload(std::string_view ticket, std::vector<std::uint8_t> bytes);

    const AppConfig& config() const { return config_; }

private:
    struct Held {
        std::string ticket;
        std::string command;
        nlohmann::json args;
        Caller caller;
        Answer answer;
        std::uint64_t length = 0;
        std::chrono::steady_clock::time_point until;
    };
    // Answers and drops the held calls whose time is up. With `mu_` held.
    void drop_expired(std::chrono::steady_clock::time_point now);

    void plugin(const std::string& command, const nlohmann::json& args, const AclDecision& acl, Answer answer);

    const AppConfig& config_;
    WindowServices& window_;
    CommandSink sink_;
    FetchPolicy fetch_policy_;
    std::shared_ptr<std::uint64_t> listener_ids_ = std::make_shared<std::uint64_t>(0);
    std::mutex mu_;
    std::vector<Held> held_;
};

// Host→page message texts.
std::string answer_message(const nlohmann::json& id, bool ok, const std::string& json);
std::string event_message(std::string_view event, const std::string& payload);

}  // namespace tsn::desktop
