#include "platform/audio/pulse/pulse_backend.hpp"

#include "platform/audio/event.hpp"
#include "platform/audio/priority.hpp"
#include "platform/audio/server_connection.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace tsn::platform::audio::pulse {
namespace {

constexpr Duration100ns kPeriod = 50'000;  // 5 ms
constexpr int kOpTimeoutMs = 3000;

// What a replacement of a render stream's queue leaves of it beyond the sink's own latency: the
// sink takes its next block ahead of playing it, and the latency is interpolated between asks.
constexpr pa_usec_t kRewriteMarginUs = 5'000;
// The longest a request larger than a period and a half waits, after its first period is written, for the
// recordings the server sends behind it.
constexpr pa_usec_t kCatchUpDelayUs = 10'000;
// The longest a request waits for the recording it needs: a period and a half, of the three the
// server still has queued then. A source that reaches the client in 10 ms frames (a noise filter)
// has what a request needs only every other recording; a request that comes just after the other
// one waits a whole period for it, and a wait of exactly a period lost that race now and then.
// A client that paces its render waits on past either deadline while the server holds more than a
// period of the stream (what the sink takes at its next render). A write that ends a wait fills
// the server up, the sink may take a period of it at once, and the server asks again with nothing
// ready: that request waits a whole frame, which the fixed 7.5 ms lost.
constexpr pa_usec_t kShortOfSourceWaitUs = 7'500;
// Recordings that stopped this long ago no longer hold the render back.
constexpr pa_usec_t kRecordingsStopUs = 100'000;
// A recording that comes this long after the one before marks the recordings bursty (a device
// that delivers in chunks, or a late server) for kBurstyHoldUs: then the render is not held to
// what the source has ready, since the server's queue, not the client's ring, has to carry the
// gaps (held to it, the server ran dry between bursts and skipped what came late).
constexpr pa_usec_t kBurstyGapUs = 15'000;
constexpr pa_usec_t kBurstyHoldUs = 2'000'000;
// Frames a paced client keeps of its source's when it is written only what is ready: a reader
// that resamples for drift may take a frame or two more than it gives.
constexpr std::uint64_t kReadyReserve = 8;
// A render stream's server queue after an underflow: the server ran dry while this client was held
// off its CPU (a stall of the loop thread, or a virtual machine's host taking the CPUs), and the
// next stall would likely do the same. Each underflow asks kQueueStep periods more of target
// length, up to kMaxQueueSteps; kShortenAfterUs without one asks a step less again, as a server
// moves its own sinks' wake-up watermark. The server splits what it is asked between the stream's
// queue and the sink's latency, and where another stream holds the sink's latency lower the
// queue grows by half a step: 5 ms a step, 10.7 ms to 20.8 ms at two steps on the cable.
constexpr std::uint32_t kQueueStep = 2;
constexpr std::uint32_t kMaxQueueSteps = 4;
constexpr pa_usec_t kShortenAfterUs = 20'000'000;
// How often a render stream asks the server for its timing, beside an ask when it is ready, when
// it plays on and after an underflow. The server answers each ask by waiting on the sink's own
// thread, and while it waits it serves no stream: a sink asleep until its next wake-up held every
// stream 10 ms. Asked automatically, libpulse asks 10 ms after a start, an underflow or a change
// of buffer, the wait doubling up to 1.5 s: eight asks in the first 2.5 s after each. Between
// asks the latency is interpolated on the system clock; it feeds the engine's delay figures only.
constexpr pa_usec_t kTimingEveryUs = 10'000'000;
// The least time between an ask and one after an underflow: a starved stream may underflow often.
constexpr pa_usec_t kTimingAfterUnderflowUs = 1'000'000;

// S24In32, the high 24 bits of a 32-bit word, has the same bytes as S32.
constexpr SampleCode<pa_sample_format_t> kSampleFormats[] = {
    {SampleKind::U8, PA_SAMPLE_U8}, {SampleKind::S16, PA_SAMPLE_S16LE}, {SampleKind::S24In32, PA_SAMPLE_S32LE},
    {SampleKind::S32, PA_SAMPLE_S32LE}, {SampleKind::F32, PA_SAMPLE_FLOAT32LE}};

}  // namespace

