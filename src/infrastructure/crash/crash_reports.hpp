#pragma once
// Crash reporting: the process-wide error-report client, its hooks and the log sink feeding it.
//
// Nothing leaves the machine while log::ERROR_REPORTS_ENABLED is off: the hooks drop every event and
// structured log record, and no breadcrumb is kept (one kept while off would leave with the first
// event after consent). Reports carry `source` (the origin word) and the install id as user id.
// The endpoint is the build setting TSN_SENTRY_DSN; when it is empty crash reporting is off.

#include "infrastructure/log/logger.hpp"
#include "infrastructure/crash/sentry_client.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace tsn::crash {

inline constexpr const char* kRelease = "26.1.193";
inline constexpr const char* kEnvironment = "production";
inline constexpr const char* kSentryTarget = "tessarindo_lib::infrastructure::sentry";

// The endpoint of the build ("" when crash reporting is off) and the environment.
std::string_view sentry_dsn() noexcept;
std::string_view app_environment() noexcept;

// "webview" for `webview`, "backend" for the program's own modules or no name, else "framework".
const char* report_origin(std::optional<std::string_view> name) noexcept;

bool crash_report_before_send(json::Value& event);
bool crash_report_before_send_log(json::Value& record);
bool crash_report_before_breadcrumb(Breadcrumb& crumb);

// The client settings with the hooks above.
ClientOptions client_options(Dsn dsn);

// Keeps the process-wide client; dropping it flushes (within the shutdown timeout) and closes it.
class CrashReportGuard {
public:
    CrashReportGuard() = default;
    explicit CrashReportGuard(Client* client) : client_(client) {}
    ~CrashReportGuard();
    CrashReportGuard(CrashReportGuard&& other) noexcept : client_(other.client_) { other.client_ = nullptr; }
    CrashReportGuard& operator=(CrashReportGuard&&) = delete;
    bool active() const { return client_ != nullptr; }

private:
    Client* client_ = nullptr;
};

// Starts the client of the build's endpoint and the capture of fatal signals and std::terminate.
// An endpoint that does not parse ends the process with "invalid value for DSN".
[[nodiscard]] CrashReportGuard init_crash_reports();
// The same with other settings (tests: a loopback endpoint).
[[nodiscard]] CrashReportGuard start_crash_reports(ClientOptions options);

// The bound client, or null while crash reporting is off.
Client* current_client() noexcept;

// Log records of level INFO and above, other than the front end's: ERROR becomes an event, INFO
// and WARN a breadcrumb, and all three a structured log record.
class CrashReportSink final : public log::Sink {
public:
    void write(const log::Event& event) noexcept override;
};

}  // namespace tsn::crash
