#pragma once
// Streams: construction, the Stream handle, and the stream thread that runs each open stream.
//
// A stream is built on one Device with a StreamConfig, a typed data callback and an error
// callback. Building sets up the device's audio client in shared, event-driven mode, registers a
// default-device watcher when the device is a default handle (DefaultInput/DefaultOutput), and
// starts one thread for the stream ("vexa_wasapi_in" for capture, "vexa_wasapi_out" for render).
// The stream is built paused: no data callback runs until `play`. Dropping the Stream stops and
// joins its thread (from inside one of its own callbacks it only detaches).
//
//   auto stream = build_output_stream<float>(
//       device, StreamConfig{2, 48000, BufferSize::default_size()},
//       [](std::span<float> out, const PlaybackTimestamp& t) { /* fill out (pre-filled with silence) */ },
//       [](const HostError& e) { /* stream thread: glitches, device changes, fatal failures */ });
//   if (!stream.ok()) return stream.take_error();
//   if (auto r = stream->play(); !r.ok()) ...;
//
// Data callbacks: render `void(std::span<T>, const PlaybackTimestamp&)`, capture
// `void(std::span<const T>, const CaptureTimestamp&)`; T is the stream's sample type (float for
// F32, I24 for I24, ...: traits.hpp) and the stream opens in T's format. A render callback gets
// every free frame of the device buffer on each wake (frames × channels samples); a capture
// callback gets one packet per call, several calls per wake when packets are waiting.
//
// Error callback `void(const HostError&)`, always on the stream thread, never concurrently:
//   - Xrun (no message): a capture packet flagged discontinuous; dropped when the callback is
//     busy. The stream runs on.
//   - StreamInvalidated (no message): the default device changed (default-handle streams only);
//     the stream runs on but should be rebuilt. DeviceNotAvailable (no message): the default
//     device went away and none remains; the stream runs on.
//   - Anything else (a failing platform call, "Failed to wait for audio event", ...): the thread
//     has ended and the callback is not called again; `play` then fails.
//
// Real time: after start the loops take no lock (the error callback's mutex aside), allocate
// nothing and wait only on the stream's events.

#include "audio_host/error.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/host/wasapi/stream_client.hpp"
#include "audio_host/lib/config.hpp"
#include "audio_host/traits.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tsn::audio_host {

enum class StreamCommand : std::uint8_t { Play, Pause, Terminate };

using ErrorCallback = std::function<void(const HostError&)>;

class Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;  // drops the stream held before
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts the audio client (once; a second play while playing does nothing). Fails with
    // StreamInvalidated "Stream command channel closed" once the thread has ended.
    HostResult<void> play();
    // Stops the audio client; does nothing while stopped. Same failure as play.
    HostResult<void> pause();

    // 2 for a stream on an enumerated endpoint; 3 with a default-device watcher.
    std::size_t wait_handle_count() const noexcept;

    struct Inner;
    explicit Stream(std::unique_ptr<Inner> inner);

private:
    void drop() noexcept;
    std::unique_ptr<Inner> inner_;
};

// Builders over the type-erased callbacks (the typed wrappers of traits.hpp). The stream's sample
// format is the callback's.
HostResult<Stream> build_input_stream(const Device& device, const StreamConfig& config,
                                      std::unique_ptr<InputDataCallback> data, ErrorCallback error,
                                      ActivationTimeout timeout = std::nullopt);
HostResult<Stream> build_output_stream(const Device& device, const StreamConfig& config,
                                       std::unique_ptr<OutputDataCallback> data, ErrorCallback error,
                                       ActivationTimeout timeout = std::nullopt);

// Typed builders: build_input_stream<float>(device, config, data, error).
template <class T, class D, class E>
HostResult<Stream> build_input_stream(const Device& device, const StreamConfig& config, D data, E error,
                                      ActivationTimeout timeout = std::nullopt) {
    return build_input_stream(device, config, make_input_callback<T>(std::move(data)), ErrorCallback(std::move(error)),
                              timeout);
}
template <class T, class D, class E>
HostResult<Stream> build_output_stream(const Device& device, const StreamConfig& config, D data, E error,
                                       ActivationTimeout timeout = std::nullopt) {
    return build_output_stream(device, config, make_output_callback<T>(std::move(data)), ErrorCallback(std::move(error)),
                               timeout);
}

}  // namespace tsn::audio_host
