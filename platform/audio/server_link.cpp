/*
 * Keeps one sound-server backend current for clients that outlive any single connection. start()
 * makes the first try on the caller's thread; a supervisor thread then polls the live connection,
 * drops it once it is lost and retries with growing delays. Each connection gets a numbered
 * Forwarder, which passes its device notifications into the link's own hub, where the clients are
 * registered. The current backend, its enumerator, the known ids and the problem text are shared
 * under one mutex; public calls copy the pointer under it and use the backend after unlocking. The
 * destructor stops and joins the supervisor.
 */
#include "platform/audio/server_link.hpp"

#include "infrastructure/log/log.hpp"
#include "platform/audio/notification_hub.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tsn::platform::audio {
namespace {

constexpr const char* kTarget = "tessarindo_lib::platform::audio::server";
// How often supervise() asks a live backend whether it is still connected, so a loss can go
// unnoticed for about this long.
constexpr auto kLivenessPeriod = std::chrono::milliseconds(200);

// Handed out while there is no connection: the caller gets a valid, empty list instead of an
// error, and no index is valid in it.
class EmptyCollection final : public EndpointCollection {
public:
    Status get_count(std::uint32_t& out) override {
        out = 0;
        return code::kOk;
    }
    Status item(std::uint32_t, std::shared_ptr<Endpoint>&) override { return code::kInvalidArg; }
};

}  // namespace

// Held by shared_ptr so that the enumerator and the forwarders can refer to it weakly. name,
// connect and enumerator are set in start() before the supervisor runs and are read without the
// mutex; current, current_enumerator, forwarder, ids, problem, connections and stopping need it.
struct ServerLink::Impl {
    std::string name;
    Connector connect;
    NotificationHub hub;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Backend> current;
    std::shared_ptr<DeviceEnumerator> current_enumerator;
    std::shared_ptr<NotificationClient> forwarder;
    std::set<std::u16string> ids;  // the endpoints the clients know of
    std::string problem = "not connected yet";
    std::uint64_t connections = 0;
    bool stopping = false;
    std::thread supervisor;
    std::shared_ptr<DeviceEnumerator> enumerator;

    // Passes one connection's notifications on, keeping track of the endpoints.
    class Forwarder final : public NotificationClient {
    public:
        Forwarder(std::weak_ptr<Impl> impl, std::uint64_t connection) : impl_(std::move(impl)), connection_(connection) {}
        Status on_device_state_changed(std::u16string_view id, std::uint32_t state) override {
            // The view is copied because the posted call may run after this one has returned.
            std::u16string w(id);
            return pass([w, state](NotificationClient& c) { c.on_device_state_changed(w, state); });
        }
        Status on_device_added(std::u16string_view id) override {
            std::u16string w(id);
            return pass([w](NotificationClient& c) { c.on_device_added(w); }, &w, true);
        }
        Status on_device_removed(std::u16string_view id) override {
            std::u16string w(id);
            return pass([w](NotificationClient& c) { c.on_device_removed(w); }, &w, false);
        }
        Status on_default_device_changed(DataFlow flow, Role role, std::u16string_view id) override {
            std::u16string w(id);
            return pass([flow, role, w](NotificationClient& c) { c.on_default_device_changed(flow, role, w); });
        }
        Status on_property_value_changed(std::u16string_view id, const PropertyKey& key) override {
            std::u16string w(id);
            return pass([w, key](NotificationClient& c) { c.on_property_value_changed(w, key); });
        }

    private:
        // `id` is given only for added and removed, which change the set of known endpoints. The
        // set is updated and the call posted under one lock, so the set matches what was queued
        // for the clients.
        Status pass(std::function<void(NotificationClient&)> call, const std::u16string* id = nullptr, bool added = false) {
            auto impl = impl_.lock();
            if (!impl) return code::kOk;
            // The number turns away forwarders of earlier connections. The null test covers the
            // time after drop_lost(), which clears current but leaves the number as it was.
            std::lock_guard lock(impl->mutex);
            // A connection that was replaced has nothing more to say.
            if (impl->connections != connection_ || !impl->current) return code::kOk;
            if (id) {
                if (added) impl->ids.insert(*id);
                else impl->ids.erase(*id);
            }
            impl->hub.post(std::move(call));
            return code::kOk;
        }
        std::weak_ptr<Impl> impl_;
        std::uint64_t connection_;
    };

