#include "platform/audio/sim/simulation.hpp"

#include "platform/audio/text.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tsn::platform::audio::sim {

struct Simulation::Device {
    DeviceSpec spec;
    std::uint32_t state = device_state::kActive;
    std::vector<double> output;  // this tick's frames, interleaved at the mix format
    std::deque<double> fed;
    std::deque<double> delay_line;
    bool silent = false;
    double tone_phase = 0;
    bool recording = false;
    std::vector<double> recorded;

    bool active() const { return state == device_state::kActive; }
    StreamFormat mix() const {
        StreamFormat f;
        if (spec.mix_override && parse_wave_format(&spec.mix_override->format, f)) return f;
        f.kind = spec.kind;
        f.channels = spec.channels;
        f.rate = spec.rate;
        f.sample_bytes = f.kind == SampleKind::U8 ? 1 : f.kind == SampleKind::S16 ? 2
                         : (f.kind == SampleKind::S64 || f.kind == SampleKind::F64) ? 8 : 4;
        f.block_align = static_cast<std::uint16_t>(f.sample_bytes * f.channels);
        return f;
    }
};

struct Simulation::Client {
    std::weak_ptr<StreamCore> core;
    std::string device_id;  // empty: follows the default of `flow`
    DataFlow flow = DataFlow::Render;
    bool opened = false;
    double acc = 0;  // fractional frames for streams at another rate
};

namespace {

std::uint32_t frames_this_tick(double& acc, std::uint32_t rate) {
    acc += rate / 100.0;
    auto n = static_cast<std::uint32_t>(acc);
    acc -= n;
    return n;
}

// Reads `in` (n frames × in_ch) into out (m frames × out_ch), nearest frame, channel clamped.
void map_frames(const std::vector<double>& in, std::uint32_t n, std::uint16_t in_ch, double* out, std::uint32_t m,
                std::uint16_t out_ch, double gain, bool add) {
    for (std::uint32_t j = 0; j < m; ++j) {
        std::uint32_t src = n == m ? j : static_cast<std::uint32_t>(static_cast<std::uint64_t>(j) * n / m);
        for (std::uint16_t c = 0; c < out_ch; ++c) {
            double v = 0;
            if (src < n && in_ch > 0) v = in[static_cast<std::size_t>(src) * in_ch + std::min<std::uint16_t>(c, in_ch - 1)];
            double& o = out[static_cast<std::size_t>(j) * out_ch + c];
            o = add ? o + v * gain : v * gain;
        }
    }
}

}  // namespace

// ---------- endpoints ----------

class SimPort final : public StreamPort {
public:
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
        if (d->spec.mix_override) {
            out = std::make_unique<WaveFormatExtensible>(*d->spec.mix_override);
        } else {
            out = make_wave_format(d->mix());
        }
        return code::kOk;
    }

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
        return d ? d->spec.period : 100'000;
    }

    Status buffer_size_limits(const StreamFormat&, Duration100ns& lo, Duration100ns& hi) override {
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = device();
        if (!d) return code::kAudioDeviceInvalidated;
        if (!d->spec.buffer_limits) return code::kNoInterface;
        lo = d->spec.buffer_limits->first;
        hi = d->spec.buffer_limits->second;
        return code::kOk;
    }

    Status open(StreamCore& core, const OpenRequest&) override {
        std::lock_guard lock(sim_->mutex_);
        if (!device()) return code::kAudioDeviceInvalidated;
        client_->core = core.shared_from_this();
        client_->opened = true;
        sim_->clients_.push_back(client_);
        return code::kOk;
    }

    Duration100ns stream_latency() override { return device_period(); }
    Status start() override { return code::kOk; }
    Status stop() override { return code::kOk; }

    Status reset(StreamCore& core) override {
        std::lock_guard lock(sim_->mutex_);
        core.server_clear();
        return code::kOk;
    }

    void close() override {
        std::lock_guard lock(sim_->mutex_);
        auto& v = sim_->clients_;
        v.erase(std::remove(v.begin(), v.end(), client_), v.end());
    }

    std::uint64_t now_100ns() override { return sim_->now_100ns(); }

