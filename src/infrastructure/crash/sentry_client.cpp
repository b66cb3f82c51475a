/*
 * Turns captured events and log records into Sentry envelopes and posts them with libcurl.
 * Captures complete and filter their payload on the calling thread, then queue it for one sender
 * thread, whose loop takes the whole queue at once, groups log records and posts without holding
 * the queue lock. Breadcrumbs sit under a mutex of their own and are copied into an event while it
 * is prepared. The crash path shares that preparation but posts on its own thread, past the queue.
 * Closing flushes first, then cancels what is left and joins the sender.
 */
#include "infrastructure/crash/sentry_client.hpp"

#include "infrastructure/log/log_format.hpp"
#include "infrastructure/crash/stack_trace.hpp"
#include "infrastructure/net/web_protocols.hpp"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <random>

namespace tsn::crash {
namespace {

constexpr std::size_t kLogsPerEnvelope = 100;

class CurlTransport final : public Transport {
public:
    CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    bool post(const Dsn& dsn, const std::string& envelope, std::chrono::milliseconds timeout,
              const std::atomic<bool>* cancel) override {
        CURL* curl = curl_easy_init();
        if (!curl) return false;
        if (tsn::net::allow_only_web_protocols(curl) != CURLE_OK) {
            curl_easy_cleanup(curl);
            return false;
        }
        const std::string url = dsn.envelope_url();
        std::string client(kSdkName);
        client += "/" TSN_RELEASE;
        const std::string auth = "X-Sentry-Auth: " + dsn.auth_header(client);
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
        headers = curl_slist_append(headers, auth.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps only the pointer here, so the envelope must stay alive until the transfer
        // ends. The explicit size on the next line spares it a search for a terminating zero.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
        // Keeps libcurl from using signals for its timeouts, which would be unsafe with transfers
        // running on several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        // Connecting gets at most 5 seconds of the total: a timeout of 15000 ms gives 5000, one of
        // 2000 ms gives 2000.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(5000L, static_cast<long>(timeout.count())));
        // Discards the response body, which libcurl would otherwise write to standard output.
        // Returning less than the full size would abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        if (cancel) {
            // libcurl calls the progress function only when NOPROGRESS is 0. A non-zero return
            // from it aborts the transfer, so the result code is an error and post returns false.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                             +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                                 return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0;
                             });
        }
        const CURLcode rc = curl_easy_perform(curl);
        // Stays 0 when no response came, which the range check below counts as a failure.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return rc == CURLE_OK && status >= 200 && status < 300;
    }
};

json::Value os_context() {
    json::Value os = json::Value::object();
    os["name"] = "Linux";
    utsname u{};
    if (::uname(&u) == 0) os["kernel_version"] = u.release;
    return os;
}

}  // namespace

std::shared_ptr<Transport> curl_transport() {
    // The static is built once, on the first call, even if threads race for it, so this shared
    // transport runs the global libcurl setup a single time.
    static auto transport = std::make_shared<CurlTransport>();
    return transport;
}

