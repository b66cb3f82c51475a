#include "platform/audio/realtime_kit.hpp"

#include <gio/gio.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace tsn::platform::audio::rtkit {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr int kTimeoutMs = 1000;

std::string take(GError* e) {
    std::string text = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

// A connection of its own to the system bus: the shared one would end the process if the bus went.
class Bus {
public:
    explicit Bus(std::string& error) {
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
        if (!address) {
            error = "no system bus: " + take(e);
            return;
        }
        c_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        g_free(address);
        if (!c_) error = "no system bus: " + take(e);
    }
    ~Bus() {
        if (!c_) return;
        g_dbus_connection_close_sync(c_, nullptr, nullptr);
        g_object_unref(c_);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    explicit operator bool() const { return c_ != nullptr; }

    // A property of the service as a 64-bit integer.
    bool property(const char* name, std::int64_t& out, std::string& error) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(c_, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &e);
        if (!r) {
            error = std::string(name) + ": " + take(e);
            return false;
        }
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        bool ok = true;
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(v);
        else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(v);
        else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
        else ok = false;
        if (!ok) error = std::string(name) + ": unexpected type";
        g_variant_unref(v);
        g_variant_unref(r);
        return ok;
    }

    bool call(const char* method, GVariant* args, std::string& error) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(c_, kService, kPath, kService, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &e);
        if (!r) {
            error = std::string(method) + ": " + take(e);
            return false;
        }
        g_variant_unref(r);
        return true;
    }

private:
    GDBusConnection* c_ = nullptr;
};

}  // namespace

int make_thread_realtime(pid_t tid, int priority, std::string& error) {
    Bus bus(error);
    if (!bus) return -1;
    std::int64_t max_priority = 0, max_rttime = 0;
    if (!bus.property("MaxRealtimePriority", max_priority, error) || !bus.property("RTTimeUSecMax", max_rttime, error))
        return -1;
    if (max_priority < 1 || max_rttime < 1) {
        error = "the service grants no real-time scheduling";
        return -1;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        error = "RLIMIT_RTTIME cannot be read";
        return -1;
    }
    const auto most = static_cast<rlim_t>(max_rttime);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > most || limit.rlim_max == RLIM_INFINITY ||
        limit.rlim_max > most) {
        limit.rlim_cur = limit.rlim_max = std::min<rlim_t>(most, limit.rlim_max);
        if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
            error = "RLIMIT_RTTIME cannot be lowered";
            return -1;
        }
    }
    const int granted = static_cast<int>(std::clamp<std::int64_t>(priority, 1, max_priority));
    if (!bus.call("MakeThreadRealtime", g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(granted)),
                  error))
        return -1;
    return granted;
}

int make_thread_high_priority(pid_t tid, int nice, std::string& error) {
    Bus bus(error);
    if (!bus) return 100;
    std::int64_t min_nice = 0;
    if (!bus.property("MinNiceLevel", min_nice, error)) return 100;
    const int granted = static_cast<int>(std::clamp<std::int64_t>(nice, min_nice, 19));
    if (!bus.call("MakeThreadHighPriority", g_variant_new("(ti)", static_cast<guint64>(tid), static_cast<gint32>(granted)),
                  error))
        return 100;
    return granted;
}

}  // namespace tsn::platform::audio::rtkit
