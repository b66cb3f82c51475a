#pragma once
// The audio platform's object interfaces: the endpoint enumerator, endpoints and their
// properties, the audio client with its render, capture and clock services, endpoint
// notifications and asynchronous activation of the default device.
//
// Objects are shared (std::shared_ptr); a call answers a Status and fills its out-parameters
// only on success. Every object may be used from any thread unless a comment says otherwise.
// Backends: a simulation (platform/audio/sim), PulseAudio (platform/audio/pulse) and PipeWire
// (platform/audio/pipewire);
// `backend()` picks one per process.

#include "platform/audio/cycle_mark.hpp"
#include "platform/audio/event.hpp"
#include "platform/audio/render_rewrite.hpp"
#include "platform/audio/types.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tsn::platform::audio {

class PropertyStore {
public:
    virtual ~PropertyStore() = default;
    virtual Status get_value(const PropertyKey& key, PropVariant& out) = 0;
};

class AudioClient;

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Activates a new audio client on this endpoint (kAudioDeviceInvalidated once it is gone).
    virtual Status activate(const Guid& iid, std::shared_ptr<AudioClient>& out) = 0;
    virtual Status open_property_store(StorageAccess access, std::shared_ptr<PropertyStore>& out) = 0;
    // The endpoint's direction (never All).
    virtual Status get_data_flow(DataFlow& out) = 0;
    virtual Status get_id(std::u16string& out) = 0;
    virtual Status get_state(std::uint32_t& out) = 0;
};

class EndpointCollection {
public:
    virtual ~EndpointCollection() = default;
    virtual Status get_count(std::uint32_t& out) = 0;
    virtual Status item(std::uint32_t index, std::shared_ptr<Endpoint>& out) = 0;
};

// Receives endpoint changes on a notification thread of the platform.
class NotificationClient {
public:
    virtual ~NotificationClient() = default;
    virtual Status on_device_state_changed(std::u16string_view id, std::uint32_t new_state) = 0;
    virtual Status on_device_added(std::u16string_view id) = 0;
    virtual Status on_device_removed(std::u16string_view id) = 0;
    virtual Status on_default_device_changed(DataFlow flow, Role role, std::u16string_view id) = 0;
    virtual Status on_property_value_changed(std::u16string_view id, const PropertyKey& key) = 0;
};

class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    virtual Status enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                        std::shared_ptr<EndpointCollection>& out) = 0;
    // kNotFound when the flow has no default endpoint.
    virtual Status get_default_audio_endpoint(DataFlow flow, Role role, std::shared_ptr<Endpoint>& out) = 0;
    // After unregister returns, the client gets no further calls (unless unregister is called
    // from inside one of its own callbacks, which is allowed).
    virtual Status register_endpoint_notification_callback(std::shared_ptr<NotificationClient> client) = 0;
    virtual Status unregister_endpoint_notification_callback(const std::shared_ptr<NotificationClient>& client) = 0;
};

