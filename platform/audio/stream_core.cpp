/*
 * Carries each client call through the same path: the gate (device gone, injected faults), then
 * for most calls an initialization check, then the part that does the work. Setup questions go to
 * setup_, device control to port_, events to wake_, and frames through ring_ by way of render_ or
 * packets_. The backend's thread meets the client in that ring through the server_* methods. A
 * successful initialize must come first, since it sizes the ring and fixes the direction that
 * later calls test.
 */
#include "platform/audio/stream_core.hpp"

#include <algorithm>

namespace tsn::platform::audio {

// ---------- stream core ----------

std::shared_ptr<StreamCore> StreamCore::create(std::unique_ptr<StreamPort> port, FaultTable* faults) {
    // The constructor is private, which rules out std::make_shared. The object has to be owned by
    // a shared_ptr because get_service calls shared_from_this.
    return std::shared_ptr<StreamCore>(new StreamCore(std::move(port), faults));
}

// The port must not be null, as setup_ is built from *port_; this works because port_ is declared
// before setup_. A null fault table is allowed and means no injected faults.
StreamCore::StreamCore(std::unique_ptr<StreamPort> port, FaultTable* faults)
    : port_(std::move(port)), setup_(*port_), faults_(faults) {}

StreamCore::~StreamCore() {
    // Closing has to happen here in the body: members are destroyed in reverse order, so the rings
    // would be gone before port_ itself is destroyed.
    if (port_) port_->close();
}

Status StreamCore::gate(Call call) noexcept {
    // Invalidation wins over injected faults, so once the device is gone the fault table is no
    // longer asked.
    if (invalidated_.load(std::memory_order_acquire)) return code::kAudioDeviceInvalidated;
    return faults_ ? faults_->check(call) : code::kOk;
}

Status StreamCore::ready(Call call) noexcept {
    if (Status s = gate(call); failed(s)) return s;
    // The acquire load pairs with the release store that ends initialize: a thread that sees true
    // also sees the ring sizes, the direction and the latency written before it.
    return initialized_.load(std::memory_order_acquire) ? code::kOk : code::kAudioNotInitialized;
}

Status StreamCore::initialize(ShareMode mode, std::uint32_t stream_flags, Duration100ns buffer_duration,
                              Duration100ns, const WaveFormat* format, const Guid*) {
    if (Status s = gate(Call::Initialize); failed(s)) return s;
    // The flag is set at the very end, so an attempt that failed earlier does not count as
    // initialized. The periodicity and session arguments are ignored.
    if (initialized_.load()) return code::kAudioAlreadyInitialized;
    OpenRequest req;
    if (Status s = setup_.plan(mode, stream_flags, buffer_duration, format, req); failed(s)) return s;
    try {
        ring_.assign(req.buffer_frames, req.period_frames, req.format);
        // Whole periods need buffer/period slots, and two are spare: 1440 frames in periods of 480
        // give 3 + 2 = 5. A flushed short packet takes a slot as well, so the slots can run out
        // before the frames do.
        packets_.assign(req.buffer_frames / req.period_frames + 2);
    } catch (...) {
        // Both assigns allocate; a throw is turned into a status here.
        return code::kOutOfMemory;
    }
    // Direction, loopback, event mode and rings are all set before open, because the port receives
    // this object and its server side may read them from then on.
    capture_ = req.capture;
    loopback_ = req.loopback;
    wake_.set_event_driven((stream_flags & stream_flag::kEventCallback) != 0);
    if (Status s = port_->open(*this, req); failed(s)) return s;
    // Asked once, after open, and cached; get_stream_latency answers from this copy without
    // calling the port.
    latency_ = port_->stream_latency();
    initialized_.store(true, std::memory_order_release);
    return code::kOk;
}

Status StreamCore::get_buffer_size(std::uint32_t& frames) {
    if (Status s = ready(Call::GetBufferSize); failed(s)) return s;
    frames = ring_.capacity;
    return code::kOk;
}

Status StreamCore::get_stream_latency(Duration100ns& out) {
    if (Status s = ready(Call::GetStreamLatency); failed(s)) return s;
    out = latency_;
    return code::kOk;
}

Status StreamCore::get_current_padding(std::uint32_t& frames) {
    if (Status s = ready(Call::GetCurrentPadding); failed(s)) return s;
    frames = ring_.filled();
    return code::kOk;
}

Status StreamCore::is_format_supported(ShareMode mode, const WaveFormat* format, OwnedWaveFormat* closest) {
    // Format and period queries pass the gate alone, since a client needs their answers to choose
    // what to initialize with.
    if (Status s = gate(Call::IsFormatSupported); failed(s)) return s;
    return setup_.is_format_supported(mode, format, closest);
}

Status StreamCore::get_mix_format(OwnedWaveFormat& out) {
    if (Status s = gate(Call::GetMixFormat); failed(s)) return s;
    return port_->mix_format(out);
}

Status StreamCore::get_device_period(Duration100ns* default_period, Duration100ns* minimum_period) {
    if (Status s = gate(Call::GetDevicePeriod); failed(s)) return s;
    return setup_.device_period(default_period, minimum_period);
}

Status StreamCore::start() {
    if (Status s = ready(Call::Start); failed(s)) return s;
    if (running_.load()) return code::kAudioNotStopped;
    // Checked before the port is touched, so a client that asked for events but set none gets an
    // error rather than a running stream that cannot wake it.
    if (wake_.missing_event()) return code::kAudioEventHandleNotSet;
    if (Status s = port_->start(); failed(s)) return s;
    // Set after the port has started. A failed start leaves the stream stopped, and short reads by
    // the server before this point do not count as underruns.
    running_.store(true, std::memory_order_release);
    return code::kOk;
}

Status StreamCore::stop() {
    if (Status s = ready(Call::Stop); failed(s)) return s;
    // Stopping a stopped stream answers kFalse and leaves the port alone.
    if (!running_.load()) return code::kFalse;
    if (Status s = port_->stop(); failed(s)) return s;
    // If the port fails to stop, the flag stays true and reset goes on refusing.
    running_.store(false, std::memory_order_release);
    return code::kOk;
}

Status StreamCore::reset() {
    if (Status s = ready(Call::Reset); failed(s)) return s;
    if (running_.load()) return code::kAudioNotStopped;
    // A buffer still held by the client blocks the reset. For capture, clearing moves packet_read_
    // on, so a later release would look at a different packet's slot.
    if (render_.pending() || packets_.out()) return code::kAudioBufferOperationPending;
    return port_->reset(*this);
}

Status StreamCore::set_event_handle(const Event& event) {
    if (Status s = ready(Call::SetEventHandle); failed(s)) return s;
    // server_invalidate wakes once. If it runs after the gate above but before this line, that
    // wake finds no event, which is why the flag is read again below.
    if (Status s = wake_.set_event(event); failed(s)) return s;
    // A device that vanished meanwhile must still wake the client.
    if (invalidated_.load(std::memory_order_acquire)) wake_.wake();
    return code::kOk;
}

Status StreamCore::get_service(std::shared_ptr<RenderClient>& out) {
    if (Status s = ready(Call::GetService); failed(s)) return s;
    if (capture_) return code::kAudioWrongEndpointType;
    // The aliasing constructor yields a pointer to the RenderClient base that shares ownership of
    // the whole core, so the stream lives as long as any of its services.
    out = std::shared_ptr<RenderClient>(shared_from_this(), static_cast<RenderClient*>(this));
    return code::kOk;
}

Status StreamCore::get_service(std::shared_ptr<CaptureClient>& out) {
    if (Status s = ready(Call::GetService); failed(s)) return s;
    if (!capture_) return code::kAudioWrongEndpointType;
    out = std::shared_ptr<CaptureClient>(shared_from_this(), static_cast<CaptureClient*>(this));
    return code::kOk;
}

Status StreamCore::get_service(std::shared_ptr<AudioClock>& out) {
    if (Status s = ready(Call::GetService); failed(s)) return s;
    // No direction test: the clock serves render and capture, and get_position tells them apart.
    out = std::shared_ptr<AudioClock>(shared_from_this(), static_cast<AudioClock*>(this));
    return code::kOk;
}

Status StreamCore::get_buffer_size_limits(const WaveFormat* format, bool, Duration100ns& min_duration,
                                          Duration100ns& max_duration) {
    if (Status s = gate(Call::GetBufferSizeLimits); failed(s)) return s;
    return setup_.buffer_size_limits(format, min_duration, max_duration);
}

// --- render ---

Status StreamCore::get_buffer(std::uint32_t frames, std::uint8_t*& data) {
    if (Status s = ready(Call::RenderGetBuffer); failed(s)) return s;
    if (capture_) return code::kAudioWrongEndpointType;
    return render_.get_buffer(ring_, frames, data);
}

Status StreamCore::release_buffer(std::uint32_t frames, std::uint32_t flags) {
    // The gate is enough here: without a successful get_buffer, which does need initialization,
    // the queue answers kAudioOutOfOrder.
    if (Status s = gate(Call::RenderReleaseBuffer); failed(s)) return s;
    return render_.release_buffer(ring_, frames, flags);
}

std::uint32_t StreamCore::server_queued() const noexcept { return RenderQueue::queued(ring_); }

std::uint32_t StreamCore::server_consume(std::uint8_t* dst, std::uint32_t frames, bool signal) noexcept {
    const std::uint32_t n = RenderQueue::consume(ring_, dst, frames);
    // Counts short reads, not the frames lacking: asking for 480 with 100 queued returns 100 and
    // adds one. The rest of dst is left as it was, so the caller must fill it.
    if (n < frames && running()) underruns_.fetch_add(1, std::memory_order_relaxed);
    // Comes after the read index has moved, so the woken client finds the freed room.
    if (signal) server_signal();
    return n;
}

Status StreamCore::set_period_handler(PeriodHandler* handler) {
    // Refused when the port does not run clients on its audio thread, because the handler would
    // not be called.
    if (!port_->drives_clients()) return code::kNoInterface;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    wake_.set_handler(handler);
    return code::kOk;
}

std::uint32_t StreamCore::server_drive_and_consume(std::uint8_t* dst, std::uint32_t frames) noexcept {
    std::uint32_t done = 0;
    while (done < frames) {
        // A turn cannot exceed what the ring holds. With a capacity of 480, a request for 1000
        // frames runs as 480, 480 and 40.
        const std::uint32_t n = std::min(frames - done, ring_.capacity);
        server_drive(n);
        // The event is not signalled, as the handler has just run on this thread. The offset is
        // computed in size_t to keep the product out of 32 bits.
        const std::uint32_t got =
            server_consume(dst ? dst + std::size_t{done} * ring_.format.block_align : nullptr, n, false);
        done += got;
        // A short turn means the client queued too little; asking again would only repeat that, so
        // the frames gathered so far are returned.
        if (got < n) break;
    }
    return done;
}

// --- capture ---

void StreamCore::server_produce(const std::uint8_t* src, std::uint32_t frames, std::uint64_t qpc_end, bool silent,
                                bool flush) noexcept {
    // Frames that leave a packet unfinished cause no signal; the client is woken when at least one
    // packet was published.
    if (packets_.produce(ring_, src, frames, qpc_end, silent, flush)) server_signal();
}

Status StreamCore::get_next_packet_size(std::uint32_t& frames) {
    if (Status s = ready(Call::CaptureGetNextPacketSize); failed(s)) return s;
    frames = packets_.next_size();
    return code::kOk;
}

Status StreamCore::get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                              std::uint64_t* device_position, std::uint64_t* qpc_position) {
    if (Status s = ready(Call::CaptureGetBuffer); failed(s)) return s;
    if (!capture_) return code::kAudioWrongEndpointType;
    return packets_.get_buffer(ring_, data, frames, flags, device_position, qpc_position);
}

