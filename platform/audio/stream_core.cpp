#include "platform/audio/stream_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace tsn::platform::audio {

// ---------- formats ----------

bool parse_wave_format(const WaveFormat* f, StreamFormat& out) {
    if (!f || f->channels == 0 || f->samples_per_sec == 0) return false;
    SampleKind kind;
    const std::uint16_t bits = f->bits_per_sample;
    if (f->format_tag == wave_tag::kPcm) {
        if (bits == 8) kind = SampleKind::U8;
        else if (bits == 16) kind = SampleKind::S16;
        else if (bits == 32) kind = SampleKind::S32;
        else return false;
    } else if (f->format_tag == wave_tag::kFloat) {
        if (bits == 32) kind = SampleKind::F32;
        else if (bits == 64) kind = SampleKind::F64;
        else return false;
    } else if (const WaveFormatExtensible* x = as_extensible(f)) {
        if (x->sub_format == guid::kSubtypePcm) {
            if (bits == 8) kind = SampleKind::U8;
            else if (bits == 16) kind = SampleKind::S16;
            else if (bits == 32) kind = x->valid_bits_per_sample == 24 ? SampleKind::S24In32 : SampleKind::S32;
            else if (bits == 64) kind = SampleKind::S64;
            else return false;
            if (x->valid_bits_per_sample != 0 && x->valid_bits_per_sample != bits &&
                !(bits == 32 && x->valid_bits_per_sample == 24))
                return false;
        } else if (x->sub_format == guid::kSubtypeFloat) {
            if (bits == 32) kind = SampleKind::F32;
            else if (bits == 64) kind = SampleKind::F64;
            else return false;
        } else {
            return false;
        }
    } else {
        return false;
    }
    if (f->block_align != f->channels * (bits / 8)) return false;
    out.kind = kind;
    out.channels = f->channels;
    out.rate = f->samples_per_sec;
    out.sample_bytes = bits / 8;
    out.block_align = f->block_align;
    return true;
}

OwnedWaveFormat make_wave_format(const StreamFormat& f) {
    auto w = std::make_unique<WaveFormatExtensible>();
    std::uint16_t bits = 0, valid = 0;
    bool is_float = false;
    switch (f.kind) {
        case SampleKind::U8: bits = valid = 8; break;
        case SampleKind::S16: bits = valid = 16; break;
        case SampleKind::S24In32: bits = 32; valid = 24; break;
        case SampleKind::S32: bits = valid = 32; break;
        case SampleKind::S64: bits = valid = 64; break;
        case SampleKind::F32: bits = valid = 32; is_float = true; break;
        case SampleKind::F64: bits = valid = 64; is_float = true; break;
    }
    w->format.format_tag = wave_tag::kExtensible;
    w->format.channels = f.channels;
    w->format.samples_per_sec = f.rate;
    w->format.bits_per_sample = bits;
    w->format.block_align = static_cast<std::uint16_t>(f.channels * bits / 8);
    w->format.avg_bytes_per_sec = w->format.block_align * f.rate;
    w->format.extra_size = 22;
    w->valid_bits_per_sample = valid;
    w->channel_mask = f.channels == 1 ? 0x4 : (f.channels == 2 ? 0x3 : 0);
    w->sub_format = is_float ? guid::kSubtypeFloat : guid::kSubtypePcm;
    return w;
}

namespace {
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
double clamp_round(double v, double lo, double hi) {
    if (std::isnan(v)) return 0;
    v = std::nearbyint(v);
    return v < lo ? lo : (v > hi ? hi : v);
}
}  // namespace

double decode_sample(const std::uint8_t* p, SampleKind kind) noexcept {
    switch (kind) {
        case SampleKind::U8: return (static_cast<double>(*p) - 128.0) / 128.0;
        case SampleKind::S16: return load<std::int16_t>(p) / 32768.0;
        case SampleKind::S24In32:
        case SampleKind::S32: return load<std::int32_t>(p) / 2147483648.0;
        case SampleKind::S64: return static_cast<double>(load<std::int64_t>(p)) / 9223372036854775808.0;
        case SampleKind::F32: return load<float>(p);
        case SampleKind::F64: return load<double>(p);
    }
    return 0;
}

