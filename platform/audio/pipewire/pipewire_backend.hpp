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
// rings. The device list is kept from the registry and the "default" metadata.

#include "platform/audio/server_backend.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tsn::platform::audio::pipewire {

// server_name is the node's node.name.
struct NodeInfo : ServerDevice {
    NodeInfo() {
        rate = 48000;
        channels = 2;
    }
    std::uint32_t node_id = 0;
};

using Snapshot = DeviceSnapshot<NodeInfo>;  // default names are node names

class PipeWireBackend final : public ServerBackend<NodeInfo> {
public:
    // Connects to the PipeWire daemon the environment names (PIPEWIRE_REMOTE,
    // PIPEWIRE_RUNTIME_DIR) within `timeout_ms`; null with `error` set when none answers.
    static std::shared_ptr<PipeWireBackend> connect(std::string& error, int timeout_ms = 1500);
    ~PipeWireBackend() override;
    void processing_frames_changed() override;

    struct Impl;

private:
    PipeWireBackend();
    Impl& impl() const;
};

}  // namespace tsn::platform::audio::pipewire
