#include "platform/audio/pulse/pulse_backend.hpp"

#include "platform/audio/priority.hpp"

#include "platform/audio/stream_core.hpp"
#include "platform/audio/text.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <type_traits>
#include <mutex>
#include <thread>

namespace tsn::platform::audio::pulse {
namespace {

constexpr Duration100ns kPeriod = 50'000;  // 5 ms
constexpr int kOpTimeoutMs = 3000;

std::uint64_t monotonic_100ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

bool to_pa_format(SampleKind k, pa_sample_format_t& out) {
    switch (k) {
        case SampleKind::U8: out = PA_SAMPLE_U8; return true;
        case SampleKind::S16: out = PA_SAMPLE_S16LE; return true;
        case SampleKind::S24In32:  // high 24 bits of a 32-bit word: the same bytes as S32
        case SampleKind::S32: out = PA_SAMPLE_S32LE; return true;
        case SampleKind::F32: out = PA_SAMPLE_FLOAT32LE; return true;
        default: return false;
    }
}

StreamFormat mix_of(const DeviceInfo& d) {
    StreamFormat f;
    f.channels = d.channels;
    f.rate = d.rate;
    f.kind = SampleKind::F32;
    if (d.flow == DataFlow::Render) {
        switch (d.sample_format) {
            case PA_SAMPLE_U8: f.kind = SampleKind::U8; break;
            case PA_SAMPLE_S16LE: f.kind = SampleKind::S16; break;
            case PA_SAMPLE_S32LE: f.kind = SampleKind::S32; break;
            default: f.kind = SampleKind::F32; break;
        }
    }
    f.sample_bytes = f.kind == SampleKind::U8 ? 1 : f.kind == SampleKind::S16 ? 2 : 4;
    f.block_align = static_cast<std::uint16_t>(f.sample_bytes * f.channels);
    return f;
}

}  // namespace

// Waits (loop locked) until `stop` holds or `timeout_ms` has passed; answers whether the time ran out.
template <class Pred>
bool wait_with_timer(pa_threaded_mainloop* loop, int timeout_ms, Pred stop) {
    struct Timer {
        pa_threaded_mainloop* loop;
        bool fired = false;
    } timer{loop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout_ms) * 1000);
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
            auto* t = static_cast<Timer*>(u);
            t->fired = true;
            pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!stop() && !timer.fired) pa_threaded_mainloop_wait(loop);
    api->time_free(ev);
    return timer.fired;
}

