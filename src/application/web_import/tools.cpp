/*
 * Passes the web import's tool calls on to the shared tools layer and translates the result of a
 * run into the import's own types. The path and counter functions add no logic of their own.
 */
#include "application/web_import/tools.hpp"

#include "application/tools/binary_manager.hpp"
#include "application/tools/process.hpp"

namespace fs = std::filesystem;

namespace tsn::web_import {

std::uint64_t ytdlp_install_generation() { return tools::TOOL_INSTALL_LOCK.installs(); }

records::Result<fs::path> binaries_dir() { return tools::binaries_dir(); }
fs::path ytdlp_executable_path(const fs::path& binaries) { return tools::ytdlp_executable_path(binaries); }
fs::path ffmpeg_path(const fs::path& binaries) { return tools::ffmpeg_path(binaries); }
fs::path deno_path(const fs::path& binaries) { return tools::deno_path(binaries); }

ToolRun run_tool_with_deadline(const fs::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline, const CancelToken& cancel) {
    auto run = tools::run_tool_with_deadline(tools::ToolCommand{program, args}, deadline, cancel);
    // Only a missing output becomes an error here; the program's exit status is handed on unjudged
    // in exit_code.
    if (!run.output) {
        // The two enums are separate types matched by name; a kind that is neither cancelled nor
        // timed out becomes Failed.
        const ToolRunErrorKind kind = run.error.kind == tools::ToolRunErrorKind::Cancelled ? ToolRunErrorKind::Cancelled
                                      : run.error.kind == tools::ToolRunErrorKind::TimedOut ? ToolRunErrorKind::TimedOut
                                                                                             : ToolRunErrorKind::Failed;
        return {std::nullopt, {kind, std::move(run.error.text)}};
    }
    // The error beside an output is filler, so callers must look at `output` first.
    return {ToolOutput{static_cast<int>(run.output->status), std::move(run.output->out), std::move(run.output->err)},
            {ToolRunErrorKind::Failed, ""}};
}

}  // namespace tsn::web_import