private:
    Simulation::Device* device() {
        if (client_->device_id.empty()) return sim_->default_device(client_->flow);
        Simulation::Device* d = sim_->find(client_->device_id);
        return d && d->active() ? d : nullptr;
    }

    std::shared_ptr<Simulation> sim_;
    std::shared_ptr<Simulation::Client> client_;
};

class SimPropertyStore final : public PropertyStore {
public:
    explicit SimPropertyStore(DeviceSpec spec) : spec_(std::move(spec)) {}
    Status get_value(const PropertyKey& key, PropVariant& out) override {
        out = PropVariant{};
        if (key == property::kFriendlyName) {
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
    static void set_text(PropVariant& out, const std::string& s) {
        std::u16string w = utf8_to_utf16(s);
        out.type = VarType::WideText;
        out.wide.assign(w.begin(), w.end());
        out.wide.push_back(0);
    }
    DeviceSpec spec_;
};

class SimEndpoint final : public Endpoint {
public:
    SimEndpoint(std::shared_ptr<Simulation> sim, std::string id) : sim_(std::move(sim)), id_(std::move(id)) {}

    Status activate(const Guid& iid, std::shared_ptr<AudioClient>& out) override {
        if (Status s = sim_->faults_.check(Call::Activate); failed(s)) return s;
        if (!(iid == guid::kAudioClient)) return code::kNoInterface;
        DataFlow flow;
        {
            std::lock_guard lock(sim_->mutex_);
            Simulation::Device* d = sim_->find(id_);
            if (!d || !d->active()) return code::kAudioDeviceInvalidated;
            flow = d->spec.flow;
        }
        out = StreamCore::create(std::make_unique<SimPort>(sim_, id_, flow), &sim_->faults_);
        return code::kOk;
    }

    Status open_property_store(StorageAccess, std::shared_ptr<PropertyStore>& out) override {
        if (Status s = sim_->faults_.check(Call::OpenPropertyStore); failed(s)) return s;
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = sim_->find(id_);
        if (!d) return code::kNotFound;
        out = std::make_shared<SimPropertyStore>(d->spec);
        return code::kOk;
    }

    Status get_data_flow(DataFlow& out) override {
        if (Status s = sim_->faults_.check(Call::GetDataFlow); failed(s)) return s;
        std::lock_guard lock(sim_->mutex_);
        Simulation::Device* d = sim_->find(id_);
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
        Simulation::Device* d = sim_->find(id_);
        out = d ? d->state : device_state::kNotPresent;
        return code::kOk;
    }

private:
    std::shared_ptr<Simulation> sim_;
    std::string id_;
};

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
    explicit SimEnumerator(Simulation* sim) : sim_(sim) {}

    Status enum_audio_endpoints(DataFlow flow, std::uint32_t mask, std::shared_ptr<EndpointCollection>& out) override {
        if (Status s = sim_->faults_.check(Call::EnumEndpoints); failed(s)) return s;
        std::vector<std::shared_ptr<Endpoint>> items;
        auto self = sim_->shared_from_this();
        {
            std::lock_guard lock(sim_->mutex_);
            for (auto& d : sim_->devices_) {
                if (flow != DataFlow::All && d->spec.flow != flow) continue;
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
            Simulation::Device* d = sim_->default_device(flow);
            if (!d) return code::kNotFound;
            id = d->spec.id;
        }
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
        std::shared_ptr<Simulation> s(new Simulation());
        install_backend(s);
        return s;
    }();
    return *sim;
}

Simulation::Simulation() : activation_thread_([this] { activation_loop(); }) {}

Simulation::~Simulation() {
    run_realtime(false);
    {
        std::lock_guard lock(activation_mutex_);
        stopping_ = true;
    }
    activation_cv_.notify_all();
    activation_thread_.join();
}

std::shared_ptr<DeviceEnumerator> Simulation::enumerator() {
    std::lock_guard lock(mutex_);
    if (!enumerator_) enumerator_ = std::make_shared<SimEnumerator>(this);
    return enumerator_;
}

Simulation::Device* Simulation::find(const std::string& id) {
    for (auto& d : devices_)
        if (d->spec.id == id) return d.get();
    return nullptr;
}

Simulation::Device* Simulation::default_device(DataFlow flow) {
    const std::string& id = flow == DataFlow::Capture ? default_capture_ : default_render_;
    if (id.empty()) return nullptr;
    Device* d = find(id);
    return d && d->active() ? d : nullptr;
}

void Simulation::reset() {
    run_realtime(false);
    std::vector<std::shared_ptr<StreamCore>> holders;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : clients_)
            if (auto core = c->core.lock()) {
                core->server_invalidate();
                holders.push_back(std::move(core));
            }
        clients_.clear();
        devices_.clear();
        default_render_.clear();
        default_capture_.clear();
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
        if (spec.id.empty()) spec.id = "sim-device-" + std::to_string(next_id_++);
        id = spec.id;
        auto d = std::make_unique<Device>();
        d->spec = std::move(spec);
        d->delay_line.assign(static_cast<std::size_t>(d->spec.acoustic_delay_frames) * d->mix().channels, 0.0);
        const DataFlow flow = d->spec.flow;
        devices_.push_back(std::move(d));
        std::string& def = flow == DataFlow::Capture ? default_capture_ : default_render_;
        if (def.empty()) def = id;
    }
    const std::u16string wid = utf8_to_utf16(id);
    hub_.post([wid](NotificationClient& c) { c.on_device_added(wid); });
    return id;
}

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
        Device* d = find(id);
        if (!d || !d->active()) return;
        d->state = device_state::kNotPresent;
        const DataFlow flow = d->spec.flow;
        std::string& def = flow == DataFlow::Capture ? default_capture_ : default_render_;
        if (def == id) {
            def.clear();
            for (auto& o : devices_)
                if (o->active() && o->spec.flow == flow) {
                    def = o->spec.id;
                    break;
                }
            new_default = std::make_pair(flow, def);
        }
        for (auto& c : clients_) {
            const bool pinned_here = c->device_id == id;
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

void Simulation::restore_device(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        Device* d = find(id);
        if (!d || d->active()) return;
        d->state = device_state::kActive;
    }
    const std::u16string wid = utf8_to_utf16(id);
    hub_.post([wid](NotificationClient& c) { c.on_device_state_changed(wid, device_state::kActive); });
}

