#include "platform/audio/pipewire/pipewire_backend.hpp"

#include "platform/audio/priority.hpp"
#include "platform/audio/server_connection.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/node/io.h>
#include <spa/param/latency-utils.h>
#include <spa/param/props.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <string_view>

namespace tsn::platform::audio::pipewire {
namespace {

// The mix works in 10 ms frames, so the graph need not wake it more often: the mixing node asks
// for that quantum. A server that rounds its quantum to a power of two (the default) rounds it
// down, and is asked for the next one up.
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
void join_node_group(pw_properties* props) {
    pw_properties_setf(props, PW_KEY_NODE_GROUP, "tessarindo-%d", static_cast<int>(getpid()));
}

// S24In32, the high 24 bits of a 32-bit word, has the same bytes as S32.
constexpr SampleCode<spa_audio_format> kSampleFormats[] = {
    {SampleKind::U8, SPA_AUDIO_FORMAT_U8},        {SampleKind::S16, SPA_AUDIO_FORMAT_S16_LE},
    {SampleKind::S24In32, SPA_AUDIO_FORMAT_S32_LE}, {SampleKind::S32, SPA_AUDIO_FORMAT_S32_LE},
    {SampleKind::F32, SPA_AUDIO_FORMAT_F32_LE},     {SampleKind::F64, SPA_AUDIO_FORMAT_F64_LE}};

// The "name" member of the metadata's JSON value ({"name":"speakers"}), empty when absent.
std::string json_name(const char* value) {
    if (!value) return {};
    std::string_view v(value);
    const auto key = v.find("\"name\"");
    if (key == std::string_view::npos) return {};
    auto colon = v.find(':', key + 6);
    if (colon == std::string_view::npos) return {};
    auto open = v.find('"', colon + 1);
    if (open == std::string_view::npos) return {};
    std::string out;
    for (std::size_t i = open + 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
        } else if (v[i] == '"') {
            return out;
        } else {
            out.push_back(v[i]);
        }
    }
    return {};  // unterminated
}

unsigned parse_uint(const char* s, unsigned fallback) {
    if (!s || !*s) return fallback;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    return end && *end == '\0' && v > 0 && v <= 0xFFFF'FFFFul ? static_cast<unsigned>(v) : fallback;
}

class PipeWirePort;

// A link the backend made between a lane's port and a device's; `self` is the stream on the lane
// (none while the lane is parked).
struct LaneLink {
    PipeWirePort* self = nullptr;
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
};

}  // namespace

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
    std::vector<PipeWirePort*> ports;
    // The running capture stream, which a render cycle fills in for (data thread only).
    PipeWirePort* in_step_capture = nullptr;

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
    // The quantum the mixing node asks for, from the server's rounding.
    std::atomic<std::uint32_t> period_frames{kPowerOfTwoMixFrames};

    // The mixing node: one filter node whose ports carry every float stream at the graph's rate,
    // linked to the devices by us, so the graph wakes this process once a cycle for all of them
    // (loop thread). Its lanes, the streams it runs, belong to the data thread.
    pw_filter* filter = nullptr;
    spa_hook filter_listener{};
    pw_filter_state filter_state = PW_FILTER_STATE_UNCONNECTED;
    std::uint32_t lane_serial = 0;
    std::array<PipeWirePort*, kMaxLanes> lanes{};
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
    bool set_parked_ports(const std::vector<void*>& ports, bool add, PipeWirePort* lane = nullptr);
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
    std::atomic<std::uint32_t> graph_rate{kRate};
    // Streams open as nodes of their own; while there is one, the lanes keep the graph's time.
    std::atomic<std::uint32_t> own_streams{0};

    std::atomic<std::uint32_t> filter_node{SPA_ID_INVALID};
    bool filter_running() const {
        return filter_state == PW_FILTER_STATE_PAUSED || filter_state == PW_FILTER_STATE_STREAMING;
    }
    pw_loop* data_loop() const { return pw_data_loop_get_loop(pw_context_get_data_loop(context)); }
    // The mixing node, made on first use (loop locked); false when it cannot run.
    bool ensure_filter_locked();
    // Ends the mixing node once no stream is on it (loop locked). The graph pauses a node whose
    // last links went, and did not run it again for the ports and links of a later stream (whose
    // lanes then fail unfed): the next stream gets a node of its own.
    void drop_idle_filter_locked();
    // Adds or takes off a stream of the mixing node, on the data thread; false when full.
    bool set_lane(PipeWirePort* port, bool add);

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
    void on_filter_state(pw_filter_state state);
    void on_metadata(std::uint32_t subject, const char* key, const char* value);
};

namespace {

// ---------- streams ----------

class PipeWirePort final : public ServerPort<PipeWireBackend::Impl> {
public:
    using ServerPort::ServerPort;
    ~PipeWirePort() override { close(); }

    Duration100ns device_period() override {
        return static_cast<Duration100ns>(std::uint64_t{impl_->period_frames.load()} * 10'000'000ull / kRate);
    }
    // Render: the cycle being taken and the next one; capture: room for bursts.
    std::uint32_t min_buffer_periods(bool capture) const override { return capture ? 8 : 2; }

    Status open(StreamCore& core, const OpenRequest& req) override {
        spa_audio_info_raw info{};
        if (!server_code(kSampleFormats, req.format.kind, info.format)) return code::kAudioUnsupportedFormat;
        if (req.format.channels == 0 || req.format.channels > SPA_AUDIO_MAX_CHANNELS) return code::kAudioUnsupportedFormat;
        info.rate = req.format.rate;
        info.channels = req.format.channels;
        if (info.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (info.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        NodeInfo n;
        if (!impl_->resolve(id_, flow_, n)) return code::kAudioDeviceInvalidated;
        {
            // A device that plays into what this process records, or the other way round: the
            // mixing node would wait on itself, and the graph would stall.
            std::lock_guard lock(impl_->mutex);
            for (const PipeWirePort* p : impl_->ports)
                if (p->capture_ != req.capture && (req.capture ? impl_->loops_back_locked(p->node_id_, n.node_id)
                                                               : impl_->loops_back_locked(n.node_id, p->node_id_)))
                    return code::kAudioDeviceFeedsCapture;
        }
        core_ = &core;
        capture_ = req.capture;
        block_align_ = req.format.block_align;
        rate_ = req.format.rate;
        kind_ = req.format.kind;
        node_id_ = n.node_id;
        // Capture hands the client whole periods: a frame waits at most one period for its
        // packet. Render latency is the graph's and comes with every cycle.
        latency_ = capture_ ? device_period() : 0;
        {
            // Known to the backend from here on, for either way of carrying it; teardown forgets it.
            std::lock_guard lock(impl_->mutex);
            impl_->ports.push_back(this);
        }

        if (req.format.kind == SampleKind::F32 && req.format.rate == impl_->graph_rate.load()) {
            pw_thread_loop_lock(impl_->loop);
            bool fitted = false;
            const Status result = open_lane_locked(n, info, req.loopback, fitted);
            if (fitted) {
                opened_ = succeeded(result);
                if (failed(result)) teardown_locked();
                pw_thread_loop_unlock(impl_->loop);
                return result;
            }
            pw_thread_loop_unlock(impl_->loop);
        }

        const std::string latency = std::to_string(req.period_frames) + "/" + std::to_string(req.format.rate);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                 capture_ ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "Communication",
                                                 PW_KEY_APP_NAME, "Tessarindo", PW_KEY_NODE_NAME, "Tessarindo",
                                                 PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        if (!props) return code::kOutOfMemory;
        if (req.loopback) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        join_node_group(props);
        if (!id_.empty()) {
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, n.server_name.c_str());
            pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        }

        std::uint8_t pod_buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};

        pw_thread_loop_lock(impl_->loop);
        stream_ = pw_stream_new(impl_->core, "Tessarindo", props);  // takes props
        if (!stream_) {
            teardown_locked();
            pw_thread_loop_unlock(impl_->loop);
            return code::kAudioServiceNotRunning;
        }
        impl_->own_streams.fetch_add(1, std::memory_order_relaxed);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWirePort::on_state;
            e.process = &PipeWirePort::on_process;
            e.io_changed = [](void* u, std::uint32_t id, void* area, std::uint32_t) {
                if (id == SPA_IO_Position)
                    static_cast<PipeWirePort*>(u)->position_.store(static_cast<spa_io_position*>(area),
                                                                   std::memory_order_release);
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
        if (!id_.empty()) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_DONT_RECONNECT);
        Status result = code::kOk;
        if (pw_stream_connect(stream_, capture_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                              params, 1) < 0) {
            result = code::kAudioDeviceInvalidated;
        } else if (!impl_->wait_locked([&] { return state_ != PW_STREAM_STATE_CONNECTING && state_ != PW_STREAM_STATE_UNCONNECTED; },
                                       kOpTimeoutMs)) {
            result = impl_->live.load() ? code::kTimeout : code::kAudioServiceNotRunning;
        } else if (state_ == PW_STREAM_STATE_ERROR) {
            result = code::kAudioDeviceInvalidated;
        }
        opened_ = succeeded(result);
        if (failed(result)) teardown_locked();
        pw_thread_loop_unlock(impl_->loop);
        return result;
    }

