/*
 * Turns log records, fatal signals and std::terminate into reports sent through one process-wide
 * client. start_crash_reports publishes the client in an atomic pointer and then installs the
 * crash handlers; the log sink and the handlers load that pointer on each use and do nothing with
 * a null one. Ordinary records go through the hooks set in client_options, which check the consent
 * switch again and add origin and user id. Crashes go through report_fatal, which sends on the
 * dying thread. The guard unbinds its client before closing it.
 */
#include "infrastructure/crash/crash_reports.hpp"

#include "infrastructure/log/flags.hpp"
#include "infrastructure/log/log_entry.hpp"
#include "infrastructure/log/log_filter.hpp"
#include "infrastructure/crash/stack_trace.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#ifndef TSN_SENTRY_DSN
#define TSN_SENTRY_DSN ""
#endif

namespace tsn::crash {
namespace {

std::atomic<Client*> g_client{nullptr};
// Set by the first crash and never cleared. It keeps the SIGABRT that ends on_terminate, or a
// fault inside the reporting itself, from producing a second report.
std::atomic<bool> g_crashing{false};
std::atomic<bool> g_fatal_handlers{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Indexed directly by signal number, hence the size NSIG.
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
// With the 500 ms log flush below this makes at most 3.5 s of intended waiting, which stays under
// the 5 s alarm of report_fatal.
constexpr auto kCrashSendTimeout = std::chrono::milliseconds(3000);
constexpr auto kCrashFlushTimeout = std::chrono::milliseconds(500);

const char* signal_type(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

// Reports a crash on the crashing thread. Best effort: the process is going down anyway, and an
// alarm ends it should the report hang.
void report_fatal(const std::string& type, const std::string& value, const char* mechanism, void* const* addresses,
                  std::size_t count) {
    // This check comes before the alarm, so without a client or consent nothing is sent and no
    // alarm is armed; the callers still flush the logs.
    Client* client = current_client();
    if (!client || !log::ERROR_REPORTS_ENABLED.load()) return;
    ::alarm(5);
    json::Value exception = {{"type", type},
                             {"value", value},
                             {"mechanism", {{"type", mechanism}, {"handled", false}}},
                             {"stacktrace", stack_trace_json(addresses, count)}};
    json::Value event = {{"level", "fatal"}, {"exception", {{"values", json::Value::array({exception})}}}};
    client->send_now(std::move(event), kCrashSendTimeout);
}

// After the report the earlier disposition is put back and the signal raised again. The signal is
// blocked while its handler runs, so the raised one is delivered on return and the process ends as
// it would have without this handler.
void on_fatal_signal(int sig, siginfo_t*, void*) {
    if (!g_crashing.exchange(true)) {
        void* addresses[64];
        const std::size_t n = capture_addresses(addresses, 64);
        const char* description = ::strsignal(sig);
        // Leave out this handler's frame and the kernel's signal frame.
        const std::size_t skip = n > 2 ? 2 : 0;
        // With 20 captured frames, 18 are reported, starting at addresses[2]. With two or fewer,
        // all are kept, so the report does not lose its whole trace.
        report_fatal(signal_type(sig), description ? description : "", "signalhandler", addresses + skip, n - skip);
        log::flush_logs(kCrashFlushTimeout);
    }
    ::sigaction(sig, &g_previous[sig], nullptr);
    ::raise(sig);
}

// Names the active exception, if there is one, reports it and passes control to the earlier
// terminate handler. The abort at the end covers an earlier handler that is absent or returns.
[[noreturn]] void on_terminate() {
    if (!g_crashing.exchange(true)) {
        std::string type = "std::terminate";
        std::string value = "terminate called without an active exception";
        if (auto current = std::current_exception()) {
            try {
                // Rethrowing is how the handler reaches the exception's type and text; both catch
                // clauses keep it from leaving this function.
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                type = demangle(typeid(e).name());
                value = e.what();
            } catch (...) {
                // Gives the type even of thrown values outside std::exception, such as an int; it
                // is null for an exception foreign to C++.
                const std::type_info* t = abi::__cxa_current_exception_type();
                type = t ? demangle(t->name()) : "unknown exception";
                value = "terminate called after throwing an exception";
            }
        }
        void* addresses[64];
        const std::size_t n = capture_addresses(addresses, 64);
        // Leaves out this handler's own frame, and passes a count of zero when the capture found
        // nothing.
        report_fatal(type, value, "terminate", addresses + (n > 0 ? 1 : 0), n > 0 ? n - 1 : 0);
        log::flush_logs(kCrashFlushTimeout);
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void install_fatal_handlers() {
    // A second installation would save these handlers as their own predecessors, and the hand-over
    // after a crash would then loop.
    if (g_fatal_handlers.exchange(true)) return;
    // The crashing thread may have no stack left; the main thread gets a stack of its own.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        // SA_ONSTACK makes the handler run on the alternate stack set above, which a stack
        // overflow needs; SA_SIGINFO selects the three-argument handler form.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &g_previous[sig]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
}

json::Value fields_json(const log::Event& event) {
    log::LogFieldCollector collector;
    for (const auto& f : event.fields) collector.record(f);
    json::Value out = json::Value::object();
    for (auto& [k, v] : collector.take_fields()) out[k] = std::move(v);
    return out;
}

}  // namespace

std::string_view sentry_dsn() noexcept { return TSN_SENTRY_DSN; }
std::string_view app_environment() noexcept { return kEnvironment; }

const char* report_origin(std::optional<std::string_view> name) noexcept {
    if (!name) return log::kSourceBackend;
    if (*name == log::kWebviewTarget) return log::kSourceWebview;
    return log::source_of(*name);
}

// Returning false drops the event. The switch is read at this point, so an event built before
// consent was withdrawn is dropped as well. A user already present is kept; a missing or null one
// is replaced by the install id, if there is one.
bool crash_report_before_send(json::Value& event) {
    if (!log::ERROR_REPORTS_ENABLED.load()) return false;
    std::optional<std::string_view> logger;
    if (auto it = event.find("logger"); it != event.end() && it->is_string())
        logger = it->get_ref<const std::string&>();
    const std::string origin = report_origin(logger);
    event["tags"]["source"] = origin;
    const bool has_user = event.contains("user") && !event["user"].is_null();
    if (!has_user)
        if (auto id = log::INSTALL_ID.get()) event["user"] = {{"id", std::string(*id)}};
    return true;
}

bool crash_report_before_send_log(json::Value& record) {
    if (!log::ERROR_REPORTS_ENABLED.load()) return false;
    const std::string level = record.value("level", "");
    // An info record passes only in debug mode, while warnings, errors and records without a level
    // always pass this test.
    const bool below_warning = level == "trace" || level == "debug" || level == "info";
    if (below_warning && !log::DEBUG_MODE_ENABLED.load()) return false;
    auto& attributes = record["attributes"];
    if (!attributes.is_object()) attributes = json::Value::object();
    const char* origin = log::kSourceBackend;
    if (auto it = attributes.find("code.module.name"); it != attributes.end()) {
        // The module name may be wrapped as an object with a "value" key or stand there as a plain
        // string; both forms are read.
        const json::Value& v = it->is_object() && it->contains("value") ? (*it)["value"] : *it;
        if (v.is_string()) origin = report_origin(v.get_ref<const std::string&>());
    }
    // Set after the log fields were copied in, so a field that happens to be called "source" is
    // overwritten.
    attributes["source"] = Client::attribute(origin);
    if (auto id = log::INSTALL_ID.get()) attributes["user.id"] = Client::attribute(std::string(*id));
    return true;
}

bool crash_report_before_breadcrumb(Breadcrumb&) { return log::ERROR_REPORTS_ENABLED.load(); }

// The hooks read the switches at each call, so a change of consent or debug mode takes effect
// without building a new client.
ClientOptions client_options(Dsn dsn) {
    ClientOptions o;
    o.dsn = std::move(dsn);
    o.release = kRelease;
    o.environment = kEnvironment;
    o.attach_stacktrace = true;
    o.before_send = crash_report_before_send;
    o.before_send_log = crash_report_before_send_log;
    o.before_breadcrumb = crash_report_before_breadcrumb;
    return o;
}

CrashReportGuard::~CrashReportGuard() {
    if (!client_) return;
    Client* expected = client_;
    // Clears the pointer only while it still names this guard's client; a newer one bound by
    // start_crash_reports stays in place.
    g_client.compare_exchange_strong(expected, nullptr);
    client_->close();
    // The closed client stays allocated: a sink may still hold the pointer it loaded.
}

CrashReportGuard init_crash_reports() {
    TSN_INFO(kSentryTarget, "Initializing Sentry error tracking");
    const std::string_view text = sentry_dsn();
    // Without an endpoint no client is created and no crash handlers are installed; the returned
    // guard is inactive.
    if (text.empty()) {
        TSN_INFO(kSentryTarget, "Sentry initialized successfully");
        return {};
    }
    auto dsn = Dsn::parse(text);
    if (!dsn) {
        std::fputs("invalid value for DSN\n", stderr);
        std::exit(101);
    }
    return start_crash_reports(client_options(std::move(*dsn)));
}

CrashReportGuard start_crash_reports(ClientOptions options) {
    auto* client = new Client(std::move(options));
    // The client is bound before the handlers go in, so a crash right after installation already
    // finds it. A replaced client is closed but not deleted, as other threads may still be using
    // it.
    if (Client* previous = g_client.exchange(client)) previous->close();
    install_fatal_handlers();
    TSN_INFO(kSentryTarget, "Sentry initialized successfully");
    return CrashReportGuard(client);
}

Client* current_client() noexcept { return g_client.load(std::memory_order_acquire); }

void CrashReportSink::write(const log::Event& event) noexcept {
    if (event.level > log::Level::Info || event.target == log::kWebviewTarget) return;
    Client* client = current_client();
    if (!client) return;
    // While reports are off the hooks would drop all of it, and no breadcrumb is kept.
    if (!log::ERROR_REPORTS_ENABLED.load(std::memory_order_relaxed)) {
        // Breadcrumbs collected before the switch went off are discarded too, so they cannot leave
        // with an event after it is turned on again.
        client->clear_breadcrumbs();
        return;
    }
    // write is noexcept, so an exception escaping from here would end the process; a record that
    // cannot be built is given up instead.
    try {
        const std::string target(event.target);
        const std::string message(event.message);
        json::Value fields = fields_json(event);
        if (event.level == log::Level::Error) {
            json::Value e = {{"level", "error"}, {"logger", target}, {"message", {{"formatted", message}}}};
            if (!fields.empty()) e["extra"] = fields;
            client->capture_event(std::move(e));
        } else {
            Breadcrumb crumb;
            crumb.category = target;
            crumb.level = event.level == log::Level::Warn ? "warning" : "info";
            crumb.message = message;
            crumb.data = fields;
            client->add_breadcrumb(std::move(crumb));
        }
        json::Value attributes = json::Value::object();
        attributes["code.module.name"] = Client::attribute(target);
        for (auto& [k, v] : fields.items()) attributes[k] = Client::attribute(v);
        // The time is sent as fractional seconds since the clock's epoch: 1500 ms becomes 1.5.
        json::Value record = {{"timestamp", std::chrono::duration<double>(event.time.time_since_epoch()).count()},
                              {"level", std::string(log::level_name(event.level))},
                              {"body", message},
                              {"attributes", std::move(attributes)}};
        client->capture_log(std::move(record));
    } catch (...) {
    }
}

}  // namespace tsn::crash
