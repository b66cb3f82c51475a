#pragma once
// The outside tools of the web import: their paths in the tools folder, and supervised runs
// (argument vector, no shell, deadline, cancellation, whole process group stopped).

#include "application/web_import/cancel.hpp"
#include "records/codec.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tsn::web_import {

// "binaries" in the application data folder, created when missing; or the failure sentence.
records::Result<std::filesystem::path> binaries_dir();
// The onedir build when present, else the single-file program, else the onedir path.
std::filesystem::path ytdlp_executable_path(const std::filesystem::path& binaries);
std::filesystem::path ffmpeg_path(const std::filesystem::path& binaries);
std::filesystem::path deno_path(const std::filesystem::path& binaries);

// Counts the installations of yt-dlp in this run; stays 0 until the tool installer bumps it.
std::uint64_t ytdlp_install_generation();
void bump_ytdlp_install_generation();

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