    Duration100ns stream_latency() override { return latency_; }

    Status start() override {
        if (lane_) return set_lane_active(true);
        const Status s = set_active(true);
        if (capture_ && succeeded(s)) set_in_step_capture(this);
        return s;
    }
    Status stop() override {
        if (lane_) return set_lane_active(false);
        if (capture_) set_in_step_capture(nullptr);
        return set_active(false);
    }

    Status reset(StreamCore& core) override {
        pw_thread_loop_lock(impl_->loop);
        if (stream_) pw_stream_flush(stream_, false);
        if (lane_) {
            // The data thread runs the lane: clear there, between cycles.
            pw_loop_invoke(impl_->data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
                static_cast<StreamCore*>(u)->server_clear();
                return 0;
            }, 0, nullptr, 0, true, &core);
        } else {
            core.server_clear();
        }
        pw_thread_loop_unlock(impl_->loop);
        return code::kOk;
    }

    // A device node went away (loop thread, backend mutex held): a pinned stream fails with
    // its node, and so does a lane, whose links went with it.
    void node_removed(std::uint32_t node_id) {
        if ((lane_ || !id_.empty()) && node_id == node_id_) server_gone();
    }
    bool on_lane() const { return lane_; }
    bool lane_capture() const { return capture_; }

    // A cycle of the mixing node (data thread): each lane starts it, the lanes may make up for
    // cycles the node missed, the render lanes run, then the capture lanes take this cycle's
    // frames. A render thus takes the microphone's frames of the cycle before, as when the
    // streams were nodes of their own, and the ring's fills keep meaning what the engine's
    // estimate reads from them.
    void lane_start(const LaneCycle& cycle) {
        bool active = active_.load(std::memory_order_acquire);
        if (active && cycle.rate != rate_) {
            // The graph runs at another rate than the stream was opened for.
            if (!rate_failed_) core_->server_invalidate();
            rate_failed_ = true;
            active = false;
        }
        making_up_ = active && was_active_ && cycle.skipped != 0;
        if (making_up_ && capture_) core_->server_mark_discontinuity();
        was_active_ = running_now_ = active;
    }
    // One missed cycle's worth of `frames`, the last of them due at `end` (100 ns): a capture
    // lane gives silence and a render lane renders the mix and drops it, so that both keep the
    // graph's time beside a stream of its own, which does the same. The node runs them in a
    // cycle's order, render first, so a ring between two lanes holds what it holds between
    // cycles.
    void lane_make_up(std::uint32_t frames, std::uint64_t end) {
        if (!making_up_) return;
        StreamCore& core = *core_;
        if (capture_) {
            core.server_produce(nullptr, frames, end, true, true);
            core.server_drive(frames);
        } else {
            core.server_drive_and_consume(nullptr, frames);
        }
    }

    void lane_cycle(const LaneCycle& cycle) {
        const std::uint32_t frames = cycle.frames;
        const std::size_t channels = lane_ports_.size();
        std::array<float*, 2> buffers{};
        bool linked = false, fed = true;
        for (std::size_t c = 0; c < channels; ++c) {
            buffers[c] = static_cast<float*>(pw_filter_get_dsp_buffer(lane_ports_[c], frames));
            linked = linked || buffers[c];
            fed = fed && buffers[c];
        }
        if (fed) {
            fed_cycles_.store(fed_cycles_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            unfed_frames_ = 0;
        } else {
            fed_cycles_.store(0, std::memory_order_relaxed);
            // A quarter second without buffers: the lane fails, and the stream is made again.
            if (running_now_ && unfed_frames_ < rate_ / 4 && (unfed_frames_ += frames) >= rate_ / 4)
                core_->server_invalidate();
        }
        if (!running_now_) {
            if (!capture_)
                for (std::size_t c = 0; c < channels; ++c)
                    if (buffers[c]) std::fill(buffers[c], buffers[c] + frames, 0.0f);
            return;
        }
        StreamCore& core = *core_;
        float* scratch = scratch_.data();
        const std::uint32_t peer = peer_latency_frames(frames);
        if (capture_) {
            // The last frame left the device the peer's latency ago.
            std::uint64_t taken = monotonic_100ns();
            const std::uint64_t back = std::uint64_t{peer} * 10'000'000ull / rate_;
            taken = taken > back ? taken - back : 0;
            for (std::uint32_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < channels; ++c) scratch[f * channels + c] = buffers[c] ? buffers[c][f] : 0.0f;
            core.server_produce(reinterpret_cast<const std::uint8_t*>(scratch), frames, taken, !linked, true);
            core.server_drive(frames);
            return;
        }
        const std::uint32_t got = core.server_drive_and_consume(reinterpret_cast<std::uint8_t*>(scratch), frames);
        std::fill(scratch + std::size_t{got} * channels, scratch + std::size_t{frames} * channels, 0.0f);
        for (std::size_t c = 0; c < channels; ++c)
            if (buffers[c])
                for (std::uint32_t f = 0; f < frames; ++f) buffers[c][f] = scratch[f * channels + c];
        // Heard after the peer's latency, and after this cycle's frames when the sink drives the
        // graph: a driver takes them at the start of the next cycle, a following sink in this one.
        const std::uint64_t later = (cycle.driver != node_id_ ? 0 : frames) + std::uint64_t{peer};
        core.server_set_latency_frames(static_cast<std::uint32_t>(std::min<std::uint64_t>(later, UINT32_MAX)));
        core.server_signal();
    }

    // The device side's latency a port reported (loop thread).
    void lane_latency(const spa_latency_info& info) {
        // A render port's latency runs downstream to the sinks, a capture port's from the sources.
        if (info.direction != (capture_ ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT)) return;
        peer_quantum_milli_.store(static_cast<std::uint32_t>(std::clamp(info.min_quantum, 0.0f, 64.0f) * 1000.0f),
                                  std::memory_order_relaxed);
        const std::uint64_t ns_frames = info.min_ns * rate_ / 1'000'000'000ull;
        peer_frames_.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(info.min_rate + ns_frames, kRate)),
                           std::memory_order_relaxed);
    }
    void server_gone() {
        if (opened_ && !closing_) core_->server_invalidate();
    }