struct PulseBackend::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::atomic<bool> ready{false};
    NotificationHub hub;
    std::shared_ptr<DeviceEnumerator> enumerator;
    std::weak_ptr<PulseBackend> self;

    // Refresher: turns subscription events into notifications.
    std::mutex refresh_mutex;
    std::condition_variable refresh_cv;
    bool refresh_pending = false;
    bool stopping = false;
    std::thread refresher;
    Snapshot last;
    bool have_last = false;

    // Waits (loop locked) until `done` or the timeout; false on timeout or a dead context.
    template <class Pred>
    bool wait_locked(Pred done, int timeout_ms) {
        wait_with_timer(loop, timeout_ms, [&] { return done() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
        return done();
    }

    bool run_op(pa_operation* op) {
        if (!op) return false;
        bool ok = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kOpTimeoutMs);
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    struct SnapshotCtx {
        Impl* impl;
        Snapshot* s;
    };

    // One sink or source of a list query; monitor sources are not capture devices.
    template <typename Info>
    static void on_device_info(pa_context*, const Info* i, int eol, void* u) {
        auto* c = static_cast<SnapshotCtx*>(u);
        constexpr bool sink = std::is_same_v<Info, pa_sink_info>;
        bool monitor = false;
        if constexpr (!sink)
            if (i) monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        if (!eol && i && !monitor) {
            DeviceInfo d;
            d.server_name = i->name;
            d.id = (sink ? "sink:" : "source:") + d.server_name;
            d.description = i->description ? i->description : i->name;
            d.flow = sink ? DataFlow::Render : DataFlow::Capture;
            d.rate = i->sample_spec.rate;
            d.channels = i->sample_spec.channels;
            d.sample_format = i->sample_spec.format;
            c->s->devices.push_back(std::move(d));
        }
        pa_threaded_mainloop_signal(c->impl->loop, 0);
    }

    bool snapshot_locked(Snapshot& out) {
        if (!ready.load()) return false;
        Snapshot s;
        SnapshotCtx ctx{this, &s};
        bool ok = run_op(pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* c = static_cast<SnapshotCtx*>(u);
                if (i) {
                    c->s->default_sink = i->default_sink_name ? i->default_sink_name : "";
                    c->s->default_source = i->default_source_name ? i->default_source_name : "";
                }
                pa_threaded_mainloop_signal(c->impl->loop, 0);
            },
            &ctx));
        ok = ok && run_op(pa_context_get_sink_info_list(context, &Impl::on_device_info<pa_sink_info>, &ctx));
        ok = ok && run_op(pa_context_get_source_info_list(context, &Impl::on_device_info<pa_source_info>, &ctx));
        if (ok) out = std::move(s);
        return ok;
    }

    bool snapshot(Snapshot& out) {
        pa_threaded_mainloop_lock(loop);
        bool ok = snapshot_locked(out);
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    // The device an id or the default names now.
    bool resolve(const std::string& id, DataFlow flow, DeviceInfo& out) {
        Snapshot s;
        if (!snapshot(s)) return false;
        std::string want = id;
        if (want.empty()) {
            const std::string& def = flow == DataFlow::Capture ? s.default_source : s.default_sink;
            if (def.empty()) return false;
            want = (flow == DataFlow::Capture ? "source:" : "sink:") + def;
        }
        for (auto& d : s.devices)
            if (d.id == want) {
                out = d;
                return true;
            }
        return false;
    }

    void refresh_loop() {
        std::unique_lock lock(refresh_mutex);
        for (;;) {
            refresh_cv.wait(lock, [&] { return stopping || refresh_pending; });
            if (stopping) return;
            refresh_pending = false;
            lock.unlock();
            Snapshot now;
            if (snapshot(now)) diff(now);
            lock.lock();
        }
    }

    void diff(Snapshot& now) {
        if (!have_last) {
            last = std::move(now);
            have_last = true;
            return;
        }
        auto has = [](const Snapshot& s, const std::string& id) {
            return std::any_of(s.devices.begin(), s.devices.end(), [&](auto& d) { return d.id == id; });
        };
        for (auto& d : now.devices)
            if (!has(last, d.id)) {
                auto w = utf8_to_utf16(d.id);
                hub.post([w](NotificationClient& c) { c.on_device_added(w); });
            }
        for (auto& d : last.devices)
            if (!has(now, d.id)) {
                auto w = utf8_to_utf16(d.id);
                hub.post([w](NotificationClient& c) { c.on_device_state_changed(w, device_state::kNotPresent); });
                hub.post([w](NotificationClient& c) { c.on_device_removed(w); });
            }
        auto post_default = [&](DataFlow flow, const std::string& prefix, const std::string& name) {
            std::u16string w = name.empty() || !has(now, prefix + name) ? u"" : utf8_to_utf16(prefix + name);
            for (Role r : {Role::Console, Role::Multimedia, Role::Communications})
                hub.post([flow, r, w](NotificationClient& c) { c.on_default_device_changed(flow, r, w); });
        };
        if (now.default_sink != last.default_sink) post_default(DataFlow::Render, "sink:", now.default_sink);
        if (now.default_source != last.default_source) post_default(DataFlow::Capture, "source:", now.default_source);
        last = std::move(now);
    }
};

// ---------- streams ----------

