#pragma once
// The backend behind the platform interfaces, chosen once per process.
//
// TSN_AUDIO_BACKEND selects it: "simulated" (the test setting), "pulse", "pipewire", or unset/"auto":
// the running sound server (native PipeWire when its daemon answers, else PulseAudio), reconnected
// whenever it goes away or is not up yet (ServerLink). There is no silent fall-back to the
// simulation. Tests that need a particular backend install it with `install_backend` before the
// first audio call.

#include "platform/audio/interfaces.hpp"

#include <ctime>
#include <memory>
#include <string>

namespace tsn::platform::audio {

// The clock of the sound-server backends and their streams: CLOCK_MONOTONIC in 100 ns units.
inline std::uint64_t monotonic_100ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual std::shared_ptr<DeviceEnumerator> enumerator() = 0;
    // Activation of the current default of `flow`, always completing on a worker thread.
    virtual Status activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                                    std::shared_ptr<ActivateOperation>& operation) = 0;
    virtual std::uint64_t now_100ns() = 0;
    // Whether the sound server behind it still answers.
    virtual bool connected() { return true; }
    // Why there is no sound server now; empty while connected.
    virtual std::string problem() { return {}; }
    // processing_frames() changed: a backend that asks the server for a cycle asks again.
    virtual void processing_frames_changed() {}
};

// The result a backend hands an activation handler.
class CompletedActivation final : public ActivateOperation {
public:
    Status get_activate_result(Status& status, std::shared_ptr<AudioClient>& client) override {
        status = status_;
        client = client_;
        return code::kOk;
    }
    Status status_ = code::kFail;
    std::shared_ptr<AudioClient> client_;
};

// The process's backend; created on first use.
Backend& backend();
// Why the process's backend has no sound server now; empty while it has one.
std::string audio_server_problem();
// The frames at 48000 Hz that the process's capture processing takes at a time (0: any number,
// the server's cycle will do). A backend that can ask its server for a cycle asks for one that
// holds them, and for none of its own at 0. Set before the streams open, or while they run.
void set_processing_frames(std::uint32_t frames);
std::uint32_t processing_frames();
// Installs a backend; false when one is already in use.
bool install_backend(std::shared_ptr<Backend> b);

}  // namespace tsn::platform::audio