private:
    // Float at the node's own rate and channel count; the stream converts what it records.
    StreamFormat mix_of(const NodeInfo& n) const override { return shared_format(SampleKind::F32, n.channels, n.rate); }
    bool carries(const StreamFormat& f) const override {
        spa_audio_format sf;
        return server_code(kSampleFormats, f.kind, sf) && f.channels <= SPA_AUDIO_MAX_CHANNELS && f.rate <= 384000;
    }

    std::uint32_t peer_latency_frames(std::uint32_t frames) const {
        return static_cast<std::uint32_t>(std::uint64_t{peer_quantum_milli_.load(std::memory_order_relaxed)} * frames / 1000) +
               peer_frames_.load(std::memory_order_relaxed);
    }

    // The channel a port carries, as the graph names it; empty for unpositioned ones.
    static const char* channel_name(std::uint32_t position) {
        switch (position) {
            case SPA_AUDIO_CHANNEL_MONO: return "MONO";
            case SPA_AUDIO_CHANNEL_FL: return "FL";
            case SPA_AUDIO_CHANNEL_FR: return "FR";
            default: return "";
        }
    }

    // Carries the stream on the mixing node, its channels linked one to one to the device's
    // ports (loop locked). `fitted` stays false, with nothing made, where that cannot be: the
    // device's ports do not match the stream's channels, or the node cannot run. A stream of its
    // own, which converts, carries it then.
    Status open_lane_locked(const NodeInfo& n, const spa_audio_info_raw& info, bool loopback, bool& fitted) {
        fitted = false;
        const std::uint32_t channels = info.channels;
        if (channels > 2) return code::kOk;
        std::array<std::uint32_t, 2> peers{};
        {
            std::lock_guard lock(impl_->mutex);
            std::vector<std::pair<std::uint32_t, const std::string*>> device;
            for (auto& [gid, gp] : impl_->graph_ports)
                if (gp.node == n.node_id && gp.output == capture_ && (!capture_ || gp.monitor == loopback))
                    device.emplace_back(gid, &gp.channel);
            if (device.size() != channels) return code::kOk;
            for (std::uint32_t c = 0; c < channels; ++c) {
                const std::string want = channel_name(info.position[c]);
                auto it = std::find_if(device.begin(), device.end(), [&](auto& d) { return *d.second == want; });
                if (it == device.end() && channels == 1) it = device.begin();
                if (it == device.end() || want.empty()) return code::kOk;
                peers[c] = it->first;
            }
        }
        // On a lane from here on, so that no other stream's close ends the node while it starts.
        lane_ = true;
        loopback_ = loopback;
        peers_ = peers;
        if (!impl_->ensure_filter_locked()) {
            lane_ = false;
            return code::kOk;
        }
        fitted = true;
        scratch_.assign(std::size_t{kLaneFrames} * channels, 0.0f);
        if (capture_ && adopt_parked_locked(n.node_id, loopback, peers, channels)) {
            if (wait_fed_locked(kAdoptedFedCycles)) return code::kOk;
            drop_lane_locked();
        }
        // Links the graph reports active can leave a port without buffers, cycle after cycle
        // from its first or second one (seen after a lane on the same device was just taken
        // down, on a loaded machine): such a lane is made again with new ports and links.
        for (int attempt = 1;; ++attempt) {
            const Status made = make_lane_locked(n, info, peers);
            if (failed(made)) return made;
            if (wait_fed_locked(kLaneFedCycles)) return code::kOk;
            drop_lane_locked();
            if (attempt == kLaneAttempts) return code::kAudioDeviceInvalidated;
        }
    }

    // The lane's ports, linked to the device's `peers`, and its place among the lanes (loop locked).
    Status make_lane_locked(const NodeInfo& n, const spa_audio_info_raw& info, const std::array<std::uint32_t, 2>& peers) {
        const std::uint32_t channels = info.channels;
        fed_cycles_.store(0, std::memory_order_relaxed);
        const std::uint32_t serial = ++impl_->lane_serial;
        std::array<std::string, 2> names;
        for (std::uint32_t c = 0; c < channels; ++c) {
            names[c] = (capture_ ? "in" : "out") + std::to_string(serial) + "_" + channel_name(info.position[c]);
            pw_properties* props = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                     names[c].c_str(), PW_KEY_AUDIO_CHANNEL,
                                                     channel_name(info.position[c]), nullptr);
            void* port = pw_filter_add_port(impl_->filter, capture_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(PipeWirePort*), props, nullptr, 0);
            if (!port) return code::kOutOfMemory;
            *static_cast<PipeWirePort**>(port) = this;
            lane_ports_.push_back(port);
        }
        // The ports' global ids, once the registry shows them.
        const std::uint32_t self_node = pw_filter_get_node_id(impl_->filter);
        std::array<std::uint32_t, 2> ours{};
        auto registered = [&] {
            std::lock_guard lock(impl_->mutex);
            bool all = true;
            for (std::uint32_t c = 0; c < channels; ++c) {
                for (auto& [gid, gp] : impl_->graph_ports)
                    if (ours[c] == 0 && gp.node == self_node && gp.name == names[c]) ours[c] = gid;
                all = all && ours[c] != 0;
            }
            return all;
        };
        if (!impl_->wait_locked(registered, kOpTimeoutMs))
            return impl_->live.load() ? code::kTimeout : code::kAudioServiceNotRunning;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::uint32_t out_node = capture_ ? n.node_id : self_node, out_port = capture_ ? peers[c] : ours[c];
            const std::uint32_t in_node = capture_ ? self_node : n.node_id, in_port = capture_ ? ours[c] : peers[c];
            pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
            if (!props) return code::kOutOfMemory;
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out_node);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out_port);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in_node);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in_port);
            auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(impl_->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                                                       PW_VERSION_LINK, &props->dict, 0));
            pw_properties_free(props);
            if (!proxy) return code::kOutOfMemory;
            auto link = std::make_unique<LaneLink>();
            link->self = this;
            link->proxy = proxy;
            static const pw_proxy_events events = [] {
                pw_proxy_events e{};
                e.version = PW_VERSION_PROXY_EVENTS;
                e.error = [](void* u, int, int, const char*) {
                    auto* l = static_cast<LaneLink*>(u);
                    l->failed = true;
                    if (!l->self) return;
                    l->self->server_gone();
                    pw_thread_loop_signal(l->self->impl_->loop, false);
                };
                return e;
            }();
            pw_proxy_add_listener(proxy, &link->listener, &events, link.get());
            links_.push_back(std::move(link));
        }
        if (!impl_->roundtrip_locked()) return impl_->live.load() ? code::kTimeout : code::kAudioServiceNotRunning;
        for (auto& l : links_)
            if (l->failed) return code::kAudioDeviceInvalidated;
        if (!impl_->set_lane(this, true)) return code::kAudioDeviceInUse;
        in_lanes_ = true;
        return code::kOk;
    }

    // Takes over a parked capture lane on the same device ports (loop locked); false when there is
    // none, and then none is left on them.
    bool adopt_parked_locked(std::uint32_t node, bool monitor, const std::array<std::uint32_t, 2>& peers,
                             std::uint32_t channels) {
        auto& parked = impl_->parked;
        auto it = std::find_if(parked.begin(), parked.end(), [&](const ParkedLane& p) {
            return p.node == node && p.monitor == monitor && p.channels == channels && p.peers == peers;
        });
        if (it == parked.end()) return false;
        ParkedLane lane = std::move(*it);
        parked.erase(it);
        if (std::any_of(lane.links.begin(), lane.links.end(), [](auto& l) { return l->failed; })) {
            impl_->unpark_locked(lane);
            return false;
        }
        fed_cycles_.store(0, std::memory_order_relaxed);
        lane_ports_ = std::move(lane.ports);
        for (void* port : lane_ports_) *static_cast<PipeWirePort**>(port) = this;
        links_ = std::move(lane.links);
        for (auto& l : links_) l->self = this;
        in_lanes_ = impl_->set_parked_ports(lane_ports_, false, this);
        return in_lanes_;
    }

    // Leaves the capture lane linked, without its stream, for the next stream on its device
    // (loop locked); false when it cannot be kept.
    bool park_lane_locked() {
        if (!capture_ || !in_lanes_ || !impl_->live.load() || !impl_->filter_running() ||
            fed_cycles_.load(std::memory_order_acquire) == 0 ||
            std::any_of(links_.begin(), links_.end(), [](auto& l) { return l->failed; }))
            return false;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->nodes.find(node_id_) == impl_->nodes.end()) return false;
        }
        if (!impl_->set_parked_ports(lane_ports_, true, this)) return false;
        ParkedLane lane;
        in_lanes_ = false;
        lane.node = node_id_;
        lane.monitor = loopback_;
        lane.peers = peers_;
        lane.channels = static_cast<std::uint32_t>(lane_ports_.size());
        for (void* port : lane_ports_) *static_cast<PipeWirePort**>(port) = nullptr;
        lane.ports = std::move(lane_ports_);
        lane_ports_.clear();
        for (auto& l : links_) l->self = nullptr;
        lane.links = std::move(links_);
        links_.clear();
        lane.parked_at_ns = monotonic_100ns() * 100;
        // One parked lane per device ports: an older one goes.
        auto& parked = impl_->parked;
        for (auto it = parked.begin(); it != parked.end();) {
            if (it->node == lane.node && it->monitor == lane.monitor && it->peers == lane.peers) {
                impl_->unpark_locked(*it);
                it = parked.erase(it);
            } else {
                ++it;
            }
        }
        parked.push_back(std::move(lane));
        timespec when{};
        when.tv_nsec = static_cast<long>(kParkedLaneNs % 1'000'000'000ull);
        when.tv_sec = static_cast<time_t>(kParkedLaneNs / 1'000'000'000ull);
        pw_loop_update_timer(pw_thread_loop_get_loop(impl_->loop), impl_->park_timer, &when, nullptr, false);
        return true;
    }

    // Waits (loop locked) until `cycles` in a row found a buffer on every port of the lane.
    bool wait_fed_locked(std::uint32_t cycles) {
        auto fed = [&] { return fed_cycles_.load(std::memory_order_acquire) >= cycles; };
        for (int waited = 0; waited < kLaneFedWaitMs && impl_->live.load(); waited += 5) {
            if (fed()) return true;
            timespec abstime{};
            pw_thread_loop_get_time(impl_->loop, &abstime, 5 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(impl_->loop, &abstime);
        }
        return fed();
    }

    // Takes the lane off the mixing node: out of the lanes, its links gone and its ports after
    // them (loop locked).
    void drop_lane_locked() {
        if (in_lanes_) impl_->set_lane(this, false);
        in_lanes_ = false;
        ParkedLane lane;
        for (void* port : lane_ports_) *static_cast<PipeWirePort**>(port) = nullptr;
        lane.ports = std::move(lane_ports_);
        lane.links = std::move(links_);
        lane_ports_.clear();
        links_.clear();
        impl_->unpark_locked(lane);
    }

    Status set_lane_active(bool on) {
        pw_thread_loop_lock(impl_->loop);
        const bool running = impl_->live.load() && impl_->filter_running();
        if (running || !on) active_.store(on, std::memory_order_release);
        pw_thread_loop_unlock(impl_->loop);
        return running || !on ? code::kOk : code::kAudioDeviceInvalidated;
    }

    Status set_active(bool on) {
        pw_thread_loop_lock(impl_->loop);
        Status s = code::kAudioDeviceInvalidated;
        if (stream_ && state_ != PW_STREAM_STATE_ERROR && impl_->live.load())
            s = pw_stream_set_active(stream_, on) < 0 ? code::kAudioDeviceInvalidated : code::kOk;
        pw_thread_loop_unlock(impl_->loop);
        return s;
    }

    // Sets the capture stream a render cycle fills in for, on the data thread. Null takes this
    // stream off, if it is the one.
    void set_in_step_capture(PipeWirePort* port) {
        struct Change {
            PipeWirePort* self;
            PipeWirePort* port;
        } change{this, port};
        pw_loop_invoke(impl_->data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
            auto* c = static_cast<Change*>(u);
            PipeWirePort*& current = c->self->impl_->in_step_capture;
            if (c->port) {
                c->port->cycle_known_ = false;
                current = c->port;
            } else if (current == c->self) {
                current = nullptr;
            }
            return 0;
        }, 0, nullptr, 0, true, &change);
    }

    void teardown_locked() override {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->ports.erase(std::remove(impl_->ports.begin(), impl_->ports.end(), this), impl_->ports.end());
        }
        if (lane_) {
            closing_ = true;
            active_.store(false, std::memory_order_release);
            if (!park_lane_locked()) drop_lane_locked();
            lane_ = false;
            impl_->drop_idle_filter_locked();
            return;
        }
        if (capture_ && impl_->context) set_in_step_capture(nullptr);
        if (!stream_) return;
        closing_ = true;
        // Destroying waits for the data thread to leave the stream.
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        impl_->own_streams.fetch_sub(1, std::memory_order_relaxed);
    }

    static void on_state(void* u, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PipeWirePort*>(u);
        self->state_ = state;
        if ((state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) && self->opened_ && !self->closing_)
            self->core_->server_invalidate();
        pw_thread_loop_signal(self->impl_->loop, false);
    }

    // Frames of graph cycles this stream was not run for since its last cycle (a quantum change
    // or an overloaded graph skips nodes), from the graph clock; 0 when it cannot tell.
    std::uint32_t skipped_frames(const pw_time& t, bool timed, std::uint32_t frames) {
        const std::uint32_t before = last_frames_ + filled_in_;
        last_frames_ = frames;
        filled_in_ = 0;
        if (!timed || t.rate.num == 0) {
            ticks_known_ = false;
            return 0;
        }
        const std::uint64_t ticks = t.ticks;
        const bool known = ticks_known_;
        const std::uint64_t previous = last_ticks_;
        ticks_known_ = true;
        last_ticks_ = ticks;
        if (!known || ticks <= previous) return 0;
        const std::uint64_t moved = (ticks - previous) * t.rate.num * rate_ / t.rate.denom;
        // Longer stalls (a suspended graph, a restart) are not made up for.
        if (moved <= before || moved - before > kMaxSkippedFrames) return 0;
        return static_cast<std::uint32_t>(moved - before);
    }

    // A render cycle at graph position `p`, before it reads: the capture cycles the graph skipped
    // since the capture's last cycle come as silence now, not when the capture runs next. The
    // render would otherwise find their frames missing from the mic ring.
    void fill_in_skipped(const spa_io_position& p) {
        if (!cycle_known_ || p.clock.rate.denom == 0 || p.clock.position <= cycle_end_) return;
        const std::uint64_t gap = p.clock.position - cycle_end_;
        const std::uint64_t missing = gap * p.clock.rate.num * rate_ / p.clock.rate.denom;
        cycle_end_ = p.clock.position;
        if (missing == 0 || missing > kMaxSkippedFrames) return;
        core_->server_mark_discontinuity();
        core_->server_produce(nullptr, static_cast<std::uint32_t>(missing), monotonic_100ns(), true, true);
        core_->server_drive(static_cast<std::uint32_t>(missing));
        filled_in_ += static_cast<std::uint32_t>(missing);
    }

    // The data thread: one buffer per graph cycle, moved to or from the core's ring.
    static void on_process(void* u) {
        auto* self = static_cast<PipeWirePort*>(u);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (!d.data || !d.chunk) {
            pw_stream_queue_buffer(self->stream_, b);
            return;
        }
        StreamCore& core = *self->core_;
        const std::uint32_t ba = self->block_align_;
        pw_time t{};
        const bool timed = pw_stream_get_time_n(self->stream_, &t, sizeof t) == 0 && t.rate.denom != 0;
        if (self->capture_) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const auto frames = size / ba;
            const bool silent = (d.chunk->flags & SPA_CHUNK_FLAG_EMPTY) != 0;
            // The last frame left the device the graph's delay ago.
            std::uint64_t taken = monotonic_100ns();
            if (timed && t.delay > 0) {
                const auto back = static_cast<std::uint64_t>(t.delay) * t.rate.num * 10'000'000ull / t.rate.denom;
                taken = taken > back ? taken - back : 0;
            }
            // Cycles the stream missed come as silence, so the capture keeps the graph's time.
            if (const std::uint32_t skipped = self->skipped_frames(t, timed, frames)) {
                core.server_mark_discontinuity();
                const std::uint64_t back = std::uint64_t{frames} * 10'000'000ull / self->rate_;
                core.server_produce(nullptr, skipped, taken > back ? taken - back : 0, true, false);
            }
            if (const spa_io_position* p = self->position_.load(std::memory_order_acquire)) {
                self->cycle_end_ = p->clock.position + p->clock.duration;
                self->cycle_known_ = true;
            }
            if (frames) core.server_produce(static_cast<const std::uint8_t*>(d.data) + offset, frames, taken, silent, true);
            core.server_drive(frames);
        } else {
            std::uint32_t frames = d.maxsize / ba;
            if (b->requested) frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, b->requested));
            // Cycles the stream missed are rendered and dropped, so the mix keeps the graph's time:
            // a cycle late, once the capture has made up for them too. The render usually runs
            // first in a cycle, and making up at once would drain the mic ring before the capture
            // refills it.
            if (self->skipped_behind_ != 0) {
                core.server_drive_and_consume(nullptr, self->skipped_behind_);
                self->skipped_behind_ = 0;
            }
            self->skipped_behind_ = self->skipped_frames(t, timed, frames);
            const spa_io_position* position = self->position_.load(std::memory_order_acquire);
            if (position && self->impl_->in_step_capture) self->impl_->in_step_capture->fill_in_skipped(*position);
            auto* dst = static_cast<std::uint8_t*>(d.data);
            const std::uint32_t got = core.server_drive_and_consume(dst, frames);
            // Keep the graph fed: missing frames are played as silence.
            fill_silence(dst + std::size_t{got} * ba, std::size_t{frames - got} * ba, self->kind_);
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<std::int32_t>(ba);
            d.chunk->size = frames * ba;
            // What was just handed over is heard after the graph's delay, and after this cycle's
            // frames when the sink drives the graph: a driver takes it at the start of the next
            // cycle, a following sink in this one.
            std::uint64_t later = position && position->clock.id != self->node_id_ ? 0 : frames;
            if (timed && t.delay > 0) later += static_cast<std::uint64_t>(t.delay) * t.rate.num * self->rate_ / t.rate.denom;
            core.server_set_latency_frames(static_cast<std::uint32_t>(std::min<std::uint64_t>(later, UINT32_MAX)));
        }
        pw_stream_queue_buffer(self->stream_, b);
        if (!self->capture_) core.server_signal();
    }

    StreamCore* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool capture_ = false;
    bool opened_ = false;  // set up: losing the stream now invalidates it
    bool closing_ = false;
    std::uint32_t node_id_ = 0;  // the device's node at open; a pinned stream fails with it
    std::atomic<const spa_io_position*> position_{nullptr};  // the graph's, for its driver
    std::uint32_t block_align_ = 1;
    std::uint32_t rate_ = kRate;
    SampleKind kind_ = SampleKind::F32;
    Duration100ns latency_ = 0;
    // Graph clock at the last cycle, for skipped cycles.
    std::uint64_t last_ticks_ = 0;
    // Skipped frames the render makes up for in its next cycle.
    std::uint32_t skipped_behind_ = 0;
    std::uint32_t last_frames_ = 0;
    // Frames of skipped cycles a render cycle already filled in for this capture, and where in
    // the graph's time the capture's last cycle ended.
    std::uint32_t filled_in_ = 0;
    std::uint64_t cycle_end_ = 0;
    bool cycle_known_ = false;
    bool ticks_known_ = false;

    // On the mixing node: its ports and links, the interleaved frames of a cycle, and the
    // device side's latency as the ports report it.
    bool lane_ = false;
    bool loopback_ = false;  // a lane on a sink's monitor
    std::array<std::uint32_t, 2> peers_{};  // the device ports a lane is linked to
    bool in_lanes_ = false;
    std::vector<void*> lane_ports_;
    std::vector<std::unique_ptr<LaneLink>> links_;
    std::vector<float> scratch_;
    std::atomic<bool> active_{false};
    std::atomic<std::uint32_t> fed_cycles_{0};  // cycles in a row that found buffers on every port
    std::uint32_t unfed_frames_ = 0;  // data thread: frames since the ports last had buffers
    // Data thread: the lane's state over a cycle's steps.
    bool was_active_ = false;
    bool rate_failed_ = false;
    bool running_now_ = false;
    bool making_up_ = false;
    std::atomic<std::uint32_t> peer_quantum_milli_{0};
    std::atomic<std::uint32_t> peer_frames_{0};
};

}  // namespace

