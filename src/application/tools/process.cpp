/*
 * Runs an outside tool to its end, or stops it when its token is cancelled or its deadline passes.
 * run_tool_with_deadline spawns the child and polls it in short slices on the calling thread; on a
 * stop it kills the process group, then collects the child for a limited time. kill_process_tree
 * falls back to terminate_process when the group cannot be killed. The yt-dlp version check and
 * warm-up are thin users of that run and turn its result into text or a log line.
 */
#include "application/tools/process.hpp"

#include "infrastructure/log/log.hpp"
#include "platform/process/child_process.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tsn::tools {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::process";
constexpr const char* kWarmTarget = "tessarindo_lib::application::commands::web_preview";
constexpr auto kDrainWait = std::chrono::seconds(10);
// Longest wait between two looks at the token, and so roughly the delay before a cancel is
// noticed.
constexpr auto kSlice = std::chrono::milliseconds(20);

namespace proc = platform::process;

}  // namespace

ToolRun run_tool_with_deadline(ToolCommand command, std::chrono::milliseconds deadline,
                               const web_import::CancelToken& token) {
    return run_tool_with_deadline(std::move(command), deadline, token, kDrainWait);
}

ToolRun run_tool_with_deadline(ToolCommand command, std::chrono::milliseconds deadline,
                               const web_import::CancelToken& token, std::chrono::milliseconds drain_wait) {
    using clock = std::chrono::steady_clock;
    ToolRun run;
    auto child = proc::spawn_child({std::move(command.program), std::move(command.args)}, proc::Streams::Pipe);
    if (!child) {
        run.error = {ToolRunErrorKind::Failed, child.error()};
        return run;
    }
    const std::optional<std::uint32_t> pid = (*child)->pid();
    // A steady clock keeps the deadline right when the system time is changed during the run.
    const auto until = clock::now() + deadline;
    // The outer optional is empty while the tool still runs; the inner result holds either what
    // was collected or the error of collecting it.
    std::optional<records::Result<proc::Collected>> finished;
    ToolRunErrorKind outcome;
    for (;;) {
        if (token.is_cancelled()) {
            outcome = ToolRunErrorKind::Cancelled;
            break;
        }
        const auto now = clock::now();
        if (now >= until) {
            outcome = ToolRunErrorKind::TimedOut;
            break;
        }
        // Looked at only after the token and the deadline, so a tool that ends in the same slice
        // as a cancel is still answered as Cancelled.
        if (finished) {
            if (!*finished) {
                run.error = {ToolRunErrorKind::Failed, finished->error()};
                return run;
            }
            auto& c = finished->value();
            run.output = ToolOutput{c.status, std::move(c.out), std::move(c.err)};
            return run;
        }
        // Rounding up matters at the end: 0.4 ms left becomes a wait of 1 ms, where rounding down
        // would give 0 and a busy loop. With 7 ms left the wait is 7 ms, not the full slice.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        finished = (*child)->collect_for(std::min<std::chrono::milliseconds>(kSlice, left));
    }
    if (pid) kill_process_tree(*pid);
    // The kill comes first, so this wait is for a tool that has already been told to end; its
    // output is dropped.
    if (!(*child)->collect_for(drain_wait)) {
        if (pid) TSN_WARN_F(kTarget, (log::Fields{{"pid", *pid}}), "A killed tool did not exit in time");
        else TSN_WARN(kTarget, "A killed tool did not exit in time");
    }
    run.error = {outcome, ""};
    return run;
}

void kill_process_tree(std::uint32_t pid) {
    if (auto error = proc::kill_group(pid)) {
        TSN_WARN_F(kTarget, (log::Fields{{"pid", pid}, log::display("error", *error)}),
                   "Failed to kill a tool's process tree; killing the tool only");
        terminate_process(pid);
    }
}

void terminate_process(std::uint32_t pid) {
    const auto o = proc::terminate_one(pid);
    // An open error is reported in preference to a signal error, so one call logs at most one
    // warning.
    if (o.open_error)
        TSN_WARN_F(kTarget, (log::Fields{{"pid", pid}, log::display("error", *o.open_error)}),
                   "Failed to open a tool to kill it");
    else if (o.signal_error)
        TSN_WARN_F(kTarget, (log::Fields{{"pid", pid}, log::display("error", *o.signal_error)}), "Failed to kill a tool");
}

std::optional<std::string> ytdlp_version_check(const std::filesystem::path& ytdlp, std::chrono::milliseconds deadline) {
    web_import::CancelToken token;  // never cancelled
    auto run = run_tool_with_deadline({ytdlp, {"--version"}}, deadline, token);
    if (!run.output) {
        switch (run.error.kind) {
            case ToolRunErrorKind::Cancelled: return std::string("cancelled");
            case ToolRunErrorKind::TimedOut: return std::string("The download timed out");
            case ToolRunErrorKind::Failed: return "Failed to run yt-dlp: " + run.error.text;
        }
    }
    const std::uint32_t code = run.output->status;
    if (code == 0) return std::nullopt;
    // Codes with the top bit set are printed in hex, so 3221225477 reads as 0xc0000005; smaller
    // ones stay decimal, so 1 reads as 1.
    if (code & 0x80000000u) return fmt::format("yt-dlp --version exited with exit code: {:#x}", code);
    return fmt::format("yt-dlp --version exited with exit code: {}", code);
}

// Blocks its caller for up to the 60 s deadline plus the wait for a killed tool. A failure goes no
// further than the debug log.
void ytdlp_warm_up(std::filesystem::path ytdlp) {
    const auto started = std::chrono::steady_clock::now();
    if (auto failure = ytdlp_version_check(ytdlp, std::chrono::seconds(60))) {
        TSN_DEBUG_F(kWarmTarget, (log::Fields{log::display("error", *failure)}), "yt-dlp warm-up failed (non-critical)");
        return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    TSN_DEBUG_F(kWarmTarget, (log::Fields{{"ms", static_cast<std::uint64_t>(ms)}}), "yt-dlp warmed up");
}

}  // namespace tsn::tools
