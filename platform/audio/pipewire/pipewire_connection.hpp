#pragma once
// Inside the PipeWire backend: its connection to the daemon (the registry's view of the graph,
// the mixing node and the open streams) and the base of what carries a stream, a lane of the
// mixing node (mix_lane.hpp) or a plain stream of its own (plain_stream.hpp).

#include "platform/audio/pipewire/pipewire_backend.hpp"
#include "platform/audio/server_connection.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tsn::platform::audio::pipewire {


// A capture filter that works in 10 ms frames needs the graph to wake the mix no more often: the
// mixing node then asks for that quantum. A server that rounds its quantum to a power of two (the
// default) rounds it down, and is asked for the next one up. Without such a filter the node asks
// for none and runs at the graph's quantum, as the server's own loopback does.
constexpr std::uint32_t kMixFrames = 480;
constexpr std::uint32_t kPowerOfTwoMixFrames = 512;
constexpr std::uint32_t kRate = 48000;
constexpr int kOpTimeoutMs = 3000;
// A lane whose ports have not had buffers for this many cycles in a row this long after linking
// is made again, at most this often.
constexpr std::uint32_t kLaneFedCycles = 8;
constexpr int kLaneFedWaitMs = 400;
constexpr int kLaneAttempts = 3;
// A capture lane's links outlive its stream this long, for the next stream on the same device
// (a rebuilt capture path) to take over: unlinking and linking again splits the graph and moves
// the device, and every other client recording it, to another driver and back.
constexpr std::uint64_t kParkedLaneNs = 2'000'000'000ull;
constexpr std::uint32_t kAdoptedFedCycles = 2;
// At most this much of skipped graph time is made up for (100 ms).
constexpr std::uint64_t kMaxSkippedFrames = kRate / 10;
// Streams the mixing node carries at once, and the longest graph cycle it moves whole.
constexpr std::size_t kMaxLanes = 16;
constexpr std::uint32_t kLaneFrames = 8192;


// One driver runs all of this process's nodes, its streams and the mixing node's lanes, so a
// capture cycle and the render cycle that takes it come in step, as through the server's own
// loopback.
inline void join_node_group(pw_properties* props) {
    pw_properties_setf(props, PW_KEY_NODE_GROUP, "tessarindo-%d", static_cast<int>(getpid()));
}

// S24In32, the high 24 bits of a 32-bit word, has the same bytes as S32.
inline constexpr SampleCode<spa_audio_format> kSampleFormats[] = {
    {SampleKind::U8, SPA_AUDIO_FORMAT_U8},        {SampleKind::S16, SPA_AUDIO_FORMAT_S16_LE},
    {SampleKind::S24In32, SPA_AUDIO_FORMAT_S32_LE}, {SampleKind::S32, SPA_AUDIO_FORMAT_S32_LE},
    {SampleKind::F32, SPA_AUDIO_FORMAT_F32_LE},     {SampleKind::F64, SPA_AUDIO_FORMAT_F64_LE}};

class Carrier;
class MixLane;
class PlainStream;

// A link the backend made between a lane's port and a device's; `self` is the stream on the lane
// (none while the lane is parked).
struct LaneLink {
    Carrier* self = nullptr;
    pw_thread_loop* loop = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool failed = false;
};

// A capture lane whose stream closed, still linked to its device (loop thread).
struct ParkedLane {
    std::uint32_t node = 0;
    bool monitor = false;
    std::array<std::uint32_t, 2> peers{};
    std::uint32_t channels = 0;
    std::vector<void*> ports;
    std::vector<std::unique_ptr<LaneLink>> links;
    std::uint64_t parked_at_ns = 0;
};

// A cycle of the mixing node, as every lane takes it.
struct LaneCycle {
    std::uint32_t frames = 0;
    std::uint32_t skipped = 0;  // frames of the graph cycles before it that the node missed
    std::uint32_t rate = 0;     // the graph's
    std::uint32_t driver = 0;   // the node driving the graph
    std::uint64_t serial = 0;   // the node's cycles counted from 1
};

// The mixing node: one filter node whose ports carry every float stream at the graph's rate,
// linked to the devices by us, so the graph wakes this process once a cycle for all of them
// (loop thread). Its lanes, the streams it runs, belong to the data thread.
class MixingNode {
public:
    explicit MixingNode(PipeWireBackend::Impl& impl) : impl(impl) {}