class PulsePort final : public StreamPort {
public:
    PulsePort(std::shared_ptr<PulseBackend> backend, PulseBackend::Impl* impl, std::string id, DataFlow flow)
        : backend_(std::move(backend)), impl_(impl), id_(std::move(id)), flow_(flow) {}

    DataFlow endpoint_flow() const override { return flow_; }

    Status mix_format(OwnedWaveFormat& out) override {
        DeviceInfo d;
        if (!impl_->resolve(id_, flow_, d)) return code::kAudioDeviceInvalidated;
        out = make_wave_format(mix_of(d));
        return code::kOk;
    }

    Status accepts(const StreamFormat& f, bool capture) override {
        pa_sample_format_t pf;
        if (!to_pa_format(f.kind, pf) || f.rate > PA_RATE_MAX || f.channels > PA_CHANNELS_MAX) return code::kFalse;
        DeviceInfo d;
        if (!impl_->resolve(id_, flow_, d)) return code::kAudioDeviceInvalidated;
        if (capture) return code::kOk;  // the server converts what it records
        const StreamFormat mix = mix_of(d);
        return f.kind == mix.kind && f.rate == mix.rate && f.channels == mix.channels ? code::kOk : code::kFalse;
    }

    Duration100ns device_period() override { return kPeriod; }
    // A monitor delivers in bursts: capture keeps 80 ms. The server asks a render stream for a
    // period and a few frames at a time, which two periods take in one call of the callback (one
    // would take a period, then call again for the frame or two left).
    std::uint32_t min_buffer_periods(bool capture) const override { return capture ? 8 : 2; }

    Status open(StreamCore& core, const OpenRequest& req) override {
        pa_sample_spec spec{};
        if (!to_pa_format(req.format.kind, spec.format)) return code::kAudioUnsupportedFormat;
        spec.rate = req.format.rate;
        spec.channels = static_cast<std::uint8_t>(req.format.channels);
        if (!pa_sample_spec_valid(&spec)) return code::kAudioUnsupportedFormat;
        DeviceInfo d;
        if (!impl_->resolve(id_, flow_, d)) return code::kAudioDeviceInvalidated;
        core_ = &core;
        attached_ = true;
        capture_ = req.capture;
        block_align_ = req.format.block_align;
        const std::uint32_t period_bytes = req.period_frames * req.format.block_align;

        pa_threaded_mainloop_lock(impl_->loop);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(impl_->context, "Tessarindo", &spec, &map);
        if (!stream_) {
            pa_threaded_mainloop_unlock(impl_->loop);
            return code::kAudioServiceNotRunning;
        }
        pa_stream_set_state_callback(stream_, &PulsePort::on_state, this);
        // A recording starts uncorked and its data is dropped until `start`: through PipeWire's
        // PulseAudio server, uncorking a recording of a monitor can leave it silent for seconds.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING);
        if (!capture_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
        if (!id_.empty()) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        int rc;
        if (capture_) {
            attr.fragsize = period_bytes;
            attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
            pa_stream_set_read_callback(stream_, &PulsePort::on_read, this);
            std::string source;
            if (req.loopback) source = id_.empty() ? "@DEFAULT_MONITOR@" : d.server_name + ".monitor";
            else if (!id_.empty()) source = d.server_name;
            rc = pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, flags);
        } else {
            // A larger client buffer also buys more room on the server side. The server gives the
            // sink (tlength - 2 minreq) / 2 of it and wakes the sink that often, at least every
            // 0.5 ms: two periods left the sink nothing, and each sink we played to woke 2,000
            // times a second. Half a period more leaves it a quarter of one.
            attr.tlength = std::max(2 * req.period_frames + req.period_frames / 2, req.buffer_frames / 2) * req.format.block_align;
            attr.minreq = period_bytes;
            // No refill before playing on after a late write: the server would otherwise add
            // its prebuffer to the stream's latency after every underrun.
            attr.prebuf = 0;
            attr.fragsize = static_cast<std::uint32_t>(-1);
            pa_stream_set_write_callback(stream_, &PulsePort::on_write, this);
            rc = pa_stream_connect_playback(stream_, id_.empty() ? nullptr : d.server_name.c_str(), &attr, flags,
                                            nullptr, nullptr);
        }
        Status result = code::kOk;
        if (rc < 0) {
            result = code::kAudioDeviceInvalidated;
        } else if (!impl_->wait_locked([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }, kOpTimeoutMs) ||
                   pa_stream_get_state(stream_) != PA_STREAM_READY) {
            result = pa_stream_get_state(stream_) == PA_STREAM_CREATING ? code::kTimeout : code::kAudioDeviceInvalidated;
        } else if (!capture_) {
            // The clock position already takes off the server's whole delay (its buffer and the
            // sink's own latency), so nothing is left for the stream latency to add.
            latency_ = 0;
        } else if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_)) {
            latency_ = static_cast<Duration100ns>(std::uint64_t{a->fragsize} * 10'000'000ull / (block_align_ * spec.rate));
        }
        if (failed(result)) teardown_locked();
        opened_ = succeeded(result);
        pa_threaded_mainloop_unlock(impl_->loop);
        return result;
    }

    Duration100ns stream_latency() override { return latency_; }

    Status start() override { return capture_ ? record(true) : cork(false); }
    Status stop() override { return capture_ ? record(false) : cork(true); }

    Status reset(StreamCore& core) override {
        pa_threaded_mainloop_lock(impl_->loop);
        if (stream_) impl_->run_op(pa_stream_flush(stream_, &PulsePort::on_success, this));
        core.server_clear();
        pa_threaded_mainloop_unlock(impl_->loop);
        return code::kOk;
    }

    void close() override {
        pa_threaded_mainloop_lock(impl_->loop);
        teardown_locked();
        pa_threaded_mainloop_unlock(impl_->loop);
    }

    std::uint64_t now_100ns() override { return monotonic_100ns(); }
    bool drives_clients() const override { return true; }

