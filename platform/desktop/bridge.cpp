/*
 * Turns message texts from the page into calls and sends their results back as message texts.
 * handle_message parses a message, builds the answer callback that carries the call's id, and
 * either passes the call to handle at once or parks it under a ticket until take_upload brings its
 * bytes. handle gives plain names to the application's sink and "plugin:" names to the permission
 * check and then to plugin. The parked calls are guarded by mu_ and are swept for expiry only when
 * another upload is announced or arrives.
 */
#include "platform/desktop/bridge.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace tsn::desktop {

using nlohmann::json;

// With the default error handler dump would throw on invalid UTF-8, which file names and fetched
// texts can contain.
std::string json_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string json_string(std::string_view text) { return json_text(json(std::string(text))); }

// `value` must already be JSON text, since it is pasted in without quoting: id 7, ok and the text
// null give {"id":7,"ok":null}.
std::string answer_message(const json& id, bool ok, const std::string& value) {
    return "{\"id\":" + json_text(id) + (ok ? ",\"ok\":" : ",\"error\":") + value + "}";
}

// An empty payload becomes null, because nothing after the colon would make the whole message
// unparsable.
std::string event_message(std::string_view event, const std::string& payload) {
    return "{\"event\":" + json_string(event) + ",\"payload\":" + (payload.empty() ? "null" : payload) + "}";
}

Bridge::Bridge(const AppConfig& config, WindowServices& window, CommandSink sink, FetchPolicy fetch_policy)
    : config_(config), window_(window), sink_(std::move(sink)), fetch_policy_(std::move(fetch_policy)) {}

namespace {

// Limits the calls parked at one time; what would be the 17th is answered with an error.
constexpr std::size_t kMaxHeldCalls = 16;
constexpr std::chrono::seconds kUploadWait{60};

// Joins four random 32-bit values as eight zero-padded hex digits each, so a ticket is 32
// characters long and fits into a URL path as it is. `part` has room for the eight digits and the
// terminating zero.
std::string new_ticket() {
    std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        out += part;
    }
    return out;
}

}  // namespace

void Bridge::handle(std::string command, json args, const Caller& caller, Answer answer,
                    std::optional<std::vector<std::uint8_t>> bytes) {
    // Missing, null or array arguments become an empty object, because the lookups with `value` in
    // plugin throw on anything else.
    if (!args.is_object()) args = json::object();
    if (!command.starts_with("plugin:")) {
        // The duty to answer moves to the sink along with the callback; nothing here settles the
        // call afterwards.
        sink_(AppCall{std::move(command), std::move(args), std::move(answer), std::move(bytes)});
        return;
    }
    // The decision is more than a yes or no: its scopes go on to plugin, where the URL commands
    // match the address against them.
    AclDecision acl = check_permission(config_.permissions, command, caller);
    if (!acl.allowed) {
        answer(false, json_string(acl.error));
        return;
    }
    if (bytes) {
        answer(false, json_string(command + " takes no bytes"));
        return;
    }
    plugin(command, args, acl, std::move(answer));
}

// The partition moves the live calls to the front in their old order, so the expired ones form one
// tail that is answered and then erased. A call whose `until` equals `now` counts as expired.
void Bridge::drop_expired(std::chrono::steady_clock::time_point now) {
    auto gone = std::stable_partition(held_.begin(), held_.end(), [&](const Held& h) { return h.until > now; });
    for (auto it = gone; it != held_.end(); ++it) it->answer(false, json_string("The bytes of the call did not arrive"));
    held_.erase(gone, held_.end());
}

std::optional<std::string> Bridge::take_upload(std::string_view ticket, std::vector<std::uint8_t> bytes) {
    // The call is moved out under the lock and handled after it is released: a command that came
    // back into the bridge with another upload would otherwise deadlock on mu_. It is erased
    // before its length is checked, so bytes of the wrong length use the ticket up too.
    Held call;
    {
        std::lock_guard lock(mu_);
        drop_expired(std::chrono::steady_clock::now());
        auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.ticket == ticket; });
        if (it == held_.end()) return "No call waits for these bytes";
        call = std::move(*it);
        held_.erase(it);
    }
    if (bytes.size() != call.length) {
        const std::string why = "The call announced " + std::to_string(call.length) + " bytes and " +
                                std::to_string(bytes.size()) + " came";
        call.answer(false, json_string(why));
        return why;
    }
    handle(std::move(call.command), std::move(call.args), call.caller, std::move(call.answer), std::move(bytes));
    return std::nullopt;
}

