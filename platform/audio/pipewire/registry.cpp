// The connection's view of the graph, kept from the registry and the "default" metadata (loop
// thread): the device nodes, other clients' recording streams, ports and links.

#include "platform/audio/pipewire/pipewire_connection.hpp"

#include <pipewire/extensions/metadata.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tsn::platform::audio::pipewire {
namespace {

// The "name" member of the metadata's JSON value ({"name":"speakers"}), empty when absent.
std::string json_name(const char* value) {
    // Plain text search, not a JSON parser. In {"name":"speakers"} the key is found at index 1, so
    // key + 6 is the colon at 7, the opening quote is at 8 and copying starts at 9.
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
        // A backslash is dropped and the character after it copied as it is, so an escaped quote
        // inside the name does not end it.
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

// Accepts only a whole decimal number from 1 to 4294967295: "48000" gives 48000, while "48000Hz",
// "0", "4294967296" and a missing string give the fallback. Callers that read node ids pass 0,
// which therefore means "no id".
unsigned parse_uint(const char* s, unsigned fallback) {
    if (!s || !*s) return fallback;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    return end && *end == '\0' && v > 0 && v <= 0xFFFF'FFFFul ? static_cast<unsigned>(v) : fallback;
}

// A sink node that is not a device's: a null sink, or one its own properties call virtual. The
// registry's properties carry no API, only the device id; the node's own carry the rest.
bool virtual_sink(const spa_dict* props, bool full) {
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (media_class && std::string_view(media_class).ends_with("/Virtual")) return true;
    // A sink may be judged virtual here and corrected later: on_global asks with the registry's
    // properties, and the node's info event asks again with the full set.
    if (!full) return spa_dict_lookup(props, PW_KEY_DEVICE_ID) == nullptr;
    const char* marked = spa_dict_lookup(props, PW_KEY_NODE_VIRTUAL);
    const char* cls = spa_dict_lookup(props, PW_KEY_DEVICE_CLASS);
    return (marked && std::strcmp(marked, "true") == 0) || (cls && std::strcmp(cls, "abstract") == 0) ||
           spa_dict_lookup(props, PW_KEY_DEVICE_API) == nullptr;
}

}  // namespace

// Tells whether sound leaving node `from` can arrive at `to` by way of at least one loopback. It
// walks the graph depth first along links and link groups, carrying a flag that says whether a
// loopback was crossed. The caller holds the mutex, as the maps walked here change under it.
bool PipeWireBackend::Impl::loops_back_locked(std::uint32_t from, std::uint32_t to) const {
    // The walk never enters our own filter node, so a path that exists only through it does not
    // count.
    const std::uint32_t ours = mix.filter_node.load();
    // Nodes reached, and whether through a loopback on the way.
    std::vector<std::pair<std::uint32_t, bool>> todo{{from, false}}, seen{{from, false}};
    // A node counts as seen per flag value, so it may be visited twice: once reached by links
    // alone and once through a loopback. Remembering only the node would let a plain path hide a
    // crossed one. Each pair is queued once, which ends the walk even when links form a ring.
    auto reach = [&](std::uint32_t node, bool crossed) {
        if (node == ours || std::find(seen.begin(), seen.end(), std::pair{node, crossed}) != seen.end()) return;
        seen.emplace_back(node, crossed);
        todo.emplace_back(node, crossed);
    };
    while (!todo.empty()) {
        const auto [node, crossed] = todo.back();
        todo.pop_back();
        // Reaching `to` over links alone is no loopback, so the walk goes on in that case.
        if (node == to && crossed) return true;
        for (const auto& [id, link] : graph_links)
            if (link.first == node) reach(link.second, crossed);
        // A loopback source (a remapped monitor) gives out what its capture half records. Only
        // that way round: the sink half of an echo canceller takes a reference, which its source
        // does not give out.
        if (stream_nodes.count(node) == 0) continue;
        // Example: sink 40 is linked to recording stream 51, and 51 shares a link group with
        // source 52. The link yields (51, false), the group yields (52, true), and a search from
        // 40 to 52 answers true. A sink in the same group is passed over.
        if (auto group = link_groups.find(node); group != link_groups.end())
            for (const auto& [other, name] : link_groups)
                if (auto device = nodes.find(other);
                    name == group->second && device != nodes.end() && device->second->info.flow == DataFlow::Capture)
                    reach(other, true);
    }
    return false;
}

// ---------- registry and metadata (loop thread) ----------

void PipeWireBackend::Impl::on_global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (!type || !props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        // Only the first metadata object named "default" is bound; the ones that hold other
        // settings are ignored.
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
        // A node id that does not parse leaves the port on node 0, the value parse_uint never
        // returns for a real number.
        port.node = parse_uint(node_id, 0);
        port.output = std::strcmp(direction, "out") == 0;
        const char* monitor = spa_dict_lookup(props, PW_KEY_PORT_MONITOR);
        port.monitor = monitor && std::strcmp(monitor, "true") == 0;
        port.name = name;
        if (const char* channel = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNEL)) port.channel = channel;
        {
            // The port goes into the map before the signal below, so a waiter that wakes up finds
            // it. The lock covers the map change alone.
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
        // A link with an unknown end is left out, as loops_back_locked could not follow it.
        if (out != 0 && in != 0) graph_links[id] = {out, in};
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* node_name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (!media_class || !node_name) return;
    const std::string_view mc(media_class);
    // Recording streams keep Render as a mere placeholder. They go to stream_nodes, and the flow
    // that loops_back_locked checks is read from `nodes`.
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
    // A device that cannot be bound is still listed, with what the registry told about it. A
    // recording stream is of no use then, because its link group arrives only through the bound
    // node's info event.
    if (!node->device && !node->proxy) return;
    node->info.flow = flow;
    node->info.server_name = node_name;
    // on_metadata builds its id from flow and server name in the same way, which is how a
    // default's name is matched to a listed node.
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
                // Info events also report changes other than properties; those carry nothing that
                // is kept here.
                if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props) return;
                // Noted for streams and devices alike, because a loopback is recognised by its two
                // halves having the same group.
                n->impl->note_link_group(n->info.node_id, info->props);
                if (!n->device) return;
                std::lock_guard lock(n->impl->mutex);
                // A missing or unusable count keeps the present one, and large ones are cut: "2"
                // gives 2, "128" gives 64.
                n->info.channels = static_cast<std::uint16_t>(
                    std::min(parse_uint(spa_dict_lookup(info->props, PW_KEY_AUDIO_CHANNELS), n->info.channels), 64u));
                n->info.rate = parse_uint(spa_dict_lookup(info->props, PW_KEY_AUDIO_RATE), n->info.rate);
                if (const char* d = spa_dict_lookup(info->props, PW_KEY_NODE_DESCRIPTION)) n->info.description = d;
                n->info.server_virtual = n->info.flow == DataFlow::Render && virtual_sink(info->props, true);
            };
            return e;
        }();
        // The listener gets the Node's own address. It stays valid when the unique_ptr is moved
        // into a map below, since only the pointer moves and not the object.
        pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &events, node.get());
    }
    if (!node->device) {
        std::lock_guard lock(mutex);
        stream_nodes[id] = std::move(node);
        return;
    }
    // Copied now, because `node` is empty after the move and the id is still needed for the
    // notice.
    const std::string device = node->info.id;
    std::lock_guard lock(mutex);
    nodes[id] = std::move(node);
    post_added(device);
}