// The threads waiting (loop locked) for what the loop's callbacks do, each on an eventfd of its
// own, which the loop thread sets with one write. pa_threaded_mainloop_wait's condition variable
// would hold the real-time loop thread: glibc's broadcast, with a new waiter queued, waits until
// every waiter it woke before has left its wait, and those run at normal priority (on a busy
// machine the loop thread waited 2-7 ms a time for them, 25 ms of 45 while a session started).
class LoopWaiters {
public:
    // Wakes every waiting thread (loop locked, or on the loop's thread).
    void wake() const noexcept {
        for (const Event* e : slots_)
            if (e) e->set();
    }

    // Waits (loop locked, not on the loop's thread) until `stop` holds or `timeout_ms` has passed;
    // answers whether the time ran out.
    template <class Pred>
    bool wait(pa_threaded_mainloop* loop, int timeout_ms, Pred stop) {
        thread_local const Event own = create_event_handle();
        const auto slot = std::find(slots_.begin(), slots_.end(), nullptr);
        // A thread without an event or a free slot looks again every millisecond.
        const bool listed = own && slot != slots_.end();
        if (listed) *slot = &own;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool timed_out = false;
        while (!stop()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            pa_threaded_mainloop_unlock(loop);
            if (listed) wait_for_multiple_objects(std::span(&own, 1), false, static_cast<std::uint32_t>(left));
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pa_threaded_mainloop_lock(loop);
        }
        if (listed) *slot = nullptr;
        return timed_out;
    }

private:
    std::array<const Event*, 16> slots_{};
};

class PulsePort;

struct PulseBackend::Impl final : ServerConnection<DeviceInfo> {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    LoopWaiters waiters;

    // Render streams catching up after a stall, paced by the recordings that arrive (loop thread).
    std::array<PulsePort*, 8> catching_up{};
    void recorded(pa_usec_t usec);
    // When the last recording arrived, and until when the recordings count as bursty (loop thread).
    pa_usec_t last_recorded_at = 0;
    pa_usec_t bursty_until = 0;
    // Whether recordings arrive: only then do render requests wait for them.
    bool recordings_run(pa_usec_t now) const { return last_recorded_at != 0 && now - last_recorded_at < kRecordingsStopUs; }

    // Open streams pinned to a device (loop lock): a device's removal ends them. PipeWire's
    // server leaves such a stream idle rather than fail it when its sink goes.
    std::vector<PulsePort*> pinned;
    void end_pinned(const std::vector<std::string>& removed);

    // Refresher: turns subscription events into notifications. The loop thread only sets its event.
    Event refresh_event = create_event_handle();
    std::atomic<bool> stopping{false};
    std::thread refresher;
    Snapshot last;
    bool have_last = false;

    // Waits (loop locked) until `done` or the timeout; false on timeout or a dead context.
    template <class Pred>
    bool wait_locked(Pred done, int timeout_ms) {
        waiters.wait(loop, timeout_ms, [&] { return done() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
        return done();
    }

    void lock() { pa_threaded_mainloop_lock(loop); }
    void unlock() { pa_threaded_mainloop_unlock(loop); }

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
            d.id = device_id(sink ? DataFlow::Render : DataFlow::Capture, d.server_name);
            d.description = i->description ? i->description : i->name;
            if constexpr (sink) {
                // A null sink is of the "abstract" class; hardware has the flag or at least an API.
                const char* cls = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_CLASS);
                const char* api = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_API);
                d.server_virtual = (cls && std::strcmp(cls, "abstract") == 0) || (!(i->flags & PA_SINK_HARDWARE) && !api);
            }
            d.flow = sink ? DataFlow::Render : DataFlow::Capture;
            d.rate = i->sample_spec.rate;
            d.channels = i->sample_spec.channels;
            d.sample_format = i->sample_spec.format;
            c->s->devices.push_back(std::move(d));
        }
        c->impl->waiters.wake();
    }

    bool snapshot_locked(Snapshot& out) {
        if (!live.load()) return false;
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
                c->impl->waiters.wake();
            },
            &ctx));
        ok = ok && run_op(pa_context_get_sink_info_list(context, &Impl::on_device_info<pa_sink_info>, &ctx));
        ok = ok && run_op(pa_context_get_source_info_list(context, &Impl::on_device_info<pa_source_info>, &ctx));
        if (ok) out = std::move(s);
        return ok;
    }

    bool snapshot(Snapshot& out) override {
        pa_threaded_mainloop_lock(loop);
        bool ok = snapshot_locked(out);
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    std::unique_ptr<StreamPort> make_port(std::shared_ptr<Backend> owner, std::string id, DataFlow flow) override;

    void refresh_loop() {
        while (wait_for_multiple_objects(std::span(&refresh_event, 1), false, kInfinite) == kWaitObject0) {
            if (stopping.load(std::memory_order_acquire)) return;
            Snapshot now;
            if (snapshot(now)) diff(now);
        }
    }

    void diff(Snapshot& now) {
        if (!have_last) {
            last = std::move(now);
            have_last = true;
            return;
        }
        for (auto& d : now.devices)
            if (!last.find(d.id)) post_added(d.id);
        std::vector<std::string> removed;
        for (auto& d : last.devices)
            if (!now.find(d.id)) {
                post_removed(d.id);
                removed.push_back(d.id);
            }
        if (!removed.empty()) end_pinned(removed);
        auto changed = [&](DataFlow flow) {
            const DeviceInfo* d = now.find("", flow);
            post_default(flow, d ? d->id : "");
        };
        if (now.default_sink != last.default_sink) changed(DataFlow::Render);
        if (now.default_source != last.default_source) changed(DataFlow::Capture);
        last = std::move(now);
    }
};

