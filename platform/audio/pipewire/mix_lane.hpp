#pragma once
// A stream carried as a lane of the mixing node: ports of the backend's one filter node, linked
// one to one to the device's ports, run by the node's cycle on the data thread.

#include "infrastructure/log/log.hpp"
#include "platform/audio/pipewire/pipewire_connection.hpp"

#include <spa/param/latency-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tsn::platform::audio::pipewire {

inline constexpr const char* kLaneLog = "tessarindo_lib::platform::audio::server";

// A lane's place on the mixing node: its ports, linked one to one to the device's, made anew or
// taken over from a parked lane, and parked or dropped at its end (loop locked).
class LaneWiring : public Carrier {
public:
    LaneWiring(Impl* impl, StreamCore& core, const OpenRequest& req, std::uint32_t node_id, MixLane* self)
        : Carrier(impl, core, req, node_id), self_(self) {}

    // Carries the stream on the mixing node, its channels linked one to one to the device's
    // ports (loop locked). `fitted` stays false, with nothing made, where that cannot be: the
    // device's ports do not match the stream's channels, the node cannot run, or the graph gives
    // the lane no buffers. A stream of its own, which converts, carries it then.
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
        set_on_lane(true);
        loopback_ = loopback;
        peers_ = peers;
        if (!impl_->mix.ensure_filter_locked()) {
            set_on_lane(false);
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
        // down on a loaded machine, and while another client on the node's graph was slow to
        // answer the server): such a lane is made again with new ports and links, and after the
        // last try a stream of its own carries the stream.
        for (int attempt = 1;; ++attempt) {
            const Status made = make_lane_locked(n, info, peers);
            if (failed(made)) return made;
            if (wait_fed_locked(kLaneFedCycles)) return code::kOk;
            TSN_WARN(kLaneLog, "[PipeWire] a {} lane on node {} was run {} times in {} ms, the last {} with buffers (try {} of {})",
                     capture_ ? "capture" : "render", n.node_id, run_cycles_.load(std::memory_order_acquire),
                     kLaneFedWaitMs, fed_cycles_.load(std::memory_order_acquire), attempt, kLaneAttempts);
            drop_lane_locked();
            if (!impl_->live.load()) return code::kAudioServiceNotRunning;
            if (attempt == kLaneAttempts) {
                {
                    std::lock_guard lock(impl_->mutex);
                    if (impl_->nodes.find(n.node_id) == impl_->nodes.end()) return code::kAudioDeviceInvalidated;
                }
                TSN_WARN(kLaneLog, "[PipeWire] node {} gave the mixing node no buffers: a stream of its own carries this one",
                         n.node_id);
                set_on_lane(false);
                impl_->mix.drop_idle_filter_locked();
                fitted = false;
                return code::kOk;
            }
        }
    }


protected:
    // The channel a port carries, as the graph names it; empty for unpositioned ones.
    static const char* channel_name(std::uint32_t position) {
        switch (position) {
            case SPA_AUDIO_CHANNEL_MONO: return "MONO";
            case SPA_AUDIO_CHANNEL_FL: return "FL";
            case SPA_AUDIO_CHANNEL_FR: return "FR";
            default: return "";
        }
    }



