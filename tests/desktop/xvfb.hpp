#pragma once
// A private X server for window tests: Xvfb on a display number it picks itself, loopback only,
// stopped with its owner (and with the process, should that die first). `start` is false when
// Xvfb is not installed or does not come up.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tsn::testing {

class Xvfb {
public:
    ~Xvfb() { stop(); }

    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // Goes with the test process, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number once it accepts clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    // One server for the whole test process (GTK keeps its display connection until exit).
    static Xvfb* shared() {
        static Xvfb server;
        static bool started = installed() && server.start();
        return started ? &server : nullptr;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    const std::string& display() const { return display_; }

    static bool installed() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tsn::testing
