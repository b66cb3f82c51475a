/*
 * Serves the front end's log and crash-report commands and opens the log folder in a file manager.
 * Registration binds command names to thin handlers over the functions here; a batch of log
 * entries goes through the single-entry path one by one, so both filter alike. The folder opener
 * is shared state behind a mutex, with xdg-open used while none is set.
 */
#include "lib/log_commands.hpp"

#include "infrastructure/crash/crash_reports.hpp"
#include "infrastructure/log/log_filter.hpp"
#include "infrastructure/log/logger.hpp"
#include "lib/dispatcher.hpp"
#include "lib/emitter.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

extern char** environ;

namespace tsn::lib {
namespace {

std::mutex g_opener_mu;
FolderOpener g_opener;

// "xdg-open PATH" with the path as its own argument; waits for its exit status.
std::optional<std::string> xdg_open(const std::filesystem::path& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These take effect in the child only: it reads end-of-file and its standard output is
    // discarded, while standard error stays inherited.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string arg = path.string();
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of reporting it through errno, so rc is
    // what gets turned into text.
    if (rc != 0) return "Failed to run xdg-open: " + std::string(std::strerror(rc));
    int status = 0;
    // A signal can interrupt the wait with EINTR, which just waits again; collecting the status
    // also keeps the child from staying a zombie.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return "Failed to wait for xdg-open: " + std::string(std::strerror(errno));
    // Exit code 0 gives nullopt, the success value; exit code 3 gives "xdg-open exited with status
    // 3".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    if (WIFEXITED(status)) return "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
    return "xdg-open was ended by a signal";
}

}  // namespace

log::Level webview_level(std::string_view level) noexcept {
    if (level == "error") return log::Level::Error;
    if (level == "warn") return log::Level::Warn;
    if (level == "debug") return log::Level::Debug;
    if (level == "trace") return log::Level::Trace;
    return log::Level::Info;
}

void log_from_webview(const std::string& level, const std::string& message) {
    // The message is the front end's text, never a format string.
    const log::Level l = webview_level(level);
    if (log::enabled(l, log::kWebviewTarget)) log::record(l, log::kWebviewTarget, message);
}

void log_batch_from_webview(const std::vector<log::WebviewLogEntry>& entries) {
    for (const auto& e : entries) log_from_webview(e.level, e.message);
}

void set_folder_opener(FolderOpener opener) {
    std::lock_guard lock(g_opener_mu);
    g_opener = std::move(opener);
}

std::optional<std::string> open_log_dir() {
    const auto dir = log::log_dir();
    if (!dir) return "Log directory unavailable";
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return ec.message();
    FolderOpener opener;
    {
        // The opener is copied under the lock and called after its release, so a slow one does not
        // hold up set_folder_opener and one that calls it does not deadlock.
        std::lock_guard lock(g_opener_mu);
        opener = g_opener;
    }
    return opener ? opener(*dir) : xdg_open(*dir);
}

bool spawn_app_log_thread(Emitter& emitter) {
    return log::spawn_app_log_thread(
        [&emitter](std::string_view event, std::string payload) { emitter.emit(event, std::move(payload)); });
}

void register_log_commands(Registry& registry) {
    registry.add("log_from_webview", [](Call&, std::string level, std::string message) {
        log_from_webview(level, message);
        return ok();
    });
    registry.add("log_batch_from_webview", [](Call&, std::vector<log::WebviewLogEntry> entries) {
        log_batch_from_webview(entries);
        return ok();
    });
    registry.add("get_recent_logs", [](Call&) { return ok(log::recent_logs_snapshot()); });
    registry.add("open_log_dir", [](Call&) {
        // A value here is the error text, so the branch taken is the failure.
        if (auto error = open_log_dir()) return fail(*error);
        return ok();
    });
    registry.add("get_sentry_dsn", [](Call&) { return ok(std::string(crash::sentry_dsn())); });
    registry.add("get_app_environment", [](Call&) { return ok(std::string(crash::app_environment())); });
}

}  // namespace tsn::lib