void Simulation::set_default(DataFlow flow, const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        (flow == DataFlow::Capture ? default_capture_ : default_render_) = id;
    }
    notify_default(flow, id);
}

void Simulation::set_name(const std::string& id, std::string name) {
    std::lock_guard lock(mutex_);
    if (Device* d = find(id)) {
        d->spec.name = std::move(name);
        d->spec.has_name = true;
        d->spec.raw_name.reset();
    }
}

void Simulation::feed(const std::string& id, const std::vector<double>& samples) {
    std::lock_guard lock(mutex_);
    if (Device* d = find(id)) d->fed.insert(d->fed.end(), samples.begin(), samples.end());
}

void Simulation::set_silent(const std::string& id, bool silent) {
    std::lock_guard lock(mutex_);
    if (Device* d = find(id)) d->silent = silent;
}

void Simulation::record_output(const std::string& id, bool on) {
    std::lock_guard lock(mutex_);
    if (Device* d = find(id)) {
        d->recording = on;
        if (on) d->recorded.clear();
    }
}

std::vector<double> Simulation::recorded_output(const std::string& id) {
    std::lock_guard lock(mutex_);
    Device* d = find(id);
    return d ? d->recorded : std::vector<double>{};
}

std::size_t Simulation::open_streams(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& c : clients_) {
        Device* d = c->device_id.empty() ? default_device(c->flow) : find(c->device_id);
        if (d && d->spec.id == id && !c->core.expired()) ++n;
    }
    return n;
}

