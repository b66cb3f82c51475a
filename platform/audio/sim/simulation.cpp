/*
 * Presents the simulated devices through the backend interfaces and drives their clock. A client
 * goes from the enumerator to an endpoint, whose activation creates a StreamCore on a SimPort;
 * opening that port lists the stream in the world, and from then on ticks move its audio. One
 * mutex guards the world and is not recursive, so stream creation, handler calls and notification
 * posts happen after it is released. Activating the default device instead goes through a queue
 * that calls a handler later.
 */
#include "platform/audio/sim/simulation.hpp"

#include "platform/audio/text.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tsn::platform::audio::sim {

// ---------- endpoints ----------

class SimPort final : public StreamPort {
public:
    // An empty device_id makes the port follow the default of flow; otherwise it stays pinned to
    // that device. The client record is made here but joins the world only in open.
    SimPort(std::shared_ptr<Simulation> sim, std::string device_id, DataFlow flow)
        : sim_(std::move(sim)), client_(std::make_shared<Simulation::Client>()) {
        client_->device_id = std::move(device_id);
        client_->flow = flow;
    }

    DataFlow endpoint_flow() const override { return client_->flow; }

    Status mix_format(OwnedWaveFormat& out) override {
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = device();
        if (!d) return code::kAudioDeviceInvalidated;
        // The override is handed out exactly as given, even if parse_wave_format rejects it, in
        // which case Device::mix works from the plain spec fields instead.
        if (d->spec.mix_override) {
            out = std::make_unique<WaveFormatExtensible>(*d->spec.mix_override);
        } else {
            out = make_wave_format(d->mix());
        }
        return code::kOk;
    }

    // Accepts the mix format itself and, for capture, F32 with the same channels and rate while
    // capture_float is set. With an S16 stereo mix at 48000 Hz, F32 stereo at 48000 passes for
    // capture but gives kFalse for render; F32 at 44100 gives kFalse for both.
    Status accepts(const StreamFormat& f, bool capture) override {
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = device();
        if (!d) return code::kAudioDeviceInvalidated;
        StreamFormat mix = d->mix();
        const bool same_shape = f.channels == mix.channels && f.rate == mix.rate;
        if (same_shape && f.kind == mix.kind) return code::kOk;
        if (capture && same_shape && f.kind == SampleKind::F32 && d->spec.capture_float) return code::kOk;
        return code::kFalse;
    }

    Duration100ns device_period() override {
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = device();
        // Without a device there is still a usable answer, 10 ms in units of 100 ns, which is also
        // the default period in DeviceSpec.
        return d ? d->spec.period : 100'000;
    }

    Status buffer_size_limits(const StreamFormat&, Duration100ns& lo, Duration100ns& hi) override {
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = device();
        if (!d) return code::kAudioDeviceInvalidated;
        // A spec without limits makes the device look like one that cannot report them; lo and hi
        // are left untouched.
        if (!d->spec.buffer_limits) return code::kNoInterface;
        lo = d->spec.buffer_limits->first;
        hi = d->spec.buffer_limits->second;
        return code::kOk;
    }

    Status open(StreamCore& core, const OpenRequest&) override {
        std::lock_guard lock(sim_->mutex_);
        if (!device()) return code::kAudioDeviceInvalidated;
        // Needs a core already owned by a shared_ptr. The client stores it weakly, so being listed
        // in the world does not keep a stream alive.
        client_->core = core.shared_from_this();
        client_->opened = true;
        sim_->world_.clients.push_back(client_);
        return code::kOk;
    }

    Duration100ns stream_latency() override { return device_period(); }
    // Starting and stopping need no work here, because each tick asks the core whether it is
    // running.
    Status start() override { return code::kOk; }
    Status stop() override { return code::kOk; }

    Status reset(StreamCore& core) override {
        // The lock keeps a tick from consuming or producing frames while the core's buffer is
        // cleared.
        std::lock_guard lock(sim_->mutex_);
        core.server_clear();
        return code::kOk;
    }

    // Does nothing for a port that was not opened or whose client Simulation::reset already
    // dropped. It takes the mutex, so it must not be reached by code that holds it.
    void close() override {
        std::lock_guard lock(sim_->mutex_);
        auto& v = sim_->world_.clients;
        v.erase(std::remove(v.begin(), v.end(), client_), v.end());
    }

    std::uint64_t now_100ns() override { return sim_->now_100ns(); }

private:
    // The caller must hold mutex_ and must not keep the pointer past it, since Simulation::reset
    // destroys the devices.
    Simulation::Device* device() {
        if (client_->device_id.empty()) return sim_->world_.default_device(client_->flow);
        Simulation::Device* d = sim_->world_.find(client_->device_id);
        return d && d->active() ? d : nullptr;
    }