// ---------- the mixing node ----------

bool PipeWireBackend::Impl::set_lane(PipeWirePort* port, bool add) {
    struct Change {
        Impl* impl;
        PipeWirePort* port;
        bool add;
        bool done = false;
    } change{this, port, add};
    pw_loop_invoke(data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
        auto* c = static_cast<Change*>(u);
        auto& lanes = c->impl->lanes;
        std::size_t& count = c->impl->lane_count;
        if (c->add) {
            if (count < lanes.size()) {
                lanes[count++] = c->port;
                c->done = true;
            }
        } else {
            auto end = std::remove(lanes.begin(), lanes.begin() + static_cast<std::ptrdiff_t>(count), c->port);
            count = static_cast<std::size_t>(end - lanes.begin());
            c->done = true;
        }
        return 0;
    }, 0, nullptr, 0, true, &change);
    return change.done;
}

bool PipeWireBackend::Impl::set_parked_ports(const std::vector<void*>& ports, bool add, PipeWirePort* lane) {
    struct Change {
        Impl* impl;
        const std::vector<void*>* ports;
        bool add;
        PipeWirePort* lane;
        bool done = false;
    } change{this, &ports, add, lane};
    pw_loop_invoke(data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
        auto* c = static_cast<Change*>(u);
        Impl& m = *c->impl;
        auto& list = m.parked_ports;
        std::size_t& count = m.parked_port_count;
        if (c->add) {
            if (count + c->ports->size() > list.size()) return 0;
            for (void* port : *c->ports) list[count++] = port;
        } else {
            if (c->lane && m.lane_count == m.lanes.size()) return 0;
            for (void* port : *c->ports) {
                auto end = std::remove(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count), port);
                count = static_cast<std::size_t>(end - list.begin());
            }
        }
        if (c->lane && c->add) {
            auto end = std::remove(m.lanes.begin(), m.lanes.begin() + static_cast<std::ptrdiff_t>(m.lane_count), c->lane);
            m.lane_count = static_cast<std::size_t>(end - m.lanes.begin());
        } else if (c->lane) {
            m.lanes[m.lane_count++] = c->lane;
        }
        c->done = true;
        return 0;
    }, 0, nullptr, 0, true, &change);
    return change.done;
}