std::uint64_t Simulation::underruns(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (auto& c : clients_) {
        Device* d = c->device_id.empty() ? default_device(c->flow) : find(c->device_id);
        if (d && d->spec.id == id)
            if (auto core = c->core.lock()) n += core->server_underruns();
    }
    return n;
}

void Simulation::tick(int ticks) {
    for (int i = 0; i < ticks; ++i) {
        std::vector<std::shared_ptr<StreamCore>> holders;
        {
            std::lock_guard lock(mutex_);
            tick_locked(holders);
        }
    }
}

void Simulation::tick_locked(std::vector<std::shared_ptr<StreamCore>>& holders) {
    const std::uint64_t now = now_.fetch_add(100'000, std::memory_order_acq_rel) + 100'000;
    auto resolve = [&](const Client& c) -> Device* {
        Device* d = c.device_id.empty() ? default_device(c.flow) : find(c.device_id);
        return d && d->active() ? d : nullptr;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<double> tmp;

    // Render devices mix their streams.
    for (auto& d : devices_) {
        if (d->spec.flow != DataFlow::Render || !d->active()) continue;
        const StreamFormat mix = d->mix();
        const std::uint32_t n = mix.rate / 100;
        d->output.assign(static_cast<std::size_t>(n) * mix.channels, 0.0);
        for (auto& c : clients_) {
            auto core = c->core.lock();
            if (!core) continue;
            holders.push_back(core);
            if (resolve(*c) != d.get() || core->is_capture() || !core->running() || core->invalidated()) continue;
            const StreamFormat& sf = core->format();
            const std::uint32_t m = sf.rate == mix.rate ? n : frames_this_tick(c->acc, sf.rate);
            bytes.assign(static_cast<std::size_t>(m) * sf.block_align, 0);
            const std::uint32_t got = core->server_consume(bytes.data(), m);
            tmp.assign(static_cast<std::size_t>(m) * sf.channels, 0.0);
            for (std::size_t k = 0; k < static_cast<std::size_t>(got) * sf.channels; ++k)
                tmp[k] = decode_sample(bytes.data() + k * sf.sample_bytes, sf.kind);
            map_frames(tmp, m, sf.channels, d->output.data(), n, mix.channels, 1.0, true);
        }
        if (d->recording) d->recorded.insert(d->recorded.end(), d->output.begin(), d->output.end());
    }

    // Capture devices take their input.
    for (auto& d : devices_) {
        if (d->spec.flow != DataFlow::Capture || !d->active()) continue;
        const StreamFormat mix = d->mix();
        const std::uint32_t n = mix.rate / 100;
        const std::size_t len = static_cast<std::size_t>(n) * mix.channels;
        d->output.assign(len, 0.0);
        if (!d->spec.cable_of.empty()) {
            Device* src = find(d->spec.cable_of);
            if (src && src->active() && !src->output.empty()) {
                const StreamFormat sm = src->mix();
                map_frames(src->output, sm.rate / 100, sm.channels, d->output.data(), n, mix.channels, 1.0, false);
            }
        }
        if (!d->spec.hears.empty()) {
            Device* src = find(d->spec.hears);
            tmp.assign(len, 0.0);
            if (src && src->active() && !src->output.empty()) {
                const StreamFormat sm = src->mix();
                map_frames(src->output, sm.rate / 100, sm.channels, tmp.data(), n, mix.channels, d->spec.acoustic_gain, false);
            }
            d->delay_line.insert(d->delay_line.end(), tmp.begin(), tmp.end());
            for (std::size_t k = 0; k < len; ++k) {
                d->output[k] += d->delay_line.front();
                d->delay_line.pop_front();
            }
        }
        for (std::size_t k = 0; k < len && !d->fed.empty(); ++k) {
            d->output[k] += d->fed.front();
            d->fed.pop_front();
        }
        if (d->spec.tone_amplitude != 0 && d->spec.tone_hz > 0) {
            const double step = 2 * std::numbers::pi * d->spec.tone_hz / mix.rate;
            for (std::uint32_t j = 0; j < n; ++j) {
                const double v = d->spec.tone_amplitude * std::sin(d->tone_phase);
                d->tone_phase = std::fmod(d->tone_phase + step, 2 * std::numbers::pi);
                for (std::uint16_t c = 0; c < mix.channels; ++c) d->output[j * mix.channels + c] += v;
            }
        }
    }

    // Capture and loopback streams receive their device's frames.
    for (auto& c : clients_) {
        auto core = c->core.lock();
        if (!core || !core->is_capture() || !core->running() || core->invalidated()) continue;
        holders.push_back(core);
        Device* d = resolve(*c);
        if (!d || d->output.empty()) continue;
        const StreamFormat mix = d->mix();
        const StreamFormat& sf = core->format();
        const std::uint32_t n = mix.rate / 100;
        const std::uint32_t m = sf.rate == mix.rate ? n : frames_this_tick(c->acc, sf.rate);
        tmp.assign(static_cast<std::size_t>(m) * sf.channels, 0.0);
        map_frames(d->output, n, mix.channels, tmp.data(), m, sf.channels, 1.0, false);
        bytes.assign(static_cast<std::size_t>(m) * sf.block_align, 0);
        if (d->silent && d->spec.flow == DataFlow::Capture) {
            std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x55});
        } else {
            for (std::size_t k = 0; k < tmp.size(); ++k) encode_sample(tmp[k], bytes.data() + k * sf.sample_bytes, sf.kind);
        }
        core->server_produce(bytes.data(), m, now, d->silent && d->spec.flow == DataFlow::Capture);
    }
}

