// Quick commands while long ones hang: 1,000 quick calls ("play_sound" of a cached sound and
// "get_settings", in turn, one after another) first with nothing else running, then while 16 long
// commands hang: 8 "youtube_search" on a yt-dlp that does not end and 8 "check_ytdlp_update"
// against a release server that takes the connection and never answers, and once more alone
// after they ended. Prints the quick calls' latency from dispatch to answer with and without the
// hanging commands (both runs alone pooled) and the ratio of their p99.
// Usage: long_commands_bench [quick calls]
#include "application/tools/commands.hpp"
#include "application/mixing/commands.hpp"
#include "application/settings/commands.hpp"
#include "application/sound/commands.hpp"
#include "application/web_import/commands.hpp"
#include "application/engine/state.hpp"
#include "lib/dispatcher.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "sound/fixtures.hpp"
#include "support/command_rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace sim = tsn::platform::audio::sim;

constexpr int kHangingSearches = 8;
constexpr int kHangingChecks = 8;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

void report(const char* what, const std::vector<double>& v) {
    std::printf("%-34s median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu calls)\n", what, at(v, 0.5),
                at(v, 0.9), at(v, 0.99), at(v, 1.0), v.size());
}

using bench_rig::call;
using bench_rig::start;

// A release host that takes every connection and never answers until it is closed.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard lock(mu_);
                if (closing_) {
                    ::close(c);
                    return;
                }
                held_.push_back(c);
            }
        });
    }
    ~SilentServer() { close(); }
    int port() const { return port_; }
    std::size_t held() {
        std::lock_guard lock(mu_);
        return held_.size();
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            if (closing_) return;
            closing_ = true;
            for (int c : held_) ::close(c);
            held_.clear();
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> held_;
    bool closing_ = false;
};

std::vector<double> quick_calls(tsn::lib::Dispatcher& d, const std::string& play_args, int n) {
    std::vector<double> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        const bool play = i % 2 == 0;
        const auto begin = Clock::now();
        const auto r = play ? call(d, "play_sound", play_args) : call(d, "get_settings", "{}");
        out.push_back(ms_since(begin));
        if (!r.ok) {
            std::fprintf(stderr, "%s failed: %s\n", play ? "play_sound" : "get_settings", r.json.c_str());
            std::exit(1);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int quick = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1000;
    ::setenv("TSN_AUDIO_BACKEND", "simulated", 1);
    tsn::sound::testing::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    // The hanging tool: a yt-dlp that runs until the bench lets it go.
    const fs::path bin = dir / "data" / "com.tessarindo.app" / "binaries";
    // It blocks on a pipe (no polling, no CPU) until the bench opens and closes its other end.
    const fs::path stop = dir / "stop";
    const fs::path started = dir / "started";
    ::mkfifo(stop.c_str(), 0600);
    fs::create_directories(bin / "yt-dlp-onedir");
    {
        std::ofstream script(bin / "yt-dlp-onedir" / "yt-dlp_linux");
        script << "#!/bin/sh\necho x >> '" << started.string() << "'\nread line < '" << stop.string()
               << "'\nexit 1\n";
    }
    fs::permissions(bin / "yt-dlp-onedir" / "yt-dlp_linux", fs::perms(0755));
    std::ofstream(bin / "manifest.json") << R"({"ytdlp_version": "2025.01.01", "ffmpeg_installed": true})";
    SilentServer silent;
    ::setenv("TSN_TOOLS_API_BASE", ("http://127.0.0.1:" + std::to_string(silent.port())).c_str(), 1);

    bench_rig::simulated_devices();
    const auto clip = bench_rig::write_clip(dir.path());

    bench_rig::App app;
    auto& dispatcher = app.dispatcher;
    auto& runtime = app.runtime;
    auto& state = app.state;
    tsn::settings::register_settings_commands(dispatcher.registry());
    tsn::web_import::register_web_import_commands(dispatcher.registry());
    tsn::tools::register_tool_commands(dispatcher.registry());
    const auto played = bench_rig::mix_with_cached_clip(dispatcher, *state, clip);
    if (!played) return 1;
    const std::string& play = *played;
    std::printf("%zu task workers; %d quick calls per run\n", runtime.worker_count(), quick);

    quick_calls(dispatcher, play, std::min(quick, 100));  // warm-up
    auto alone = quick_calls(dispatcher, play, quick);

    std::vector<std::future<tsn::lib::Reply>> hanging;
    for (int i = 0; i < kHangingSearches; ++i)
        hanging.push_back(start(dispatcher, "youtube_search", R"({"query":"air horn )" + std::to_string(i) + "\"}"));
    for (int i = 0; i < kHangingChecks; ++i) hanging.push_back(start(dispatcher, "check_ytdlp_update", "{}"));
    auto tools_running = [&] {
        std::ifstream in(started);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    const auto wait_from = Clock::now();
    while (tools_running() < kHangingSearches || silent.held() < static_cast<std::size_t>(kHangingChecks)) {
        if (Clock::now() - wait_from > std::chrono::seconds(20)) {
            std::fprintf(stderr, "the long commands did not all start (%d tools, %zu connections)\n", tools_running(),
                         silent.held());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto beside = quick_calls(dispatcher, play, quick);
    int still_hanging = 0;
    for (auto& f : hanging)
        if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++still_hanging;


    // Let the long commands end, then measure alone once more: the baseline is both runs alone,
    // before and after, so that a change of the machine's load during the run shows in it.
    silent.close();
    for (auto& f : hanging)
        while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const int fd = ::open(stop.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    const auto after = quick_calls(dispatcher, play, quick);
    alone.insert(alone.end(), after.begin(), after.end());

    report("quick, nothing else running", alone);
    report("quick, 16 long commands hanging", beside);
    std::printf("long commands still hanging after the run: %d of %zu\n", still_hanging, hanging.size());
    const double ratio = at(beside, 0.99) / at(alone, 0.99);
    std::printf("p99 ratio (hanging / alone): %.2f (target <= 2)%s\n", ratio, ratio <= 2 ? "" : ": missed");
    bench_rig::stop_mixing(dispatcher, *state);
    return ratio <= 2 ? 0 : 1;
}
