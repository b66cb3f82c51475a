// Test-only loopback bridge: serves the packed front end with the production content security
// policy on 127.0.0.1 (random port), takes invocations over HTTP and pushes events as
// Server-Sent Events, through the same dispatcher and permission set as the window. Never
// installed, never reachable off loopback; every call needs the run's random token.
//
//   tessarindo-harness [--selftest] [--automation]
//     prints the line `harness: {"url": ".../index.html#tsn-token=...", "port": n, "token": "..."}`
//     (beside the console log) and serves until SIGINT or SIGTERM. Opened addresses, window
//     requests and self-test reports are printed as further `harness: {...}` lines.
//   --selftest    serves the self-test page and answers its commands
//   --automation  honours the test overrides (TSN_CLOUD_API_BASE, TSN_TOOLS_*, ...), as the app does
//
//   POST /__tsn/invoke           header X-Tsn-Token, body {"cmd", "args"} → {"ok": v} | {"error": v}
//   POST /__tsn/invoke-bytes?call={"cmd", "args"}   the same, the call's bytes as the body
//   GET  /__tsn/events?token=    text/event-stream, each data {"event", "payload"}
//   GET  /__tsn/asset?path=      a local file within the scope of the window's asset scheme
//   GET  /<path>                 the packed files

#include "infrastructure/log/logger.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/app_context.hpp"
#include "lib/app_core.hpp"
#include "platform/desktop/bridge.hpp"
#include "platform/desktop/local_files.hpp"
#include "platform/desktop/selftest_commands.hpp"
#include "platform/desktop/task_queue.hpp"

#include <httplib.h>

#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

// Runs the app's back end without a window and lets a page reach it over HTTP. Server threads
// check a request and post the call to MainLoop, whose single thread passes it through Bridge and
// the sink to the core's dispatcher, while the server thread waits for the answer. Events go the
// other way: HubEmitter hands them to HarnessWindow, which queues them in EventHub until the event
// stream takes them. main builds these objects in dependency order, because they hold references
// to one another, and binds the port before it prints the address.
const tsn::desktop::PackedTable& tsn_selftest_assets_table();

namespace {

using nlohmann::json;
using namespace tsn::desktop;

// Bounds the memory used while no page is listening; beyond it the oldest event is dropped for
// each new one.
constexpr std::size_t kMaxQueuedEvents = 10000;

// 32 hex digits, each from the low four bits of one draw, so 128 bits in all.
std::string random_token() {
    std::random_device rd;
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
    return out;
}

// The one "main thread": invocations run here one after another, as in the window.
class MainLoop {
public:
    MainLoop() : thread_([this] { queue_.run(); }) {}
    // Reached when the port cannot be bound; the normal end leaves through _Exit and skips it. The
    // queue must be stopped first, or join would wait for a run() that does not return.
    ~MainLoop() {
        queue_.stop();
        thread_.join();
    }
    void post(std::function<void()> task) { queue_.post(std::move(task)); }

private:
    // Declared before thread_, because members are built in this order and the thread uses the
    // queue as soon as it starts.
    TaskQueue queue_;
    std::thread thread_;
};

// Events for the page's event stream; kept until a page listens.
class EventHub {
public:
    // May be called from several threads; the lock covers both the limit and the append.
    void emit(std::string message) {
        std::lock_guard lock(mu_);
        if (queue_.size() >= kMaxQueuedEvents) queue_.pop_front();
        queue_.push_back(std::move(message));
        cv_.notify_all();
    }
    // Waits up to `timeout` for events; empty when none came.
    std::vector<std::string> take(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // The predicate returns at once if events are already queued or the hub is closed, and
        // guards against spurious wake-ups.
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
        // Hands over the whole backlog in order and empties it, so each event goes to one caller
        // of take; two open streams would share the events between them.
        std::vector<std::string> out(queue_.begin(), queue_.end());
        queue_.clear();
        return out;
    }
    // Wakes a waiting take early, so that the event stream can see closed() and end without
    // sitting out its timeout.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

// Stands in for the real window: what needs a user is answered at once with nothing, and what
// would act on the desktop is printed as a `harness:` line for the test to read.
class HarnessWindow final : public WindowServices {
public:
    explicit HarnessWindow(EventHub& hub) : hub_(hub) {}
    // Answers null before returning, so the caller's callback runs inside this call.
    void open_dialog(const json&, std::function<void(json)> done) override { done(nullptr); }
    void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
    bool open_url(const std::string& url, std::string*) override {
        say(json{{"opened", url}});
        return true;
    }
    void destroy_window() override { say(json{{"destroyed", true}}); }
    void restart() override { say(json{{"restart", true}}); }
    void exit(int code) override { say(json{{"exit", code}}); }
    std::string window_title() override { return tsn::lib::app_config().window.title; }
    std::pair<int, int> window_inner_size() override { return {1024, 768}; }
    void emit(std::string_view event, std::string payload) override { hub_.emit(event_message(event, payload)); }