void encode_sample(double v, std::uint8_t* p, SampleKind kind) noexcept {
    switch (kind) {
        case SampleKind::U8: *p = static_cast<std::uint8_t>(clamp_round(v * 128.0, -128, 127) + 128); break;
        case SampleKind::S16: store(p, static_cast<std::int16_t>(clamp_round(v * 32768.0, -32768, 32767))); break;
        case SampleKind::S24In32: {
            auto k = static_cast<std::int32_t>(clamp_round(v * 8388608.0, -8388608, 8388607));
            store(p, static_cast<std::int32_t>(static_cast<std::uint32_t>(k) << 8));
            break;
        }
        case SampleKind::S32:
            store(p, static_cast<std::int32_t>(clamp_round(v * 2147483648.0, -2147483648.0, 2147483647.0)));
            break;
        case SampleKind::S64: {
            double x = std::isnan(v) ? 0 : std::nearbyint(v * 9223372036854775808.0);
            std::int64_t k = x >= 9223372036854775807.0 ? INT64_MAX
                             : x <= -9223372036854775808.0 ? INT64_MIN
                                                            : static_cast<std::int64_t>(x);
            store(p, k);
            break;
        }
        case SampleKind::F32: store(p, static_cast<float>(v)); break;
        case SampleKind::F64: store(p, v); break;
    }
}

void fill_silence(std::uint8_t* p, std::size_t bytes, SampleKind kind) noexcept {
    std::memset(p, kind == SampleKind::U8 ? 0x80 : 0, bytes);
}

// ---------- faults ----------

void FaultTable::fail(Call call, Status status, int times) noexcept {
    auto i = static_cast<std::size_t>(call);
    status_[i].store(status);
    times_[i].store(times);
}

void FaultTable::clear() noexcept {
    for (std::size_t i = 0; i < N; ++i) times_[i].store(0);
}

Status FaultTable::check(Call call) noexcept {
    auto i = static_cast<std::size_t>(call);
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    int t = times_[i].load(std::memory_order_relaxed);
    while (t != 0) {
        if (t < 0) return status_[i].load();
        if (times_[i].compare_exchange_weak(t, t - 1)) return status_[i].load();
    }
    return code::kOk;
}

std::uint64_t FaultTable::count(Call call) const noexcept {
    return counts_[static_cast<std::size_t>(call)].load();
}

void FaultTable::reset_counts() noexcept {
    for (auto& c : counts_) c.store(0);
}

// ---------- stream core ----------

std::shared_ptr<StreamCore> StreamCore::create(std::unique_ptr<StreamPort> port, FaultTable* faults) {
    return std::shared_ptr<StreamCore>(new StreamCore(std::move(port), faults));
}

StreamCore::StreamCore(std::unique_ptr<StreamPort> port, FaultTable* faults)
    : port_(std::move(port)), faults_(faults) {}

StreamCore::~StreamCore() {
    if (port_) port_->close();
}

Status StreamCore::gate(Call call) noexcept {
    if (invalidated_.load(std::memory_order_acquire)) return code::kAudioDeviceInvalidated;
    return faults_ ? faults_->check(call) : code::kOk;
}

