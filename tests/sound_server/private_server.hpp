#pragma once
// A sound server of a test's own (scripts/audio-server under a temporary folder, or
// scripts/pipewire-server when the shared one is PipeWire), which the test may stop and start
// again without disturbing the shared one. PULSE_SERVER (and PIPEWIRE_RUNTIME_DIR) name its
// sockets from construction on, before it first runs, so make it before the first audio call.

#include "sound_server/server_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

namespace sound_server_test {

inline std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class PrivateServer {
public:
    // `mic_file`: what the server's microphone plays in a loop (its default tone when empty).
    explicit PrivateServer(std::filesystem::path mic_file = {}) : mic_file_(std::move(mic_file)) {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("tsn-server-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        const char* source = std::getenv("TSN_SOURCE_DIR");
        pipewire_ = server_is_pipewire();
        script_ = std::filesystem::path(source ? source : ".") / "scripts" / (pipewire_ ? "pipewire-server" : "audio-server");
        if (pipewire_) {
            ::setenv("PULSE_SERVER", ("unix:" + (base() / "runtime" / "pulse" / "native").string()).c_str(), 1);
            ::setenv("PIPEWIRE_RUNTIME_DIR", (base() / "runtime").c_str(), 1);
        } else {
            ::setenv("PULSE_SERVER", ("unix:" + (base() / "runtime" / "native").string()).c_str(), 1);
        }
    }
    ~PrivateServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool pipewire() const { return pipewire_; }
    // The server's own folder: its config/ is the user's configuration folder of the server.
    std::filesystem::path base() const { return dir_ / (pipewire_ ? "pipewire-server" : "audio-server"); }
    // The script a PulseAudio server runs when its user has none of its own (the system's).
    std::filesystem::path system_script() const { return base() / "default.pa"; }

    bool start() {
        const std::string mic = mic_file_.empty() ? "" : "TSN_MIC_FILE=" + shell_quoted(mic_file_.string()) + " ";
        std::istringstream out(run(mic + shell_quoted(script_.string()) + " start " + shell_quoted(dir_.string())));
        bool started = false;
        for (std::string line; std::getline(out, line);)
            if (line.rfind("export PULSE_SERVER=", 0) == 0) started = line.substr(20) == std::getenv("PULSE_SERVER");
        return started;
    }
    void stop() { run(shell_quoted(script_.string()) + " stop " + shell_quoted(dir_.string()) + " || true"); }
    // pactl against this server.
    std::string pactl(const std::string& args) const { return run("pactl " + args); }

private:
    std::filesystem::path dir_;
    std::filesystem::path script_;
    std::filesystem::path mic_file_;
    bool pipewire_ = false;
};

}  // namespace sound_server_test