    pw_filter* filter = nullptr;
    spa_hook filter_listener{};
    pw_filter_state filter_state = PW_FILTER_STATE_UNCONNECTED;
    std::uint32_t lane_serial = 0;
    std::array<MixLane*, kMaxLanes> lanes{};
    std::size_t lane_count = 0;
    // Capture lanes without a stream, until one takes them over or they expire (loop thread).
    // Their ports are read on the data thread as a lane's are, and what comes is dropped: a port
    // left unread is given no buffers when read again.
    std::vector<ParkedLane> parked;
    std::array<void*, 2 * kMaxLanes> parked_ports{};
    std::size_t parked_port_count = 0;
    // Adds or takes off ports read and dropped, on the data thread; false when full. With a lane,
    // the lane goes off the lanes as its ports are parked, or on as they are taken over, between
    // the same two cycles.
    bool set_parked_ports(const std::vector<void*>& ports, bool add, MixLane* lane = nullptr);
    spa_source* park_timer = nullptr;
    // Lane ports whose links are going: removed once the server has taken the links down, so
    // that it never sets up or clears a port the node no longer has (loop thread).
    std::vector<std::pair<int, std::vector<void*>>> retiring;
    // Takes a parked lane's links down and its ports after them (loop locked).
    void unpark_locked(ParkedLane& lane);
    void retire_ports_locked(std::vector<void*> ports);
    void expire_parked_locked(bool all);
    std::uint64_t cycle_end = 0;  // graph position after the node's last cycle
    bool cycle_known = false;
    std::uint64_t cycles = 0;  // data thread
    std::atomic<std::uint32_t> graph_rate{kRate};
    // The graph's quantum at the node's last cycle (0 before its first).
    std::atomic<std::uint32_t> graph_quantum{0};
    // Streams open as nodes of their own; while there is one, the lanes keep the graph's time.
    std::atomic<std::uint32_t> own_streams{0};

    std::atomic<std::uint32_t> filter_node{SPA_ID_INVALID};
    bool filter_running() const {
        return filter_state == PW_FILTER_STATE_PAUSED || filter_state == PW_FILTER_STATE_STREAMING;
    }
    // The streams on the mixing node, from their first step onto it until they leave it (the
    // connection's mutex).
    std::vector<MixLane*> on_lanes;
    // The mixing node, made on first use (loop locked); false when it cannot run.
    bool ensure_filter_locked();
    // The node's latency property for processing_frames() ("" for none), and the one it asked for
    // ("" while it follows the graph).
    std::string wanted_latency() const;
    std::string asked_latency;
    // Asks the graph for the quantum processing_frames() wants, where it asked for another (loop
    // locked). The graph moves to it between two cycles; the lanes take any size.
    void ask_quantum_locked();
    // Ends the mixing node once no stream is on it (loop locked). The graph pauses a node whose
    // last links went, and did not run it again for the ports and links of a later stream (whose
    // lanes then fail unfed): the next stream gets a node of its own.
    void drop_idle_filter_locked();
    // Adds or takes off a stream of the mixing node, on the data thread; false when full.
    bool set_lane(MixLane* port, bool add);
    void on_filter_state(pw_filter_state state);

private:
    PipeWireBackend::Impl& impl;
};

struct PipeWireBackend::Impl final : ServerConnection<NodeInfo> {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    pw_proxy* metadata = nullptr;
    spa_hook metadata_listener{};
    int pending_seq = -1;
    bool synced = false;

    // A device node and its bound proxy (the proxy and hook: loop thread only).
    struct Node {
        Impl* impl = nullptr;
        NodeInfo info;
        bool device = true;  // else another client's recording stream
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };

    // Guards the node list, the defaults and the open ports; the loop thread writes them.
    std::mutex mutex;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
    std::string default_sink;
    std::string default_source;
    std::vector<Carrier*> ports;
    // The running capture stream, which a render cycle fills in for (data thread only).
    PlainStream* in_step_capture = nullptr;

    // A port of another node, for linking the mixing node to a device.
    struct GraphPort {
        std::uint32_t node = 0;
        bool output = false;
        bool monitor = false;
        std::string name;
        std::string channel;
    };
    std::map<std::uint32_t, GraphPort> graph_ports;  // by global id; mutex
    // Links between nodes, by global id, and the link group of every node that has one (a
    // loopback's two halves share theirs): what plays into a node can be followed through the
    // graph (mutex).
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> graph_links;  // output node, input node
    std::map<std::uint32_t, std::string> link_groups;
    // Recording streams of other clients, bound for their link groups (mutex).
    std::map<std::uint32_t, std::unique_ptr<Node>> stream_nodes;
    // True when what plays into node `from` reaches node `to` through a loopback: along links,
    // not through the mixing node, and from a loopback's capture half to its source (mutex
    // held). The server sees a loop of links alone and carries it a cycle late; one through a
    // loopback it does not see, and a node on both ends waits on itself.
    bool loops_back_locked(std::uint32_t from, std::uint32_t to) const;
    // The quantum that fits a 10 ms frame, from the server's rounding.
    std::atomic<std::uint32_t> period_frames{kPowerOfTwoMixFrames};
    // The quantum the graph runs at when no node asks for one.
    std::atomic<std::uint32_t> default_quantum{1024};

