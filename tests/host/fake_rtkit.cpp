// A RealtimeKit service for tests: owns org.freedesktop.RealtimeKit1 on the bus at ADDRESS and
// keeps the real service's rules. The caller is the process the bus names for the sender; the
// thread must belong to it and to the caller's user; real-time scheduling is refused unless the
// process's RLIMIT_RTTIME (soft and hard) is at most RTTimeUSecMax, and above MaxRealtimePriority; a
// nice level below MinNiceLevel is refused. A grant is applied to the thread (SCHED_RR, or
// SCHED_OTHER at the nice level, each with SCHED_RESET_ON_FORK) and appended to CALLS as
// "realtime PID TID PRIORITY" or "high PID TID NICE"; a refusal as "refused METHOD TID: WHY".
//
//   fake-rtkit ADDRESS CALLS READY [--no-realtime] [--silent | --late MS]
//
// READY is written once the name is owned. --no-realtime refuses every MakeThreadRealtime.
// --silent never answers a call or a property read, like a hung service; --late answers each
// MS milliseconds after it came.
#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr gint64 kRTTimeUSecMax = 200000;
constexpr gint32 kMaxRealtimePriority = 20;
constexpr gint32 kMinNiceLevel = -15;
constexpr const char* kName = "org.freedesktop.RealtimeKit1";

const char* kXml = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime"><arg name="thread" type="t" direction="in"/><arg name="priority" type="u" direction="in"/></method>
    <method name="MakeThreadHighPriority"><arg name="thread" type="t" direction="in"/><arg name="priority" type="i" direction="in"/></method>
    <method name="MakeThreadRealtimeWithPID"><arg name="process" type="t" direction="in"/><arg name="thread" type="t" direction="in"/><arg name="priority" type="u" direction="in"/></method>
    <method name="MakeThreadHighPriorityWithPID"><arg name="process" type="t" direction="in"/><arg name="thread" type="t" direction="in"/><arg name="priority" type="i" direction="in"/></method>
    <method name="ResetKnown"/>
    <method name="ResetAll"/>
    <method name="Exit"/>
    <property name="RTTimeUSecMax" type="x" access="read"/>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
  </interface>
</node>)";

std::string g_calls;
bool g_no_realtime = false;
bool g_silent = false;
guint g_late_ms = 0;

void record(const std::string& line) {
    std::ofstream out(g_calls, std::ios::app);
    out << line << "\n";
}

// The larger of the soft and hard "Max realtime timeout" of a process; -1 for unlimited or unreadable.
long long rttime_of(guint32 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max realtime timeout", 0) != 0) continue;
        unsigned long long soft = 0, hard = 0;
        if (std::sscanf(line.c_str() + 20, "%llu %llu", &soft, &hard) != 2) return -1;
        return static_cast<long long>(std::max(soft, hard));
    }
    return -1;
}

guint32 caller_value(GDBusConnection* c, const char* sender, const char* method) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              method, g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!r) return G_MAXUINT32;
    guint32 v = 0;
    g_variant_get(r, "(u)", &v);
    g_variant_unref(r);
    return v;
}

void refuse(GDBusMethodInvocation* inv, const char* method, guint64 tid, const std::string& why) {
    record(std::string("refused ") + method + " " + std::to_string(tid) + ": " + why);
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", why.c_str());
}

GVariant* property_value(const char* property) {
    if (std::strcmp(property, "RTTimeUSecMax") == 0) return g_variant_new_int64(kRTTimeUSecMax);
    if (std::strcmp(property, "MaxRealtimePriority") == 0) return g_variant_new_int32(kMaxRealtimePriority);
    return g_variant_new_int32(kMinNiceLevel);
}