Status StreamCore::initialize(ShareMode mode, std::uint32_t stream_flags, Duration100ns buffer_duration,
                              Duration100ns, const WaveFormat* format, const Guid*) {
    if (Status s = gate(Call::Initialize); failed(s)) return s;
    if (initialized_.load()) return code::kAudioAlreadyInitialized;
    if (mode != ShareMode::Shared) return code::kAudioExclusiveModeNotAllowed;
    if (!format) return code::kPointer;
    if (buffer_duration < 0) return code::kInvalidArg;
    StreamFormat f;
    if (!parse_wave_format(format, f)) return code::kAudioUnsupportedFormat;
    const DataFlow flow = port_->endpoint_flow();
    const bool loopback = (stream_flags & stream_flag::kLoopback) != 0;
    if (loopback && flow != DataFlow::Render) return code::kAudioWrongEndpointType;
    const bool capture = flow == DataFlow::Capture || loopback;
    if (Status s = port_->accepts(f, capture); failed(s) || s == code::kFalse) {
        const bool convert = !capture && (stream_flags & stream_flag::kAutoConvertPcm) != 0;
        if (!convert) return code::kAudioUnsupportedFormat;
    }
    const Duration100ns period = port_->device_period();
    period_frames_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(period) * f.rate + 9'999'999) / 10'000'000);
    if (period_frames_ == 0) period_frames_ = 1;
    const auto requested = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(buffer_duration) * f.rate + 5'000'000) / 10'000'000);
    buffer_frames_ = std::max(requested, port_->min_buffer_periods(capture) * period_frames_);
    try {
        ring_.assign(static_cast<std::size_t>(buffer_frames_) * f.block_align, 0);
        staging_.assign(static_cast<std::size_t>(buffer_frames_) * f.block_align, 0);
        packets_.assign(buffer_frames_ / period_frames_ + 2, Packet{});
    } catch (...) {
        return code::kOutOfMemory;
    }
    format_ = f;
    capture_ = capture;
    loopback_ = loopback;
    event_driven_ = (stream_flags & stream_flag::kEventCallback) != 0;
    OpenRequest req{f, stream_flags, capture, loopback, buffer_frames_, period_frames_};
    if (Status s = port_->open(*this, req); failed(s)) return s;
    latency_ = port_->stream_latency();
    initialized_.store(true, std::memory_order_release);
    return code::kOk;
}

