#pragma once
// The native PipeWire backend.
//
// Render endpoints are Audio/Sink nodes, capture endpoints Audio/Source nodes; a capture stream in
// loopback on a sink records the sink's monitor ports. Ids and names follow the PulseAudio
// backend ("sink:NODE_NAME", "source:NODE_NAME"; names are the node descriptions), so a device
// keeps its identity whichever of the server's two faces is used.
//
// Float streams at the graph's rate whose channels match the device's ports one to one are lanes
// of one filter node, the mixing node, whose ports the backend links to the devices itself: the
// graph then wakes the process once a cycle for all of them, and each cycle runs the render lanes
// before the capture lanes. A lane is linked to the device it opened on and fails when that
// device goes (the host reopens a default stream when the default changes). Other streams are
// PipeWire streams of their own, which convert: pinned to an enumerated endpoint's node (they
// fail instead of moving when it goes), or following the server's default. Callbacks run on
// PipeWire's real-time data thread and only move frames through the stream core's lock-free
// rings. The device list is kept from the registry and the "default" metadata; changes reach
// notification clients on a thread of their own.

#include "platform/audio/backend.hpp"
#include "platform/audio/notification_hub.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tsn::platform::audio::pipewire {

struct NodeInfo {
    std::string id;         // "sink:NAME" or "source:NAME"
    std::string node_name;  // the node's node.name
    std::string description;
    DataFlow flow = DataFlow::Render;
    std::uint32_t node_id = 0;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
};

struct Snapshot {
    std::vector<NodeInfo> devices;  // sinks, then sources, each in registry order
    std::string default_sink;       // node names
    std::string default_source;
};

class PipeWireBackend final : public Backend, public std::enable_shared_from_this<PipeWireBackend> {
public:
    // Connects to the PipeWire daemon the environment names (PIPEWIRE_REMOTE,
    // PIPEWIRE_RUNTIME_DIR) within `timeout_ms`; null with `error` set when none answers.
    static std::shared_ptr<PipeWireBackend> connect(std::string& error, int timeout_ms = 1500);
    ~PipeWireBackend() override;

    const char* name() const override { return "pipewire"; }
    std::shared_ptr<DeviceEnumerator> enumerator() override;
    Status activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                            std::shared_ptr<ActivateOperation>& operation) override;
    std::uint64_t now_100ns() override;
    bool connected() override;

    // The server's current devices; false once the connection is gone.
    bool snapshot(Snapshot& out);
    std::thread::id notification_thread_id() const;

    struct Impl;

private:
    PipeWireBackend();
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsn::platform::audio::pipewire