// ---------- streams ----------

class PulsePort final : public ServerPort<PulseBackend::Impl> {
public:
    using ServerPort::ServerPort;

    Duration100ns device_period() override { return kPeriod; }
    // A monitor delivers in bursts: capture keeps 80 ms. The server asks a render stream for a
    // period and a few frames at a time, which two periods take in one call of the callback (one
    // would take a period, then call again for the frame or two left).
    std::uint32_t min_buffer_periods(bool capture) const override { return capture ? 8 : 2; }

    Status open(StreamCore& core, const OpenRequest& req) override {
        pa_sample_spec spec{};
        if (!server_code(kSampleFormats, req.format.kind, spec.format)) return code::kAudioUnsupportedFormat;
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

        impl_->lock();
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(impl_->context, "Tessarindo", &spec, &map);
        if (!stream_) {
            impl_->unlock();
            return code::kAudioServiceNotRunning;
        }
        pa_stream_set_state_callback(stream_, &PulsePort::on_state, this);
        // A recording starts uncorked and its data is dropped until `start`: through PipeWire's
        // PulseAudio server, uncorking a recording of a monitor can leave it silent for seconds.
        // Only a render stream reads its latency, interpolated between timing updates asked by hand.
        auto flags = PA_STREAM_ADJUST_LATENCY;
        if (!capture_)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED);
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
            // times a second. Four periods leave the sink one, and the server asks for the next
            // period with three still queued: every write passes the server's main thread as
            // well as ours, and on an idle virtual machine either may wake 8 ms late (2.5 periods
            // left holes of 1-4 ms there, a dozen a minute; four cost 3 ms of latency).
            attr.tlength = std::max(4 * req.period_frames, req.buffer_frames / 2) * req.format.block_align;
            attr.minreq = period_bytes;
            period_bytes_ = period_bytes;
            // No refill before playing on after a late write: the server would otherwise add
            // its prebuffer to the stream's latency after every underrun (even a one-frame
            // prebuffer, which keeps what came late, took a bursty microphone's path from 55 to
            // 120 ms).
            attr.prebuf = 0;
            attr.fragsize = static_cast<std::uint32_t>(-1);
            buffer_asked_ = attr;
            pa_stream_set_write_callback(stream_, &PulsePort::on_write, this);
            pa_stream_set_underflow_callback(stream_, &PulsePort::on_underflow, this);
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
            ask_timing();
        } else if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_)) {
            latency_ = static_cast<Duration100ns>(std::uint64_t{a->fragsize} * 10'000'000ull / (block_align_ * spec.rate));
        }
        if (failed(result)) teardown_locked();
        opened_ = succeeded(result);
        if (opened_ && !id_.empty()) impl_->pinned.push_back(this);
        impl_->unlock();
        return result;
    }

    Duration100ns stream_latency() override { return latency_; }

    Status start() override { return capture_ ? record(true) : cork(false); }
    Status stop() override { return capture_ ? record(false) : cork(true); }

    Status reset(StreamCore& core) override {
        impl_->lock();
        if (stream_) impl_->run_op(pa_stream_flush(stream_, &PulsePort::on_success, this));
        contiguous_frames_ = 0;
        core.server_clear();
        impl_->unlock();
        return code::kOk;
    }

    // The device this stream is pinned to is gone (loop lock held).
    void device_removed(const std::vector<std::string>& removed) {
        if (opened_ && !closing_ && std::find(removed.begin(), removed.end(), id_) != removed.end())
            core_->server_invalidate();
    }

