/*
 * Passes scheduling requests from any thread to one worker, which forwards them to a D-Bus service
 * and hands the outcome to callbacks. The two public functions go through submit, which either
 * refuses at once on the caller's thread or queues; serve then takes one request at a time,
 * connects if needed, reads the limits, fits the level to them and makes the call. The queue, the
 * busy stamp and the quiet time are shared under mutex_, while the connection and limits belong to
 * the worker. Replies run with the mutex released.
 */
#include "platform/audio/realtime_kit.hpp"

#include <gio/gio.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tsn::platform::audio::rtkit {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr std::size_t kMostQueued = 64;
using Clock = std::chrono::steady_clock;

// Frees `e`, so a caller must finish inspecting the error before passing it here. Null is accepted
// and gives the fallback text.
std::string take(GError* e) {
    std::string text = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

enum class Kind { Realtime, HighPriority };

struct Request {
    Kind kind;
    pid_t tid;
    int level;
    // More than one when requests for the same thread were merged; each gets the same answer.
    std::vector<Reply> replies;
};

// The service's limits, read once per connection.
struct Limits {
    std::optional<std::int64_t> max_priority, max_rttime, min_nice;
};

class Client {
public:
    static Client& instance() {
        // Never destroyed: its thread may be waiting on the service when the process ends.
        static Client* c = new Client();
        return *c;
    }

    void submit(Kind kind, pid_t tid, int level, Reply reply) {
        // Looked up before locking, so the worker and other callers are not held up by it.
        const std::string address = system_bus_address();
        std::unique_lock lock(mutex_);
        const auto now = Clock::now();
        // Two signs of a silent service. After a timeout, the same bus address is refused for 30
        // s; another address is let through. While a request is still in progress, newcomers are
        // refused once it has run over 3 s (2000 ms * 3 / 2).
        const bool silent = (now < quiet_until_ && address == quiet_address_) ||
                            (busy_since_ && now - *busy_since_ > kCallTimeout * 3 / 2);
        if (silent || queue_.size() >= kMostQueued) {
            // Unlocked first, so a reply that submits again does not deadlock on mutex_.
            lock.unlock();
            if (reply) reply(silent ? no_answer() : Answer{false, 0, "too many requests waiting for RealtimeKit"});
            return;
        }
        // A request not yet sent for the same thread takes the newer level.
        for (auto& r : queue_)
            if (r.kind == kind && r.tid == tid) {
                // Earlier callers merged here are answered with the newer level too. A request the
                // worker has already taken is no longer in the queue, so a new entry follows it
                // and is applied after it.
                r.level = level;
                r.replies.push_back(std::move(reply));
                return;
            }
        queue_.push_back(Request{kind, tid, level, {}});
        queue_.back().replies.push_back(std::move(reply));
        if (!worker_started_) {
            // Set under the mutex, so concurrent first requests start a single worker.
            worker_started_ = true;
            std::thread([this] { serve(); }).detach();
        }
        cv_.notify_one();
    }

private:
    Client() = default;

    void serve() {
        pthread_setname_np(pthread_self(), "tsn-rtkit");
        for (;;) {
            Request r;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                r = std::move(queue_.front());
                queue_.pop_front();
                // Checked again because submit may have accepted the request under a different bus
                // address that has since returned to the silent one.
                if (Clock::now() < quiet_until_ && system_bus_address() == quiet_address_) {
                    lock.unlock();
                    answer(r, no_answer());
                    continue;
                }
                // Stamped before connecting, so submit can tell that the worker is held up there
                // as well as in a call.
                busy_since_ = Clock::now();
            }
            bool timed_out = false;
            Answer a = r.kind == Kind::Realtime ? realtime(r.tid, r.level, timed_out) : high_priority(r.tid, r.level, timed_out);
            std::vector<Request> dropped;
            {
                std::lock_guard lock(mutex_);
                busy_since_.reset();
                if (timed_out) {
                    quiet_until_ = Clock::now() + kQuietAfterTimeout;
                    quiet_address_ = bus_address_;
                    // Requests behind the one that timed out are taken out together and refused
                    // below, instead of each waiting out its own timeout. They are moved first so
                    // that their replies run without the lock.
                    dropped.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
                    queue_.clear();
                }
            }
            a.silent = timed_out;
            answer(r, a);
            for (auto& d : dropped) answer(d, no_answer());
        }
    }

    static Answer no_answer() { return Answer{false, 0, "the service does not answer", true}; }

    // Runs the replies on the worker thread, so a slow one delays the requests behind it.
    static void answer(Request& r, const Answer& a) {
        for (auto& reply : r.replies)
            if (reply) reply(a);
    }

    // A connection of its own to the system bus (the shared one would end the process if the bus
    // went), made again once it closed.
    bool connect(std::string& error) {
        const std::string address = system_bus_address();
        if (bus_ && !g_dbus_connection_is_closed(bus_) && address == bus_address_) return true;
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        bus_ = nullptr;
        // Limits belong to a connection: a new one may reach a service with other values, so they
        // are read again.
        limits_ = {};
        // Recorded even if connecting fails; serve copies it to quiet_address_ when a call times
        // out.
        bus_address_ = address;
        if (address.empty()) {
            error = "no system bus";
            return false;
        }
        GError* e = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (!bus_) error = "no system bus: " + take(e);
        return bus_ != nullptr;
    }

    // Empty when no address can be found. Asked afresh each time, so a changed address is noticed.
    static std::string system_bus_address() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        std::string out = address ? address : "";
        g_free(address);
        return out;
    }

    // Returns a reply the caller must unref, or null with `error` set. `args` may be floating, as
    // g_variant_new makes it; the call consumes it. The service is not started if it is not
    // running.
    GVariant* call(const char* interface, const char* method, const char* label, GVariant* args,
                   const GVariantType* type, std::string& error, bool& timed_out) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, kService, kPath, interface, method, args, type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(kCallTimeout.count()), nullptr, &e);
        if (!r) {
            // Must come before take, which frees the error.
            timed_out = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            error = std::string(label) + ": " + take(e);
        }
        return r;
    }

    // A property of the service as a 64-bit integer, cached.
    bool property(const char* name, std::optional<std::int64_t>& cached, std::string& error, bool& timed_out) {
        if (cached) return true;
        GVariant* r = call("org.freedesktop.DBus.Properties", "Get", name, g_variant_new("(ss)", kService, name),
                           G_VARIANT_TYPE("(v)"), error, timed_out);
        if (!r) return false;
        GVariant* v = nullptr;
        // Unpacking "v" gives a new reference to the inner value, so both it and the reply are
        // released below.
        g_variant_get(r, "(v)", &v);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) cached = g_variant_get_int32(v);
        else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) cached = g_variant_get_int64(v);
        else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) cached = g_variant_get_uint32(v);
        else error = std::string(name) + ": unexpected type";
        g_variant_unref(v);
        g_variant_unref(r);
        return cached.has_value();
    }

    bool method(const char* name, GVariant* args, std::string& error, bool& timed_out) {
        GVariant* r = call(kService, name, name, args, nullptr, error, timed_out);
        if (r) g_variant_unref(r);
        return r != nullptr;
    }

    // `a` granted at `level` when the method call succeeds, else with its error.
    Answer ask(Answer a, const char* name, GVariant* args, int level, bool& timed_out) {
        if (!method(name, args, a.error, timed_out)) return a;
        a.granted = true;
        a.level = level;
        return a;
    }

    Answer realtime(pid_t tid, int priority, bool& timed_out) {
        Answer a;
        if (!connect(a.error) || !property("MaxRealtimePriority", limits_.max_priority, a.error, timed_out) ||
            !property("RTTimeUSecMax", limits_.max_rttime, a.error, timed_out))
            return a;
        // Also ensures that the clamp below has a lower bound no greater than its upper one.
        if (*limits_.max_priority < 1 || *limits_.max_rttime < 1) {
            return Answer{false, 0, "the service grants no real-time scheduling"};
        }
        rlimit limit{};
        if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
            return Answer{false, 0, "RLIMIT_RTTIME cannot be read"};
        }
        const auto most = static_cast<rlim_t>(*limits_.max_rttime);
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > most || limit.rlim_max == RLIM_INFINITY ||
            limit.rlim_max > most) {
            // The limit is process-wide, and an unprivileged process cannot raise its hard limit
            // again. With most = 200000 and both limits infinite, both become 200000; a hard limit
            // already below `most` is not raised.
            limit.rlim_cur = limit.rlim_max = std::min<rlim_t>(most, limit.rlim_max);
            if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
                return Answer{false, 0, "RLIMIT_RTTIME cannot be lowered"};
            }
        }
        // With a maximum of 20, a priority of 50 becomes 20 and 0 becomes 1.
        const int level = static_cast<int>(std::clamp<std::int64_t>(priority, 1, *limits_.max_priority));
        // The casts matter: g_variant_new reads variadic arguments by the widths its format names,
        // and "t" takes 64 bits.
        return ask(std::move(a), "MakeThreadRealtime",
                   g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(level)), level, timed_out);
    }

    Answer high_priority(pid_t tid, int nice, bool& timed_out) {
        Answer a;
        if (!connect(a.error) || !property("MinNiceLevel", limits_.min_nice, a.error, timed_out)) return a;
        // Lower nice values mean higher priority, so the service's limit is the lower bound: with
        // a minimum of -15, -19 becomes -15.
        const int level = static_cast<int>(std::clamp<std::int64_t>(nice, *limits_.min_nice, 19));
        return ask(std::move(a), "MakeThreadHighPriority",
                   g_variant_new("(ti)", static_cast<guint64>(tid), static_cast<gint32>(level)), level, timed_out);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request> queue_;
    bool worker_started_ = false;
    std::optional<Clock::time_point> busy_since_;
    // Starts at the clock's epoch, so nothing is held back until a call times out.
    Clock::time_point quiet_until_{};
    std::string quiet_address_;  // the bus whose service let a call time out
    // The worker's own.
    GDBusConnection* bus_ = nullptr;
    std::string bus_address_;
    Limits limits_;
};

}  // namespace

void make_thread_realtime(pid_t tid, int priority, Reply reply) {
    Client::instance().submit(Kind::Realtime, tid, priority, std::move(reply));
}

void make_thread_high_priority(pid_t tid, int nice, Reply reply) {
    Client::instance().submit(Kind::HighPriority, tid, nice, std::move(reply));
}

}  // namespace tsn::platform::audio::rtkit
