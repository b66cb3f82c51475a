/*
 * Turns a device and a requested config into a StreamClient that a stream thread can run, or into
 * an error naming the step that failed. Both set-up functions follow one path: validate the
 * config, take the client, work out duration and wave format, initialize, then fetch buffer size,
 * event, service, clock and latency. The client stays in a local pointer and moves into the record
 * only in the last step, so an early return drops that reference. Nothing here starts the client.
 */
#include "audio_host/host/wasapi/stream_client.hpp"

#include "audio_host/host/com.hpp"

#include <cerrno>

namespace tsn::audio_host {

// Reads errno first, so it must be called straight after the failing call, before anything else
// can overwrite it. Other codes keep their low 16 bits under a failure prefix: errno 22 becomes
// 0x80070016.
Status last_error_status() {
    const int e = errno;
    if (e == ENOMEM) return plat::code::kOutOfMemory;
    return static_cast<Status>(0x80070000u | (static_cast<std::uint32_t>(e) & 0xFFFFu));
}

namespace {

// Splits 100 ns units into whole seconds and nanoseconds: 12,345,678 gives 1 s and 234,567,800 ns.
// The sign test comes before the unsigned cast, which would turn a negative value into a huge one.
// The remainder times 100 stays below one billion, so it fits 32 bits.
StreamDuration latency_from(plat::Duration100ns d) {
    if (d <= 0) return {};
    const auto v = static_cast<std::uint64_t>(d);
    return {v / 10'000'000, static_cast<std::uint32_t>((v % 10'000'000) * 100)};
}

// The checked request and the client taken from the device's slot.
HostResult<std::shared_ptr<plat::AudioClient>> take_client(const Device& device, const StreamConfig& config,
                                                           ActivationTimeout timeout) {
    // Checked before the take, so a rejected config leaves the device's client in its slot.
    if (auto v = validate_stream_config(config); !v.ok()) return v.take_error();
    ensure_com();
    auto client = take_audio_client(device, timeout);
    if (!client.ok()) return with_context("Failed to build audio client", client.error());
    return std::move(client).value();
}

HostError no_wave_format() {
    return HostError(HostErrorKind::UnsupportedConfig, "Stream configuration could not be converted to a compatible format");
}

HostResult<void> set_up_event(plat::AudioClient& client, StreamClient& out) {
    // The record owns the event before the client is given its handle, so a failure below releases
    // it with the record.
    out.event = plat::create_event_handle(false, false);
    if (!out.event) return with_context("Failed to create event", last_error_status());
    if (Status s = client.set_event_handle(out.event); plat::failed(s)) return with_context("Failed to set event handle", s);
    return {};
}

HostResult<void> get_buffer_size(plat::AudioClient& client, StreamClient& out) {
    if (Status s = client.get_buffer_size(out.buffer_frames); plat::failed(s))
        return with_context("Failed to get buffer size", s);
    return {};
}

// The render or capture service, the clock and the latency; the record then owns the client.
template <class Io>
HostResult<void> finish(std::shared_ptr<plat::AudioClient>& client, StreamClient& out, const char* io_context) {
    std::shared_ptr<Io> io;
    if (Status s = client->get_service(io); plat::failed(s)) return with_context(io_context, s);
    if (Status s = client->get_service(out.clock); plat::failed(s)) return with_context("Failed to get audio clock", s);
    plat::Duration100ns latency = 0;
    if (Status s = client->get_stream_latency(latency); plat::failed(s))
        return with_context("Failed to get stream latency", s);
    out.latency = latency_from(latency);
    // Io selects the variant alternative, and is_capture() depends on that. Until this line the
    // variant holds a null render pointer, even for capture.
    out.io_client = std::move(io);
    out.audio_client = std::move(client);
    return {};
}

// Initialize in shared mode; the record's fixed fields.
HostResult<StreamClient> initialize(plat::AudioClient& client, std::uint32_t flags, plat::Duration100ns duration,
                                    const plat::WaveFormatExtensible& wave, const StreamConfig& config,
                                    SampleFormat format) {
    if (Status s = client.initialize(plat::ShareMode::Shared, flags, duration, 0, &wave.format, nullptr); plat::failed(s))
        return with_context("Failed to initialize audio client", s);
    StreamClient out;
    out.config = config;
    out.sample_format = format;
    out.bytes_per_frame = wave.format.block_align;
    return out;
}

}  // namespace

// Adding half the rate before dividing rounds to nearest: 512 frames at 48000 Hz give 106,667, not
// 106,666. The product is formed in 64 bits because 512 × 10,000,000 already exceeds 32. A zero
// rate returns early and so never reaches the division.
plat::Duration100ns buffer_duration_for(const BufferSize& size, std::uint32_t rate) {
    if (size.kind == BufferSize::Kind::Default || rate == 0) return 0;
    const std::uint64_t n = size.frames;
    return static_cast<plat::Duration100ns>((n * 10'000'000 + rate / 2) / rate);
}

HostResult<StreamClient> setup_capture_client(const Device& device, const StreamConfig& config, SampleFormat format,
                                              ActivationTimeout timeout) {
    auto taken = take_client(device, config, timeout);
    if (!taken.ok()) return taken.take_error();
    std::shared_ptr<plat::AudioClient> client = std::move(taken).value();
    const plat::Duration100ns duration = buffer_duration_for(config.buffer_size, config.sample_rate);

    // A render endpoint is captured in loopback.
    auto flow = data_flow(device);
    if (!flow.ok()) return flow.take_error();
    const bool loopback = flow.value() == plat::DataFlow::Render;

    auto wave = wave_format_for(config.channels, config.sample_rate, format);
    if (!wave) return no_wave_format();
    // Unlike render, capture asks for no format conversion, so initialization fails if the
    // platform does not accept this format as it stands.
    std::uint32_t flags = plat::stream_flag::kEventCallback;
    if (loopback) flags |= plat::stream_flag::kLoopback;
    auto out = initialize(*client, flags, duration, *wave, config, format);
    if (!out.ok()) return out;
    // Buffer size, event handle and services are available only on an initialized client, so these
    // steps must stay after initialize.
    if (auto r = get_buffer_size(*client, *out); !r.ok()) return r.take_error();
    if (auto r = set_up_event(*client, *out); !r.ok()) return r.take_error();
    if (auto r = finish<plat::CaptureClient>(client, *out, "Failed to get capture client"); !r.ok()) return r.take_error();
    return out;
}

HostResult<StreamClient> setup_render_client(const Device& device, const StreamConfig& config, SampleFormat format,
                                             ActivationTimeout timeout) {
    auto taken = take_client(device, config, timeout);
    if (!taken.ok()) return taken.take_error();
    std::shared_ptr<plat::AudioClient> client = std::move(taken).value();
    const plat::Duration100ns duration = buffer_duration_for(config.buffer_size, config.sample_rate);

    auto wave = wave_format_for(config.channels, config.sample_rate, format);
    if (!wave) return no_wave_format();
    const std::uint32_t flags = plat::stream_flag::kEventCallback | plat::stream_flag::kSrcDefaultQuality |
                                plat::stream_flag::kAutoConvertPcm;
    auto out = initialize(*client, flags, duration, *wave, config, format);
    if (!out.ok()) return out;
    if (auto r = set_up_event(*client, *out); !r.ok()) return r.take_error();
    if (auto r = get_buffer_size(*client, *out); !r.ok()) return r.take_error();
    if (auto r = finish<plat::RenderClient>(client, *out, "Failed to get render client"); !r.ok()) return r.take_error();
    return out;
}

}  // namespace tsn::audio_host
