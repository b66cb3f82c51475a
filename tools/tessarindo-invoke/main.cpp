// Runs one command against the real back-end state, without a window:
//   tessarindo-invoke [--automation] COMMAND ['{"key": value, ...}']
// --automation makes the test overrides count (TSN_CLOUD_API_BASE, TSN_TOOLS_*, ...), as in the app.
// Prints the JSON answer and exits 0, or prints the error and exits 1. Events the command emits
// are printed to standard error as "event NAME PAYLOAD".
#include "infrastructure/log/logger.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "lib/app_core.hpp"
#include "lib/setup.hpp"
#include "records/node.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

class PrintingEmitter final : public tsn::lib::Emitter {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mu_);
        if (!quiet_) std::cerr << "event " << event << ' ' << payload << std::endl;
    }
    // Nothing more is printed: the answer comes last.
    void quiet() {
        std::lock_guard lock(mu_);
        quiet_ = true;
    }

private:
    std::mutex mu_;
    bool quiet_ = false;
};

// Log lines reach standard error through a stream of their own, which `silence_console` points at
// /dev/null: the back end's threads log on after the answer, and the error must stay the last line.
std::FILE* console_stream() {
    static std::FILE* const stream = [] {
        std::FILE* f = nullptr;
        if (const int fd = ::dup(STDERR_FILENO); fd >= 0) f = ::fdopen(fd, "w");
        if (!f) return stderr;
        std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }();
    return stream;
}

void silence_console() {
    std::FILE* stream = console_stream();
    if (stream == stderr) return;
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, ::fileno(stream));
        ::close(null);
    }
}

int usage() {
    std::cerr << "usage: tessarindo-invoke [--automation] COMMAND ['{\"key\": value, ...}']\n"
                 "  --automation  honour the test overrides (TSN_CLOUD_API_BASE, TSN_TOOLS_*, ...), as the app does\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--automation") {
        tsn::overrides::honour_test_overrides();
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3) return usage();
    tsn::lib::Invocation invocation;
    invocation.command = argv[1];
    if (argc == 3) {
        std::string syntax;
        auto args = tsn::records::parse_value(argv[2], &syntax);
        if (!args) {
            std::cerr << "tessarindo-invoke: the arguments are not JSON: " << syntax << '\n';
            return usage();
        }
        invocation.arguments = std::move(*args);
    }

    // Standard output is the answer; log lines go to standard error (and the day's log file).
    tsn::log::init_logging(console_stream());

    PrintingEmitter emitter;
    auto core = std::make_unique<tsn::lib::AppCore>(emitter);
    if (auto error = core->setup()) {
        emitter.quiet();
        silence_console();
        std::cerr << *error << '\n';
        tsn::lib::end_process(1);
    }

    std::promise<tsn::lib::Reply> answered;
    auto answer = answered.get_future();
    invocation.responder = tsn::lib::Responder([&answered](tsn::lib::Reply r) { answered.set_value(std::move(r)); });
    core->dispatcher().dispatch(std::move(invocation));
    const tsn::lib::Reply reply = answer.get();
    tsn::log::flush_logs(std::chrono::seconds(2));
    emitter.quiet();
    silence_console();

    if (reply.ok) {
        std::cout << reply.json << std::endl;
        tsn::lib::end_process(0);
    }
    // A text error is shown as its text, any other error value as JSON.
    auto error = tsn::records::parse_value(reply.json, nullptr);
    std::cerr << (error && error->is_string() ? error->get<std::string>() : reply.json) << std::endl;
    tsn::lib::end_process(1);
}
