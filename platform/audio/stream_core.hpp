#pragma once
// The client half of a stream, shared by all backends: an audio client with its render,
// capture and clock services over lock-free single-producer/single-consumer rings. The
// backend's server side (a simulated device tick, a PulseAudio callback) moves frames between
// the ring and the device through a StreamPort and the `server_*` calls below.
//
// Hot-path calls (padding, get/release buffer, packet size, clock position) take no lock,
// allocate nothing and never wait.

#include "platform/audio/client_wake.hpp"
#include "platform/audio/fault_table.hpp"
#include "platform/audio/interfaces.hpp"
#include "platform/audio/stream_format.hpp"
#include "platform/audio/stream_rings.hpp"
#include "platform/audio/stream_setup.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tsn::platform::audio {

class StreamCore;

// What the backend provides per client.
class StreamPort {
public:
    virtual ~StreamPort() = default;
    virtual DataFlow endpoint_flow() const = 0;
    virtual Status mix_format(OwnedWaveFormat& out) = 0;
    // kOk when the endpoint takes this format in shared mode without conversion flags.
    virtual Status accepts(const StreamFormat& format, bool capture) = 0;
    virtual Duration100ns device_period() = 0;
    // The least buffer a stream gets, in periods.
    virtual std::uint32_t min_buffer_periods(bool capture) const { return 2; }
    virtual Status buffer_size_limits(const StreamFormat&, Duration100ns&, Duration100ns&) { return code::kNoInterface; }
    // Opens the server side; `core` outlives the port's use of it (close comes first).
    virtual Status open(StreamCore& core, const OpenRequest& request) = 0;
    virtual Duration100ns stream_latency() = 0;
    virtual Status start() = 0;
    virtual Status stop() = 0;
    // Drops queued frames; the core's rings are cleared by the caller while this holds the
    // server side still.
    virtual Status reset(StreamCore& core) = 0;
    virtual void close() = 0;
    virtual std::uint64_t now_100ns() = 0;
    // The port calls StreamCore::server_drive on its audio thread each cycle.
    virtual bool drives_clients() const { return false; }
};

