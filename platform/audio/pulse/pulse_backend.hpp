#pragma once
// The PulseAudio backend (also serves PipeWire's PulseAudio server).
//
// Render endpoints are sinks, capture endpoints are sources other than monitors; a capture
// stream in loopback on a sink records its monitor. Names are the devices' descriptions.
// Streams opened on an enumerated endpoint are pinned to it (they fail instead of moving when
// it goes); streams from the default activation follow the server's default. Capture endpoints
// report a float mix format and open in any integer or float format up to 32 bits. The device
// list is kept by subscription.

#include "platform/audio/server_backend.hpp"

#include <memory>
#include <string>

namespace tsn::platform::audio::pulse {

struct DeviceInfo : ServerDevice {
    int sample_format = 0;  // the server's sample format code
};

using Snapshot = DeviceSnapshot<DeviceInfo>;

class PulseBackend final : public ServerBackend<DeviceInfo> {
public:
    // Connects to the server named by PULSE_SERVER (or the default one) within `timeout_ms`;
    // null with `error` set when none answers.
    static std::shared_ptr<PulseBackend> connect(std::string& error, int timeout_ms = 1500);
    ~PulseBackend() override;

    struct Impl;

private:
    PulseBackend();
    Impl& impl() const;
};

}  // namespace tsn::platform::audio::pulse
