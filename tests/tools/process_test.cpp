/*
 * Runs real shell scripts through run_tool_with_deadline and checks what comes back: an output
 * with its exit status, or an error that tells failure, cancellation and timeout apart. sh builds
 * the command; read_pid and alive follow a process that a script started itself, to see that
 * stopping a tool stops its children too. Timed tests bound the run from above to show that it was
 * cut short, and from below where a wait must not end early. The last tests cover the logged
 * fallback when a kill fails and the yt-dlp version check.
 */
#include "application/tools/process.hpp"
#include "platform/process/child_process.hpp"

#include "tools_fixture.hpp"

#include <signal.h>

using namespace std::chrono_literals;
using tsn::tools::run_tool_with_deadline;
using tsn::tools::ToolRunErrorKind;
using tsn::web_import::CancelToken;

namespace {

tsn::tools::ToolCommand sh(const std::string& script) { return {"/bin/sh", {"-c", script}}; }

// Running, not merely an unreaped zombie.
bool alive(pid_t pid) {
    // Signal 0 only asks whether the process exists, and a zombie still does. So the state letter
    // is read: in "12 (sleep) S 1" it stands two characters after the closing bracket. The last
    // bracket is sought because the name may hold one itself.
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = tools_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits about half a second, 50 tries of 10 ms. The newline that echo writes last shows that the
// number is whole; without one in time the answer is 0.
pid_t read_pid(const std::filesystem::path& p) {
    for (int i = 0; i < 50; ++i) {
        const std::string t = tools_test::read_file(p);
        if (!t.empty() && t.back() == '\n') return static_cast<pid_t>(std::stol(t));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

}  // namespace

TEST(ToolRun, AnswersTheOutputOfAToolThatEndsWhateverItsExitCode) {
    CancelToken token;
    // More than a pipe's buffer on both outputs at once: neither may block the other.
    auto run = run_tool_with_deadline(
        sh("head -c 200000 /dev/zero | tr '\\0' o; head -c 150000 /dev/zero | tr '\\0' e >&2; exit 3"), 10s, token);
    ASSERT_TRUE(run.output) << run.error.text;
    EXPECT_EQ(run.output->status, 3u);
    EXPECT_EQ(run.output->out, std::string(200000, 'o'));
    EXPECT_EQ(run.output->err, std::string(150000, 'e'));
}

TEST(ToolRun, StandardInputIsTheNullDevice) {
    CancelToken token;
    // cat ends at once because the null device has nothing to read. On an inherited open input it
    // would wait until the deadline.
    auto run = run_tool_with_deadline(sh("cat; echo end"), 10s, token);
    ASSERT_TRUE(run.output);
    EXPECT_EQ(run.output->out, "end\n");
}

TEST(ToolRun, AProgramThatCannotStartFails) {
    CancelToken token;
    auto run = run_tool_with_deadline({"/nonexistent/yt-dlp", {}}, 10s, token);
    EXPECT_FALSE(run.output);
    EXPECT_EQ(run.error.kind, ToolRunErrorKind::Failed);
    EXPECT_FALSE(run.error.text.empty());
}

TEST(ToolRun, DeadlineAndCancellationStopTheWholeProcessGroup) {
    tools_test::TempHome home;
    struct Case {
        bool cancel_first;
        std::chrono::milliseconds deadline;
        ToolRunErrorKind want;
    };
    // An already cancelled token wins over a passed deadline; a deadline alone times out.
    for (const Case c : {Case{true, 0ms, ToolRunErrorKind::Cancelled}, Case{false, 300ms, ToolRunErrorKind::TimedOut}}) {
        const auto pid_file = home.root / "grandchild.pid";
        std::filesystem::remove(pid_file);
        CancelToken token;
        if (c.cancel_first) token.cancel();
        const auto started = std::chrono::steady_clock::now();
        // The background sleep is a child of the shell, and wait keeps the shell alive. Killing
        // the shell alone would leave that sleep running.
        auto run = run_tool_with_deadline(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), c.deadline, token);
        EXPECT_FALSE(run.output);
        EXPECT_EQ(run.error.kind, c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // With a deadline of 0 the tool can be stopped before it writes the file; read_pid then
        // gives 0 and there is no process to check.
        if (const pid_t grandchild = read_pid(pid_file)) {
            for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(alive(grandchild)) << "the tool's own child survived";
        }
    }
}

TEST(ToolRun, AToolThatNeverStopsWritingStillTimesOut) {
    CancelToken token;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_tool_with_deadline(sh("while :; do echo flood; done"), 300ms, token);
    EXPECT_EQ(run.error.kind, ToolRunErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ToolRun, ATokenFiredWhileRunningCancels) {
    CancelToken token;
    // The thread holds its own copy of the token, so this also shows that copies share one
    // cancelled state.
    std::thread canceller([token] {
        std::this_thread::sleep_for(150ms);
        token.cancel();
    });
    auto run = run_tool_with_deadline(sh("sleep 30"), 20s, token);
    canceller.join();
    EXPECT_EQ(run.error.kind, ToolRunErrorKind::Cancelled);
}

TEST(ToolRun, AWaitForAToolStillWritingLastsItsWholeLimit) {
    // Waits of a few milliseconds, where cutting the time left to whole ones would end each early.
    auto child = tsn::platform::process::spawn_child({"/bin/sleep", {"5"}}, tsn::platform::process::Streams::Pipe);
    ASSERT_TRUE(child) << child.error();
    for (const auto limit : {1ms, 3ms, 7ms}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE((*child)->collect_for(limit));
        EXPECT_GE(std::chrono::steady_clock::now() - started, limit) << limit.count() << " ms";
    }
    // Ends the sleep now, so that the collect below can succeed well inside its 5 s.
    if (const auto pid = (*child)->pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE((*child)->collect_for(5s));
}

TEST(ToolRun, AStoppedToolWhoseOutputStaysOpenIsGivenUpAfterTheDrainWait) {
    // A process outside the group keeps the pipe open, so collecting never ends.
    auto& logs = tools_test::LogCapture::get();
    logs.clear();
    CancelToken token;
    const auto started = std::chrono::steady_clock::now();
    // The deadline of 1000 ms plus the drain wait of 500 ms gives the lower bound of 1500. setsid
    // moves its sleep out of the group, so the kill misses it and it holds the pipe for about 4 s;
    // ending before 3500 shows that the run did not wait for that.
    auto run = run_tool_with_deadline(sh("setsid sleep 4 & sleep 30"), 1000ms, token, 500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.error.kind, ToolRunErrorKind::TimedOut);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 3500ms);
    const auto late = logs.with_message("A killed tool did not exit in time");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(late[0].fields.contains("pid"));
}

TEST(ToolRun, StoppingAToolThatIsGoneFallsBackAndLogsBothSteps) {
    auto& logs = tools_test::LogCapture::get();
    logs.clear();
    const std::uint32_t gone = 1u << 30;  // above any pid the system hands out
    tsn::tools::kill_process_tree(gone);
    // Killing the group fails first, then the fallback fails to open the process; one line is
    // expected for each step.
    for (const char* message : {"Failed to kill a tool's process tree; killing the tool only", "Failed to open a tool to kill it"}) {
        const auto lines = logs.with_message(message);
        ASSERT_EQ(lines.size(), 1u) << message;
        EXPECT_EQ(lines[0].fields["pid"], gone) << message;
        EXPECT_FALSE(lines[0].fields["error"].get<std::string>().empty()) << message;
    }
}

TEST(WarmUp, VersionCheckOutcomes) {
    tools_test::TempHome home;
    struct Case {
        std::string script;  // empty: no program at all
        std::chrono::milliseconds deadline;
        std::optional<std::string> want;  // prefix of the failure text
    };
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho 2025.10.22\n", 10s, std::nullopt},
        {"#!/bin/sh\nexit 2\n", 10s, std::string("yt-dlp --version exited with exit code: 2")},
        {"#!/bin/sh\nsleep 30\n", 200ms, std::string("The download timed out")},
        {"", 10s, std::string("Failed to run yt-dlp: ")},
    };
    // Numbers the programs, so the last case, which writes no file, does not find one from an
    // earlier case.
    int n = 0;
    for (const auto& c : cases) {
        const auto program = home.root / ("yt-dlp-" + std::to_string(n++));
        if (!c.script.empty()) tools_test::write_file(program, c.script, true);
        const auto got = tsn::tools::ytdlp_version_check(program, c.deadline);
        if (!c.want) {
            EXPECT_FALSE(got) << *got;
        } else {
            ASSERT_TRUE(got) << c.script;
            EXPECT_EQ(got->rfind(*c.want, 0), 0u) << *got;
        }
    }
}
