#pragma once
// The base of the sound-server backends (PulseAudio, PipeWire): the platform interfaces the host
// calls (the enumerator, endpoints with their property stores, endpoint collections, the default
// activation and the device notifications), written once over a connection that each backend
// implements in its own server's terms (server_connection.hpp). ServerBackend is defined, and
// made for each backend's device record, in server_backend.cpp.
//
// Render endpoints are the server's sinks and capture endpoints its sources, with the ids
// "sink:NAME" and "source:NAME" (NAME: the server's name of the device) and the devices'
// descriptions as names. Changes reach notification clients on a thread of their own.

#include "platform/audio/backend.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tsn::platform::audio {

// What every server says of a device; a backend's device record adds its own.
struct ServerDevice {
    std::string id;           // "sink:NAME" or "source:NAME"
    std::string server_name;  // NAME: the server's name of the sink or source
    std::string description;
    bool server_virtual = false;  // a sink the server reports as virtual
    DataFlow flow = DataFlow::Render;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

inline std::string device_id(DataFlow flow, const std::string& server_name) {
    return (flow == DataFlow::Capture ? "source:" : "sink:") + server_name;
}

// The server's devices at one moment.
template <class Device>
struct DeviceSnapshot {
    std::vector<Device> devices;  // sinks, then sources, each in the server's order
    std::string default_sink;     // server names
    std::string default_source;

    // The device `id` names, or for an empty id the default of `flow`; null when there is none.
    const Device* find(const std::string& id, DataFlow flow = DataFlow::All) const {
        std::string want = id;
        if (want.empty()) {
            const std::string& def = flow == DataFlow::Capture ? default_source : default_sink;
            if (def.empty()) return nullptr;
            want = device_id(flow, def);
        }
        for (const Device& d : devices)
            if (d.id == want) return &d;
        return nullptr;
    }
};

template <class Device>
class ServerConnection;

template <class Device>
class ServerBackend : public Backend, public std::enable_shared_from_this<ServerBackend<Device>> {
public:
    using Snapshot = DeviceSnapshot<Device>;
    ~ServerBackend() override;

    const char* name() const override { return name_; }
    std::shared_ptr<DeviceEnumerator> enumerator() override { return enumerator_; }
    Status activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                            std::shared_ptr<ActivateOperation>& operation) override;
    std::uint64_t now_100ns() override { return monotonic_100ns(); }
    bool connected() override;

    // The server's current devices; false when it does not answer.
    bool snapshot(Snapshot& out);
    std::thread::id notification_thread_id() const;

protected:
    ServerBackend(const char* name, std::unique_ptr<ServerConnection<Device>> server);
    // Makes the enumerator; called once the connection is up.
    void serve();
    ServerConnection<Device>& server() const { return *server_; }

private:
    const char* name_;
    std::unique_ptr<ServerConnection<Device>> server_;
    std::shared_ptr<DeviceEnumerator> enumerator_;
};

}  // namespace tsn::platform::audio