private:
    // A sink's own sample format; a source's is float.
    StreamFormat mix_of(const DeviceInfo& d) const override {
        SampleKind kind = SampleKind::F32;
        if (d.flow == DataFlow::Render) {
            switch (d.sample_format) {
                case PA_SAMPLE_U8: kind = SampleKind::U8; break;
                case PA_SAMPLE_S16LE: kind = SampleKind::S16; break;
                case PA_SAMPLE_S32LE: kind = SampleKind::S32; break;
                default: break;
            }
        }
        return shared_format(kind, d.channels, d.rate);
    }
    bool carries(const StreamFormat& f) const override {
        pa_sample_format_t pf;
        return server_code(kSampleFormats, f.kind, pf) && f.rate <= PA_RATE_MAX && f.channels <= PA_CHANNELS_MAX;
    }

    Status cork(bool on) {
        impl_->lock();
        Status s = code::kAudioDeviceInvalidated;
        contiguous_frames_ = 0;
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            s = impl_->run_op(pa_stream_cork(stream_, on ? 1 : 0, &PulsePort::on_success, this)) ? code::kOk
                                                                                                   : code::kTimeout;
            // The interpolation starts again from the server's figures once the stream plays.
            if (!capture_ && !on) ask_timing();
        }
        impl_->unlock();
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

    void teardown_locked() override {
        if (!stream_) return;
        closing_ = true;
        attached_ = false;
        std::erase(impl_->pinned, this);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(impl_->loop);
        if (catch_up_) {
            end_catch_up();
            api->time_free(catch_up_);
            catch_up_ = nullptr;
        }
        if (timing_) {
            api->time_free(timing_);
            timing_ = nullptr;
        }
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void on_success(pa_stream*, int, void* u) {
        static_cast<PulsePort*>(u)->impl_->waiters.wake();
    }

    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulsePort*>(u);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->opened_ && !self->closing_)
            self->core_->server_invalidate();
        self->impl_->waiters.wake();
    }

    // After a stall of the server's main thread its first request asks for the whole stall at once,
    // ahead of the recordings it queued meanwhile: mixing it all then would find the microphone's
    // ring short, which keeps about a period. While recordings arrive, a request of more than a
    // period and a half (the server's usual one is a period and a few frames) gets one now, and the
    // rest as the recordings arrive, or in full after kCatchUpDelayUs.
    //
    // A client that counts what it has taken of its source is not written ahead of the source
    // either, while the recordings run: the server's requests and its recordings do not come in
    // step (each device has its own timer, and either side may wake late), and a request that came
    // just before the recording it needs waits for it, on what the server still has queued,
    // rather than empty the client's ring.
    static void on_write(pa_stream* s, size_t nbytes, void* u) {
        auto* self = static_cast<PulsePort*>(u);
        if (!self->attached_) return;
        const pa_usec_t now = pa_rtclock_now();
        const bool large = self->impl_->recordings_run(now) && nbytes > std::size_t{self->period_bytes_} * 3 / 2;
        size_t n = large ? self->period_bytes_ : nbytes;
        const size_t ready = self->ready_bytes(now);
        const bool short_of_source = ready < n;
        if (short_of_source) n = ready;
        if (n >= self->block_align_) self->write_some(s, n);
        if (large) self->start_catch_up(now);
        else if (short_of_source) self->start_catch_up(now, kShortOfSourceWaitUs);
        if (self->queue_steps_ > 0 && now - self->queue_changed_at_ >= kShortenAfterUs) self->lengthen_queue(s, now, -1);
    }

    static void on_underflow(pa_stream* s, void* u) {
        auto* self = static_cast<PulsePort*>(u);
        self->contiguous_frames_ = 0;
        const pa_usec_t now = pa_rtclock_now();
        if (self->attached_ && self->queue_steps_ < kMaxQueueSteps) self->lengthen_queue(s, now, 1);
        else self->queue_changed_at_ = now;
        // The server played on past the queue's end; the interpolation follows its figures again.
        if (now - self->timing_asked_at_ >= kTimingAfterUnderflowUs) self->ask_timing();
    }

    // Moves the target length asked of the server `steps` steps. The server answers with what it
    // keeps of the stream apart from the sink's share, so the length asked is counted here. A
    // shorter target takes nothing back: the server asks for less until it has played down to it.
    void lengthen_queue(pa_stream* s, pa_usec_t now, int steps) {
        if (pa_stream_get_state(s) != PA_STREAM_READY) return;
        queue_steps_ = static_cast<std::uint32_t>(static_cast<int>(queue_steps_) + steps);
        queue_changed_at_ = now;
        pa_buffer_attr attr = buffer_asked_;
        attr.tlength += queue_steps_ * kQueueStep * period_bytes_;
        if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr)) pa_operation_unref(op);
    }

