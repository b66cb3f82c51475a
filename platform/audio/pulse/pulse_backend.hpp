#pragma once
// The PulseAudio backend (also serves PipeWire's PulseAudio server).
//
// Render endpoints are sinks, capture endpoints are sources other than monitors; a capture
// stream in loopback on a sink records its monitor. Names are the devices' descriptions.
// Streams opened on an enumerated endpoint are pinned to it (they fail instead of moving when
// it goes); streams from the default activation follow the server's default. Capture endpoints
// report a float mix format and open in any integer or float format up to 32 bits. The device
// list is kept by subscription; changes reach notification clients on a thread of their own.

#include "platform/audio/backend.hpp"
#include "platform/audio/notification_hub.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tsn::platform::audio::pulse {

struct DeviceInfo {
    std::string id;           // "sink:NAME" or "source:NAME"
    std::string server_name;  // the server's name of the sink or source
    std::string description;
    DataFlow flow = DataFlow::Render;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    int sample_format = 0;  // the server's sample format code
};

struct Snapshot {
    std::vector<DeviceInfo> devices;  // sinks, then sources, each in the server's order
    std::string default_sink;
    std::string default_source;
};

class PulseBackend final : public Backend, public std::enable_shared_from_this<PulseBackend> {
public:
    // Connects to the server named by PULSE_SERVER (or the default one) within `timeout_ms`;
    // null with `error` set when none answers.
    static std::shared_ptr<PulseBackend> connect(std::string& error, int timeout_ms = 1500);
    ~PulseBackend() override;

    const char* name() const override { return "pulse"; }
    std::shared_ptr<DeviceEnumerator> enumerator() override;
    Status activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                            std::shared_ptr<ActivateOperation>& operation) override;
    std::uint64_t now_100ns() override;
    bool connected() override;

    // The server's current devices; false when it does not answer.
    bool snapshot(Snapshot& out);
    std::thread::id notification_thread_id() const;

    struct Impl;

private:
    PulseBackend();
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsn::platform::audio::pulse