private:
    Status cork(bool on) {
        pa_threaded_mainloop_lock(impl_->loop);
        Status s = code::kAudioDeviceInvalidated;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            s = impl_->run_op(pa_stream_cork(stream_, on ? 1 : 0, &PulsePort::on_success, this)) ? code::kOk
                                                                                                   : code::kTimeout;
        }
        pa_threaded_mainloop_unlock(impl_->loop);
        return s;
    }

    // A recording is corked only by a stop; data that comes while it is stopped is dropped.
    Status record(bool on) {
        if (corked_ == on) {
            if (Status s = cork(!on); failed(s)) return s;
            corked_ = !on;
        }
        recording_.store(on, std::memory_order_relaxed);
        return code::kOk;
    }

    void teardown_locked() {
        if (!stream_) return;
        closing_ = true;
        attached_ = false;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void on_success(pa_stream*, int, void* u) {
        pa_threaded_mainloop_signal(static_cast<PulsePort*>(u)->impl_->loop, 0);
    }

    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulsePort*>(u);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->opened_ && !self->closing_)
            self->core_->server_invalidate();
        pa_threaded_mainloop_signal(self->impl_->loop, 0);
    }

    static void on_write(pa_stream* s, size_t nbytes, void* u) {
        auto* self = static_cast<PulsePort*>(u);
        if (!self->attached_) return;
        void* data = nullptr;
        if (pa_stream_begin_write(s, &data, &nbytes) < 0 || !data) return;
        const std::uint32_t frames = static_cast<std::uint32_t>(nbytes / self->block_align_);
        auto* bytes = static_cast<std::uint8_t*>(data);
        const std::uint32_t got = self->core_->server_drive_and_consume(bytes, frames);
        // Keep the server fed: missing frames are played as silence.
        fill_silence(bytes + static_cast<std::size_t>(got) * self->block_align_,
                     static_cast<std::size_t>(frames - got) * self->block_align_, self->core_->format().kind);
        pa_stream_write(s, data, static_cast<std::size_t>(frames) * self->block_align_, nullptr, 0, PA_SEEK_RELATIVE);
        pa_usec_t lat = 0;
        int neg = 0;
        if (pa_stream_get_latency(s, &lat, &neg) == 0 && !neg)
            self->core_->server_set_latency_frames(
                static_cast<std::uint32_t>(lat * self->core_->format().rate / 1'000'000));
        self->core_->server_signal();
    }

    static void on_read(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulsePort*>(u);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0) return;
            if (n == 0) break;
            if (self->attached_ && self->recording_.load(std::memory_order_relaxed)) {
                const auto frames = static_cast<std::uint32_t>(n / self->block_align_);
                self->core_->server_produce(static_cast<const std::uint8_t*>(data), frames, monotonic_100ns(), !data, true);
                // Each chunk reaches the client before the next, so a burst does not overrun the ring.
                self->core_->server_drive(frames);
            }
            pa_stream_drop(s);
        }
    }

    std::shared_ptr<PulseBackend> backend_;
    PulseBackend::Impl* impl_;
    std::string id_;
    DataFlow flow_;
    StreamCore* core_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool capture_ = false;
    bool attached_ = false;  // callbacks may move audio (from connection on)
    bool opened_ = false;    // set up: losing the stream now invalidates it
    bool closing_ = false;
    std::atomic<bool> recording_{false};  // a recording's data goes to the core
    bool corked_ = false;
    std::uint32_t block_align_ = 1;
    Duration100ns latency_ = kPeriod;
};