bool Bridge::handle_message(std::string_view text, const Caller& caller, const Deliver& deliver, bool* ready) {
    // With exceptions off, bad text parses to a discarded value, which is no object and so is
    // refused by the next test.
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return false;
    if (msg.contains("ready")) {
        // Only the boolean true switches it on; any other value, such as 1 or "yes", sets it to
        // false.
        if (ready) *ready = msg["ready"] == true;
        return true;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return false;
    json args = msg.value("args", json::object());
    // A call without a number or string id still runs, but its result is swallowed. With an id,
    // the callback keeps a copy, since `msg` is gone by the time a dialog or a fetch answers.
    Answer answer = [](bool, std::string) {};
    if (auto id = msg.find("id"); id != msg.end() && (id->is_number() || id->is_string())) {
        answer = [id = *id, deliver](bool ok, std::string value) { deliver(answer_message(id, ok, value)); };
    }
    if (auto length = msg.find("bytes"); length != msg.end()) {
        // Negative and fractional lengths fail the unsigned test. The limit itself, 33554432, is
        // still accepted, and the shift by 20 prints it as 32.
        if (!length->is_number_unsigned() || length->get<std::uint64_t>() > kMaxCallBytes) {
            answer(false, json_string("A call carries at most " + std::to_string(kMaxCallBytes >> 20) + " MB"));
            return true;
        }
        if (!msg.contains("id")) return false;  // nobody would hear where to send them
        Held call{new_ticket(), cmd->get<std::string>(), std::move(args), caller, answer, length->get<std::uint64_t>(),
                  std::chrono::steady_clock::now() + kUploadWait};
        std::string ticket = call.ticket;
        {
            std::lock_guard lock(mu_);
            // Sweeping before counting lets calls whose time is up free their places.
            drop_expired(std::chrono::steady_clock::now());
            if (held_.size() >= kMaxHeldCalls) {
                answer(false, json_string("Too many calls wait for their bytes"));
                return true;
            }
            held_.push_back(std::move(call));
        }
        // Sent only after the call is stored, because the page may post the bytes as soon as it
        // has the ticket.
        deliver("{\"id\":" + json_text(msg["id"]) + ",\"upload\":" + json_string(ticket) + "}");
        return true;
    }
    handle(cmd->get<std::string>(), std::move(args), caller, std::move(answer));
    return true;
}

namespace {

std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Bridge::plugin(const std::string& command, const json& args, const AclDecision& acl, Answer answer) {
    // The prefix has seven characters, so "plugin:os|arch" leaves "os|arch".
    const std::string_view name = std::string_view(command).substr(7);
    // These two hold `answer` by reference and work only during this call; whatever settles later
    // captures a copy of `answer` instead.
    auto ok = [&](const json& v) { answer(true, json_text(v)); };
    auto fail = [&](std::string_view text) { answer(false, json_string(text)); };

    if (name == "app|version") return ok(config_.version);
    if (name == "app|name") return ok(config_.product_name);
    if (name == "app|identifier") return ok(config_.identifier);
    if (name == "os|platform") return ok("linux");
    if (name == "os|arch") {
        utsname u{};
        uname(&u);
        return ok(std::string(u.machine));
    }
    // Page listeners live in the page; the host sends every event once the page is ready.
    if (name == "event|listen") return ok(++*listener_ids_);
    if (name == "event|unlisten") return ok(nullptr);
    if (name == "event|emit" || name == "event|emit_to") {
        window_.emit(text_arg(args, "event"), json_text(args.value("payload", json())));
        return ok(nullptr);
    }
    if (name == "window|destroy") {
        window_.destroy_window();
        return ok(nullptr);
    }
    if (name == "window|title") return ok(window_.window_title());
    if (name == "window|inner_size") {
        auto [w, h] = window_.window_inner_size();
        return ok(json{{"width", w}, {"height", h}});
    }
    if (name == "process|restart") {
        // Answered first, because once the window goes there is no page left to receive the reply.
        ok(nullptr);
        window_.restart();
        return;
    }
    if (name == "process|exit") {
        ok(nullptr);
        window_.exit(args.value("code", 0));
        return;
    }
    if (name == "clipboard-manager|read_text") {
        window_.read_clipboard_text([answer](std::optional<std::string> text) {
            if (text) answer(true, json_string(*text));
            else answer(false, json_string("The clipboard holds no text"));
        });
        return;
    }
    if (name == "dialog|open") {
        window_.open_dialog(args.value("options", json::object()),
                            [answer](json chosen) { answer(true, json_text(chosen)); });
        return;
    }
    if (name == "opener|open_url") {
        std::string url = text_arg(args, "url");
        if (!scopes_allow(acl.scopes, url)) return fail("Not allowed to open url " + url);
        std::string error;
        if (!window_.open_url(url, &error)) return fail(error);
        return ok(nullptr);
    }
    if (name == "http|fetch") {
        FetchRequest req;
        req.url = text_arg(args, "url");
        if (!scopes_allow(acl.scopes, req.url)) return fail("url not allowed on the configured scope: " + req.url);
        if (auto m = text_arg(args, "method"); !m.empty()) req.method = m;
        if (auto h = args.find("headers"); h != args.end() && h->is_object())
            for (const auto& [k, v] : h->items())
                if (v.is_string()) req.headers.emplace_back(k, v.get<std::string>());
        if (auto b = args.find("body"); b != args.end() && b->is_string()) req.body = b->get<std::string>();
        // The fetch gets a thread of its own, so the caller is not held up. Nobody joins it, so
        // the request, the policy and the answer are moved or copied in and no member of the
        // bridge is used.
        std::thread([req = std::move(req), policy = fetch_policy_, answer]() {
            auto result = http_fetch(req, policy);
            if (auto* error = std::get_if<std::string>(&result)) {
                answer(false, json_string(*error));
                return;
            }
            auto& r = std::get<FetchResponse>(result);
            json headers = json::object();
            for (const auto& [k, v] : r.headers) headers[k] = v;
            // The body travels as base64, because JSON text cannot hold arbitrary bytes.
            answer(true, json_text(json{{"status", r.status},
                                        {"statusText", r.status_text},
                                        {"url", r.url},
                                        {"headers", headers},
                                        {"body", base64_encode(r.body)}}));
        }).detach();
        return;
    }
    // Reached when the permission check let a name through that no branch above handles.
    fail(not_found(command));
}

}  // namespace tsn::desktop