bool PipeWireBackend::Impl::ensure_filter_locked() {
    if (filter) return filter_running() && pw_filter_get_node_id(filter) != SPA_ID_INVALID;
    const std::string latency = std::to_string(period_frames.load()) + "/" + std::to_string(kRate);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME, "Tessarindo",
                                             PW_KEY_NODE_NAME, "Tessarindo", PW_KEY_NODE_DESCRIPTION, "Tessarindo",
                                             PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    if (!props) return false;
    join_node_group(props);
    filter = pw_filter_new(core, "Tessarindo", props);  // takes props
    if (!filter) return false;
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = [](void* u, pw_filter_state, pw_filter_state state, const char*) {
            static_cast<Impl*>(u)->on_filter_state(state);
        };
        e.param_changed = [](void*, void* port_data, std::uint32_t id, const spa_pod* param) {
            spa_latency_info info{};
            PipeWirePort* lane = port_data ? *static_cast<PipeWirePort**>(port_data) : nullptr;
            if (lane && param && id == SPA_PARAM_Latency && spa_latency_parse(param, &info) >= 0) lane->lane_latency(info);
        };
        e.process = [](void* u, spa_io_position* position) {
            auto* m = static_cast<Impl*>(u);
            if (!position) return;
            // Read once: the driver moves the position when the next cycle starts, which can be
            // while a late cycle still runs, and every lane must see the same one.
            const spa_io_clock clock = position->clock;
            LaneCycle cycle;
            cycle.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(clock.duration, kLaneFrames));
            cycle.rate = clock.rate.num == 1 ? clock.rate.denom : 0;
            cycle.driver = clock.id;
            if (cycle.rate != 0) m->graph_rate.store(cycle.rate, std::memory_order_relaxed);
            // Graph time the node was not run for (an overloaded graph skips nodes); longer stalls
            // (a suspended graph, a restart) are not made up for.
            const std::uint64_t gap = m->cycle_known && clock.position > m->cycle_end ? clock.position - m->cycle_end : 0;
            cycle.skipped = gap <= kMaxSkippedFrames ? static_cast<std::uint32_t>(gap) : 0;
            m->cycle_end = clock.position + clock.duration;
            m->cycle_known = true;
            for (std::size_t i = 0; i < m->lane_count; ++i) m->lanes[i]->lane_start(cycle);
            // A cycle's order: the render lanes, then the capture lanes.
            auto in_cycle_order = [m](auto&& run) {
                for (const bool capture : {false, true})
                    for (std::size_t i = 0; i < m->lane_count; ++i)
                        if (m->lanes[i]->lane_capture() == capture) run(*m->lanes[i]);
            };
            // Lanes alone all miss the same cycles, so the rings between them stay as full as they
            // were, and a cycle that only ran late reads the next one's position: a gap may be no
            // loss at all, where made-up silence would be heard. Beside a stream of its own, which
            // makes up for the cycles it missed, a lane must do the same to keep their ring even.
            if (cycle.skipped != 0 && cycle.frames != 0 && cycle.rate != 0 && m->own_streams.load(std::memory_order_relaxed) != 0) {
                const std::uint64_t now = monotonic_100ns();
                for (std::uint32_t done = 0; done < cycle.skipped;) {
                    // A cycle at a time, so that a render never takes more than a cycle from a ring.
                    const std::uint32_t n = std::min(cycle.frames, cycle.skipped - done);
                    done += n;
                    const std::uint64_t before =
                        std::uint64_t{cycle.frames + cycle.skipped - done} * 10'000'000ull / cycle.rate;
                    const std::uint64_t end = now > before ? now - before : 0;
                    in_cycle_order([&](PipeWirePort& lane) { lane.lane_make_up(n, end); });
                }
            }
            in_cycle_order([&](PipeWirePort& lane) { lane.lane_cycle(cycle); });
            for (std::size_t i = 0; i < m->parked_port_count; ++i) pw_filter_get_dsp_buffer(m->parked_ports[i], cycle.frames);
        };
        return e;
    }();
    pw_filter_add_listener(filter, &filter_listener, &events, this);
    if (pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        filter_state = PW_FILTER_STATE_ERROR;
        return false;
    }
    wait_locked([&] { return filter_state != PW_FILTER_STATE_CONNECTING && filter_state != PW_FILTER_STATE_UNCONNECTED &&
                             pw_filter_get_node_id(filter) != SPA_ID_INVALID; },
                kOpTimeoutMs);
    filter_node.store(pw_filter_get_node_id(filter));
    return filter_running() && pw_filter_get_node_id(filter) != SPA_ID_INVALID;
}