// ---------- endpoints ----------

class PulsePropertyStore final : public PropertyStore {
public:
    explicit PulsePropertyStore(std::string name) : name_(std::move(name)) {}
    Status get_value(const PropertyKey& key, PropVariant& out) override {
        out = PropVariant{};
        if (key == property::kFriendlyName || key == property::kDeviceDesc) {
            std::u16string w = utf8_to_utf16(name_);
            out.type = VarType::WideText;
            out.wide.assign(w.begin(), w.end());
            out.wide.push_back(0);
        }
        return code::kOk;
    }

private:
    std::string name_;
};

class PulseEndpoint final : public Endpoint {
public:
    PulseEndpoint(std::shared_ptr<PulseBackend> backend, PulseBackend::Impl* impl, DeviceInfo info)
        : backend_(std::move(backend)), impl_(impl), info_(std::move(info)) {}

    Status activate(const Guid& iid, std::shared_ptr<AudioClient>& out) override {
        if (!(iid == guid::kAudioClient)) return code::kNoInterface;
        DeviceInfo now;
        if (!impl_->resolve(info_.id, info_.flow, now)) return code::kAudioDeviceInvalidated;
        out = StreamCore::create(std::make_unique<PulsePort>(backend_, impl_, info_.id, info_.flow), nullptr);
        return code::kOk;
    }
    Status open_property_store(StorageAccess, std::shared_ptr<PropertyStore>& out) override {
        out = std::make_shared<PulsePropertyStore>(info_.description);
        return code::kOk;
    }
    Status get_data_flow(DataFlow& out) override {
        out = info_.flow;
        return code::kOk;
    }
    Status get_id(std::u16string& out) override {
        out = utf8_to_utf16(info_.id);
        return code::kOk;
    }
    Status get_state(std::uint32_t& out) override {
        DeviceInfo now;
        out = impl_->resolve(info_.id, info_.flow, now) ? device_state::kActive : device_state::kNotPresent;
        return code::kOk;
    }

private:
    std::shared_ptr<PulseBackend> backend_;
    PulseBackend::Impl* impl_;
    DeviceInfo info_;
};