    // The endpoint ids and the default ids of a fresh connection.
    static void survey(DeviceEnumerator& e, std::set<std::u16string>& ids, std::u16string& render, std::u16string& capture) {
        std::shared_ptr<EndpointCollection> c;
        if (succeeded(e.enum_audio_endpoints(DataFlow::All, device_state::kActive, c)) && c) {
            std::uint32_t n = 0;
            c->get_count(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                std::shared_ptr<Endpoint> ep;
                std::u16string id;
                if (succeeded(c->item(i, ep)) && ep && succeeded(ep->get_id(id))) ids.insert(id);
            }
        }
        // Only the Console role is asked; post_defaults() reports its answer for all three roles.
        // Without a default the string stays empty.
        std::shared_ptr<Endpoint> ep;
        if (succeeded(e.get_default_audio_endpoint(DataFlow::Render, Role::Console, ep)) && ep) ep->get_id(render);
        ep.reset();
        if (succeeded(e.get_default_audio_endpoint(DataFlow::Capture, Role::Console, ep)) && ep) ep->get_id(capture);
    }

    // Posts six calls, one per role and flow. An empty id says that the flow has no default.
    void post_defaults(const std::u16string& render, const std::u16string& capture) {
        for (Role r : {Role::Console, Role::Multimedia, Role::Communications}) {
            hub.post([r, render](NotificationClient& c) { c.on_default_device_changed(DataFlow::Render, r, render); });
            hub.post([r, capture](NotificationClient& c) { c.on_default_device_changed(DataFlow::Capture, r, capture); });
        }
    }

    // One try; true when connected.
    bool try_connect(const std::shared_ptr<Impl>& self) {
        std::string error;
        std::shared_ptr<Backend> b;
        // The connector runs without the mutex, so a slow server does not block the calls that
        // need it. An exception counts as a failed try, with its text as the problem.
        try {
            b = connect(error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!b) {
            std::lock_guard lock(mutex);
            problem = error.empty() ? "the sound server does not answer" : error;
            return false;
        }
        auto e = b->enumerator();
        std::set<std::u16string> found;
        std::u16string render, capture;
        if (e) survey(*e, found, render, capture);
        // Held to the end, because the forwarder can be called as soon as it is registered. pass()
        // then waits until current, ids and the first notifications are in place; otherwise a
        // change could be posted ahead of the initial list and then be overwritten by it.
        std::lock_guard lock(mutex);
        // Raised before the forwarder is made, so that it carries its own connection's number, 1
        // for the first.
        ++connections;
        current = std::move(b);
        current_enumerator = e;
        forwarder = std::make_shared<Forwarder>(self, connections);
        if (e) e->register_endpoint_notification_callback(forwarder);
        problem.clear();
        // Only differences are posted: with ids {a, b} and found {b, c}, c is added and a removed.
        // After drop_lost() ids is empty, so everything found is reported as added.
        for (auto& id : found)
            if (!ids.count(id)) hub.post([id](NotificationClient& c) { c.on_device_added(id); });
        for (auto& id : ids)
            if (!found.count(id)) hub.post([id](NotificationClient& c) { c.on_device_removed(id); });
        ids = std::move(found);
        post_defaults(render, capture);
        return true;
    }

    // Drops a connection that went away and tells the clients everything is gone.
    void drop_lost() {
        // Declared outside the locked block, so these references are released after the mutex is.
        std::shared_ptr<Backend> old;
        std::shared_ptr<DeviceEnumerator> old_enumerator;
        std::shared_ptr<NotificationClient> old_forwarder;
        {
            std::lock_guard lock(mutex);
            // The move leaves current null, which makes pass() ignore whatever the old connection
            // still sends.
            old = std::move(current);
            old_enumerator = std::move(current_enumerator);
            old_forwarder = std::move(forwarder);
            problem = "the connection to the sound server was lost";
            for (auto& id : ids) {
                hub.post([id](NotificationClient& c) { c.on_device_state_changed(id, device_state::kNotPresent); });
                hub.post([id](NotificationClient& c) { c.on_device_removed(id); });
            }
            ids.clear();
            post_defaults(u"", u"");
        }
        // Done after unlocking, since a notification on its way through pass() needs the same
        // mutex.
        if (old_enumerator && old_forwarder) old_enumerator->unregister_endpoint_notification_callback(old_forwarder);
    }

    // True when the full time passed, false when the link is stopping. The predicate is tested
    // before sleeping too, so an earlier stop returns at once, and a spurious wakeup does not
    // shorten the delay.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !cv.wait_for(lock, d, [&] { return stopping; });
    }

