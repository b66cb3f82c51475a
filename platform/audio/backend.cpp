/*
 * Chooses the audio backend of the process on first use and keeps it in one slot that is filled
 * once and never replaced. backend() returns what the slot holds, or else picks by
 * TSN_AUDIO_BACKEND and falls back to the simulation. The first install wins, so a backend must be
 * installed before first use to take effect.
 */
#include "platform/audio/backend.hpp"

#include "platform/audio/pipewire/pipewire_backend.hpp"
#include "platform/audio/pulse/pulse_backend.hpp"
#include "platform/audio/server_link.hpp"
#include "platform/audio/sim/simulation.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tsn::platform::audio {
namespace {
std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;
std::atomic<std::uint32_t> g_processing_frames{0};

// One try at the sound server that `want` names: "auto" takes native PipeWire when its daemon
// answers, else PulseAudio (PipeWire's PulseAudio server answers that too).
std::shared_ptr<Backend> connect_server(const std::string& want, std::string& error) {
    if (want == "pipewire" || want == "auto") {
        // Under "auto" a failed try falls through to PulseAudio, as does any name other than
        // "pipewire".
        if (auto pw = pipewire::PipeWireBackend::connect(error)) return pw;
        if (want == "pipewire") return nullptr;
    }
    return pulse::PulseBackend::connect(error);
}

std::shared_ptr<Backend> choose() {
    const char* env = std::getenv("TSN_AUDIO_BACKEND");
    std::string want = env && *env ? env : "auto";
    if (want == "simulated") return nullptr;  // the simulation installs itself
    // The lambda holds its own copy of the name, still "auto" where the link is given "running".
    return ServerLink::start(want == "auto" ? "running" : want,
                             [want](std::string& error) { return connect_server(want, error); });
}
}  // namespace

std::string audio_server_problem() { return backend().problem(); }

void set_processing_frames(std::uint32_t frames) {
    if (g_processing_frames.exchange(frames) == frames) return;
    // The pointer is copied under the lock and called after its release, so the backend may call
    // backend() in turn without deadlock.
    std::shared_ptr<Backend> b;
    {
        std::lock_guard lock(g_mutex);
        b = g_backend;
    }
    if (b) b->processing_frames_changed();
}

std::uint32_t processing_frames() { return g_processing_frames.load(); }

bool install_backend(std::shared_ptr<Backend> b) {
    std::lock_guard lock(g_mutex);
    if (g_backend) return false;
    g_backend = std::move(b);
    return true;
}

Backend& backend() {
    {
        std::lock_guard lock(g_mutex);
        if (g_backend) return *g_backend;
    }
    // The lock is not held here, since install_backend() takes it. If two threads both choose, the
    // later install is refused, and the second look at the slot gives both the winner.
    if (auto chosen = choose()) install_backend(std::move(chosen));
    {
        std::lock_guard lock(g_mutex);
        if (g_backend) return *g_backend;
    }
    sim::Simulation::instance();  // installs itself unless another backend won meanwhile
    std::lock_guard lock(g_mutex);
    return *g_backend;
}

}  // namespace tsn::platform::audio