class PulseCollection final : public EndpointCollection {
public:
    explicit PulseCollection(std::vector<std::shared_ptr<Endpoint>> items) : items_(std::move(items)) {}
    Status get_count(std::uint32_t& out) override {
        out = static_cast<std::uint32_t>(items_.size());
        return code::kOk;
    }
    Status item(std::uint32_t index, std::shared_ptr<Endpoint>& out) override {
        if (index >= items_.size()) return code::kInvalidArg;
        out = items_[index];
        return code::kOk;
    }

private:
    std::vector<std::shared_ptr<Endpoint>> items_;
};

class PulseEnumerator final : public DeviceEnumerator {
public:
    PulseEnumerator(std::weak_ptr<PulseBackend> backend, PulseBackend::Impl* impl)
        : backend_(std::move(backend)), impl_(impl) {}

    Status enum_audio_endpoints(DataFlow flow, std::uint32_t mask, std::shared_ptr<EndpointCollection>& out) override {
        auto b = backend_.lock();
        Snapshot s;
        if (!b || !impl_->snapshot(s)) return code::kAudioServiceNotRunning;
        std::vector<std::shared_ptr<Endpoint>> items;
        if (mask & device_state::kActive) {
            // Capture first is not promised; keep the server's order per kind, sinks first.
            for (auto& d : s.devices)
                if (flow == DataFlow::All || d.flow == flow) items.push_back(std::make_shared<PulseEndpoint>(b, impl_, d));
        }
        out = std::make_shared<PulseCollection>(std::move(items));
        return code::kOk;
    }

    Status get_default_audio_endpoint(DataFlow flow, Role, std::shared_ptr<Endpoint>& out) override {
        auto b = backend_.lock();
        if (flow == DataFlow::All) return code::kInvalidArg;
        DeviceInfo d;
        if (!b) return code::kAudioServiceNotRunning;
        if (!impl_->resolve("", flow, d)) return code::kNotFound;
        out = std::make_shared<PulseEndpoint>(b, impl_, d);
        return code::kOk;
    }

    Status register_endpoint_notification_callback(std::shared_ptr<NotificationClient> client) override {
        return impl_->hub.add(std::move(client));
    }
    Status unregister_endpoint_notification_callback(const std::shared_ptr<NotificationClient>& client) override {
        return impl_->hub.remove(client);
    }

private:
    std::weak_ptr<PulseBackend> backend_;
    PulseBackend::Impl* impl_;
};


// ---------- backend ----------

PulseBackend::PulseBackend() : impl_(std::make_unique<Impl>()) {}

PulseBackend::~PulseBackend() {
    {
        std::lock_guard lock(impl_->refresh_mutex);
        impl_->stopping = true;
    }
    impl_->refresh_cv.notify_all();
    if (impl_->refresher.joinable()) impl_->refresher.join();
    if (impl_->loop) {
        pa_threaded_mainloop_stop(impl_->loop);
        if (impl_->context) {
            pa_context_disconnect(impl_->context);
            pa_context_unref(impl_->context);
        }
        pa_threaded_mainloop_free(impl_->loop);
    }
}