    std::shared_ptr<Simulation> sim_;
    std::shared_ptr<Simulation::Client> client_;
};

// Works on a copy of the spec taken when the store was opened, so a later set_name shows only in
// stores opened after it. It therefore needs no lock.
class SimPropertyStore final : public PropertyStore {
public:
    explicit SimPropertyStore(DeviceSpec spec) : spec_(std::move(spec)) {}
    // A key that is unknown or has no value still succeeds, with out left as a default
    // PropVariant. Callers must look at the type, not just the status.
    Status get_value(const PropertyKey& key, PropVariant& out) override {
        out = PropVariant{};
        if (key == property::kFriendlyName) {
            // raw_name wins over name and has_name, and is passed on without adding a terminating
            // zero, so a test can supply units that lack one.
            if (spec_.raw_name) {
                out.type = VarType::WideText;
                out.wide = *spec_.raw_name;
            } else if (spec_.has_name) {
                set_text(out, spec_.name);
            }
        } else if (key == property::kDeviceDesc) {
            if (spec_.description) set_text(out, *spec_.description);
        } else if (key == property::kServerVirtual) {
            out.type = VarType::UInt32;
            out.u32 = spec_.server_virtual ? 1 : 0;
        }
        return code::kOk;
    }

private:
    // Stores the text with its terminating zero as part of the units: "AB" becomes three units.
    static void set_text(PropVariant& out, const std::string& s) {
        std::u16string w = utf8_to_utf16(s);
        out.type = VarType::WideText;
        out.wide.assign(w.begin(), w.end());
        out.wide.push_back(0);
    }
    DeviceSpec spec_;
};

// Keeps an id rather than a Device pointer and looks it up on each call that needs the device, so
// an endpoint may outlive its device. After removal, properties and flow can still be read but
// activation fails; after Simulation::reset the id is not found at all.
class SimEndpoint final : public Endpoint {
public:
    SimEndpoint(std::shared_ptr<Simulation> sim, std::string id) : sim_(std::move(sim)), id_(std::move(id)) {}

    Status activate(const Guid& iid, std::shared_ptr<AudioClient>& out) override {
        if (Status s = sim_->faults_.check(Call::Activate); failed(s)) return s;
        if (!(iid == guid::kAudioClient)) return code::kNoInterface;
        DataFlow flow;
        {
            // The lock covers only the lookup. SimPort's methods take the same mutex, so the
            // stream is created after this block ends.
            std::lock_guard lock(sim_->mutex_);
            Simulation::Device* d = sim_->world_.find(id_);
            if (!d || !d->active()) return code::kAudioDeviceInvalidated;
            flow = d->spec.flow;
        }
        out = StreamCore::create(std::make_unique<SimPort>(sim_, id_, flow), &sim_->faults_);
        return code::kOk;
    }

    Status open_property_store(StorageAccess, std::shared_ptr<PropertyStore>& out) override {
        if (Status s = sim_->faults_.check(Call::OpenPropertyStore); failed(s)) return s;
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = sim_->world_.find(id_);
        if (!d) return code::kNotFound;
        out = std::make_shared<SimPropertyStore>(d->spec);
        return code::kOk;
    }

    Status get_data_flow(DataFlow& out) override {
        if (Status s = sim_->faults_.check(Call::GetDataFlow); failed(s)) return s;
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = sim_->world_.find(id_);
        if (!d) return code::kNotFound;
        out = d->spec.flow;
        return code::kOk;
    }

    Status get_id(std::u16string& out) override {
        out = utf8_to_utf16(id_);
        return code::kOk;
    }

    Status get_state(std::uint32_t& out) override {
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = sim_->world_.find(id_);
        // An id that is no longer known reports as not present instead of failing.
        out = d ? d->state : device_state::kNotPresent;
        return code::kOk;
    }

private:
    std::shared_ptr<Simulation> sim_;
    std::string id_;
};

// A snapshot taken at enumeration: devices added later do not appear, and items whose device was
// removed stay and report that through their state.
class SimCollection final : public EndpointCollection {
public:
    SimCollection(Simulation* sim, std::vector<std::shared_ptr<Endpoint>> items)
        : sim_(sim), items_(std::move(items)) {}
    Status get_count(std::uint32_t& out) override {
        if (Status s = sim_->faults_.check(Call::GetCount); failed(s)) return s;
        out = static_cast<std::uint32_t>(items_.size());
        return code::kOk;
    }
    Status item(std::uint32_t index, std::shared_ptr<Endpoint>& out) override {
        if (Status s = sim_->faults_.check(Call::Item); failed(s)) return s;
        if (index >= items_.size()) return code::kInvalidArg;
        out = items_[index];
        return code::kOk;
    }

private:
    Simulation* sim_;
    std::vector<std::shared_ptr<Endpoint>> items_;
};