    // Each round either finds a live connection and sleeps, or tries to connect. After a loss the
    // first try comes at once, without a delay.
    void supervise(const std::weak_ptr<Impl>& weak) {
        std::size_t failures = 0;
        for (;;) {
            std::shared_ptr<Backend> b;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                b = current;
            }
            if (b) {
                if (b->connected()) {
                    // Let go before the sleep, so this thread does not keep the backend alive
                    // through it.
                    b.reset();
                    if (!wait(kLivenessPeriod)) return;
                    continue;
                }
                b.reset();
                drop_lost();
                failures = 0;
                TSN_WARN(kTarget, "[AudioServer] The connection to the {} sound server was lost; reconnecting", name);
            }
            // try_connect() needs an owning pointer from which the forwarder takes its weak one.
            // It is released before the wait.
            auto self = weak.lock();
            if (!self) return;
            if (try_connect(self)) {
                TSN_INFO(kTarget, "[AudioServer] Connected to the {} sound server", name);
                failures = 0;
                continue;
            }
            self.reset();
            // The index stops at the last entry: failures 0 to 4 give 250, 500, 1000, 2000 and
            // 4000 ms, later ones 4000.
            const auto delay = kServerRetryDelays[std::min(failures, kServerRetryDelays.size() - 1)];
            // Each doubling is logged, then one line a minute.
            const std::size_t steady = 60'000 / static_cast<std::size_t>(kServerRetryDelays.back().count());
            // steady is 60000 / 4000 = 15. Failures 0 to 4 are logged, then 19, 34 and so on, 15
            // tries of 4 s apart.
            if (failures < kServerRetryDelays.size() || (failures - kServerRetryDelays.size()) % steady == steady - 1)
                TSN_INFO(kTarget, "[AudioServer] No {} sound server ({}); trying again in {} ms", name, problem_text(),
                         delay.count());
            ++failures;
            if (!wait(delay)) return;
        }
    }

    // Takes the mutex itself, so it must not be called with the mutex held.
    std::string problem_text() const {
        std::lock_guard lock(mutex);
        return problem;
    }
};

namespace {

// The one enumerator clients keep across connections. Lookups go to the current connection's
// enumerator, registrations to the link's hub. It holds Impl weakly because Impl owns it, and an
// owning pointer would form a cycle.
class LinkEnumerator final : public DeviceEnumerator {
public:
    explicit LinkEnumerator(std::weak_ptr<ServerLink::Impl> impl) : impl_(std::move(impl)) {}

    Status enum_audio_endpoints(DataFlow flow, std::uint32_t mask, std::shared_ptr<EndpointCollection>& out) override {
        if (auto e = inner()) return e->enum_audio_endpoints(flow, mask, out);
        out = std::make_shared<EmptyCollection>();
        return code::kOk;
    }
    Status get_default_audio_endpoint(DataFlow flow, Role role, std::shared_ptr<Endpoint>& out) override {
        // Tested first, so the answer is the same with and without a connection.
        if (flow == DataFlow::All) return code::kInvalidArg;
        if (auto e = inner()) return e->get_default_audio_endpoint(flow, role, out);
        return code::kNotFound;
    }
    Status register_endpoint_notification_callback(std::shared_ptr<NotificationClient> client) override {
        auto impl = impl_.lock();
        return impl ? impl->hub.add(std::move(client)) : code::kAudioServiceNotRunning;
    }
    Status unregister_endpoint_notification_callback(const std::shared_ptr<NotificationClient>& client) override {
        auto impl = impl_.lock();
        return impl ? impl->hub.remove(client) : code::kNotFound;
    }

private:
    // Returns an owning copy, so the caller can use it unlocked even if drop_lost() runs
    // meanwhile.
    std::shared_ptr<DeviceEnumerator> inner() {
        auto impl = impl_.lock();
        if (!impl) return nullptr;
        std::lock_guard lock(impl->mutex);
        return impl->current_enumerator;
    }
    std::weak_ptr<ServerLink::Impl> impl_;
};

}  // namespace