    MixingNode mix{*this};

    pw_loop* data_loop() const { return pw_data_loop_get_loop(pw_context_get_data_loop(context)); }

    // Waits (loop locked) until `done` or the timeout; false on timeout or a lost connection.
    template <class Pred>
    bool wait_locked(Pred done, int timeout_ms) {
        timespec abstime{};
        pw_thread_loop_get_time(loop, &abstime, static_cast<std::int64_t>(timeout_ms) * SPA_NSEC_PER_MSEC);
        while (!done() && live.load()) {
            if (pw_thread_loop_timed_wait_full(loop, &abstime) == -ETIMEDOUT) break;
        }
        return done();
    }

    void lock() { pw_thread_loop_lock(loop); }
    void unlock() { pw_thread_loop_unlock(loop); }

    // One round trip to the server (loop locked): everything it sent before has arrived.
    bool roundtrip_locked() {
        synced = false;
        pending_seq = pw_core_sync(core, PW_ID_CORE, pending_seq);
        return wait_locked([&] { return synced; }, kOpTimeoutMs);
    }

    bool snapshot(Snapshot& out) override {
        if (!live.load()) return false;
        std::lock_guard lock(mutex);
        Snapshot s;
        for (auto flow : {DataFlow::Render, DataFlow::Capture})
            for (auto& [id, n] : nodes)
                if (n->info.flow == flow) s.devices.push_back(n->info);
        s.default_sink = default_sink;
        s.default_source = default_source;
        out = std::move(s);
        return true;
    }

    std::unique_ptr<StreamPort> make_port(std::shared_ptr<Backend> owner, std::string id, DataFlow flow) override;

    void on_global(std::uint32_t id, const char* type, const spa_dict* props);
    void note_link_group(std::uint32_t node, const spa_dict* props) {
        const char* group = spa_dict_lookup(props, "node.link-group");
        std::lock_guard lock(mutex);
        if (group && *group) link_groups[node] = group;
        else link_groups.erase(node);
    }
    void on_global_remove(std::uint32_t id);
    void on_metadata(std::uint32_t subject, const char* key, const char* value);
};

using Impl = PipeWireBackend::Impl;

// What carries an open stream to the server: a lane of the mixing node or a plain stream. The
// connection knows it (Impl::ports) from before it opens until its teardown.
class Carrier {
public:
    Carrier(Impl* impl, StreamCore& core, const OpenRequest& req, std::uint32_t node_id)
        : impl_(impl), core_(&core), capture_(req.capture), node_id_(node_id), block_align_(req.format.block_align),
          rate_(req.format.rate), kind_(req.format.kind) {}
    virtual ~Carrier() = default;
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    virtual Status start() = 0;
    virtual Status stop() = 0;
    virtual Status reset(StreamCore& core) = 0;
    // Leaves the connection's ports and ends the server's side, if any (loop locked).
    void teardown_locked() {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->ports.erase(std::remove(impl_->ports.begin(), impl_->ports.end(), this), impl_->ports.end());
        }
        end_locked();
    }
    // A device node went away (loop thread, backend mutex held).
    virtual void node_removed(std::uint32_t node_id) = 0;
    void server_gone() {
        if (opened_ && !closing_) core_->server_invalidate();
    }
    void set_opened(bool opened) { opened_ = opened; }
    bool capture() const { return capture_; }
    std::uint32_t node_id() const { return node_id_; }

protected:
    virtual void end_locked() = 0;

    Impl* impl_;
    StreamCore* core_;
    bool capture_;
    bool opened_ = false;  // set up: losing the stream now invalidates it
    bool closing_ = false;
    std::uint32_t node_id_;  // the device's node at open; a pinned stream fails with it
    std::uint32_t block_align_;
    std::uint32_t rate_;
    SampleKind kind_;
};

}  // namespace tsn::platform::audio::pipewire
