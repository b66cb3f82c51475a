#pragma once
// Supervised runs of the outside tools (yt-dlp, and ffmpeg and deno through it).
//
//   tsn::tools::ToolCommand cmd{ytdlp, {"--ignore-config", "--", url}};
//   auto run = tsn::tools::run_tool_with_deadline(std::move(cmd), std::chrono::seconds(20), token);
//   if (!run.output) ... run.error.kind: Cancelled / TimedOut / Failed (run.error.text)
//
// The tool starts in its own process group with standard input from /dev/null and both outputs
// captured. The run races the tool's exit against the token and the deadline (checked in that
// order at every wake-up); a cancelled or timed-out run stops the whole group, waits at most 10 s
// for the tool to be collected and answers Cancelled / TimedOut. A tool that ran to its end is
// answered whatever its exit code. Blocks the calling task.

#include "application/web_import/cancel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn::tools {

struct ToolCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};

struct ToolOutput {
    std::uint32_t status = 0;  // exit code, 0 = success; 128 + signal when a signal ended it
    std::string out;           // standard output bytes
    std::string err;           // standard error bytes
};

enum class ToolRunErrorKind { Cancelled, TimedOut, Failed };
struct ToolRunError {
    ToolRunErrorKind kind = ToolRunErrorKind::Failed;
    std::string text;  // the system's error text, for Failed
};

// Either `output` or `error`.
struct ToolRun {
    std::optional<ToolOutput> output;
    ToolRunError error;
};

ToolRun run_tool_with_deadline(ToolCommand command, std::chrono::milliseconds deadline,
                               const web_import::CancelToken& token);

// Same, with the wait for a stopped tool given (10 s in the form above).
ToolRun run_tool_with_deadline(ToolCommand command, std::chrono::milliseconds deadline,
                               const web_import::CancelToken& token, std::chrono::milliseconds drain_wait);

// Kills the process group `pid`; falls back to the process alone. Failures are logged only.
void kill_process_tree(std::uint32_t pid);
void terminate_process(std::uint32_t pid);

// Runs `ytdlp --version` once under a 60 s deadline and logs how it went (debug).
void ytdlp_warm_up(std::filesystem::path ytdlp);
// The warm-up's outcome: nothing on success, else its failure text.
std::optional<std::string> ytdlp_version_check(const std::filesystem::path& ytdlp, std::chrono::milliseconds deadline);

}  // namespace tsn::tools