class SimEnumerator final : public DeviceEnumerator {
public:
    // Holds a plain pointer because the Simulation owns its enumerator; a shared_ptr back would
    // form a cycle and keep both alive.
    explicit SimEnumerator(Simulation* sim) : sim_(sim) {}

    Status enum_audio_endpoints(DataFlow flow, std::uint32_t mask, std::shared_ptr<EndpointCollection>& out) override {
        if (Status s = sim_->faults_.check(Call::EnumEndpoints); failed(s)) return s;
        std::vector<std::shared_ptr<Endpoint>> items;
        auto self = sim_->shared_from_this();
        {
            std::lock_guard lock(sim_->mutex_);
            for (auto& d : sim_->world_.devices) {
                if (flow != DataFlow::All && d->spec.flow != flow) continue;
                // mask is a set of state bits, so removed devices are listed too when the caller
                // asks for kNotPresent.
                if (!(d->state & mask)) continue;
                items.push_back(std::make_shared<SimEndpoint>(self, d->spec.id));
            }
        }
        out = std::make_shared<SimCollection>(sim_, std::move(items));
        return code::kOk;
    }

    Status get_default_audio_endpoint(DataFlow flow, Role, std::shared_ptr<Endpoint>& out) override {
        if (Status s = sim_->faults_.check(Call::GetDefaultEndpoint); failed(s)) return s;
        if (flow == DataFlow::All) return code::kInvalidArg;
        std::string id;
        {
            std::lock_guard lock(sim_->mutex_);
            Simulation::Device* d = sim_->world_.default_device(flow);
            if (!d) return code::kNotFound;
            id = d->spec.id;
        }
        // The endpoint is pinned to the id that is the default now. Streams activated from it do
        // not follow a later change, unlike those from activate_default.
        out = std::make_shared<SimEndpoint>(sim_->shared_from_this(), id);
        return code::kOk;
    }

    Status register_endpoint_notification_callback(std::shared_ptr<NotificationClient> client) override {
        return sim_->hub_.add(std::move(client));
    }
    Status unregister_endpoint_notification_callback(const std::shared_ptr<NotificationClient>& client) override {
        return sim_->hub_.remove(client);
    }

private:
    Simulation* sim_;
};


// ---------- the world ----------

Simulation& Simulation::instance() {
    static std::shared_ptr<Simulation> sim = [] {
        // The constructor is private, which rules out make_shared, and the object must belong to a
        // shared_ptr because endpoints and ports are built from shared_from_this.
        std::shared_ptr<Simulation> s(new Simulation());
        install_backend(s);
        return s;
    }();
    return *sim;
}

Simulation::Simulation() : activations_([this](DataFlow flow, ActivationHandler& handler) { complete_activation(flow, handler); }) {}

// The ticker is joined first, since destroying a joinable std::thread ends the process. The
// activation queue is stopped while the members its callback uses still exist.
Simulation::~Simulation() {
    run_realtime(false);
    activations_.stop();
}

std::shared_ptr<DeviceEnumerator> Simulation::enumerator() {
    std::lock_guard lock(mutex_);
    if (!enumerator_) enumerator_ = std::make_shared<SimEnumerator>(this);
    return enumerator_;
}

void Simulation::reset() {
    // Must come before the lock: it joins the ticker, which may be waiting for mutex_ inside tick.
    run_realtime(false);
    // Declared outside the locked block so that the cores are let go only after the mutex is
    // released.
    std::vector<std::shared_ptr<StreamCore>> holders;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : world_.clients)
            if (auto core = c->core.lock()) {
                core->server_invalidate();
                holders.push_back(std::move(core));
            }
        // next_id and the clock are not set back, so generated ids do not repeat and time does not
        // run backwards across resets.
        world_.clients.clear();
        world_.devices.clear();
        world_.default_render.clear();
        world_.default_capture.clear();
    }
    faults_.clear();
    faults_.reset_counts();
    activation_delay_ms_ = 0;
    activation_no_client_ = false;
    hub_.flush();
}