    // The lane's ports, linked to the device's `peers`, and its place among the lanes (loop locked).
    Status make_lane_locked(const NodeInfo& n, const spa_audio_info_raw& info, const std::array<std::uint32_t, 2>& peers) {
        const std::uint32_t channels = info.channels;
        fed_cycles_.store(0, std::memory_order_relaxed);
        run_cycles_.store(0, std::memory_order_relaxed);
        const std::uint32_t serial = ++impl_->mix.lane_serial;
        std::array<std::string, 2> names;
        for (std::uint32_t c = 0; c < channels; ++c) {
            names[c] = (capture_ ? "in" : "out") + std::to_string(serial) + "_" + channel_name(info.position[c]);
            pw_properties* props = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                     names[c].c_str(), PW_KEY_AUDIO_CHANNEL,
                                                     channel_name(info.position[c]), nullptr);
            void* port = pw_filter_add_port(impl_->mix.filter, capture_ ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(MixLane*), props, nullptr, 0);
            if (!port) return code::kOutOfMemory;
            *static_cast<MixLane**>(port) = self_;
            lane_ports_.push_back(port);
        }
        // The ports' global ids, once the registry shows them.
        const std::uint32_t self_node = pw_filter_get_node_id(impl_->mix.filter);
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
            link->loop = impl_->loop;
            link->proxy = proxy;
            static const pw_proxy_events events = [] {
                pw_proxy_events e{};
                e.version = PW_VERSION_PROXY_EVENTS;
                e.error = [](void* u, int, int, const char*) {
                    auto* l = static_cast<LaneLink*>(u);
                    l->failed = true;
                    if (!l->self) return;
                    l->self->server_gone();
                    pw_thread_loop_signal(l->loop, false);
                };
                return e;
            }();
            pw_proxy_add_listener(proxy, &link->listener, &events, link.get());
            links_.push_back(std::move(link));
        }
        if (!impl_->roundtrip_locked()) return impl_->live.load() ? code::kTimeout : code::kAudioServiceNotRunning;
        for (auto& l : links_)
            if (l->failed) return code::kAudioDeviceInvalidated;
        if (!impl_->mix.set_lane(self_, true)) return code::kAudioDeviceInUse;
        in_lanes_ = true;
        return code::kOk;
    }

    // Takes over a parked capture lane on the same device ports (loop locked); false when there is
    // none, and then none is left on them.
    bool adopt_parked_locked(std::uint32_t node, bool monitor, const std::array<std::uint32_t, 2>& peers,
                             std::uint32_t channels) {
        auto& parked = impl_->mix.parked;
        auto it = std::find_if(parked.begin(), parked.end(), [&](const ParkedLane& p) {
            return p.node == node && p.monitor == monitor && p.channels == channels && p.peers == peers;
        });
        if (it == parked.end()) return false;
        ParkedLane lane = std::move(*it);
        parked.erase(it);
        if (std::any_of(lane.links.begin(), lane.links.end(), [](auto& l) { return l->failed; })) {
            impl_->mix.unpark_locked(lane);
            return false;
        }
        fed_cycles_.store(0, std::memory_order_relaxed);
        lane_ports_ = std::move(lane.ports);
        for (void* port : lane_ports_) *static_cast<MixLane**>(port) = self_;
        links_ = std::move(lane.links);
        for (auto& l : links_) l->self = this;
        in_lanes_ = impl_->mix.set_parked_ports(lane_ports_, false, self_);
        return in_lanes_;
    }

    // Leaves the capture lane linked, without its stream, for the next stream on its device
    // (loop locked); false when it cannot be kept.
    bool park_lane_locked() {
        if (!capture_ || !in_lanes_ || !impl_->live.load() || !impl_->mix.filter_running() ||
            fed_cycles_.load(std::memory_order_acquire) == 0 ||
            std::any_of(links_.begin(), links_.end(), [](auto& l) { return l->failed; }))
            return false;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->nodes.find(node_id_) == impl_->nodes.end()) return false;
        }
        if (!impl_->mix.set_parked_ports(lane_ports_, true, self_)) return false;
        ParkedLane lane;
        in_lanes_ = false;
        lane.node = node_id_;
        lane.monitor = loopback_;
        lane.peers = peers_;
        lane.channels = static_cast<std::uint32_t>(lane_ports_.size());
        for (void* port : lane_ports_) *static_cast<MixLane**>(port) = nullptr;
        lane.ports = std::move(lane_ports_);
        lane_ports_.clear();
        for (auto& l : links_) l->self = nullptr;
        lane.links = std::move(links_);
        links_.clear();
        lane.parked_at_ns = monotonic_100ns() * 100;
        // One parked lane per device ports: an older one goes.
        auto& parked = impl_->mix.parked;
        for (auto it = parked.begin(); it != parked.end();) {
            if (it->node == lane.node && it->monitor == lane.monitor && it->peers == lane.peers) {
                impl_->mix.unpark_locked(*it);
                it = parked.erase(it);
            } else {
                ++it;
            }
        }
        parked.push_back(std::move(lane));
        timespec when{};
        when.tv_nsec = static_cast<long>(kParkedLaneNs % 1'000'000'000ull);
        when.tv_sec = static_cast<time_t>(kParkedLaneNs / 1'000'000'000ull);
        pw_loop_update_timer(pw_thread_loop_get_loop(impl_->loop), impl_->mix.park_timer, &when, nullptr, false);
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
        if (in_lanes_) impl_->mix.set_lane(self_, false);
        in_lanes_ = false;
        ParkedLane lane;
        for (void* port : lane_ports_) *static_cast<MixLane**>(port) = nullptr;
        lane.ports = std::move(lane_ports_);
        lane.links = std::move(links_);
        lane_ports_.clear();
        links_.clear();
        impl_->mix.unpark_locked(lane);
    }


    // On the mixing node or off it, as the connection counts the node's streams (loop locked).
    void set_on_lane(bool on) {
        lane_ = on;
        std::lock_guard lock(impl_->mutex);
        auto& list = impl_->mix.on_lanes;
        list.erase(std::remove(list.begin(), list.end(), self_), list.end());
        if (on) list.push_back(self_);
    }

    MixLane* self_;  // the lane this is the wiring of
    // On the mixing node: its ports and links, and the interleaved frames of a cycle.
    bool lane_ = false;
    bool loopback_ = false;  // a lane on a sink's monitor
    std::array<std::uint32_t, 2> peers_{};  // the device ports a lane is linked to
    bool in_lanes_ = false;
    std::vector<void*> lane_ports_;
    std::vector<std::unique_ptr<LaneLink>> links_;
    std::vector<float> scratch_;
    std::atomic<std::uint32_t> fed_cycles_{0};  // cycles in a row that found buffers on every port
    std::atomic<std::uint32_t> run_cycles_{0};  // cycles the node ran the lane since its ports were made
};

