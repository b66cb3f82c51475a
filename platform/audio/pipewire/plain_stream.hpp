#pragma once
// A stream carried as a PipeWire stream of its own, which converts: pinned to an enumerated
// endpoint's node, or following the server's default.

#include "platform/audio/pipewire/pipewire_connection.hpp"

#include <spa/node/io.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace tsn::platform::audio::pipewire {

class PlainStream final : public Carrier {
public:
    PlainStream(Impl* impl, StreamCore& core, const OpenRequest& req, std::uint32_t node_id, bool pinned)
        : Carrier(impl, core, req, node_id), pinned_(pinned) {}

    // Connects the stream to the device `n` (or the default), in the format `info`.
    Status open(const OpenRequest& req, const NodeInfo& n, spa_audio_info_raw info) {
        const std::string latency = std::to_string(req.period_frames) + "/" + std::to_string(req.format.rate);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                 capture_ ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE, "Communication",
                                                 PW_KEY_APP_NAME, "Tessarindo", PW_KEY_NODE_NAME, "Tessarindo",
                                                 PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        if (!props) return code::kOutOfMemory;
        if (req.loopback) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        join_node_group(props);
        if (pinned_) {
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, n.server_name.c_str());
            pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        }

        std::uint8_t pod_buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};

        impl_->lock();
        stream_ = pw_stream_new(impl_->core, "Tessarindo", props);  // takes props
        if (!stream_) {
            teardown_locked();
            impl_->unlock();
            return code::kAudioServiceNotRunning;
        }
        impl_->mix.own_streams.fetch_add(1, std::memory_order_relaxed);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PlainStream::on_state;
            e.process = &PlainStream::on_process;
            e.io_changed = [](void* u, std::uint32_t id, void* area, std::uint32_t) {
                if (id == SPA_IO_Position)
                    static_cast<PlainStream*>(u)->position_.store(static_cast<spa_io_position*>(area),
                                                                   std::memory_order_release);
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
        if (pinned_) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_DONT_RECONNECT);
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
        impl_->unlock();
        return result;
    }

    Status start() override {
        const Status s = set_active(true);
        if (capture_ && succeeded(s)) set_in_step_capture(this);
        return s;
    }
    Status stop() override {
        if (capture_) set_in_step_capture(nullptr);
        return set_active(false);
    }

    Status reset(StreamCore& core) override {
        impl_->lock();
        if (stream_) pw_stream_flush(stream_, false);
        core.server_clear();
        impl_->unlock();
        return code::kOk;
    }

    // A pinned stream fails with its device's node.
    void node_removed(std::uint32_t node_id) override {
        if (pinned_ && node_id == node_id_) server_gone();
    }

private:
    Status set_active(bool on) {
        impl_->lock();
        Status s = code::kAudioDeviceInvalidated;
        if (stream_ && state_ != PW_STREAM_STATE_ERROR && impl_->live.load())
            s = pw_stream_set_active(stream_, on) < 0 ? code::kAudioDeviceInvalidated : code::kOk;
        impl_->unlock();
        return s;
    }

    // Sets the capture stream a render cycle fills in for, on the data thread. Null takes this
    // stream off, if it is the one.
    void set_in_step_capture(PlainStream* port) {
        struct Change {
            PlainStream* self;
            PlainStream* port;
        } change{this, port};
        pw_loop_invoke(impl_->data_loop(), [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* u) -> int {
            auto* c = static_cast<Change*>(u);
            PlainStream*& current = c->self->impl_->in_step_capture;
            if (c->port) {
                c->port->cycle_known_ = false;
                current = c->port;
            } else if (current == c->self) {
                current = nullptr;
            }
            return 0;
        }, 0, nullptr, 0, true, &change);
    }


    void end_locked() override {
        if (capture_ && impl_->context) set_in_step_capture(nullptr);
        if (!stream_) return;
        closing_ = true;
        // Destroying waits for the data thread to leave the stream.
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        impl_->mix.own_streams.fetch_sub(1, std::memory_order_relaxed);
    }

    static void on_state(void* u, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<PlainStream*>(u);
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
        auto* self = static_cast<PlainStream*>(u);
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

    bool pinned_;  // opened on an enumerated endpoint
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::atomic<const spa_io_position*> position_{nullptr};  // the graph's, for its driver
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
};

}  // namespace tsn::platform::audio::pipewire
