#include "application/web_import/tools.hpp"

#include "application/binary_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

void stop_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

std::uint64_t ytdlp_install_generation() { return tools::TOOL_INSTALL_LOCK.installs(); }

records::Result<fs::path> binaries_dir() { return tools::binaries_dir(); }
fs::path ytdlp_executable_path(const fs::path& binaries) { return tools::ytdlp_executable_path(binaries); }
fs::path ffmpeg_path(const fs::path& binaries) { return tools::ffmpeg_path(binaries); }
fs::path deno_path(const fs::path& binaries) { return tools::deno_path(binaries); }

ToolRun run_tool_with_deadline(const fs::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline, const CancelToken& cancel) {
    ToolRun run;
    int out_pipe[2], err_pipe[2], exec_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {std::nullopt, {ToolRunErrorKind::Failed, std::strerror(errno)}};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return {std::nullopt, {ToolRunErrorKind::Failed, std::strerror(e)}};
    }
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execv(argv[0], argv.data());
        const int e = errno;
        [[maybe_unused]] auto n = ::write(exec_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    if (pid < 0) {
        const int e = errno;
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(exec_pipe[0]);
        return {std::nullopt, {ToolRunErrorKind::Failed, std::strerror(e)}};
    }
    ::setpgid(pid, pid);
    int exec_errno = 0;
    const bool exec_failed = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
    ::close(exec_pipe[0]);
    if (exec_failed) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::waitpid(pid, nullptr, 0);
        return {std::nullopt, {ToolRunErrorKind::Failed, std::strerror(exec_errno)}};
    }

    ToolOutput output;
    const auto until = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int open_count = 2;
    std::optional<ToolRunErrorKind> stopped;
    while (open_count > 0) {
        if (cancel.is_cancelled()) stopped = ToolRunErrorKind::Cancelled;
        else if (std::chrono::steady_clock::now() >= until) stopped = ToolRunErrorKind::TimedOut;
        if (stopped) {
            stop_group(pid);
            break;
        }
        const int ready = ::poll(fds, 2, 25);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int status = 0;
    while (!stopped) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (cancel.is_cancelled()) stopped = ToolRunErrorKind::Cancelled;
        else if (std::chrono::steady_clock::now() >= until) stopped = ToolRunErrorKind::TimedOut;
        if (stopped) stop_group(pid);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stopped) {
        ::waitpid(pid, &status, 0);
        return {std::nullopt, {*stopped, ""}};
    }
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = std::move(output);
    return run;
}

}  // namespace tsn::web_import
