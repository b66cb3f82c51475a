#pragma once
// A small error-report client speaking the Sentry envelope protocol over HTTP(S).
//
// Events, breadcrumbs and structured log records pass their hook on the capturing thread; what is
// kept is queued to one sender thread, which posts one envelope per event and one per batch of
// up to 100 log records. Failures (no network, a refused report) stay inside the client: nothing
// is retried. `send_now` is the crash path: it builds and posts an event on the calling thread.

#include "infrastructure/crash/sentry_dsn.hpp"
#include "json/json_text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tsn::crash {

inline constexpr const char* kSdkName = "tessarindo.native";

// Posts one envelope. False when it did not arrive; `cancel` aborts a transfer that is under way.
class Transport {
public:
    virtual ~Transport() = default;
    virtual bool post(const Dsn& dsn, const std::string& envelope, std::chrono::milliseconds timeout,
                      const std::atomic<bool>* cancel) = 0;
};
// libcurl; honours the usual proxy variables.
std::shared_ptr<Transport> curl_transport();

struct Breadcrumb {
    double timestamp = 0;  // seconds since 1970
    std::string category;
    std::string level;     // "debug", "info", "warning", "error"
    std::string message;
    json::Value data = json::Value::object();
};

struct ClientOptions {
    Dsn dsn;
    std::string release;
    std::string environment;
    bool attach_stacktrace = true;
    std::size_t max_breadcrumbs = 100;
    std::size_t max_queued = 1000;
    std::chrono::milliseconds send_timeout{15'000};
    std::chrono::milliseconds shutdown_timeout{2'000};
    // Each returns false to drop what it is given.
    std::function<bool(json::Value& event)> before_send;
    std::function<bool(json::Value& log)> before_send_log;
    std::function<bool(Breadcrumb& crumb)> before_breadcrumb;
    std::shared_ptr<Transport> transport;  // curl when empty
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();  // close()
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `event` holds what the capture knows (level, logger, message, extra, exception ...); the
    // client adds ids, time, release, environment, breadcrumbs and a stack trace when none is given.
    void capture_event(json::Value event);
    void add_breadcrumb(Breadcrumb crumb);
    // `record` holds level, body and attributes (each {"value", "type"}).
    void capture_log(json::Value record);
    void clear_breadcrumbs();  // cheap when there are none

    // Builds the event as capture_event does and posts it on this thread; false when dropped or lost.
    bool send_now(json::Value event, std::chrono::milliseconds timeout);

    // Waits until everything queued was posted (or given up); false on timeout.
    bool flush(std::chrono::milliseconds timeout);
    // Flushes within the shutdown timeout, then stops the sender thread. Later captures are dropped.
    void close();

    const ClientOptions& options() const { return options_; }

    // Typed attribute of a structured log record.
    static json::Value attribute(const json::Value& value);

private:
    struct Item {
        bool is_log = false;
        std::string event_id;
        json::Value payload;
    };
    bool prepare_event(json::Value& event, bool crash_path);
    std::string event_envelope(const std::string& event_id, const json::Value& event) const;
    std::string log_envelope(const std::vector<json::Value>& records) const;
    void enqueue(Item item);
    void run();

    ClientOptions options_;
    std::string trace_id_;
    std::mutex crumbs_mu_;
    std::deque<Breadcrumb> crumbs_;
    std::atomic<bool> has_crumbs_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::size_t in_flight_ = 0;
    bool closed_ = false;
    std::atomic<bool> cancel_{false};
    std::thread sender_;
};

// Random 32-digit lower-case hexadecimal id.
std::string random_hex_id();
// "2026-01-31T12:34:56.123456Z" of now.
std::string now_rfc3339();
double now_seconds();

}  // namespace tsn::crash