// Forgets a global of whichever kind it was. An id found neither among ports and links nor among
// the nodes ends the call early, before the parked lanes are looked at.
void PipeWireBackend::Impl::on_global_remove(std::uint32_t id) {
    // Holds the node beyond the locked block, so that its listener and proxy are taken down after
    // the mutex is released and its memory is freed last.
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
            // Told while the mutex is held. A PlainStream pinned to this node reports its server
            // gone; one that follows the default ignores the call.
            for (Carrier* p : ports) p->node_removed(id);
            post_removed(gone->info.id);
        }
    }
    // Lanes parked on the node went with it.
    for (auto it = mix.parked.begin(); it != mix.parked.end();) {
        // erase returns the next element, so the iterator advances only when the lane stays.
        if (it->node == id) {
            mix.unpark_locked(*it);
            it = mix.parked.erase(it);
        } else {
            ++it;
        }
    }
    // The hook lies inside the Node, so it has to be unlinked before the proxy is destroyed and
    // the Node freed on return. A device that could not be bound has neither to undo.
    if (gone->proxy) {
        spa_hook_remove(&gone->listener);
        pw_proxy_destroy(gone->proxy);
    }
}

void PipeWireBackend::Impl::on_metadata(std::uint32_t subject, const char* key, const char* value) {
    // The defaults are properties of the core's subject id; entries about single nodes are
    // skipped.
    if (subject != PW_ID_CORE) return;
    std::lock_guard lock(mutex);
    auto update = [&](DataFlow flow, std::string& current) {
        std::string now = json_name(value);
        // The server may repeat a value; only a changed name is passed on.
        if (now == current) return;
        current = std::move(now);
        const std::string device = device_id(flow, current);
        const bool present = std::any_of(nodes.begin(), nodes.end(), [&](auto& n) { return n.second->info.id == device; });
        // An empty id is posted when there is no default, and also when the default names a node
        // that is not in `nodes`.
        post_default(flow, current.empty() || !present ? "" : device);
    };
    // json_name turns a null value into an empty name, so a clearing event empties both defaults.
    if (!key) {  // everything cleared
        update(DataFlow::Render, default_sink);
        update(DataFlow::Capture, default_source);
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
        update(DataFlow::Render, default_sink);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
        update(DataFlow::Capture, default_source);
    }
}

}  // namespace tsn::platform::audio::pipewire