Status StreamCore::get_buffer_size(std::uint32_t& frames) {
    if (Status s = gate(Call::GetBufferSize); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    frames = buffer_frames_;
    return code::kOk;
}

Status StreamCore::get_stream_latency(Duration100ns& out) {
    if (Status s = gate(Call::GetStreamLatency); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    out = latency_;
    return code::kOk;
}

Status StreamCore::get_current_padding(std::uint32_t& frames) {
    if (Status s = gate(Call::GetCurrentPadding); failed(s)) return s;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    frames = static_cast<std::uint32_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
    return code::kOk;
}

Status StreamCore::is_format_supported(ShareMode mode, const WaveFormat* format, OwnedWaveFormat* closest) {
    if (Status s = gate(Call::IsFormatSupported); failed(s)) return s;
    if (!format) return code::kPointer;
    if (mode != ShareMode::Shared) return code::kAudioUnsupportedFormat;
    StreamFormat f;
    if (!parse_wave_format(format, f)) return code::kAudioUnsupportedFormat;
    Status s = port_->accepts(f, port_->endpoint_flow() == DataFlow::Capture);
    if (s == code::kOk) return code::kOk;
    if (closest) {
        OwnedWaveFormat mix;
        if (succeeded(port_->mix_format(mix))) *closest = std::move(mix);
    }
    return code::kFalse;
}

Status StreamCore::get_mix_format(OwnedWaveFormat& out) {
    if (Status s = gate(Call::GetMixFormat); failed(s)) return s;
    return port_->mix_format(out);
}

Status StreamCore::get_device_period(Duration100ns* default_period, Duration100ns* minimum_period) {
    if (Status s = gate(Call::GetDevicePeriod); failed(s)) return s;
    if (!default_period && !minimum_period) return code::kPointer;
    const Duration100ns p = port_->device_period();
    if (default_period) *default_period = p;
    if (minimum_period) *minimum_period = p;
    return code::kOk;
}

Status StreamCore::start() {
    if (Status s = gate(Call::Start); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    if (running_.load()) return code::kAudioNotStopped;
    if (event_driven_ && !event_) return code::kAudioEventHandleNotSet;
    if (Status s = port_->start(); failed(s)) return s;
    running_.store(true, std::memory_order_release);
    return code::kOk;
}

Status StreamCore::stop() {
    if (Status s = gate(Call::Stop); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    if (!running_.load()) return code::kFalse;
    if (Status s = port_->stop(); failed(s)) return s;
    running_.store(false, std::memory_order_release);
    return code::kOk;
}

Status StreamCore::reset() {
    if (Status s = gate(Call::Reset); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    if (running_.load()) return code::kAudioNotStopped;
    if (pending_ || packet_out_) return code::kAudioBufferOperationPending;
    return port_->reset(*this);
}

Status StreamCore::set_event_handle(const Event& event) {
    if (Status s = gate(Call::SetEventHandle); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    if (!event_driven_) return code::kAudioEventHandleNotExpected;
    if (!event) return code::kInvalidArg;
    if (event_) return code::kInvalidArg;  // set once, before the stream runs
    event_ = event;
    event_ready_.store(true, std::memory_order_release);
    // A device that vanished meanwhile must still wake the client.
    if (invalidated_.load(std::memory_order_acquire)) event_.set();
    return code::kOk;
}

Status StreamCore::get_service(std::shared_ptr<RenderClient>& out) {
    if (Status s = gate(Call::GetService); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    if (capture_) return code::kAudioWrongEndpointType;
    out = std::shared_ptr<RenderClient>(shared_from_this(), static_cast<RenderClient*>(this));
    return code::kOk;
}

Status StreamCore::get_service(std::shared_ptr<CaptureClient>& out) {
    if (Status s = gate(Call::GetService); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    if (!capture_) return code::kAudioWrongEndpointType;
    out = std::shared_ptr<CaptureClient>(shared_from_this(), static_cast<CaptureClient*>(this));
    return code::kOk;
}

Status StreamCore::get_service(std::shared_ptr<AudioClock>& out) {
    if (Status s = gate(Call::GetService); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    out = std::shared_ptr<AudioClock>(shared_from_this(), static_cast<AudioClock*>(this));
    return code::kOk;
}

Status StreamCore::get_buffer_size_limits(const WaveFormat* format, bool, Duration100ns& min_duration,
                                          Duration100ns& max_duration) {
    if (Status s = gate(Call::GetBufferSizeLimits); failed(s)) return s;
    StreamFormat f;
    if (!parse_wave_format(format, f)) return code::kAudioUnsupportedFormat;
    return port_->buffer_size_limits(f, min_duration, max_duration);
}

// --- render ---

Status StreamCore::get_buffer(std::uint32_t frames, std::uint8_t*& data) {
    if (Status s = gate(Call::RenderGetBuffer); failed(s)) return s;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    if (capture_) return code::kAudioWrongEndpointType;
    if (pending_) return code::kAudioOutOfOrder;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    if (frames > buffer_frames_ - static_cast<std::uint32_t>(w - r)) return code::kAudioBufferTooLarge;
    const std::size_t offset = static_cast<std::size_t>(w % buffer_frames_);
    pending_staged_ = offset + frames > buffer_frames_;
    data = pending_staged_ ? staging_.data() : ring_.data() + offset * format_.block_align;
    pending_frames_ = frames;
    pending_ = true;
    return code::kOk;
}

Status StreamCore::release_buffer(std::uint32_t frames, std::uint32_t flags) {
    if (Status s = gate(Call::RenderReleaseBuffer); failed(s)) return s;
    if (!pending_) return code::kAudioOutOfOrder;
    if (frames > pending_frames_) return code::kAudioInvalidSize;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::size_t offset = static_cast<std::size_t>(w % buffer_frames_);
    const std::size_t ba = format_.block_align;
    std::uint8_t* target = pending_staged_ ? staging_.data() : ring_.data() + offset * ba;
    if (flags & buffer_flag::kSilent) fill_silence(target, frames * ba, format_.kind);
    if (pending_staged_) {
        const std::size_t first = std::min<std::size_t>(frames, buffer_frames_ - offset);
        std::memcpy(ring_.data() + offset * ba, staging_.data(), first * ba);
        std::memcpy(ring_.data(), staging_.data() + first * ba, (frames - first) * ba);
    }
    write_.store(w + frames, std::memory_order_release);
    pending_ = false;
    return code::kOk;
}

std::uint32_t StreamCore::server_queued() const noexcept {
    return static_cast<std::uint32_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

std::uint32_t StreamCore::server_consume(std::uint8_t* dst, std::uint32_t frames, bool signal) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, frames));
    const std::size_t ba = format_.block_align;
    const std::size_t offset = static_cast<std::size_t>(r % buffer_frames_);
    const std::size_t first = std::min<std::size_t>(n, buffer_frames_ - offset);
    if (dst) {
        std::memcpy(dst, ring_.data() + offset * ba, first * ba);
        std::memcpy(dst + first * ba, ring_.data(), (n - first) * ba);
    }
    read_.store(r + n, std::memory_order_release);
    if (n < frames && running()) underruns_.fetch_add(1, std::memory_order_relaxed);
    if (signal) server_signal();
    return n;
}

Status StreamCore::set_period_handler(PeriodHandler* handler) {
    if (!port_->drives_clients()) return code::kNoInterface;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    handler_.store(handler, std::memory_order_seq_cst);
    // The audio thread either saw the new value or is still inside the old handler.
    while (in_handler_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    return code::kOk;
}

void StreamCore::server_drive(std::uint32_t frames) noexcept {
    in_handler_.store(true, std::memory_order_seq_cst);
    if (PeriodHandler* h = handler_.load(std::memory_order_seq_cst)) h->on_period(frames);
    in_handler_.store(false, std::memory_order_release);
}

std::uint32_t StreamCore::server_drive_and_consume(std::uint8_t* dst, std::uint32_t frames) noexcept {
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t n = std::min(frames - done, buffer_frames_);
        server_drive(n);
        const std::uint32_t got =
            server_consume(dst ? dst + std::size_t{done} * format_.block_align : nullptr, n, false);
        done += got;
        if (got < n) break;
    }
    return done;
}

void StreamCore::server_signal() noexcept {
    // A client driven from the audio thread wants the event only for invalidation.
    if (handler_.load(std::memory_order_relaxed)) return;
    if (event_ready_.load(std::memory_order_acquire)) event_.set();
}

// --- capture ---

void StreamCore::server_produce(const std::uint8_t* src, std::uint32_t frames, std::uint64_t qpc_end, bool silent,
                                bool flush) noexcept {
    const std::size_t ba = format_.block_align;
    const std::uint64_t cap = buffer_frames_;
    std::uint32_t done = 0;
    bool published = false;
    // Publishes the packet being filled; `later` frames of this call follow it.
    auto publish = [&](std::uint64_t later) {
        if (fill_lost_) {
            discontinuity_ = true;
        } else {
            const std::uint64_t pw = packet_write_.load(std::memory_order_relaxed);
            Packet& p = packets_[pw % packets_.size()];
            p.start = fill_start_;
            p.frames = fill_frames_;
            p.flags = (discontinuity_ ? buffer_flag::kDataDiscontinuity : 0) | (fill_silent_ ? buffer_flag::kSilent : 0);
            p.device_position = fill_device_position_;
            const std::uint64_t back = (later + fill_frames_) * 10'000'000ull / format_.rate;
            p.qpc = qpc_end > back ? qpc_end - back : 0;
            discontinuity_ = false;
            write_.store(fill_start_ + fill_frames_, std::memory_order_release);
            packet_write_.store(pw + 1, std::memory_order_release);
            published = true;
        }
        fill_frames_ = 0;
    };
    while (done < frames) {
        if (fill_frames_ == 0) {
            // A new packet: it is lost when the ring or the packet list has no room for it.
            fill_start_ = write_.load(std::memory_order_relaxed);
            const std::uint64_t r = read_.load(std::memory_order_acquire);
            const std::uint64_t pr = packet_read_.load(std::memory_order_acquire);
            fill_lost_ = fill_start_ + period_frames_ - r > cap ||
                         packet_write_.load(std::memory_order_relaxed) - pr >= packets_.size();
            fill_silent_ = true;
            fill_device_position_ = device_frames_.load(std::memory_order_relaxed);
        }
        const std::uint32_t k = std::min(frames - done, period_frames_ - fill_frames_);
        if (!fill_lost_) {
            for (std::uint32_t i = 0; i < k; ++i) {
                std::uint8_t* dst = ring_.data() + ((fill_start_ + fill_frames_ + i) % cap) * ba;
                if (src) std::memcpy(dst, src + (done + i) * ba, ba);
                else fill_silence(dst, ba, format_.kind);
            }
        }
        if (!silent) fill_silent_ = false;
        fill_frames_ += k;
        done += k;
        device_frames_.fetch_add(k, std::memory_order_relaxed);
        if (fill_frames_ == period_frames_) publish(frames - done);
    }
    if (flush && fill_frames_ != 0) publish(0);
    if (published) server_signal();
}

Status StreamCore::get_next_packet_size(std::uint32_t& frames) {
    if (Status s = gate(Call::CaptureGetNextPacketSize); failed(s)) return s;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    const std::uint64_t pr = packet_read_.load(std::memory_order_relaxed);
    frames = packet_write_.load(std::memory_order_acquire) == pr ? 0 : packets_[pr % packets_.size()].frames;
    return code::kOk;
}

Status StreamCore::get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                              std::uint64_t* device_position, std::uint64_t* qpc_position) {
    if (Status s = gate(Call::CaptureGetBuffer); failed(s)) return s;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    if (!capture_) return code::kAudioWrongEndpointType;
    if (packet_out_) return code::kAudioOutOfOrder;
    const std::uint64_t pr = packet_read_.load(std::memory_order_relaxed);
    if (packet_write_.load(std::memory_order_acquire) == pr) {
        data = nullptr;
        frames = 0;
        flags = 0;
        return code::kAudioBufferEmpty;
    }
    const Packet& p = packets_[pr % packets_.size()];
    const std::size_t ba = format_.block_align;
    const std::size_t offset = static_cast<std::size_t>(p.start % buffer_frames_);
    if (offset + p.frames <= buffer_frames_) {
        data = ring_.data() + offset * ba;
    } else {
        const std::size_t first = buffer_frames_ - offset;
        std::memcpy(staging_.data(), ring_.data() + offset * ba, first * ba);
        std::memcpy(staging_.data() + first * ba, ring_.data(), (p.frames - first) * ba);
        data = staging_.data();
    }
    frames = p.frames;
    flags = p.flags;
    if (device_position) *device_position = p.device_position;
    if (qpc_position) *qpc_position = p.qpc;
    packet_out_ = true;
    return code::kOk;
}

Status StreamCore::release_buffer(std::uint32_t frames) {
    if (Status s = gate(Call::CaptureReleaseBuffer); failed(s)) return s;
    if (!packet_out_) return code::kAudioOutOfOrder;
    if (frames == 0) {
        packet_out_ = false;
        return code::kOk;
    }
    const std::uint64_t pr = packet_read_.load(std::memory_order_relaxed);
    const Packet& p = packets_[pr % packets_.size()];
    if (frames != p.frames) return code::kAudioInvalidSize;
    read_.store(p.start + p.frames, std::memory_order_release);
    packet_read_.store(pr + 1, std::memory_order_release);
    packet_out_ = false;
    return code::kOk;
}

void StreamCore::server_clear() noexcept {
    read_.store(write_.load());
    packet_read_.store(packet_write_.load());
    fill_frames_ = 0;
    discontinuity_ = false;
}

void StreamCore::server_invalidate() noexcept {
    if (invalidated_.exchange(true, std::memory_order_acq_rel)) return;
    if (event_ready_.load(std::memory_order_acquire)) event_.set();
}

// --- clock ---

Status StreamCore::get_frequency(std::uint64_t& out) {
    if (Status s = gate(Call::ClockGetFrequency); failed(s)) return s;
    if (!initialized_.load()) return code::kAudioNotInitialized;
    out = format_.rate;
    return code::kOk;
}

Status StreamCore::get_position(std::uint64_t& position, std::uint64_t* qpc_position) {
    if (Status s = gate(Call::ClockGetPosition); failed(s)) return s;
    if (!initialized_.load(std::memory_order_acquire)) return code::kAudioNotInitialized;
    if (capture_) {
        position = device_frames_.load(std::memory_order_relaxed);
    } else {
        const std::uint64_t played = read_.load(std::memory_order_acquire);
        const std::uint64_t lat = latency_frames_.load(std::memory_order_relaxed);
        position = played > lat ? played - lat : 0;
    }
    if (qpc_position) *qpc_position = port_->now_100ns();
    return code::kOk;
}

}  // namespace tsn::platform::audio