void PipeWireBackend::Impl::retire_ports_locked(std::vector<void*> ports) {
    if (ports.empty()) return;
    if (!live.load() || !filter) {
        for (void* port : ports) pw_filter_remove_port(port);
        return;
    }
    retiring.emplace_back(pw_core_sync(core, PW_ID_CORE, 0), std::move(ports));
}

void PipeWireBackend::Impl::unpark_locked(ParkedLane& lane) {
    for (auto& l : lane.links) {
        spa_hook_remove(&l->listener);
        pw_proxy_destroy(l->proxy);
    }
    lane.links.clear();
    set_parked_ports(lane.ports, false);
    retire_ports_locked(std::move(lane.ports));
    lane.ports.clear();
}

void PipeWireBackend::Impl::expire_parked_locked(bool all) {
    const std::uint64_t now = monotonic_100ns() * 100;
    std::uint64_t next = 0;
    for (auto it = parked.begin(); it != parked.end();) {
        const std::uint64_t due = it->parked_at_ns + kParkedLaneNs;
        if (all || due <= now) {
            unpark_locked(*it);
            it = parked.erase(it);
        } else {
            next = next == 0 ? due : std::min(next, due);
            ++it;
        }
    }
    if (next != 0 && park_timer) {
        const std::uint64_t in = next - now;
        timespec when{static_cast<time_t>(in / 1'000'000'000ull), static_cast<long>(in % 1'000'000'000ull)};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), park_timer, &when, nullptr, false);
    }
}

