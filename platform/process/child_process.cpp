/*
 * Starts a child with `posix_spawn`, drains its outputs through `poll` and reaps it with
 * `waitpid`. `spawn_child` hands the pid, the pipes' read ends and a process handle to a `State`,
 * which `collect_for` works through over one or more calls: first both outputs to their ends, then
 * the exit. Until the child is reaped its pid cannot be reused, so `collected` decides whether the
 * pid may still be signalled or waited for. The two kill functions at the end work on bare ids,
 * independent of any `ChildProcess`.
 */
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tsn::platform::process {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Called through `syscall`, so failure is -1 with the reason in `errno`.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Resetting to -1 makes a second close harmless and marks the stream as ended for `collect_for`.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
std::uint32_t exit_status(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 255u;
}

}  // namespace

// Owns the descriptors, with -1 for one that is absent or closed. Its destructor closes them but
// leaves the process alone; killing and reaping is up to `~ChildProcess`.
struct ChildProcess::State {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int pidfd = -1;
    bool collected = false;
    Collected data;

    ~State() {
        close_fd(out);
        close_fd(err);
        close_fd(pidfd);
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Waits after the kill so that no zombie stays behind, again if a signal interrupts the wait. A
// collected child is left alone, because its pid may belong to another process by now.
ChildProcess::~ChildProcess() {
    if (!state_ || state_->collected || state_->pid <= 0) return;
    ::kill(state_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<std::uint32_t> ChildProcess::pid() const {
    if (state_->collected || state_->pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(state_->pid);
}

std::optional<Result<Collected>> ChildProcess::collect_for(std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    State& s = *state_;
    // Later calls get a copy of the same result; a second `waitpid` would fail, as the child is
    // already reaped.
    if (s.collected) return Result<Collected>(s.data);
    const auto until = clock::now() + limit;
    char buf[16384];
    bool passed_limit = false;
    for (;;) {
        pollfd fds[3];
        nfds_t n = 0;
        // Both pipes are polled together: reading one to its end first could hang, with the child
        // blocked on the other, full one. With `Streams::Null` both are -1 and the loop goes
        // straight to the exit.
        if (s.out >= 0) fds[n++] = {s.out, POLLIN, 0};
        if (s.err >= 0) fds[n++] = {s.err, POLLIN, 0};
        if (n == 0) {
            // Both outputs ended: wait for the exit.
            if (s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
            int status = 0;
            // Does not block, so the limit holds. While the child runs this returns 0, and the
            // poll below sleeps on the process handle, which becomes readable at exit.
            const pid_t r = ::waitpid(s.pid, &status, WNOHANG);
            if (r < 0 && errno != EINTR) return Result<Collected>::failure(errno_text(errno));
            if (r == s.pid) {
                s.collected = true;
                s.data.status = exit_status(status);
                close_fd(s.pidfd);
                return Result<Collected>(s.data);
            }
            if (s.pidfd < 0) {
                // No process handle: look again shortly.
                const auto left = until - clock::now();
                if (left <= clock::duration::zero()) return std::nullopt;
                ::usleep(2000);
                continue;
            }
        }
        // Rounded up: a wait cut to whole milliseconds would end up to one before the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) {
            // Time is up: one last look, so that a tool that never stops writing still hands
            // control back.
            if (passed_limit) return std::nullopt;
            passed_limit = true;
            const int ready = ::poll(fds, n, 0);
            if (ready <= 0) return std::nullopt;
        } else {
            const int ready = ::poll(fds, n, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Result<Collected>::failure(errno_text(errno));
            }
            if (ready == 0) return std::nullopt;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // The handle is only a wake-up and is never read; the next round's `waitpid` collects
            // the exit. POLLHUP counts as readable, since the end of a pipe can arrive without
            // POLLIN.
            if (fds[i].fd == s.pidfd || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Result<Collected>::failure(errno_text(errno));
            }
            std::string& sink = fds[i].fd == s.out ? s.data.out : s.data.err;
            // Zero bytes mean that the last write end is closed. A grandchild that inherited the
            // pipe therefore keeps it open after the child itself has exited.
            if (got == 0) close_fd(fds[i].fd == s.out ? s.out : s.err);
            else sink.append(buf, static_cast<std::size_t>(got));
        }
    }
}

Result<std::unique_ptr<ChildProcess>> spawn_child(const Command& command, Streams streams) {
    using R = Result<std::unique_ptr<ChildProcess>>;
    auto state = std::make_unique<ChildProcess::State>();
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (streams == Streams::Pipe) {
        // Close-on-exec keeps these descriptors out of other programs started meanwhile; the
        // `dup2` copies made for the child's 1 and 2 stay open.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return R::failure(errno_text(errno));
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            // Saved first, because the closes may overwrite `errno`.
            const int e = errno;
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            return R::failure(errno_text(e));
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (streams == Streams::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group with the child's own pid as its id, which lets `kill_group` reach
    // its descendants in that group. Blocked and ignored signals would otherwise pass through
    // exec, so both are reset.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    const std::string program = command.program.string();
    std::vector<std::string> text{program};
    text.insert(text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // The pointers lead into `text`, which must not change from here until the spawn.
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or its reads would never see the end of the output.
    if (streams == Streams::Pipe) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
    }
    // `posix_spawn` returns the error number itself rather than setting `errno`.
    if (rc != 0) {
        if (streams == Streams::Pipe) {
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
        }
        return R::failure(errno_text(rc));
    }
    state->pid = pid;
    state->out = out_pipe[0];
    state->err = err_pipe[0];
    state->pidfd = open_pidfd(pid);
    return R(std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state))));
}

std::optional<std::string> kill_group(std::uint32_t pgid) {
    // Zero is refused up front, since `killpg` would take it as the caller's own group.
    if (pgid == 0 || ::killpg(static_cast<pid_t>(pgid), SIGKILL) != 0) return errno_text(pgid == 0 ? EINVAL : errno);
    return std::nullopt;
}

TerminateOutcome terminate_one(std::uint32_t pid) {
    TerminateOutcome o;
    // The handle stays tied to the process it was opened for, so a pid reused between opening and
    // signalling cannot redirect the kill.
    int fd = pid == 0 ? -1 : open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0) {
        o.open_error = errno_text(pid == 0 ? EINVAL : errno);
        return o;
    }
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) o.signal_error = errno_text(errno);
    ::close(fd);
    return o;
}

}  // namespace tsn::platform::process