Status StreamCore::release_buffer(std::uint32_t frames) {
    if (Status s = gate(Call::CaptureReleaseBuffer); failed(s)) return s;
    return packets_.release_buffer(ring_, frames);
}

void StreamCore::server_clear() noexcept {
    // Drops the queue by moving read up to write. Neither counter returns to zero, so both keep
    // growing. Client and server must both be idle here, since this writes an index that normally
    // belongs to one side.
    ring_.read.store(ring_.write.load());
    packets_.clear();
}

void StreamCore::server_invalidate() noexcept {
    // The exchange lets one caller through, so the wake happens once. The flag is set before the
    // wake, so the client that wakes already gets kAudioDeviceInvalidated.
    if (invalidated_.exchange(true, std::memory_order_acq_rel)) return;
    wake_.wake();
}

// --- clock ---

Status StreamCore::get_frequency(std::uint64_t& out) {
    if (Status s = ready(Call::ClockGetFrequency); failed(s)) return s;
    // The frequency is the sample rate, so positions from get_position count frames.
    out = ring_.format.rate;
    return code::kOk;
}

Status StreamCore::get_position(std::uint64_t& position, std::uint64_t* qpc_position) {
    if (Status s = ready(Call::ClockGetPosition); failed(s)) return s;
    if (capture_) {
        position = packets_.device_frames();
    } else {
        const std::uint64_t played = ring_.read.load(std::memory_order_acquire);
        const std::uint64_t lat = latency_frames_.load(std::memory_order_relaxed);
        // Frames taken from the ring are not heard until the latency has passed. With 4800 taken
        // and a latency of 960 the position is 3840; with 480 taken it stays 0 instead of wrapping
        // below zero.
        position = played > lat ? played - lat : 0;
    }
    if (qpc_position) *qpc_position = port_->now_100ns();
    return code::kOk;
}

}  // namespace tsn::platform::audio