class MixLane final : public LaneWiring {
public:
    MixLane(Impl* impl, StreamCore& core, const OpenRequest& req, std::uint32_t node_id)
        : LaneWiring(impl, core, req, node_id, this) {}

    Status start() override { return set_lane_active(true); }
    Status stop() override { return set_lane_active(false); }

    Status reset(StreamCore& core) override {
        impl_->lock();
        // The data thread runs the lane: clear there, between cycles.
        pw_loop_invoke(impl_->data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
            static_cast<StreamCore*>(u)->server_clear();
            return 0;
        }, 0, nullptr, 0, true, &core);
        impl_->unlock();
        return code::kOk;
    }

    // A lane fails with its device's node: its links went with it.
    void node_removed(std::uint32_t node_id) override {
        if (node_id == node_id_) server_gone();
    }
    bool lane_capture() const { return capture_; }

    // A cycle of the mixing node (data thread): each lane starts it, the lanes may make up for
    // cycles the node missed, the capture lanes take this cycle's frames, then the render lanes
    // run. A render thus takes the microphone's frames of this cycle, as the server's own
    // loopback does; the cycle mark tells the clients so, since between a stream of its own and
    // a lane the order is the graph's.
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
    // cycle's order, capture first, so a render never finds a ring between two lanes emptier
    // than in a cycle of its own.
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
        run_cycles_.store(run_cycles_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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
            // The first frame left the device the peer's latency ago, and this cycle's frames
            // before it when the source drives the graph: a driver hands over the cycle it has
            // just recorded, a following source the one now running, as a following sink plays
            // what it is given in this cycle.
            const std::uint64_t now = monotonic_100ns();
            const std::uint64_t back = std::uint64_t{peer} * 10'000'000ull / rate_;
            const std::uint64_t ahead = cycle.driver != node_id_ ? std::uint64_t{frames} * 10'000'000ull / rate_ : 0;
            const std::uint64_t taken = now + ahead > back ? now + ahead - back : 0;
            for (std::uint32_t f = 0; f < frames; ++f)
                for (std::size_t c = 0; c < channels; ++c) scratch[f * channels + c] = buffers[c] ? buffers[c][f] : 0.0f;
            core.server_produce(reinterpret_cast<const std::uint8_t*>(scratch), frames, taken, !linked, true);
            core.server_drive(frames);
            core.server_mark_cycle(cycle.serial);
            return;
        }
        core.server_mark_cycle(cycle.serial);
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

private:
    std::uint32_t peer_latency_frames(std::uint32_t frames) const {
        return static_cast<std::uint32_t>(std::uint64_t{peer_quantum_milli_.load(std::memory_order_relaxed)} * frames / 1000) +
               peer_frames_.load(std::memory_order_relaxed);
    }


    Status set_lane_active(bool on) {
        impl_->lock();
        const bool running = impl_->live.load() && impl_->mix.filter_running();
        if (running || !on) active_.store(on, std::memory_order_release);
        impl_->unlock();
        return running || !on ? code::kOk : code::kAudioDeviceInvalidated;
    }

    void end_locked() override {
        if (!lane_) return;
        closing_ = true;
        active_.store(false, std::memory_order_release);
        if (!park_lane_locked()) drop_lane_locked();
        set_on_lane(false);
        impl_->mix.drop_idle_filter_locked();
    }

    // The device side's latency as the ports report it, and the lane's state on the data thread.
    std::atomic<bool> active_{false};
    std::uint32_t unfed_frames_ = 0;  // data thread: frames since the ports last had buffers
    // Data thread: the lane's state over a cycle's steps.
    bool was_active_ = false;
    bool rate_failed_ = false;
    bool running_now_ = false;
    bool making_up_ = false;
    std::atomic<std::uint32_t> peer_quantum_milli_{0};
    std::atomic<std::uint32_t> peer_frames_{0};
};

}  // namespace tsn::platform::audio::pipewire