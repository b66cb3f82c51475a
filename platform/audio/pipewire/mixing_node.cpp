// The mixing node: one filter node whose ports carry the lanes, its cycle on the data thread,
// and the lanes' ports as they come, are parked and go.

#include "platform/audio/pipewire/mix_lane.hpp"

#include <algorithm>
#include <string>

namespace tsn::platform::audio::pipewire {

bool MixingNode::set_lane(MixLane* port, bool add) {
    struct Change {
        MixingNode* impl;
        MixLane* port;
        bool add;
        bool done = false;
    } change{this, port, add};
    pw_loop_invoke(impl.data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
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

bool MixingNode::set_parked_ports(const std::vector<void*>& ports, bool add, MixLane* lane) {
    struct Change {
        MixingNode* impl;
        const std::vector<void*>* ports;
        bool add;
        MixLane* lane;
        bool done = false;
    } change{this, &ports, add, lane};
    pw_loop_invoke(impl.data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
        auto* c = static_cast<Change*>(u);
        MixingNode& m = *c->impl;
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

bool MixingNode::ensure_filter_locked() {
    if (filter) return filter_running() && pw_filter_get_node_id(filter) != SPA_ID_INVALID;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
                                             PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME, "Tessarindo",
                                             PW_KEY_NODE_NAME, "Tessarindo", PW_KEY_NODE_DESCRIPTION, "Tessarindo",
                                             nullptr);
    if (!props) return false;
    asked_latency = wanted_latency();
    if (!asked_latency.empty()) pw_properties_set(props, PW_KEY_NODE_LATENCY, asked_latency.c_str());
    join_node_group(props);
    filter = pw_filter_new(impl.core, "Tessarindo", props);  // takes props
    if (!filter) return false;
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = [](void* u, pw_filter_state, pw_filter_state state, const char*) {
            static_cast<MixingNode*>(u)->on_filter_state(state);
        };
        e.param_changed = [](void*, void* port_data, std::uint32_t id, const spa_pod* param) {
            spa_latency_info info{};
            MixLane* lane = port_data ? *static_cast<MixLane**>(port_data) : nullptr;
            if (lane && param && id == SPA_PARAM_Latency && spa_latency_parse(param, &info) >= 0) lane->lane_latency(info);
        };
        e.process = [](void* u, spa_io_position* position) {
            auto* m = static_cast<MixingNode*>(u);
            if (!position) return;
            // Read once: the driver moves the position when the next cycle starts, which can be
            // while a late cycle still runs, and every lane must see the same one.
            const spa_io_clock clock = position->clock;
            LaneCycle cycle;
            cycle.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(clock.duration, kLaneFrames));
            cycle.rate = clock.rate.num == 1 ? clock.rate.denom : 0;
            cycle.driver = clock.id;
            cycle.serial = ++m->cycles;
            if (cycle.rate != 0) m->graph_rate.store(cycle.rate, std::memory_order_relaxed);
            m->graph_quantum.store(cycle.frames, std::memory_order_relaxed);
            // Graph time the node was not run for (an overloaded graph skips nodes); longer stalls
            // (a suspended graph, a restart) are not made up for.
            const std::uint64_t gap = m->cycle_known && clock.position > m->cycle_end ? clock.position - m->cycle_end : 0;
            cycle.skipped = gap <= kMaxSkippedFrames ? static_cast<std::uint32_t>(gap) : 0;
            m->cycle_end = clock.position + clock.duration;
            m->cycle_known = true;
            for (std::size_t i = 0; i < m->lane_count; ++i) m->lanes[i]->lane_start(cycle);
            // A cycle's order: the capture lanes, then the render lanes, which so take this
            // cycle's microphone (the graph ran the sources before the node).
            auto in_cycle_order = [m](auto&& run) {
                for (const bool capture : {true, false})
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
                    in_cycle_order([&](MixLane& lane) { lane.lane_make_up(n, end); });
                }
            }
            in_cycle_order([&](MixLane& lane) { lane.lane_cycle(cycle); });
            for (std::size_t i = 0; i < m->parked_port_count; ++i) pw_filter_get_dsp_buffer(m->parked_ports[i], cycle.frames);
        };
        return e;
    }();
    pw_filter_add_listener(filter, &filter_listener, &events, this);
    if (pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        filter_state = PW_FILTER_STATE_ERROR;
        return false;
    }
    impl.wait_locked([&] { return filter_state != PW_FILTER_STATE_CONNECTING && filter_state != PW_FILTER_STATE_UNCONNECTED &&
                             pw_filter_get_node_id(filter) != SPA_ID_INVALID; },
                kOpTimeoutMs);
    filter_node.store(pw_filter_get_node_id(filter));
    return filter_running() && pw_filter_get_node_id(filter) != SPA_ID_INVALID;
}

std::string MixingNode::wanted_latency() const {
    const std::uint32_t frames = processing_frames();
    if (frames == 0) return {};
    // Whole periods of the server's rounding that hold the frames.
    const std::uint32_t period = impl.period_frames.load();
    const std::uint32_t quantum = (frames + period - 1) / period * period;
    return std::to_string(quantum) + "/" + std::to_string(kRate);
}

void MixingNode::ask_quantum_locked() {
    if (!filter) return;
    const std::string want = wanted_latency();
    if (want == asked_latency) return;
    // The server keeps a property a running node takes off, so a node that asked for a quantum
    // asks for the graph's default instead: the graph runs at the least any node asks for, or at
    // that default when none asks, so this holds it no lower and no higher than following it.
    const std::string value =
        want.empty() ? std::to_string(impl.default_quantum.load()) + "/" + std::to_string(kRate) : want;
    const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, value.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    if (pw_filter_update_properties(filter, nullptr, &dict) >= 0) asked_latency = want;
}

void MixingNode::retire_ports_locked(std::vector<void*> ports) {
    if (ports.empty()) return;
    if (!impl.live.load() || !filter) {
        for (void* port : ports) pw_filter_remove_port(port);
        return;
    }
    retiring.emplace_back(pw_core_sync(impl.core, PW_ID_CORE, 0), std::move(ports));
}

void MixingNode::unpark_locked(ParkedLane& lane) {
    for (auto& l : lane.links) {
        spa_hook_remove(&l->listener);
        pw_proxy_destroy(l->proxy);
    }
    lane.links.clear();
    set_parked_ports(lane.ports, false);
    retire_ports_locked(std::move(lane.ports));
    lane.ports.clear();
}

void MixingNode::expire_parked_locked(bool all) {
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
        pw_loop_update_timer(pw_thread_loop_get_loop(impl.loop), park_timer, &when, nullptr, false);
    }
}

void MixingNode::drop_idle_filter_locked() {
    if (!filter || !parked.empty()) return;
    {
        std::lock_guard lock(impl.mutex);
        if (!on_lanes.empty()) return;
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

void MixingNode::on_filter_state(pw_filter_state state) {
    const bool was_running = filter_running();
    filter_state = state;
    if (was_running && (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)) {
        std::lock_guard lock(impl.mutex);
        for (MixLane* lane : on_lanes) lane->server_gone();
    }
    pw_thread_loop_signal(impl.loop, false);
}

}  // namespace tsn::platform::audio::pipewire