void serve(GDBusMethodInvocation* inv) {
    GDBusConnection* c = g_dbus_method_invocation_get_connection(inv);
    const char* sender = g_dbus_method_invocation_get_sender(inv);
    const char* method = g_dbus_method_invocation_get_method_name(inv);
    GVariant* params = g_dbus_method_invocation_get_parameters(inv);
    if (std::strcmp(g_dbus_method_invocation_get_interface_name(inv), "org.freedesktop.DBus.Properties") == 0) {
        const char *interface = nullptr, *property = nullptr;
        if (std::strcmp(method, "Get") == 0) {
            g_variant_get(params, "(&s&s)", &interface, &property);
            return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", property_value(property)));
        }
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
        for (const char* name : {"RTTimeUSecMax", "MaxRealtimePriority", "MinNiceLevel"})
            g_variant_builder_add(&all, "{sv}", name, property_value(name));
        return g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &all));
    }
    if (std::strcmp(method, "ResetKnown") == 0 || std::strcmp(method, "ResetAll") == 0 || std::strcmp(method, "Exit") == 0)
        return g_dbus_method_invocation_return_value(inv, nullptr);
    const bool realtime = std::strncmp(method, "MakeThreadRealtime", 18) == 0;
    const bool with_pid = std::strstr(method, "WithPID") != nullptr;
    guint64 process = 0, tid = 0;
    gint64 level = 0;
    if (realtime) {
        guint32 p = 0;
        if (with_pid) g_variant_get(params, "(ttu)", &process, &tid, &p);
        else g_variant_get(params, "(tu)", &tid, &p);
        level = p;
    } else {
        gint32 n = 0;
        if (with_pid) g_variant_get(params, "(tti)", &process, &tid, &n);
        else g_variant_get(params, "(ti)", &tid, &n);
        level = n;
    }
    const guint32 caller = caller_value(c, sender, "GetConnectionUnixProcessID");
    // The real service takes a process of 0 for the caller's own.
    const guint32 pid = with_pid && process != 0 ? static_cast<guint32>(process) : caller;
    const guint32 uid = caller_value(c, sender, "GetConnectionUnixUser");
    struct stat st {};
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    if (pid == G_MAXUINT32 || ::stat(task.c_str(), &st) != 0) return refuse(inv, method, tid, "not a thread of the caller");
    if (st.st_uid != uid) return refuse(inv, method, tid, "the thread belongs to another user");
    if (realtime) {
        if (g_no_realtime) return refuse(inv, method, tid, "real-time scheduling is not granted");
        const long long rttime = rttime_of(pid);
        if (rttime < 0 || rttime > kRTTimeUSecMax) return refuse(inv, method, tid, "RLIMIT_RTTIME not set or too high");
        if (level < 1 || level > kMaxRealtimePriority) return refuse(inv, method, tid, "priority out of range");
        sched_param sp{};
        sp.sched_priority = static_cast<int>(level);
        if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &sp) != 0)
            return refuse(inv, method, tid, std::strerror(errno));
        record("realtime " + std::to_string(pid) + " " + std::to_string(tid) + " " + std::to_string(level));
    } else {
        if (level < kMinNiceLevel) return refuse(inv, method, tid, "nice level out of range");
        sched_param sp{};
        if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_OTHER | SCHED_RESET_ON_FORK, &sp) != 0 ||
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid), static_cast<int>(level)) != 0)
            return refuse(inv, method, tid, std::strerror(errno));
        record("high " + std::to_string(pid) + " " + std::to_string(tid) + " " + std::to_string(level));
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// Property reads come here too (the vtable has no getter), so that they can be late or unanswered.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* inv, gpointer) {
    if (g_silent) {
        g_object_ref(inv);  // kept, never answered
        return;
    }
    if (g_late_ms == 0) return serve(inv);
    g_timeout_add(g_late_ms, [](gpointer u) -> gboolean {
        serve(static_cast<GDBusMethodInvocation*>(u));
        return G_SOURCE_REMOVE;
    }, inv);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ADDRESS CALLS READY [--no-realtime] [--silent | --late MS]\n", argv[0]);
        return 2;
    }
    g_calls = argv[2];
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-realtime") == 0) g_no_realtime = true;
        else if (std::strcmp(argv[i], "--silent") == 0) g_silent = true;
        else if (std::strcmp(argv[i], "--late") == 0 && i + 1 < argc) g_late_ms = static_cast<guint>(std::atoi(argv[++i]));
    }
    GError* e = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!c) {
        std::fprintf(stderr, "fake-rtkit: %s\n", e->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(c, "/org/freedesktop/RealtimeKit1", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &e)) {
        std::fprintf(stderr, "fake-rtkit: %s\n", e->message);
        return 1;
    }
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    guint32 reply = 0;
    if (r) g_variant_get(r, "(u)", &reply);
    if (reply != 1) {
        std::fprintf(stderr, "fake-rtkit: the name is taken\n");
        return 1;
    }
    std::ofstream(argv[3]) << "ready\n";
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
