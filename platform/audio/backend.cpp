#include "platform/audio/backend.hpp"

#include "platform/audio/pipewire/pipewire_backend.hpp"
#include "platform/audio/pulse/pulse_backend.hpp"
#include "platform/audio/sim/simulation.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tsn::platform::audio {
namespace {
std::mutex g_mutex;
std::shared_ptr<Backend> g_backend;

std::shared_ptr<Backend> choose() {
    const char* env = std::getenv("TSN_AUDIO_BACKEND");
    std::string_view want = env ? env : "auto";
    if (want == "pipewire" || want == "auto") {
        std::string error;
        if (auto pw = pipewire::PipeWireBackend::connect(error)) return pw;
        if (want == "pipewire") std::fprintf(stderr, "audio: PipeWire is not reachable (%s); trying PulseAudio\n", error.c_str());
    }
    if (want != "simulated") {
        std::string error;
        if (auto pulse = pulse::PulseBackend::connect(error)) return pulse;
        if (want == "pulse") std::fprintf(stderr, "audio: PulseAudio is not reachable (%s); using the simulation\n", error.c_str());
    }
    return nullptr;  // the simulation installs itself
}
}  // namespace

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