std::string Simulation::add_device(DeviceSpec spec) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (spec.id.empty()) spec.id = "sim-device-" + std::to_string(world_.next_id++);
        id = spec.id;
        auto d = std::make_unique<Device>();
        d->spec = std::move(spec);
        // Prefills the acoustic delay with silence, which tick then keeps at this length. The
        // defaults give 480 frames * 2 channels = 960 zeros, or 10 ms at 48000 Hz. The spec must
        // already be in place, as mix() reads it.
        d->delay_line.assign(static_cast<std::size_t>(d->spec.acoustic_delay_frames) * d->mix().channels, 0.0);
        const DataFlow flow = d->spec.flow;
        world_.devices.push_back(std::move(d));
        std::string& def = flow == DataFlow::Capture ? world_.default_capture : world_.default_render;
        if (def.empty()) def = id;
    }
    const std::u16string wid = utf8_to_utf16(id);
    hub_.post([wid](NotificationClient& c) { c.on_device_added(wid); });
    return id;
}

// There is a single default per direction, so the three roles change together and each gets its
// own notification. An empty id tells clients that no default is left.
void Simulation::notify_default(DataFlow flow, const std::string& id) {
    const std::u16string wid = utf8_to_utf16(id);
    for (Role role : {Role::Console, Role::Multimedia, Role::Communications})
        hub_.post([flow, role, wid](NotificationClient& c) { c.on_default_device_changed(flow, role, wid); });
}

void Simulation::remove_device(const std::string& id) {
    std::vector<std::shared_ptr<StreamCore>> holders;
    std::optional<std::pair<DataFlow, std::string>> new_default;
    {
        std::lock_guard lock(mutex_);
        Device* d = world_.find(id);
        if (!d || !d->active()) return;
        // The device stays in the list, so restore_device can bring it back and existing endpoints
        // can still report its state.
        d->state = device_state::kNotPresent;
        const DataFlow flow = d->spec.flow;
        std::string& def = flow == DataFlow::Capture ? world_.default_capture : world_.default_render;
        // With A as the default and B also active, removing A makes B the default; if no other
        // device of that flow is active, the default becomes empty.
        if (def == id) {
            def.clear();
            for (auto& o : world_.devices)
                if (o->active() && o->spec.flow == flow) {
                    def = o->spec.id;
                    break;
                }
            new_default = std::make_pair(flow, def);
        }
        for (auto& c : world_.clients) {
            const bool pinned_here = c->device_id == id;
            // def already holds the new default here. Streams that follow it are invalidated only
            // when none is left; otherwise they carry on with the new device at the next tick.
            const bool orphaned = c->device_id.empty() && c->flow == flow && def.empty();
            if (!pinned_here && !orphaned) continue;
            if (auto core = c->core.lock()) {
                core->server_invalidate();
                holders.push_back(std::move(core));
            }
        }
    }
    const std::u16string wid = utf8_to_utf16(id);
    hub_.post([wid](NotificationClient& c) { c.on_device_state_changed(wid, device_state::kNotPresent); });
    hub_.post([wid](NotificationClient& c) { c.on_device_removed(wid); });
    if (new_default) notify_default(new_default->first, new_default->second);
}

// Does not give the device its former default role back, even if that direction has no default
// now; set_default does that.
void Simulation::restore_device(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        Device* d = world_.find(id);
        if (!d || d->active()) return;
        d->state = device_state::kActive;
    }
    const std::u16string wid = utf8_to_utf16(id);
    hub_.post([wid](NotificationClient& c) { c.on_device_state_changed(wid, device_state::kActive); });
}

// The id is not checked. One that is unknown or inactive acts as no default until such a device
// becomes active, and streams following the default get no audio meanwhile.
void Simulation::set_default(DataFlow flow, const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        (flow == DataFlow::Capture ? world_.default_capture : world_.default_render) = id;
    }
    notify_default(flow, id);
}

void Simulation::set_name(const std::string& id, std::string name) {
    std::lock_guard lock(mutex_);
    if (Device* d = world_.find(id)) {
        d->spec.name = std::move(name);
        d->spec.has_name = true;
        // A leftover raw_name would take precedence in the property store and hide the new name.
        d->spec.raw_name.reset();
    }
}

// Appends behind samples not yet played, so several calls form one continuous signal. An unknown
// id is ignored.
void Simulation::feed(const std::string& id, const std::vector<double>& samples) {
    std::lock_guard lock(mutex_);
    if (Device* d = world_.find(id)) d->fed.insert(d->fed.end(), samples.begin(), samples.end());
}

void Simulation::set_silent(const std::string& id, bool silent) {
    std::lock_guard lock(mutex_);
    if (Device* d = world_.find(id)) d->silent = silent;
}