class StreamCore final : public AudioClient,
                         public RenderClient,
                         public CaptureClient,
                         public AudioClock,
                         public std::enable_shared_from_this<StreamCore> {
public:
    static std::shared_ptr<StreamCore> create(std::unique_ptr<StreamPort> port, FaultTable* faults);
    ~StreamCore() override;

    // AudioClient
    Status initialize(ShareMode mode, std::uint32_t stream_flags, Duration100ns buffer_duration,
                      Duration100ns periodicity, const WaveFormat* format, const Guid* session) override;
    Status get_buffer_size(std::uint32_t& frames) override;
    Status get_stream_latency(Duration100ns& out) override;
    Status get_current_padding(std::uint32_t& frames) override;
    Status is_format_supported(ShareMode mode, const WaveFormat* format, OwnedWaveFormat* closest) override;
    Status get_mix_format(OwnedWaveFormat& out) override;
    Status get_device_period(Duration100ns* default_period, Duration100ns* minimum_period) override;
    Status start() override;
    Status stop() override;
    Status reset() override;
    Status set_event_handle(const Event& event) override;
    Status get_service(std::shared_ptr<RenderClient>& out) override;
    Status get_service(std::shared_ptr<CaptureClient>& out) override;
    Status get_service(std::shared_ptr<AudioClock>& out) override;
    Status get_buffer_size_limits(const WaveFormat* format, bool event_driven, Duration100ns& min_duration,
                                  Duration100ns& max_duration) override;
    Status set_period_handler(PeriodHandler* handler) override;
    Status set_render_pace(const std::atomic<std::uint64_t>* frames, const std::atomic<std::uint64_t>* taken) override {
        render_taken_.store(taken, std::memory_order_release);
        render_pace_.store(frames, std::memory_order_release);
        return code::kOk;
    }
    Status set_render_rewrite(RenderRewrite* rewrite) override {
        render_rewrite_.store(rewrite, std::memory_order_release);
        return code::kOk;
    }
    Status set_cycle_mark(CycleMark* mark) override {
        cycle_mark_.store(mark, std::memory_order_release);
        return code::kOk;
    }
    // RenderClient
    Status get_buffer(std::uint32_t frames, std::uint8_t*& data) override;
    Status release_buffer(std::uint32_t frames, std::uint32_t flags) override;
    // CaptureClient
    Status get_next_packet_size(std::uint32_t& frames) override;
    Status get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                      std::uint64_t* device_position, std::uint64_t* qpc_position) override;
    Status release_buffer(std::uint32_t frames) override;
    // AudioClock
    Status get_frequency(std::uint64_t& out) override;
    Status get_position(std::uint64_t& position, std::uint64_t* qpc_position) override;

    // --- server side (one backend thread at a time) ---
    const StreamFormat& format() const noexcept { return ring_.format; }
    bool is_capture() const noexcept { return capture_; }
    bool is_loopback() const noexcept { return loopback_; }
    bool running() const noexcept { return running_.load(std::memory_order_acquire); }
    bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
    std::uint32_t period_frames() const noexcept { return ring_.period; }
    std::uint32_t buffer_frames() const noexcept { return ring_.capacity; }
    // Render: runs the period handler and takes what it queued, in turns of at most the ring's
    // size, until `frames` frames are in dst (or the client queued nothing); answers how many.
    std::uint32_t server_drive_and_consume(std::uint8_t* dst, std::uint32_t frames) noexcept;
    // Render: frames waiting in the ring.
    std::uint32_t server_queued() const noexcept;
    // Render: copies up to `frames` queued frames to dst and answers how many; signals the
    // client's event when `signal` is set.
    std::uint32_t server_consume(std::uint8_t* dst, std::uint32_t frames, bool signal = true) noexcept;
    // Capture: appends frames (src null = a silent stretch) whose last one was taken at
    // `qpc_end`; complete packets are published and signalled. Frames that do not fit are lost
    // and flag the next packet as discontinuous.
    // Frames marked `silent` make a packet that is silent throughout carry the silent flag
    // (its bytes are then whatever src held). `flush` publishes what is left as a shorter
    // packet, so a server cycle of any size reaches the client in that cycle.
    void server_produce(const std::uint8_t* src, std::uint32_t frames, std::uint64_t qpc_end, bool silent = false,
                        bool flush = false) noexcept;
    // Marks the stream as gone: every later call answers kAudioDeviceInvalidated and the
    // client's event is set once.
    void server_invalidate() noexcept;
    bool invalidated() const noexcept { return invalidated_.load(std::memory_order_acquire); }
    // Extra frames between the ring and the listener (render clock and latency).
    void server_set_latency_frames(std::uint32_t frames) noexcept { latency_frames_.store(frames, std::memory_order_relaxed); }
    void server_clear() noexcept;
    // Flags the next capture packet as following lost frames.
    void server_mark_discontinuity() noexcept { packets_.mark_discontinuity(); }
    std::uint64_t server_underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
    // Render: the client's count of frames ready (at 48000 Hz), or null.
    const std::atomic<std::uint64_t>* server_render_pace() const noexcept {
        return render_pace_.load(std::memory_order_acquire);
    }
    // Render: of those, the count the client has taken, or null.
    const std::atomic<std::uint64_t>* server_render_taken() const noexcept {
        return render_taken_.load(std::memory_order_acquire);
    }
    // Render: the client's replacement offer, or null; only while a period handler drives the
    // client, since the server then reads it in the same cycle.
    RenderRewrite* server_render_rewrite() const noexcept {
        return wake_.has_handler() ? render_rewrite_.load(std::memory_order_acquire) : nullptr;
    }
    // Marks `cycle` (never 0) as one in which this client is driven: a capture client once it has
    // taken the cycle's frames, a render client before it is driven. Only while a period handler
    // drives the client, since only then does it run in the cycle.
    void server_mark_cycle(std::uint64_t cycle) noexcept {
        CycleMark* mark = cycle_mark_.load(std::memory_order_acquire);
        if (!mark || !wake_.has_handler()) return;
        (capture_ ? mark->captured : mark->rendering).store(cycle, std::memory_order_relaxed);
    }
    void server_signal() noexcept { wake_.signal(); }
    // Runs the client's period handler, if one is set: render before consuming `frames`,
    // capture after producing.
    void server_drive(std::uint32_t frames) noexcept { wake_.drive(frames); }

private:
    StreamCore(std::unique_ptr<StreamPort> port, FaultTable* faults);
    Status gate(Call call) noexcept;   // invalidation, then injected faults
    Status ready(Call call) noexcept;  // the gate, then initialization

    std::unique_ptr<StreamPort> port_;
    StreamSetup setup_;
    FaultTable* faults_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> invalidated_{false};
    bool capture_ = false;
    bool loopback_ = false;
    ClientWake wake_;
    Duration100ns latency_ = 0;

    // Render: the client writes the ring, the server reads it. Capture: the reverse.
    FrameRing ring_;
    RenderQueue render_;
    CapturePackets packets_;
    std::atomic<std::uint32_t> latency_frames_{0};
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<const std::atomic<std::uint64_t>*> render_pace_{nullptr};
    std::atomic<const std::atomic<std::uint64_t>*> render_taken_{nullptr};
    std::atomic<RenderRewrite*> render_rewrite_{nullptr};
    std::atomic<CycleMark*> cycle_mark_{nullptr};
};

}  // namespace tsn::platform::audio