class RenderClient {
public:
    virtual ~RenderClient() = default;
    // A writable buffer of `frames` frames, valid until release_buffer. Real-time safe.
    virtual Status get_buffer(std::uint32_t frames, std::uint8_t*& data) = 0;
    virtual Status release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

class CaptureClient {
public:
    virtual ~CaptureClient() = default;
    // Frames in the next packet, 0 when none is waiting. Real-time safe.
    virtual Status get_next_packet_size(std::uint32_t& frames) = 0;
    // The next packet; kAudioBufferEmpty (a success code, frames 0) when there is none.
    // Positions: the packet's first frame in device frames, and its performance-counter time
    // in 100 ns units.
    virtual Status get_buffer(std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                              std::uint64_t* device_position, std::uint64_t* qpc_position) = 0;
    // Releases the packet (frames = its size) or keeps it for the next get_buffer (frames = 0).
    virtual Status release_buffer(std::uint32_t frames) = 0;
};

class AudioClock {
public:
    virtual ~AudioClock() = default;
    // Position units per second.
    virtual Status get_frequency(std::uint64_t& out) = 0;
    // Frames played (render) or captured so far in frequency units, and the performance-counter
    // time of that reading in 100 ns units. Real-time safe.
    virtual Status get_position(std::uint64_t& position, std::uint64_t* qpc_position) = 0;
};

// A client's turn run on the backend's own audio thread once per server cycle, in place of the
// event: for render just before the cycle takes `frames` frames, for capture just after it
// delivered its packets. Must not allocate, lock or wait.
class PeriodHandler {
public:
    virtual ~PeriodHandler() = default;
    virtual void on_period(std::uint32_t frames) noexcept = 0;
};

class AudioClient {
public:
    virtual ~AudioClient() = default;
    virtual Status initialize(ShareMode mode, std::uint32_t stream_flags, Duration100ns buffer_duration,
                              Duration100ns periodicity, const WaveFormat* format, const Guid* session) = 0;
    virtual Status get_buffer_size(std::uint32_t& frames) = 0;
    virtual Status get_stream_latency(Duration100ns& out) = 0;
    virtual Status get_current_padding(std::uint32_t& frames) = 0;
    // kOk, or kFalse with `closest` filled (when given) with the nearest format accepted.
    virtual Status is_format_supported(ShareMode mode, const WaveFormat* format, OwnedWaveFormat* closest) = 0;
    virtual Status get_mix_format(OwnedWaveFormat& out) = 0;
    virtual Status get_device_period(Duration100ns* default_period, Duration100ns* minimum_period) = 0;
    virtual Status start() = 0;
    virtual Status stop() = 0;
    virtual Status reset() = 0;
    virtual Status set_event_handle(const Event& event) = 0;
    virtual Status get_service(std::shared_ptr<RenderClient>& out) = 0;
    virtual Status get_service(std::shared_ptr<CaptureClient>& out) = 0;
    virtual Status get_service(std::shared_ptr<AudioClock>& out) = 0;
    // Buffer limits for a format in event-driven shared mode; kNoInterface when the client
    // does not offer them.
    virtual Status get_buffer_size_limits(const WaveFormat* format, bool event_driven, Duration100ns& min_duration,
                                          Duration100ns& max_duration) = 0;
    // Runs `handler` on the backend's audio thread each cycle (after initialize); null stops
    // it, and once that call returns the handler is not running and gets no further call.
    // While a handler is set the event fires only when the stream is invalidated.
    // kNoInterface when the backend has no audio thread of its own; the event then fires as
    // before.
    virtual Status set_period_handler(PeriodHandler* handler) {
        (void)handler;
        return code::kNoInterface;
    }
    // Render: `frames` counts frames (at 48000 Hz) that the client's source has made ready and
    // `taken` those of them the client has consumed. A backend whose recordings and requests do
    // not come in step, or that catches up after a stall of the server, writes no more than the
    // difference while the recordings run. Either null: recordings alone pace it. Before start;
    // both outlive the client.
    virtual Status set_render_pace(const std::atomic<std::uint64_t>* frames, const std::atomic<std::uint64_t>* taken) {
        (void)frames;
        (void)taken;
        return code::kNoInterface;
    }
    // Render: where the client offers replacements for what it queued last (render_rewrite.hpp),
    // used by a backend that drives the client and can write over the server's queue. Before
    // start; outlives the client.
    virtual Status set_render_rewrite(RenderRewrite* rewrite) {
        (void)rewrite;
        return code::kNoInterface;
    }
    // Where the backend marks the cycles in which it drives this client (cycle_mark.hpp), for a
    // backend that runs a capture and a render client in one cycle of its own. Before start;
    // outlives the client.
    virtual Status set_cycle_mark(CycleMark* mark) {
        (void)mark;
        return code::kNoInterface;
    }
};

// Asynchronous activation of the default device's audio client.
class ActivateOperation {
public:
    virtual ~ActivateOperation() = default;
    // The activation's own status and, on success, the client (which may still be empty).
    virtual Status get_activate_result(Status& activate_status, std::shared_ptr<AudioClient>& client) = 0;
};

class ActivationHandler {
public:
    virtual ~ActivationHandler() = default;
    // Called exactly once, on a platform worker thread.
    virtual Status activate_completed(ActivateOperation* operation) = 0;
};

// The text of an interface GUID, "{...}".
Status string_from_iid(const Guid& iid, std::u16string& out);

// Starts activating `iid` on the device the path names (the text of kDeviceInterfaceAudioRender
// or kDeviceInterfaceAudioCapture: the current default of that direction, followed as it
// changes). The handler is always called, within the backend's own time limit at the latest.
Status activate_audio_interface_async(std::u16string_view device_path, const Guid& iid,
                                      std::shared_ptr<ActivationHandler> handler,
                                      std::shared_ptr<ActivateOperation>& operation);

// Creates the process's endpoint enumerator (each call answers the same backend's).
Status create_device_enumerator(std::shared_ptr<DeviceEnumerator>& out);

// Performance counter in 100 ns units on the backend's timeline.
std::uint64_t performance_counter_100ns();

}  // namespace tsn::platform::audio