std::string random_hex_id() {
    // One generator per thread needs no lock. Two 64-bit draws, each zero-padded to 16 digits,
    // make the 32 digits; a draw of 255 prints as 00000000000000ff.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string now_rfc3339() { return log::utc_time_text(log::Clock::now()); }

double now_seconds() {
    return std::chrono::duration<double>(log::Clock::now().time_since_epoch()).count();
}

// Scalars keep their JSON type, so 42 becomes type "integer" with value 42. Arrays, objects and
// null have no type of their own here and are sent as their compact JSON text under "string".
json::Value Client::attribute(const json::Value& value) {
    json::Value a = json::Value::object();
    switch (value.type()) {
        case json::Value::value_t::boolean: a["type"] = "boolean"; a["value"] = value; break;
        case json::Value::value_t::number_integer:
        case json::Value::value_t::number_unsigned: a["type"] = "integer"; a["value"] = value; break;
        case json::Value::value_t::number_float: a["type"] = "double"; a["value"] = value; break;
        case json::Value::value_t::string: a["type"] = "string"; a["value"] = value; break;
        default: a["type"] = "string"; a["value"] = json::write_compact(value); break;
    }
    return a;
}

// The transport must be chosen before the thread starts, because run uses it without a check. The
// trace id is drawn once, so all log records of one client share it.
Client::Client(ClientOptions options) : options_(std::move(options)), trace_id_(random_hex_id()) {
    if (!options_.transport) options_.transport = curl_transport();
    prepare_stack_traces();
    sender_ = std::thread([this] { run(); });
}

Client::~Client() { close(); }

// Id, timestamp and level are filled in only when absent, while platform, release, environment,
// SDK and OS context overwrite what the capture gave. False means the event is to be dropped: it
// was no object, or the hook refused it.
bool Client::prepare_event(json::Value& event, bool crash_path) {
    if (!event.is_object()) return false;
    if (!event.contains("event_id")) event["event_id"] = random_hex_id();
    if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
    if (!event.contains("level")) event["level"] = "error";
    event["platform"] = "native";
    event["release"] = options_.release;
    event["environment"] = options_.environment;
    event["sdk"] = {{"name", kSdkName}, {"version", TSN_RELEASE}};
    event["contexts"]["os"] = os_context();
    // The hook runs before breadcrumbs and the automatic stack trace are added, so it does not see
    // them.
    if (options_.before_send && !options_.before_send(event)) return false;
    {
        // On the crash path the crashing thread may hold the lock: go without breadcrumbs then.
        std::unique_lock lock(crumbs_mu_, std::defer_lock);
        if (crash_path) (void)lock.try_lock();
        else lock.lock();
        if (lock.owns_lock() && !crumbs_.empty()) {
            json::Value values = json::Value::array();
            for (const auto& c : crumbs_) {
                values.push_back({{"timestamp", c.timestamp}, {"type", "default"}, {"category", c.category},
                                  {"level", c.level}, {"message", c.message}, {"data", c.data}});
            }
            event["breadcrumbs"]["values"] = std::move(values);
        }
    }
    // A trace given in any of three places counts: under threads, at the top level, or in one of
    // the exception values. Only without one is the current thread's stack attached.
    bool has_trace = event.contains("threads") || event.contains("stacktrace");
    if (const auto it = event.find("exception"); it != event.end() && it->contains("values"))
        for (const auto& e : (*it)["values"]) has_trace = has_trace || e.contains("stacktrace");
    if (options_.attach_stacktrace && !has_trace) {
        json::Value thread = {{"current", true}, {"crashed", false}, {"stacktrace", current_stack_trace()}};
        event["threads"]["values"] = json::Value::array({std::move(thread)});
    }
    return true;
}

// The payload is serialised first because the item header must state its size in bytes; the
// newline after it is not counted.
std::string Client::event_envelope(const std::string& event_id, const json::Value& event) const {
    const std::string payload = json::write_compact(event);
    json::Value header = {{"event_id", event_id}, {"dsn", options_.dsn.text}, {"sent_at", now_rfc3339()}};
    json::Value item = {{"type", "event"}, {"length", payload.size()}};
    return json::write_compact(header) + "\n" + json::write_compact(item) + "\n" + payload + "\n";
}

// All records travel as one item: for 100 records item_count is 100, while length covers the whole
// "items" object.
std::string Client::log_envelope(const std::vector<json::Value>& records) const {
    json::Value body = {{"items", records}};
    const std::string payload = json::write_compact(body);
    json::Value header = {{"dsn", options_.dsn.text}, {"sent_at", now_rfc3339()}};
    json::Value item = {{"type", "log"},
                        {"item_count", records.size()},
                        {"content_type", "application/vnd.sentry.items.log+json"},
                        {"length", payload.size()}};
    return json::write_compact(header) + "\n" + json::write_compact(item) + "\n" + payload + "\n";
}

void Client::capture_event(json::Value event) {
    if (!prepare_event(event, false)) return;
    const std::string id = event["event_id"].get<std::string>();
    enqueue(Item{false, id, std::move(event)});
}

// The hook runs before the lock is taken, so a slow one does not hold up other threads. A
// timestamp of 0 counts as unset. Once the limit is passed the oldest crumb goes: with 100
// allowed, the 101st pushes out the first.
void Client::add_breadcrumb(Breadcrumb crumb) {
    if (options_.before_breadcrumb && !options_.before_breadcrumb(crumb)) return;
    if (crumb.timestamp == 0) crumb.timestamp = now_seconds();
    std::lock_guard lock(crumbs_mu_);
    crumbs_.push_back(std::move(crumb));
    has_crumbs_.store(true, std::memory_order_relaxed);
    while (crumbs_.size() > options_.max_breadcrumbs) crumbs_.pop_front();
}

void Client::clear_breadcrumbs() {
    // The flag only spares the lock when nothing was added; the deque itself is touched only under
    // the mutex.
    if (!has_crumbs_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(crumbs_mu_);
    crumbs_.clear();
    has_crumbs_.store(false, std::memory_order_relaxed);
}

void Client::capture_log(json::Value record) {
    if (!record.is_object()) return;
    if (!record.contains("timestamp")) record["timestamp"] = now_seconds();
    record["trace_id"] = trace_id_;
    // A missing key is created as null here, so the object test below covers both absent and
    // malformed attributes.
    auto& attributes = record["attributes"];
    if (!attributes.is_object()) attributes = json::Value::object();
    attributes["sentry.release"] = attribute(options_.release);
    attributes["sentry.environment"] = attribute(options_.environment);
    attributes["sentry.sdk.name"] = attribute(kSdkName);
    attributes["sentry.sdk.version"] = attribute(TSN_RELEASE);
    if (options_.before_send_log && !options_.before_send_log(record)) return;
    enqueue(Item{true, {}, std::move(record)});
}

// Takes neither the queue lock nor the sender thread, so it does not depend on the state of
// either. With no cancel flag passed, close does not abort this post; the timeout bounds it.
bool Client::send_now(json::Value event, std::chrono::milliseconds timeout) {
    if (!prepare_event(event, true)) return false;
    const std::string id = event["event_id"].get<std::string>();
    return options_.transport->post(options_.dsn, event_envelope(id, event), timeout, nullptr);
}

void Client::enqueue(Item item) {
    std::lock_guard lock(mu_);
    // When the queue is full the new item is dropped and the older ones stay. A batch the sender
    // has already taken does not count towards the limit.
    if (closed_ || queue_.size() >= options_.max_queued) return;
    queue_.push_back(std::move(item));
    // The sender and callers of flush wait on the same condition variable, so waking just one
    // could wake the wrong one.
    cv_.notify_all();
}

void Client::run() {
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed and drained
        std::deque<Item> batch;
        // Taking the batch and setting in_flight_ under one lock keeps flush from seeing an empty
        // queue while the batch is still unsent. Posting then runs unlocked, so captures do not
        // wait for the network.
        batch.swap(queue_);
        in_flight_ = batch.size();
        lock.unlock();
        std::vector<json::Value> logs;
        auto post_logs = [&] {
            if (logs.empty()) return;
            options_.transport->post(options_.dsn, log_envelope(logs), options_.send_timeout, &cancel_);
            logs.clear();
        };
        for (auto& item : batch) {
            if (cancel_.load()) break;
            if (item.is_log) {
                logs.push_back(std::move(item.payload));
                // A run of 250 log records goes out as 100, 100 and, from the call after the loop,
                // 50.
                if (logs.size() == kLogsPerEnvelope) post_logs();
            } else {
                // Sending the pending logs first keeps the order of capture: log, log, event, log
                // becomes three envelopes.
                post_logs();
                options_.transport->post(options_.dsn, event_envelope(item.event_id, item.payload),
                                         options_.send_timeout, &cancel_);
            }
        }
        if (!cancel_.load()) post_logs();
        lock.lock();
        in_flight_ = 0;
        cv_.notify_all();
    }
}

bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void Client::close() {
    {
        std::lock_guard lock(mu_);
        // A repeated call, such as the destructor's after an explicit close, finds the thread
        // already joined and has nothing to do.
        if (closed_ && !sender_.joinable()) return;
    }
    // closed_ is still false here, so the sender keeps working and new captures are accepted until
    // the flush ends or times out.
    flush(options_.shutdown_timeout);
    {
        std::lock_guard lock(mu_);
        // Closing and clearing under one lock lets no item slip in afterwards. The cancel flag
        // aborts a running transfer, and the sender then finds the queue empty and returns, which
        // the join below relies on.
        closed_ = true;
        queue_.clear();
        cancel_.store(true);
        cv_.notify_all();
    }
    if (sender_.joinable()) sender_.join();
}

}  // namespace tsn::crash