bool PipeWireBackend::Impl::loops_back_locked(std::uint32_t from, std::uint32_t to) const {
    const std::uint32_t ours = filter_node.load();
    // Nodes reached, and whether through a loopback on the way.
    std::vector<std::pair<std::uint32_t, bool>> todo{{from, false}}, seen{{from, false}};
    auto reach = [&](std::uint32_t node, bool crossed) {
        if (node == ours || std::find(seen.begin(), seen.end(), std::pair{node, crossed}) != seen.end()) return;
        seen.emplace_back(node, crossed);
        todo.emplace_back(node, crossed);
    };
    while (!todo.empty()) {
        const auto [node, crossed] = todo.back();
        todo.pop_back();
        if (node == to && crossed) return true;
        for (const auto& [id, link] : graph_links)
            if (link.first == node) reach(link.second, crossed);
        // A loopback source (a remapped monitor) gives out what its capture half records. Only
        // that way round: the sink half of an echo canceller takes a reference, which its source
        // does not give out.
        if (stream_nodes.count(node) == 0) continue;
        if (auto group = link_groups.find(node); group != link_groups.end())
            for (const auto& [other, name] : link_groups)
                if (auto device = nodes.find(other);
                    name == group->second && device != nodes.end() && device->second->info.flow == DataFlow::Capture)
                    reach(other, true);
    }
    return false;
}

void PipeWireBackend::Impl::drop_idle_filter_locked() {
    if (!filter || !parked.empty()) return;
    {
        std::lock_guard lock(mutex);
        if (std::any_of(ports.begin(), ports.end(), [](PipeWirePort* p) { return p->on_lane(); })) return;
    }
    // The node's ports go with it.
    retiring.clear();
    filter_node.store(SPA_ID_INVALID);
    spa_hook_remove(&filter_listener);
    pw_filter_destroy(filter);
    filter = nullptr;
    filter_state = PW_FILTER_STATE_UNCONNECTED;
    cycle_known = false;
}

void PipeWireBackend::Impl::on_filter_state(pw_filter_state state) {
    const bool was_running = filter_running();
    filter_state = state;
    if (was_running && (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)) {
        std::lock_guard lock(mutex);
        for (PipeWirePort* p : ports)
            if (p->on_lane()) p->server_gone();
    }
    pw_thread_loop_signal(loop, false);
}

std::unique_ptr<StreamPort> PipeWireBackend::Impl::make_port(std::shared_ptr<Backend> owner, std::string id, DataFlow flow) {
    return std::make_unique<PipeWirePort>(std::move(owner), this, std::move(id), flow);
}

namespace {

// A sink node that is not a device's: a null sink, or one its own properties call virtual. The
// registry's properties carry no API, only the device id; the node's own carry the rest.
bool virtual_sink(const spa_dict* props, bool full) {
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (media_class && std::string_view(media_class).ends_with("/Virtual")) return true;
    if (!full) return spa_dict_lookup(props, PW_KEY_DEVICE_ID) == nullptr;
    const char* marked = spa_dict_lookup(props, PW_KEY_NODE_VIRTUAL);
    const char* cls = spa_dict_lookup(props, PW_KEY_DEVICE_CLASS);
    return (marked && std::strcmp(marked, "true") == 0) || (cls && std::strcmp(cls, "abstract") == 0) ||
           spa_dict_lookup(props, PW_KEY_DEVICE_API) == nullptr;
}

}  // namespace

// ---------- registry and metadata (loop thread) ----------

void PipeWireBackend::Impl::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (!type || !props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (metadata || !name || std::strcmp(name, "default") != 0) return;
        metadata = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!metadata) return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = [](void* u, std::uint32_t subject, const char* key, const char*, const char* value) {
                static_cast<Impl*>(u)->on_metadata(subject, key, value);
                return 0;
            };
            return e;
        }();
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), &metadata_listener, &events, this);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* node_id = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        const char* name = spa_dict_lookup(props, PW_KEY_PORT_NAME);
        if (!node_id || !direction || !name) return;
        GraphPort port;
        port.node = parse_uint(node_id, 0);
        port.output = std::strcmp(direction, "out") == 0;
        const char* monitor = spa_dict_lookup(props, PW_KEY_PORT_MONITOR);
        port.monitor = monitor && std::strcmp(monitor, "true") == 0;
        port.name = name;
        if (const char* channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL)) port.channel = channel;
        {
            std::lock_guard lock(mutex);
            graph_ports[id] = std::move(port);
        }
        pw_thread_loop_signal(loop, false);  // a stream may wait for its own ports
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const unsigned out = parse_uint(spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE), 0);
        const unsigned in = parse_uint(spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE), 0);
        std::lock_guard lock(mutex);
        if (out != 0 && in != 0) graph_links[id] = {out, in};
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* node_name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (!media_class || !node_name) return;
    const std::string_view mc(media_class);
    DataFlow flow = DataFlow::Render;
    if (mc == "Audio/Sink" || mc == "Audio/Sink/Virtual") flow = DataFlow::Render;
    else if (mc == "Audio/Source" || mc == "Audio/Source/Virtual") flow = DataFlow::Capture;
    else if (mc != "Stream/Input/Audio") return;
    auto node = std::make_unique<Node>();
    node->impl = this;
    node->info.node_id = id;
    // A recording stream, maybe the capture half of a loopback, is kept for its link group only.
    node->device = mc != "Stream/Input/Audio";
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!node->device && !node->proxy) return;
    node->info.flow = flow;
    node->info.server_name = node_name;
    node->info.id = device_id(flow, node->info.server_name);
    const char* desc = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (!desc) desc = spa_dict_lookup(props, PW_KEY_NODE_NICK);
    node->info.description = desc ? desc : node_name;
    node->info.server_virtual = flow == DataFlow::Render && virtual_sink(props, false);
    // The node's own properties carry its channel count, rate and link group.
    if (node->proxy) {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void* u, const pw_node_info* info) {
                auto* n = static_cast<Node*>(u);
                if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props) return;
                n->impl->note_link_group(n->info.node_id, info->props);
                if (!n->device) return;
                std::lock_guard lock(n->impl->mutex);
                n->info.channels = static_cast<std::uint16_t>(
                    std::min(parse_uint(spa_dict_lookup(info->props, PW_KEY_AUDIO_CHANNELS), n->info.channels), 64u));
                n->info.rate = parse_uint(spa_dict_lookup(info->props, PW_KEY_AUDIO_RATE), n->info.rate);
                if (const char* d = spa_dict_lookup(info->props, PW_KEY_NODE_DESCRIPTION)) n->info.description = d;
                n->info.server_virtual = n->info.flow == DataFlow::Render && virtual_sink(info->props, true);
            };
            return e;
        }();
        pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &events, node.get());
    }
    if (!node->device) {
        std::lock_guard lock(mutex);
        stream_nodes[id] = std::move(node);
        return;
    }
    const std::string device = node->info.id;
    std::lock_guard lock(mutex);
    nodes[id] = std::move(node);
    post_added(device);
}

