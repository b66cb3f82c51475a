// Opening a role's stream on the audio device host: the device looked up by name, its default
// configuration, the role's data callback and the session's error callback, and the start of a
// built stream. Engine thread, except the error callback, which runs on the stream's thread and
// only tries its slot's lock.
#include "application/engine/audio_streams.hpp"

#include "application/engine/stream_callback_parts.hpp"
#include "audio_host/catalogue.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream.hpp"
#include "infrastructure/log/log.hpp"
#include "platform/audio/backend.hpp"

#include <fmt/format.h>

namespace tsn::engine {

namespace {

using namespace detail;

// Owns the host's stream and turns its play result into the session's convention, where an empty
// optional means success and text means failure.
class HostSessionStream final : public SessionStream {
public:
    explicit HostSessionStream(audio_host::Stream stream) : stream_(std::move(stream)) {}
    std::optional<std::string> play() override {
        auto played = stream_.play();
        if (played.ok()) return std::nullopt;
        return played.error().text();
    }

private:
    audio_host::Stream stream_;
};

// Holds no state of its own: each build goes straight to build_audio_streams, so every stream gets
// its own device lookup and callbacks.
class HostStreamFactory final : public StreamFactory {
public:
    BuiltStream build(const std::shared_ptr<EngineShared>& shared, StreamRole role, const SessionConfig& config,
                      const std::shared_ptr<StreamErrorSlot>& slot) override {
        return build_audio_streams(shared, role, config, slot);
    }
};

}  // namespace

// The returned callback shares ownership of both the engine state and the slot, so they stay alive
// for as long as the stream keeps the callback.
StreamErrorCallback session_error_callback(std::shared_ptr<EngineShared> shared, StreamRole role,
                                           std::shared_ptr<StreamErrorSlot> slot) {
    return [shared = std::move(shared), role, slot = std::move(slot)](const audio_host::HostError& error) {
        using audio_host::HostErrorKind;
        switch (error.kind) {
            // An xrun is only counted for its role, and a changed route or refused real-time
            // priority is ignored; these three kinds leave the slot unmarked, so they don't report
            // the stream as failed.
            case HostErrorKind::Xrun:
                shared->xruns[role_index(role)].fetch_add(1, std::memory_order_relaxed);
                return;
            case HostErrorKind::RouteChanged:
            case HostErrorKind::RealtimeRefused:
                return;
            default:
                break;
        }
        // The stream's thread must not wait here, so the text is skipped when the slot is locked
        // elsewhere. The failed flag is set either way, and its release store comes after the
        // text, so a reader that acquires the flag also sees a text written here.
        if (std::unique_lock lock(slot->mutex, std::try_to_lock); lock.owns_lock()) slot->text = error.text();
        slot->failed.store(true, std::memory_order_release);
    };
}

// COM is made ready on the calling thread before any lookup. The exact name "default" picks the
// system's default device for the direction, and other names must match a listed device; an empty
// result means none was found.
std::optional<audio_host::Device> find_device_by_name(std::string_view name, bool capture) {
    audio_host::ensure_com();
    if (name == "default") return capture ? audio_host::default_input_device() : audio_host::default_output_device();
    return audio_host::find_listed_device(name, capture);
}

// Each step that fails returns its own message, so a stream exists only when the device, its
// configuration and the data callback were all obtained. The stream handed back still has to go
// through start_stream.
BuiltStream build_audio_streams(const std::shared_ptr<EngineShared>& shared, StreamRole role,
                                const SessionConfig& config, const std::shared_ptr<StreamErrorSlot>& slot) {
    const std::string& id = device_of(config, role);
    const bool capture = role == StreamRole::Input;
    auto device = find_device_by_name(id, capture);
    if (!device) {
        // A device can be absent because no sound server is running, so that reason is added to
        // the message when the platform reports one.
        if (auto problem = platform::audio::audio_server_problem(); !problem.empty())
            return BuiltStream::failure(
                fmt::format("{} device not found: {} (no sound server: {})", role_title(role), id, problem));
        return BuiltStream::failure(fmt::format("{} device not found: {}", role_title(role), id));
    }
    auto supported = capture ? audio_host::default_input_config(*device) : audio_host::default_output_config(*device);
    if (!supported.ok())
        return BuiltStream::failure(fmt::format("Failed to get {} config: {}", role_name(role), supported.error().text()));
    const auto format_name = audio_host::sample_format_name(supported->sample_format);
    const std::uint16_t channels = supported->channels;
    const std::uint32_t rate = supported->sample_rate;
    // Records the configured id beside the device's own name; a name that can't be read is passed
    // on as absent and doesn't stop the build.
    auto describe = [&] {
        auto name = audio_host::device_name_string(*device);
        section_of(*shared->stats, role)
            .set_description(describe_stream(id, name.ok() ? std::optional<std::string>(*name) : std::nullopt,
                                             format_name, channels, rate));
    };
    if (role == StreamRole::Monitoring) {
        describe();
        TSN_INFO(kTarget, "[AudioEngine] Monitoring '{}': {}ch, {}Hz", id, channels, rate);
    } else {
        TSN_INFO(kTarget, "[AudioEngine] {} '{}': {}, {}ch, {}Hz", role_title(role), id, format_name, channels, rate);
        describe();
    }
    if (role == StreamRole::Output && channels == 1)
        TSN_WARN(kTarget, "[AudioEngine] Output '{}' is set to mono, so sounds lose their stereo image here", id);

    audio_host::StreamConfig stream_config{channels, rate, audio_host::BufferSize::default_size()};
    // The config takes raw pointers into the shared state here and below, so that state has to
    // outlive the stream.
    if (role != StreamRole::Monitoring) stream_config.cycle_mark = &shared->cycle_mark;
    if (role == StreamRole::Output) {
        stream_config.render_pace = &shared->rings.mic_producer->end.written_count();
        stream_config.render_taken = &shared->rings.mic_producer->end.read_count();
        // Rewriting is offered only for stereo at 48000 Hz; a stereo device at 44100 Hz, for
        // example, is left without it.
        if (channels == 2 && rate == 48000) stream_config.render_rewrite = &shared->render_rewrite;
    }
    auto on_error = session_error_callback(shared, role, slot);
    // Starts empty because the capture and render branches build the stream with different
    // callback types; each one that doesn't return early fills it before the check below.
    std::optional<audio_host::HostResult<audio_host::Stream>> made;
    if (capture) {
        auto callback = capture_data_callback(shared, config, channels, rate);
        if (!callback.ok()) return BuiltStream::failure(callback.error());
        made.emplace(audio_host::build_input_stream<float>(*device, stream_config, std::move(*callback),
                                                           std::move(on_error)));
    } else {
        // The mic ring keeps a device period or two, as the output device takes them.
        const std::uint32_t period = supported->buffer_size.is_known() ? supported->buffer_size.min : 0;
        // Only the output callback takes the period, and 0 tells it that the device's buffer size
        // is unknown.
        auto callback = role == StreamRole::Output ? output_data_callback(shared, channels, rate, period)
                                                   : monitoring_data_callback(shared, channels, rate);
        if (!callback.ok()) return BuiltStream::failure(callback.error());
        made.emplace(
            audio_host::build_output_stream<float>(*device, stream_config, std::move(*callback), std::move(on_error)));
    }
    if (!made->ok())
        return BuiltStream::failure(fmt::format("Failed to create {} stream: {}", role_name(role), made->error().text()));
    return BuiltStream(std::make_unique<HostSessionStream>(std::move(*made).value()));
}

std::shared_ptr<StreamFactory> host_stream_factory() { return std::make_shared<HostStreamFactory>(); }

// Clears what the role would read before play, since the data callback may run as soon as the
// stream starts and would otherwise begin with old samples. Input and output also make the reader
// of the next ring along start afresh, because the stream feeding that ring is new. A play failure
// comes back as text, with the clearing already done.
std::optional<std::string> start_stream(EngineShared& shared, StreamRole role, SessionStream& stream) {
    auto& rings = shared.rings;
    switch (role) {
        case StreamRole::Input:
            shared.filters.withdraw();
            dsp::empty_ring(*rings.echo_consumer);
            // The reader belongs to another stream's callback, so it isn't touched from here.
            // Raising the count, say from 4 to 5, lets that callback notice the difference and
            // reset its own reader.
            rings.output_reader_reset->fetch_add(1, std::memory_order_acq_rel);
            break;
        case StreamRole::Output:
            dsp::empty_ring(*rings.mic_consumer);
            // The overflow count described the samples just thrown away, so it goes back to zero
            // with the ring.
            shared.stats->output_reader.ring_overflow.store(0, std::memory_order_relaxed);
            rings.monitoring_reader_reset->fetch_add(1, std::memory_order_acq_rel);
            break;
        case StreamRole::Monitoring:
            dsp::empty_ring(*rings.monitoring_consumer);
            shared.stats->monitoring_reader.ring_overflow.store(0, std::memory_order_relaxed);
            break;
    }
    if (auto failed = stream.play()) return fmt::format("Failed to start the stream: {}", *failed);
    return std::nullopt;
}

}  // namespace tsn::engine