void Simulation::record_output(const std::string& id, bool on) {
    std::lock_guard lock(mutex_);
    if (Device* d = world_.find(id)) {
        d->recording = on;
        // Switching on starts a fresh recording; switching off keeps what was recorded so that it
        // can still be read.
        if (on) d->recorded.clear();
    }
}

std::vector<double> Simulation::recorded_output(const std::string& id) {
    std::lock_guard lock(mutex_);
    Device* d = world_.find(id);
    return d ? d->recorded : std::vector<double>{};
}

// Follows the same id-or-default rule as a tick, but a stream pinned to a removed device still
// counts until it is closed or its core is gone.
std::size_t Simulation::open_streams(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& c : world_.clients) {
        Device* d = c->device_id.empty() ? world_.default_device(c->flow) : world_.find(c->device_id);
        if (d && d->spec.id == id && !c->core.expired()) ++n;
    }
    return n;
}

// Sums over the streams listed at this moment, so the total drops when a stream with underruns
// closes.
std::uint64_t Simulation::underruns(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (auto& c : world_.clients) {
        Device* d = c->device_id.empty() ? world_.default_device(c->flow) : world_.find(c->device_id);
        if (d && d->spec.id == id)
            if (auto core = c->core.lock()) n += core->server_underruns();
    }
    return n;
}

void Simulation::tick(int ticks) {
    for (int i = 0; i < ticks; ++i) {
        // One set per tick, declared outside the lock so that the streams it kept alive are
        // released between ticks with the mutex free.
        std::vector<std::shared_ptr<StreamCore>> holders;
        {
            std::lock_guard lock(mutex_);
            // fetch_add returns the old time, so the step is added again to stamp frames with the
            // time after this tick. 100'000 units of 100 ns are 10 ms.
            world_.tick(now_.fetch_add(100'000, std::memory_order_acq_rel) + 100'000, holders);
        }
    }
}

void Simulation::run_realtime(bool on) {
    if (on) {
        // The exchange makes a repeated call do nothing, so a running ticker_ is not overwritten.
        if (realtime_.exchange(true)) return;
        ticker_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (realtime_.load()) {
                // Counts from the previous deadline rather than from the current time, so delays
                // do not add up; after a late wake-up the following ticks run at once until they
                // catch up.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
                tick();
            }
        });
    } else {
        if (!realtime_.exchange(false)) return;
        // Waits for the current sleep and tick to finish. The caller must not hold mutex_, which
        // that tick needs.
        if (ticker_.joinable()) ticker_.join();
    }
}

// ---------- activation of the default device ----------

std::thread::id Simulation::activation_thread_id() const { return activations_.thread_id(); }

// Only queues the request. The operation returned here is a separate object from the one
// complete_activation later passes to the handler, and that later one carries the status and
// client. If this call fails, the handler is not queued and operation is untouched.
Status Simulation::activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                                    std::shared_ptr<ActivateOperation>& operation) {
    if (Status s = faults_.check(Call::ActivateAsync); failed(s)) return s;
    if (!handler) return code::kPointer;
    operation = std::make_shared<CompletedActivation>();
    activations_.push(flow, std::move(handler),
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(activation_delay_ms_.load()));
    return code::kOk;
}

// Runs when a queued request comes due and reports failures through the handler as well. The
// Activate fault is checked here and ActivateAsync at the request, so a test can fail either
// stage.
void Simulation::complete_activation(DataFlow flow, ActivationHandler& handler) {
    auto op = std::make_shared<CompletedActivation>();
    if (Status s = faults_.check(Call::Activate); failed(s)) {
        op->status_ = s;
    } else {
        bool present;
        {
            std::lock_guard l(mutex_);
            // The default is looked up at completion, so a device removed during the delay makes
            // the activation fail and one added in time lets it succeed.
            present = world_.default_device(flow) != nullptr;
        }
        if (!present) {
            op->status_ = code::kAudioDeviceInvalidated;
        } else {
            // The client's port gets an empty id and so follows the default of flow. With
            // activation_no_client_ set, the status is success but client_ is left as constructed.
            op->status_ = code::kOk;
            if (!activation_no_client_.load())
                op->client_ = StreamCore::create(std::make_unique<SimPort>(shared_from_this(), "", flow), &faults_);
        }
    }
    // Called without the mutex, so the handler may call back into the simulation. It gets a plain
    // pointer, and this function gives up its own hold on op on return.
    handler.activate_completed(op.get());
}

}  // namespace tsn::platform::audio::sim