public:
    // Writes as much of the request as `usec` of recording covers or, where the client paces its
    // render, as much as its source has ready: a source that passes the recordings through a
    // worker has them ready only later.
    void catch_up_by(pa_usec_t usec) {
        if (!catch_up_writable()) return;
        size_t n = paced() ? ready_bytes(pa_rtclock_now()) : pa_usec_to_bytes(usec, pa_stream_get_sample_spec(stream_));
        n = std::min(pa_stream_writable_size(stream_), n);
        if (n >= block_align_) write_some(stream_, n - n % block_align_);
        if (!catch_up_writable()) end_catch_up();
    }

private:
    bool paced() const { return core_->server_render_pace() && core_->server_render_taken(); }

    // What the client has ready of its source, less a reserve, in this stream's bytes; no limit
    // where it does not pace its render, no recording came within kRecordingsStopUs, or the
    // recordings are bursty.
    size_t ready_bytes(pa_usec_t now) const {
        if (!paced() || !impl_->recordings_run(now) || now < impl_->bursty_until) return SIZE_MAX;
        const std::uint64_t t = core_->server_render_taken()->load(std::memory_order_acquire);
        const std::uint64_t m = core_->server_render_pace()->load(std::memory_order_acquire);
        const std::uint64_t frames = m > t + kReadyReserve ? m - t - kReadyReserve : 0;
        return static_cast<size_t>(frames * pa_stream_get_sample_spec(stream_)->rate / kPaceRate) * block_align_;
    }

    bool catching_up() const {
        const auto& list = impl_->catching_up;
        return std::find(list.begin(), list.end(), this) != list.end();
    }

    bool catch_up_writable() const {
        if (!attached_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
        const size_t n = pa_stream_writable_size(stream_);
        return n != static_cast<size_t>(-1) && n >= block_align_;
    }

    // A catch-up under way keeps its deadline: requests come every period, and one that moved it
    // would leave the stream a period a request until the recordings catch it up.
    void start_catch_up(pa_usec_t now, pa_usec_t wait = kCatchUpDelayUs) {
        if (catching_up()) return;
        auto& list = impl_->catching_up;
        auto free = std::find(list.begin(), list.end(), nullptr);
        if (free != list.end()) *free = this;
        if (catch_up_) {
            pa_context_rttime_restart(impl_->context, catch_up_, now + wait);
            return;
        }
        catch_up_ = pa_context_rttime_new(
            impl_->context, now + wait,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                auto* self = static_cast<PulsePort*>(u);
                if (self->catch_up_writable()) {
                    const pa_usec_t now = pa_rtclock_now();
                    const size_t writable = pa_stream_writable_size(self->stream_);
                    if (const pa_usec_t spare = self->time_to_spare(); spare > 0 && self->ready_bytes(now) < writable) {
                        pa_context_rttime_restart(self->impl_->context, self->catch_up_, now + spare);
                        return;
                    }
                    self->write_some(self->stream_, writable);
                }
                self->end_catch_up();
            },
            this);
    }

    // How much longer a paced stream may wait for its source: what the server holds of it past a
    // period; 0 where it does not pace or its lead is not known.
    pa_usec_t time_to_spare() const {
        pa_usec_t lead = 0;
        int negative = 0;
        if (!paced() || pa_stream_get_latency(stream_, &lead, &negative) != 0 || negative) return 0;
        const pa_usec_t floor = pa_bytes_to_usec(period_bytes_, pa_stream_get_sample_spec(stream_));
        return lead > floor ? lead - floor : 0;
    }

    void end_catch_up() {
        auto& list = impl_->catching_up;
        std::replace(list.begin(), list.end(), this, static_cast<PulsePort*>(nullptr));
        if (catch_up_) pa_context_rttime_restart(impl_->context, catch_up_, PA_USEC_INVALID);
    }

    // Asks the server for the stream's timing now and every kTimingEveryUs after (loop thread, or
    // the loop's lock held).
    void ask_timing() {
        timing_asked_at_ = pa_rtclock_now();
        const pa_usec_t next = timing_asked_at_ + kTimingEveryUs;
        if (timing_) {
            pa_context_rttime_restart(impl_->context, timing_, next);
        } else {
            timing_ = pa_context_rttime_new(
                impl_->context, next,
                [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) { static_cast<PulsePort*>(u)->ask_timing(); },
                this);
        }
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY)
            if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Frames of what this stream wrote last that the sink has not taken yet, less a margin: what a
    // replacement from the client may write over. 0 unless the client offers replacements in
    // float frames and everything it mixed since the last break reached the server.
    std::uint32_t rewrite_room(pa_stream* s, const RenderRewrite& rewrite) const {
        if (core_->format().kind != SampleKind::F32 || rewrite.channels != core_->format().channels) return 0;
        if (contiguous_frames_ == 0 || core_->server_queued() != 0) return 0;
        pa_usec_t lat = 0;
        int neg = 0;
        const pa_timing_info* timing = pa_stream_get_timing_info(s);
        if (!timing || timing->write_index_corrupt || pa_stream_get_latency(s, &lat, &neg) != 0 || neg) return 0;
        const pa_usec_t keep = timing->sink_usec + kRewriteMarginUs;
        if (lat <= keep) return 0;
        const std::uint64_t frames = (lat - keep) * core_->format().rate / 1'000'000;
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>({frames, contiguous_frames_, rewrite.capacity}));
    }

    // Writes `nbytes` of what the client mixes. A client that offers replacements is offered the
    // part of the server's queue the sink has not taken; what it replaces is written over in the
    // same write, which starts that far back.
    void write_some(pa_stream* s, size_t nbytes) {
        RenderRewrite* rewrite = core_->server_render_rewrite();
        std::uint32_t room = rewrite ? rewrite_room(s, *rewrite) : 0;
        const size_t room_bytes = static_cast<size_t>(room) * block_align_;
        size_t asked = nbytes + room_bytes;
        void* data = nullptr;
        if (pa_stream_begin_write(s, &data, &asked) < 0 || !data) return;
        if (asked < room_bytes + block_align_) room = 0;
        const size_t lead = static_cast<size_t>(room) * block_align_;
        const std::uint32_t frames = static_cast<std::uint32_t>(std::min(nbytes, asked - lead) / block_align_);
        auto* bytes = static_cast<std::uint8_t*>(data) + lead;
        if (room > 0) {
            rewrite->frames.store(0, std::memory_order_relaxed);
            rewrite->room.store(room, std::memory_order_release);
        }
        const std::uint32_t got = core_->server_drive_and_consume(bytes, frames);
        std::uint32_t replaced = 0;
        if (room > 0) {
            rewrite->room.store(0, std::memory_order_relaxed);
            replaced = std::min(rewrite->frames.exchange(0, std::memory_order_acquire), room);
            if (replaced > 0)
                std::memcpy(bytes - static_cast<size_t>(replaced) * block_align_, rewrite->data,
                            static_cast<size_t>(replaced) * block_align_);
        }
        // Keep the server fed: missing frames are played as silence.
        fill_silence(bytes + static_cast<std::size_t>(got) * block_align_,
                     static_cast<std::size_t>(frames - got) * block_align_, core_->format().kind);
        // A replacement goes to where it starts, as an absolute position: the server counts a
        // relative seek back as data it asked for again, which the client does not, and the
        // stream's queue would stay that much shorter for good.
        const auto back = static_cast<std::int64_t>(replaced) * block_align_;
        const pa_timing_info* timing = replaced > 0 ? pa_stream_get_timing_info(s) : nullptr;
        if (replaced > 0 && (!timing || timing->write_index_corrupt)) replaced = 0;
        const auto from = replaced > 0 ? back : 0;
        pa_stream_write(s, bytes - from, static_cast<std::size_t>(frames) * block_align_ + static_cast<std::size_t>(from),
                        nullptr, replaced > 0 ? timing->write_index - from : 0,
                        replaced > 0 ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE);
        contiguous_frames_ = got == frames ? contiguous_frames_ + got : 0;
        pa_usec_t lat = 0;
        int neg = 0;
        if (pa_stream_get_latency(s, &lat, &neg) == 0 && !neg)
            core_->server_set_latency_frames(static_cast<std::uint32_t>(lat * core_->format().rate / 1'000'000));
        core_->server_signal();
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
                self->impl_->recorded(pa_bytes_to_usec(n, pa_stream_get_sample_spec(s)));
            }
            pa_stream_drop(s);
        }
    }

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
    // Render: a catch-up after a stall (loop thread only).
    std::uint32_t period_bytes_ = 0;
    pa_time_event* catch_up_ = nullptr;
    pa_time_event* timing_ = nullptr;
    pa_usec_t timing_asked_at_ = 0;
    // Render: the buffer asked at connection, the steps the queue was lengthened by after
    // underflows, and when it last moved.
    pa_buffer_attr buffer_asked_{};
    std::uint32_t queue_steps_ = 0;
    pa_usec_t queue_changed_at_ = 0;
    // Render: frames the client mixed and the server took since the last break (a short write, an
    // underflow, a flush or a cork): a replacement goes no further back.
    std::uint64_t contiguous_frames_ = 0;
    static constexpr std::uint64_t kPaceRate = 48000;
};