ServerLink::ServerLink() : impl_(std::make_shared<Impl>()) {}

ServerLink::~ServerLink() {
    {
        // Set under the mutex, so the supervisor cannot miss it between testing the predicate and
        // going to sleep.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // Also waits for a connection try that is under way.
    if (impl_->supervisor.joinable()) impl_->supervisor.join();
}

std::shared_ptr<ServerLink> ServerLink::start(std::string name, Connector connect) {
    std::shared_ptr<ServerLink> link(new ServerLink());
    Impl& m = *link->impl_;
    m.name = std::move(name);
    m.connect = std::move(connect);
    m.enumerator = std::make_shared<LinkEnumerator>(link->impl_);
    if (m.try_connect(link->impl_)) {
        TSN_INFO(kTarget, "[AudioServer] Connected to the {} sound server", m.name);
    } else {
        TSN_WARN(kTarget, "[AudioServer] No {} sound server ({}); trying again in {} ms", m.name, m.problem_text(),
                 kServerRetryDelays[0].count());
    }
    std::weak_ptr<Impl> weak = link->impl_;
    // The first try was made; the supervisor's first wait is the first delay.
    m.supervisor = std::thread([weak, first_failed = !link->connected()] {
        auto impl = weak.lock();
        if (!impl) return;
        // The thread keeps no ownership. The raw pointer stays valid because the destructor joins
        // the thread before impl_ is released.
        Impl* raw = impl.get();
        impl.reset();
        // supervise() counts from zero again, so after a failed start the waits run 250, 250, 500
        // ms.
        if (first_failed && !raw->wait(kServerRetryDelays[0])) return;
        raw->supervise(weak);
    });
    return link;
}

const char* ServerLink::name() const { return impl_->name.c_str(); }

std::shared_ptr<DeviceEnumerator> ServerLink::enumerator() { return impl_->enumerator; }

Status ServerLink::activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                                    std::shared_ptr<ActivateOperation>& operation) {
    if (!handler) return code::kPointer;
    if (flow == DataFlow::All) return code::kInvalidArg;
    std::shared_ptr<Backend> b;
    {
        std::lock_guard lock(impl_->mutex);
        b = impl_->current;
    }
    if (b) return b->activate_default(flow, std::move(handler), operation);
    operation = std::make_shared<CompletedActivation>();
    // The call itself succeeds and the failure arrives through the handler, on another thread and
    // not inside this call. The lambda owns the handler until the callback returns; op lives only
    // that long.
    std::thread([handler = std::move(handler)] {
        CompletedActivation op;
        op.status_ = code::kAudioServiceNotRunning;
        handler->activate_completed(&op);
    }).detach();
    return code::kOk;
}

std::uint64_t ServerLink::now_100ns() { return monotonic_100ns(); }

bool ServerLink::connected() {
    std::shared_ptr<Backend> b;
    {
        std::lock_guard lock(impl_->mutex);
        b = impl_->current;
    }
    // The backend is asked as well, since current stays set after a loss until the supervisor's
    // next poll.
    return b && b->connected();
}

void ServerLink::processing_frames_changed() {
    std::shared_ptr<Backend> b;
    {
        std::lock_guard lock(impl_->mutex);
        b = impl_->current;
    }
    if (b) b->processing_frames_changed();
}

std::string ServerLink::problem() {
    if (connected()) return {};
    std::string p = impl_->problem_text();
    // The text is empty when the loss is so recent that drop_lost() has not run yet.
    return p.empty() ? "the connection to the sound server was lost" : p;
}

std::uint64_t ServerLink::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace tsn::platform::audio