std::shared_ptr<PulseBackend> PulseBackend::connect(std::string& error, int timeout_ms) {
    std::shared_ptr<PulseBackend> b(new PulseBackend());
    Impl& m = *b->impl_;
    m.self = b;
    m.loop = pa_threaded_mainloop_new();
    if (!m.loop) {
        error = "cannot create a main loop";
        return nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessarindo");
    m.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m.loop), "Tessarindo", props);
    pa_proplist_free(props);
    if (!m.context) {
        error = "cannot create a context";
        return nullptr;
    }
    pa_context_set_state_callback(
        m.context,
        [](pa_context* c, void* u) {
            auto* impl = static_cast<Impl*>(u);
            const pa_context_state_t st = pa_context_get_state(c);
            impl->ready.store(st == PA_CONTEXT_READY);
            pa_threaded_mainloop_signal(impl->loop, 0);
        },
        &m);
    if (pa_context_connect(m.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_strerror(pa_context_errno(m.context));
        return nullptr;
    }
    pa_threaded_mainloop_set_name(m.loop, "tsn-pulse");
    if (pa_threaded_mainloop_start(m.loop) < 0) {
        error = "cannot start the main loop";
        return nullptr;
    }
    // The streams' turns run on the loop's thread: it gets real-time scheduling for its life.
    pa_threaded_mainloop_once_unlocked(
        m.loop,
        [](pa_threaded_mainloop*, void*) {
            // Left when the thread ends, which frees the task.
            struct Joined {
                TaskHandle task = nullptr;
                ~Joined() {
                    if (task && task != kInvalidTaskHandle) revert_mm_thread_characteristics(task);
                }
            };
            thread_local Joined joined;
            std::uint32_t index = 0;
            joined.task = set_mm_thread_characteristics(u"Pro Audio", &index);
            if (joined.task && joined.task != kInvalidTaskHandle) set_mm_thread_priority(joined.task, TaskPriority::High);
            else set_current_thread_priority(ThreadPriority::TimeCritical);
        },
        nullptr);
    pa_threaded_mainloop_lock(m.loop);
    // The context's own failure ends the wait early; the timer bounds it otherwise.
    const bool timed_out = wait_with_timer(m.loop, timeout_ms, [&] {
        const pa_context_state_t st = pa_context_get_state(m.context);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    const bool ok = pa_context_get_state(m.context) == PA_CONTEXT_READY;
    if (!ok) {
        error = timed_out ? "timed out" : pa_strerror(pa_context_errno(m.context));
        pa_threaded_mainloop_unlock(m.loop);
        return nullptr;
    }
    pa_context_set_subscribe_callback(
        m.context,
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* u) {
            auto* impl = static_cast<Impl*>(u);
            {
                std::lock_guard lock(impl->refresh_mutex);
                impl->refresh_pending = true;
            }
            impl->refresh_cv.notify_all();
        },
        &m);
    pa_operation* op = pa_context_subscribe(
        m.context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
    m.have_last = m.snapshot_locked(m.last);
    pa_threaded_mainloop_unlock(m.loop);
    m.enumerator = std::make_shared<PulseEnumerator>(b, &m);
    m.refresher = std::thread([&m] { m.refresh_loop(); });
    return b;
}

std::shared_ptr<DeviceEnumerator> PulseBackend::enumerator() { return impl_->enumerator; }

Status PulseBackend::activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                                      std::shared_ptr<ActivateOperation>& operation) {
    if (!handler) return code::kPointer;
    if (flow == DataFlow::All) return code::kInvalidArg;
    operation = std::make_shared<CompletedActivation>();
    auto self = shared_from_this();
    // Completes on a worker thread; every step below is bounded by the operation timeout.
    std::thread([self, flow, handler = std::move(handler)] {
        auto op = std::make_shared<CompletedActivation>();
        DeviceInfo d;
        if (!self->impl_->ready.load()) {
            op->status_ = code::kAudioServiceNotRunning;
        } else if (!self->impl_->resolve("", flow, d)) {
            op->status_ = code::kAudioDeviceInvalidated;
        } else {
            op->status_ = code::kOk;
            op->client_ = StreamCore::create(std::make_unique<PulsePort>(self, self->impl_.get(), "", flow), nullptr);
        }
        handler->activate_completed(op.get());
    }).detach();
    return code::kOk;
}

std::uint64_t PulseBackend::now_100ns() { return monotonic_100ns(); }

bool PulseBackend::connected() { return impl_->ready.load(); }

bool PulseBackend::snapshot(Snapshot& out) { return impl_->snapshot(out); }

std::thread::id PulseBackend::notification_thread_id() const { return impl_->hub.thread_id(); }

}  // namespace tsn::platform::audio::pulse
