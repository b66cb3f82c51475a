#pragma once
// Child processes of outside tools on Linux: started from an argument vector (no shell) in a
// process group of their own, standard input from /dev/null, outputs piped or discarded. A
// `ChildProcess` that is dropped before it was collected kills its child (kill on drop).
//
//   auto child = spawn_child({"/usr/bin/tool", {"--version"}}, Streams::Pipe);
//   auto done = child->collect_for(std::chrono::seconds(5));   // drains both pipes, then reaps

#include "records/codec.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsn::platform::process {

using records::Result;

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
};

enum class Streams { Pipe, Null };

struct Collected {
    std::uint32_t status = 0;  // exit code; 128 + signal number when a signal ended it
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's id, which is also its process group id; none once it was collected.
    std::optional<std::uint32_t> pid() const;

    // Reads both outputs to their ends and collects the exit status, waiting at most `limit`.
    // Nothing when the limit passed first (call again to go on); an error text when reading or
    // waiting failed. Output read so far is kept between calls.
    std::optional<Result<Collected>> collect_for(std::chrono::milliseconds limit);

    struct State;

private:
    friend Result<std::unique_ptr<ChildProcess>> spawn_child(const Command&, Streams);
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts the program; a program that cannot be executed fails here with the system's text.
Result<std::unique_ptr<ChildProcess>> spawn_child(const Command& command, Streams streams);

// SIGKILL to the process group `pgid`; the system's error text on failure.
std::optional<std::string> kill_group(std::uint32_t pgid);

// SIGKILL to the one process, through a process handle: `open_error` when no handle could be
// had, `signal_error` when the signal could not be sent.
struct TerminateOutcome {
    std::optional<std::string> open_error;
    std::optional<std::string> signal_error;
};
TerminateOutcome terminate_one(std::uint32_t pid);

}  // namespace tsn::platform::process