    static void say(const json& line) {
        // One lock for the whole process, since lines come from main and from the command thread
        // and must not mix. std::endl flushes, so a program reading the pipe sees each line at
        // once.
        static std::mutex mu;
        std::lock_guard lock(mu);
        std::cout << "harness: " << json_text(line) << std::endl;
    }

private:
    EventHub& hub_;
};

// Lets the core, which knows only Emitter, send its events by the same route as the window's own.
class HubEmitter final : public tsn::lib::Emitter {
public:
    explicit HubEmitter(WindowServices& w) : w_(w) {}
    void emit(std::string_view event, std::string payload) override { w_.emit(event, std::move(payload)); }

private:
    WindowServices& w_;
};

httplib::Server* g_server = nullptr;

}  // namespace

int main(int argc, char** argv) {
    bool selftest = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--selftest") {
            selftest = true;
        } else if (arg == "--automation") {
            // Takes effect during argument parsing, ahead of the logging, context and data folder
            // set-up below.
            tsn::overrides::honour_test_overrides();
        } else {
            std::cerr << "usage: tessarindo-harness [--selftest] [--automation]\n"
                         "  --selftest    serve the self-test page and answer its commands\n"
                         "  --automation  honour the test overrides (TSN_CLOUD_API_BASE, TSN_TOOLS_*, ...), as the app does\n";
            return 2;
        }
    }
    tsn::log::init_logging();

    tsn::lib::AppContext context = tsn::lib::build_app_context();
    // Must come before PackedAssets is built from the context's table.
    if (selftest) context.assets = &tsn_selftest_assets_table();
    const AppConfig& config = context.config;
    PackedAssets assets(*context.assets);
    auto data_dir = tsn::paths::app_data_dir();
    // Stays empty when there is no data folder, so the scope is then built over no folders at all.
    std::vector<std::filesystem::path> roots;
    if (data_dir)
        for (const auto& f : config.local_file_folders) roots.push_back(*data_dir / f);
    LocalFileScope scope(roots);

    EventHub hub;
    HarnessWindow window(hub);
    HubEmitter emitter(window);
    // Declared after the emitter it refers to, as the emitter is after the window and the window
    // after the hub.
    tsn::lib::AppCore core(emitter);
    if (auto error = core.setup()) {
        std::fprintf(stderr, "harness: setup failed: %s\n", error->c_str());
        return 1;
    }
    // Turns a bridge call into a dispatcher invocation. The answer callback moves into the
    // responder, so the reply can come after this function has returned.
    CommandSink sink = [&core](AppCall call) {
        tsn::lib::Invocation inv;
        inv.command = std::move(call.command);
        inv.arguments = std::move(call.args);
        inv.attached = std::move(call.bytes);
        inv.responder =
            tsn::lib::Responder([answer = std::move(call.answer)](tsn::lib::Reply r) { answer(r.ok, std::move(r.json)); });
        core.dispatcher().dispatch(std::move(inv));
    };
    if (selftest && data_dir) {
        std::filesystem::create_directories(*data_dir / "images");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a page can ask for it. Its text has to equal allowed_text below.
        std::ofstream(*data_dir / "images/selftest.txt") << "in scope";
        SelftestSetup st;
        st.refused_path = (*data_dir / "auth.json").string();
        st.allowed_path = (*data_dir / "images/selftest.txt").string();
        st.allowed_text = "in scope";
        st.emit = [&window](std::string_view e, std::string p) { window.emit(e, std::move(p)); };
        st.on_report = [](const json& r) { HarnessWindow::say(json{{"report", r}}); };
        // Wraps the normal sink rather than replacing it; this has to happen before the bridge is
        // given the sink.
        sink = selftest_sink(std::move(st), std::move(sink));
    }
    Bridge bridge(config, window, sink);
    MainLoop main_loop;

    httplib::Server server;
    const std::string token = random_token();
    // Binding is separate from listening, so the port the system picked is known for the origin
    // and the printed address.
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "harness: could not listen on 127.0.0.1\n");
        return 1;
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    // Only this loopback origin, by name or address (no other host name: DNS rebinding).
    auto our_host = [port](const httplib::Request& req) {
        std::string host = req.get_header_value("Host");
        return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
    };
    auto our_origin = [port](const httplib::Request& req) {
        // A request without an Origin header passes, since browsers leave it out of many
        // same-origin requests and command-line clients do not send it.
        if (!req.has_header("Origin")) return true;
        std::string o = req.get_header_value("Origin");
        return o == "http://127.0.0.1:" + std::to_string(port) || o == "http://localhost:" + std::to_string(port);
    };
    auto refuse = [](httplib::Response& res, int status, const char* text) {
        res.status = status;
        res.set_content(text, "text/plain");
    };
    auto send = [](httplib::Response& res, const SchemeResponse& r) {
        res.status = r.status;
        for (const auto& [k, v] : r.headers) res.set_header(k, v);
        res.set_header("Cache-Control", "no-cache");
        res.set_content(r.body, r.content_type);
    };

    server.Post("/__tsn/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        if (!our_host(req) || !our_origin(req)) return refuse(res, 403, "Forbidden");
        if (req.get_header_value("X-Tsn-Token") != token) return refuse(res, 401, "Unauthorized");
        // With exceptions switched off, malformed text gives a discarded value, which is not an
        // object and so ends in the 400 below.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
            return refuse(res, 400, "Bad request");
        // Shared between this handler and the posted task: after a timeout the handler returns,
        // and a late answer still finds a live promise to set.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        auto once = std::make_shared<std::once_flag>();
        // body, promise and once are captured by value because the task may outlive this request;
        // it uses neither req nor res.
        main_loop.post([&, body, promise, once] {
            bridge.handle(body["cmd"].get<std::string>(), body.value("args", json::object()), Caller{},
                          [promise, once](bool ok, std::string v) {
                              // A second set_value on a promise throws, so only the first answer
                              // counts.
                              std::call_once(*once, [&] { promise->set_value({ok, std::move(v)}); });
                          });
        });
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return refuse(res, 504, "The command did not answer");
        auto [ok, value] = future.get();
        // The value is already JSON text and is spliced in unquoted: an answer of 3 becomes
        // {"ok":3}.
        res.set_content(std::string(ok ? "{\"ok\":" : "{\"error\":") + value + "}", "application/json");
    });

    // A call with bytes: its {"cmd", "args"} in the query, the bytes as the body.
    server.Post("/__tsn/invoke-bytes", [&](const httplib::Request& req, httplib::Response& res) {
        if (!our_host(req) || !our_origin(req)) return refuse(res, 403, "Forbidden");
        if (req.get_header_value("X-Tsn-Token") != token) return refuse(res, 401, "Unauthorized");
        json body = json::parse(req.get_param_value("call"), nullptr, false);
        if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string() || req.body.size() > kMaxCallBytes)
            return refuse(res, 400, "Bad request");
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        auto once = std::make_shared<std::once_flag>();
        // Held by pointer so that the task can move the bytes on: a vector captured by value would
        // be const inside the lambda, and std::move would copy it.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(req.body.begin(), req.body.end());
        main_loop.post([&, body, promise, once, bytes] {
            bridge.handle(body["cmd"].get<std::string>(), body.value("args", json::object()), Caller{},
                          [promise, once](bool ok, std::string v) {
                              std::call_once(*once, [&] { promise->set_value({ok, std::move(v)}); });
                          },
                          std::move(*bytes));
        });
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return refuse(res, 504, "The command did not answer");
        auto [ok, value] = future.get();
        res.set_content(std::string(ok ? "{\"ok\":" : "{\"error\":") + value + "}", "application/json");
    });

    server.Get("/__tsn/events", [&](const httplib::Request& req, httplib::Response& res) {
        if (!our_host(req) || !our_origin(req)) return refuse(res, 403, "Forbidden");
        // The token comes in the query because a browser's EventSource cannot set request headers.
        if (req.get_param_value("token") != token) return refuse(res, 401, "Unauthorized");
        res.set_header("Cache-Control", "no-cache");
        // Called again and again while the stream is open. Each round waits up to a second, then
        // sends the queued events or, if there are none, a comment line that the page ignores; a
        // failed write shows that the page has gone and ends the stream.
        res.set_chunked_content_provider("text/event-stream", [&hub](std::size_t, httplib::DataSink& out) {
            auto events = hub.take(std::chrono::seconds(1));
            if (hub.closed()) return false;
            std::string chunk;
            // The blank line ends an event, so a message must be a single line of text.
            for (const auto& e : events) chunk += "data: " + e + "\n\n";
            if (chunk.empty()) chunk = ": keep-alive\n\n";
            return out.write(chunk.data(), chunk.size());
        });
    });

    server.Get("/__tsn/asset", [&](const httplib::Request& req, httplib::Response& res) {
        if (!our_host(req)) return refuse(res, 403, "Forbidden");
        send(res, serve_local_file(scope, req.get_param_value("path"), req.get_header_value("Range")));
    });

    // Matches any path, and handlers are tried in the order they were added, so this one stays
    // last.
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        if (!our_host(req)) return refuse(res, 403, "Forbidden");
        send(res, serve_packed(assets, req.path, config.policy));
    });

    // A signal handler is a plain function pointer and can capture nothing, hence the global; it
    // is set before the handlers are installed because they use it.
    g_server = &server;
    std::signal(SIGINT, [](int) { g_server->stop(); });
    std::signal(SIGTERM, [](int) { g_server->stop(); });
    // The token sits in the fragment, which a browser keeps to itself and does not send with the
    // page request.
    HarnessWindow::say(json{{"url", origin + "/" + config.window.page + "#tsn-token=" + token},
                            {"port", port},
                            {"token", token}});
    // Blocks until a signal handler calls stop().
    server.listen_after_bind();
    hub.close();
    // The back end's workers run until the process ends; nothing of it is torn down at exit.
    tsn::log::flush_logs(std::chrono::seconds(2));
    // _Exit runs no destructors and flushes no streams, so pending output has to be written out
    // here.
    std::fflush(nullptr);
    std::_Exit(0);
}