void PulseBackend::Impl::end_pinned(const std::vector<std::string>& removed) {
    lock();
    for (PulsePort* port : pinned) port->device_removed(removed);
    unlock();
}

void PulseBackend::Impl::recorded(pa_usec_t usec) {
    const pa_usec_t now = pa_rtclock_now();
    if (last_recorded_at != 0 && now - last_recorded_at >= kBurstyGapUs) bursty_until = now + kBurstyHoldUs;
    last_recorded_at = now;
    for (PulsePort* port : catching_up)
        if (port) port->catch_up_by(usec);
}

std::unique_ptr<StreamPort> PulseBackend::Impl::make_port(std::shared_ptr<Backend> owner, std::string id, DataFlow flow) {
    return std::make_unique<PulsePort>(std::move(owner), this, std::move(id), flow);
}

// ---------- backend ----------

PulseBackend::PulseBackend() : ServerBackend("pulse", std::make_unique<Impl>()) {}

PulseBackend::Impl& PulseBackend::impl() const { return static_cast<Impl&>(server()); }

PulseBackend::~PulseBackend() {
    Impl& m = impl();
    m.stopping.store(true, std::memory_order_release);
    m.refresh_event.set();
    if (m.refresher.joinable()) m.refresher.join();
    if (m.loop) {
        pa_threaded_mainloop_stop(m.loop);
        if (m.context) {
            pa_context_disconnect(m.context);
            pa_context_unref(m.context);
        }
        pa_threaded_mainloop_free(m.loop);
    }
}

