/*
 * Opens and closes the connection to the PipeWire daemon and receives its events. connect() builds
 * the loop, context and core in turn, registers the core and registry listeners, then waits for
 * round trips that the core's done handler completes from the loop thread. Both threads share
 * Impl: the loop lock covers the PipeWire objects, while the connection's mutex covers the node
 * maps and the list of open ports. The destructor undoes the same steps in reverse, and also
 * serves a connect() that gave up halfway.
 */
#include "platform/audio/pipewire/pipewire_backend.hpp"

#include "infrastructure/log/log.hpp"
#include "platform/audio/pipewire/loop_thread.hpp"
#include "platform/audio/pipewire/pipewire_connection.hpp"
#include "platform/audio/priority.hpp"

#include <cstdlib>
#include <cstring>

namespace tsn::platform::audio::pipewire {
namespace {

constexpr const char* kTarget = "tessarindo_lib::platform::audio::server";
constexpr auto kDataThreadWait = std::chrono::seconds(2);
// The data thread runs the mixing node at the level the server gives its own data loops and its
// real-time clients (module-rt's default), clamped as theirs is: below them, the server's threads
// and other graphs' nodes preempted the node within its cycle (5-9 % of the cycles of calls side
// by side on a loaded machine, at times for milliseconds), and the graph went on without it.
constexpr int kGraphPriority = 88;

}  // namespace

PipeWireBackend::PipeWireBackend() : ServerBackend("pipewire", std::make_unique<Impl>()) {}

// The downcast holds because the constructor gives the base class an Impl and nothing else.
PipeWireBackend::Impl& PipeWireBackend::impl() const { return static_cast<Impl&>(server()); }

// Every early return in connect() drops the last reference and ends here, so any pointer may still
// be null and is tested before use.
PipeWireBackend::~PipeWireBackend() {
    Impl& m = impl();
    if (m.loop) {
        // Holding the loop lock keeps the loop thread's callbacks out while the hooks and proxies
        // they use are taken apart.
        pw_thread_loop_lock(m.loop);
        {
            // The mutex is taken inside the loop lock, the same order as in the core's error
            // handler; reversing it in one place could deadlock.
            std::lock_guard lock(m.mutex);
            for (auto& [id, n] : m.nodes)
                if (n->proxy) {
                    // The hook goes before its proxy, so that destroying the proxy calls no
                    // listener of ours.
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
        for (ParkedLane& lane : m.mix.parked)
            for (auto& l : lane.links) {
                spa_hook_remove(&l->listener);
                pw_proxy_destroy(l->proxy);
            }
        m.mix.parked.clear();
        // These ports need no removal one by one: they belong to the filter, and destroying it
        // below frees them.
        m.mix.retiring.clear();
        if (m.mix.park_timer) pw_loop_destroy_source(pw_thread_loop_get_loop(m.loop), m.mix.park_timer);
        if (m.mix.filter) {
            spa_hook_remove(&m.mix.filter_listener);
            pw_filter_destroy(m.mix.filter);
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
        // Stopping joins the loop thread, which needs this lock to finish its iteration, so the
        // lock must be released first.
        pw_thread_loop_unlock(m.loop);
        pw_thread_loop_stop(m.loop);
        // The context was created on this loop, so it goes after the thread has stopped but before
        // the loop itself.
        if (m.context) pw_context_destroy(m.context);
        pw_thread_loop_destroy(m.loop);
    }
}

// Passes a new frame setting on to the mixing node under the loop lock; without a loop there is no
// node to ask.
void PipeWireBackend::processing_frames_changed() {
    Impl& m = impl();
    if (!m.loop) return;
    pw_thread_loop_lock(m.loop);
    m.mix.ask_quantum_locked();
    pw_thread_loop_unlock(m.loop);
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
    // The plain client configuration without its real-time module (1.4's client.conf loads it
    // unless module.rt is false; 0.3's does not): the module asks RealtimeKit on this thread and
    // waits for each answer, 25 s where the service is silent. The data thread's priority is asked
    // for below, without waiting.
    m.context = pw_context_new(pw_thread_loop_get_loop(m.loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", "module.rt", "false", nullptr), 0);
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
        // Unlocked before returning, because the return destroys the backend and its destructor
        // joins the loop thread.
        pw_thread_loop_unlock(m.loop);
        return nullptr;
    }
    // Set before the first round trip: wait_locked() gives up as soon as this is false.
    m.live.store(true);
    // The listener keeps a pointer to this table, so it must outlive the call. One table serves
    // all connections, as the Impl arrives through the user pointer.
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = [](void* u, const pw_core_info* info) {
            if (!info || !info->props) return;
            // A missing property counts as rounding: only the exact text "false" selects 480
            // frames, anything else 512.
            const char* rounds = spa_dict_lookup(info->props, "clock.power-of-two-quantum");
            const bool power_of_two = !rounds || std::strcmp(rounds, "false") != 0;
            static_cast<Impl*>(u)->period_frames.store(power_of_two ? kPowerOfTwoMixFrames : kMixFrames);
            const char* quantum = spa_dict_lookup(info->props, "default.clock.quantum");
            const long frames = quantum ? std::strtol(quantum, nullptr, 10) : 0;
            // Text that is not a number parses to 0 and is ignored, as is a quantum above the
            // longest cycle a lane moves: "2048" is stored, while "16384" leaves the earlier
            // value.
            if (frames > 0 && frames <= static_cast<long>(kLaneFrames))
                static_cast<Impl*>(u)->default_quantum.store(static_cast<std::uint32_t>(frames));
        };
        e.done = [](void* u, std::uint32_t id, int seq) {
            auto* impl = static_cast<Impl*>(u);
            if (id != PW_ID_CORE) return;
            // A retiring entry pairs a sync number with ports. The answer to that sync shows that
            // the server has handled the requests sent before it, so the ports can now go.
            for (auto it = impl->mix.retiring.begin(); it != impl->mix.retiring.end(); ++it)
                if (it->first == seq) {
                    for (void* port : it->second) pw_filter_remove_port(port);
                    impl->mix.retiring.erase(it);
                    break;
                }
            // Only the newest round trip's number counts; a late answer to one that timed out does
            // not complete the next.
            if (seq == impl->pending_seq) {
                impl->synced = true;
                pw_thread_loop_signal(impl->loop, false);
            }
        };
        e.error = [](void* u, std::uint32_t id, int, int res, const char*) {
            auto* impl = static_cast<Impl*>(u);
            // A broken pipe on the core means the connection is lost. Other errors leave the
            // backend live and only wake the waiter, which tests its condition again.
            if (id == PW_ID_CORE && res == -EPIPE) {
                impl->live.store(false);
                std::lock_guard lock(impl->mutex);
                for (Carrier* p : impl->ports) p->server_gone();
            }
            pw_thread_loop_signal(impl->loop, false);
        };
        return e;
    }();
    // Added while the loop is still locked, so the loop thread cannot dispatch the server's first
    // events before the listener is in place.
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
    // Adding the timer does not arm it. It fires on the loop thread with the loop lock held, as
    // the functions it calls require.
    m.mix.park_timer = pw_loop_add_timer(pw_thread_loop_get_loop(m.loop), [](void* u, std::uint64_t) {
        auto* impl = static_cast<Impl*>(u);
        impl->mix.expire_parked_locked(false);
        impl->mix.drop_idle_filter_locked();
    }, &m);
    // First the globals, then what the bound nodes and the metadata send back.
    (void)timeout_ms;
    // The second round trip is made only if the first was answered.
    const bool ok = m.roundtrip_locked() && m.roundtrip_locked();
    pw_thread_loop_unlock(m.loop);
    if (!ok) {
        // The error handler clears the live flag on a lost connection, so if it is still set the
        // wait ran out of time.
        error = m.live.load() ? "timed out" : "the daemon closed the connection";
        return nullptr;
    }
    // The data thread runs the streams' and the mixing node's cycles.
    if (const pid_t data_thread = loop_thread_id(m.data_loop(), "tsn-pw-data", kDataThreadWait))
        raise_thread_priority(data_thread, "tsn-pw-data", kGraphPriority);
    else
        TSN_WARN(kTarget, "[PipeWire] the data thread did not start within {} ms: its priority is not raised",
                 kDataThreadWait.count());
    b->serve();
    return b;
}

}  // namespace tsn::platform::audio::pipewire
