#pragma once
// The outside tools of the web import: their paths in the tools folder, and supervised runs
// (argument vector, no shell, deadline, cancellation, whole process group stopped; the tools'
// supervised run underneath).

#include "application/web_import/cancel.hpp"
#include "records/codec.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn::web_import {

// The tools folder and the programs in it (the tool installer's layout).
records::Result<std::filesystem::path> binaries_dir();
std::filesystem::path ytdlp_executable_path(const std::filesystem::path& binaries);
std::filesystem::path ffmpeg_path(const std::filesystem::path& binaries);
std::filesystem::path deno_path(const std::filesystem::path& binaries);

// The installations of yt-dlp completed in this run.
std::uint64_t ytdlp_install_generation();

struct ToolOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
};
enum class ToolRunErrorKind { Cancelled, TimedOut, Failed };
struct ToolRunError {
    ToolRunErrorKind kind;
    std::string text;  // for Failed
};
struct ToolRun {
    std::optional<ToolOutput> output;
    ToolRunError error{ToolRunErrorKind::Failed, ""};
};

ToolRun run_tool_with_deadline(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline, const CancelToken& cancel);

}  // namespace tsn::web_import