void PipeWireBackend::Impl::on_global_remove(std::uint32_t id) {
    std::unique_ptr<Node> gone;
    {
        std::lock_guard lock(mutex);
        if (graph_ports.erase(id) != 0 || graph_links.erase(id) != 0) return;
        link_groups.erase(id);
        if (auto stream = stream_nodes.find(id); stream != stream_nodes.end()) {
            gone = std::move(stream->second);
            stream_nodes.erase(stream);
        } else {
            auto it = nodes.find(id);
            if (it == nodes.end()) return;
            gone = std::move(it->second);
            nodes.erase(it);
            for (PipeWirePort* p : ports) p->node_removed(id);
            post_removed(gone->info.id);
        }
    }
    // Lanes parked on the node went with it.
    for (auto it = parked.begin(); it != parked.end();) {
        if (it->node == id) {
            unpark_locked(*it);
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
    if (gone->proxy) {
        spa_hook_remove(&gone->listener);
        pw_proxy_destroy(gone->proxy);
    }
}

void PipeWireBackend::Impl::on_metadata(std::uint32_t subject, const char* key, const char* value) {
    if (subject != PW_ID_CORE) return;
    std::lock_guard lock(mutex);
    auto update = [&](DataFlow flow, std::string& current) {
        std::string now = json_name(value);
        if (now == current) return;
        current = std::move(now);
        const std::string device = device_id(flow, current);
        const bool present = std::any_of(nodes.begin(), nodes.end(), [&](auto& n) { return n.second->info.id == device; });
        post_default(flow, current.empty() || !present ? "" : device);
    };
    if (!key) {  // everything cleared
        update(DataFlow::Render, default_sink);
        update(DataFlow::Capture, default_source);
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
        update(DataFlow::Render, default_sink);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
        update(DataFlow::Capture, default_source);
    }
}

// ---------- backend ----------

PipeWireBackend::PipeWireBackend() : ServerBackend("pipewire", std::make_unique<Impl>()) {}

PipeWireBackend::Impl& PipeWireBackend::impl() const { return static_cast<Impl&>(server()); }

PipeWireBackend::~PipeWireBackend() {
    Impl& m = impl();
    if (m.loop) {
        pw_thread_loop_lock(m.loop);
        {
            std::lock_guard lock(m.mutex);
            for (auto& [id, n] : m.nodes)
                if (n->proxy) {
                    spa_hook_remove(&n->listener);
                    pw_proxy_destroy(n->proxy);
                }
            m.nodes.clear();
            for (auto& [id, n] : m.stream_nodes)
                if (n->proxy) {
                    spa_hook_remove(&n->listener);
                    pw_proxy_destroy(n->proxy);
                }
            m.stream_nodes.clear();
        }
        for (ParkedLane& lane : m.parked)
            for (auto& l : lane.links) {
                spa_hook_remove(&l->listener);
                pw_proxy_destroy(l->proxy);
            }
        m.parked.clear();
        m.retiring.clear();
        if (m.park_timer) pw_loop_destroy_source(pw_thread_loop_get_loop(m.loop), m.park_timer);
        if (m.filter) {
            spa_hook_remove(&m.filter_listener);
            pw_filter_destroy(m.filter);
        }
        if (m.metadata) {
            spa_hook_remove(&m.metadata_listener);
            pw_proxy_destroy(m.metadata);
        }
        if (m.registry) {
            spa_hook_remove(&m.registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m.registry));
        }
        if (m.core) {
            spa_hook_remove(&m.core_listener);
            pw_core_disconnect(m.core);
        }
        pw_thread_loop_unlock(m.loop);
        pw_thread_loop_stop(m.loop);
        if (m.context) pw_context_destroy(m.context);
        pw_thread_loop_destroy(m.loop);
    }
}

std::shared_ptr<PipeWireBackend> PipeWireBackend::connect(std::string& error, int timeout_ms) {
    static std::once_flag init;
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    std::shared_ptr<PipeWireBackend> b(new PipeWireBackend());
    Impl& m = b->impl();
    m.loop = pw_thread_loop_new("tsn-pipewire", nullptr);
    if (!m.loop) {
        error = "cannot create a main loop";
        return nullptr;
    }
    // The plain client configuration: its real-time module would ask RealtimeKit on this thread
    // and wait for it. The data thread's priority is asked for below, without waiting.
    m.context = pw_context_new(pw_thread_loop_get_loop(m.loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
    if (!m.context) {
        error = "cannot create a context";
        return nullptr;
    }
    if (pw_thread_loop_start(m.loop) < 0) {
        error = "cannot start the main loop";
        return nullptr;
    }
    pw_thread_loop_lock(m.loop);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "Tessarindo", nullptr);
    m.core = pw_context_connect(m.context, props, 0);
    if (!m.core) {
        error = std::string("no PipeWire daemon: ") + std::strerror(errno);
        pw_thread_loop_unlock(m.loop);
        return nullptr;
    }
    m.live.store(true);
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = [](void* u, const pw_core_info* info) {
            if (!info || !info->props) return;
            const char* rounds = spa_dict_lookup(info->props, "clock.power-of-two-quantum");
            const bool power_of_two = !rounds || std::strcmp(rounds, "false") != 0;
            static_cast<Impl*>(u)->period_frames.store(power_of_two ? kPowerOfTwoMixFrames : kMixFrames);
        };
        e.done = [](void* u, std::uint32_t id, int seq) {
            auto* impl = static_cast<Impl*>(u);
            if (id != PW_ID_CORE) return;
            for (auto it = impl->retiring.begin(); it != impl->retiring.end(); ++it)
                if (it->first == seq) {
                    for (void* port : it->second) pw_filter_remove_port(port);
                    impl->retiring.erase(it);
                    break;
                }
            if (seq == impl->pending_seq) {
                impl->synced = true;
                pw_thread_loop_signal(impl->loop, false);
            }
        };
        e.error = [](void* u, std::uint32_t id, int, int res, const char*) {
            auto* impl = static_cast<Impl*>(u);
            if (id == PW_ID_CORE && res == -EPIPE) {
                impl->live.store(false);
                std::lock_guard lock(impl->mutex);
                for (PipeWirePort* p : impl->ports) p->server_gone();
            }
            pw_thread_loop_signal(impl->loop, false);
        };
        return e;
    }();
    pw_core_add_listener(m.core, &m.core_listener, &core_events, &m);
    m.registry = pw_core_get_registry(m.core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* u, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
            static_cast<Impl*>(u)->on_global(id, type, props);
        };
        e.global_remove = [](void* u, std::uint32_t id) { static_cast<Impl*>(u)->on_global_remove(id); };
        return e;
    }();
    pw_registry_add_listener(m.registry, &m.registry_listener, &registry_events, &m);
    m.park_timer = pw_loop_add_timer(pw_thread_loop_get_loop(m.loop), [](void* u, std::uint64_t) {
        auto* impl = static_cast<Impl*>(u);
        impl->expire_parked_locked(false);
        impl->drop_idle_filter_locked();
    }, &m);
    // First the globals, then what the bound nodes and the metadata send back.
    (void)timeout_ms;
    const bool ok = m.roundtrip_locked() && m.roundtrip_locked();
    pw_thread_loop_unlock(m.loop);
    if (!ok) {
        error = m.live.load() ? "timed out" : "the daemon closed the connection";
        return nullptr;
    }
    // The data thread runs the streams' and the mixing node's cycles.
    pid_t data_thread = 0;
    pw_loop_invoke(m.data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
        *static_cast<pid_t*>(u) = current_thread_id();
        pthread_setname_np(pthread_self(), "tsn-pw-data");
        return 0;
    }, 0, nullptr, 0, true, &data_thread);
    if (data_thread != 0 && data_thread != current_thread_id()) raise_thread_priority(data_thread, "tsn-pw-data");
    b->serve();
    return b;
}

}  // namespace tsn::platform::audio::pipewire

template class tsn::platform::audio::ServerBackend<tsn::platform::audio::pipewire::NodeInfo>;