std::shared_ptr<PulseBackend> PulseBackend::connect(std::string& error, int timeout_ms) {
    std::shared_ptr<PulseBackend> b(new PulseBackend());
    Impl& m = b->impl();
    if (!m.refresh_event) {
        error = "cannot create an event";
        return nullptr;
    }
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
            impl->live.store(st == PA_CONTEXT_READY);
            impl->waiters.wake();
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
    pa_threaded_mainloop_lock(m.loop);
    // The streams' turns run on the loop's thread: it gets real-time scheduling for its life, asked
    // without waiting so that a slow RealtimeKit cannot hold up the connection. Queued under the
    // lock: the running loop could otherwise run and free the call's event before it is whole.
    pa_threaded_mainloop_once_unlocked(
        m.loop,
        [](pa_threaded_mainloop*, void*) { raise_thread_priority(current_thread_id(), "tsn-pulse"); },
        nullptr);
    // The context's own failure ends the wait early; the timer bounds it otherwise.
    const bool timed_out = m.waiters.wait(m.loop, timeout_ms, [&] {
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
            static_cast<Impl*>(u)->refresh_event.set();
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
    b->serve();
    m.refresher = std::thread([&m] { m.refresh_loop(); });
    return b;
}

}  // namespace tsn::platform::audio::pulse