void Simulation::run_realtime(bool on) {
    if (on) {
        if (realtime_.exchange(true)) return;
        ticker_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (realtime_.load()) {
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
                tick();
            }
        });
    } else {
        if (!realtime_.exchange(false)) return;
        if (ticker_.joinable()) ticker_.join();
    }
}

// ---------- activation of the default device ----------

std::thread::id Simulation::activation_thread_id() const { return activation_thread_.get_id(); }

Status Simulation::activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                                    std::shared_ptr<ActivateOperation>& operation) {
    if (Status s = faults_.check(Call::ActivateAsync); failed(s)) return s;
    if (!handler) return code::kPointer;
    operation = std::make_shared<CompletedActivation>();
    {
        std::lock_guard lock(activation_mutex_);
        activations_.push_back(Activation{
            flow, std::move(handler),
            std::chrono::steady_clock::now() + std::chrono::milliseconds(activation_delay_ms_.load())});
    }
    activation_cv_.notify_all();
    return code::kOk;
}

void Simulation::activation_loop() {
    std::unique_lock lock(activation_mutex_);
    for (;;) {
        activation_cv_.wait(lock, [&] { return stopping_ || !activations_.empty(); });
        if (activations_.empty()) return;  // stopping with nothing left
        if (!stopping_ && activation_cv_.wait_until(lock, activations_.front().due, [&] { return stopping_; })) {
            // Stopping: finish the rest at once.
        }
        Activation a = std::move(activations_.front());
        activations_.pop_front();
        lock.unlock();
        auto op = std::make_shared<CompletedActivation>();
        if (Status s = faults_.check(Call::Activate); failed(s)) {
            op->status_ = s;
        } else {
            bool present;
            {
                std::lock_guard l(mutex_);
                present = default_device(a.flow) != nullptr;
            }
            if (!present) {
                op->status_ = code::kAudioDeviceInvalidated;
            } else {
                op->status_ = code::kOk;
                if (!activation_no_client_.load())
                    op->client_ = StreamCore::create(std::make_unique<SimPort>(shared_from_this(), "", a.flow), &faults_);
            }
        }
        a.handler->activate_completed(op.get());
        a.handler.reset();
        lock.lock();
    }
}

}  // namespace tsn::platform::audio::sim
