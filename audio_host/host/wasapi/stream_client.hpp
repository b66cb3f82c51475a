#pragma once
// Stream client set-up: everything a stream thread needs, prepared on the opening thread.
//
// The device's audio client is taken from its slot and initialised in shared, event-driven mode
// with the requested format; the wake event, the render or capture service, the audio clock and
// the stream latency are fetched. A capture stream on a render endpoint records what that
// endpoint plays (loopback). A render stream lets the platform convert its format and rate to
// the mix format. On failure everything obtained so far is released (the taken client is not
// put back into the slot).
//
//   auto client = setup_render_client(device, {2, 48000, BufferSize::default_size()}, SampleFormat::F32, std::nullopt);
//   if (!client.ok()) log(client.error().text());  // e.g. "Failed to initialize audio client: ..."

#include "audio_host/error.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "audio_host/lib/config.hpp"
#include "audio_host/timestamp.hpp"
#include "platform/audio/event.hpp"
#include "platform/audio/interfaces.hpp"

#include <cstdint>
#include <memory>
#include <variant>

namespace tsn::audio_host {

// The render service (index 0) or the capture service (index 1).
using IoClient = std::variant<std::shared_ptr<plat::RenderClient>, std::shared_ptr<plat::CaptureClient>>;

struct StreamClient {
    IoClient io_client;
    StreamConfig config;            // as requested
    StreamDuration latency;         // GetStreamLatency; a negative answer counts as 0
    std::shared_ptr<plat::AudioClient> audio_client;
    std::shared_ptr<plat::AudioClock> clock;
    plat::Event event;              // the wake event, auto-reset
    std::uint32_t buffer_frames = 0;
    std::uint16_t bytes_per_frame = 0;
    bool playing = false;           // created stopped
    SampleFormat sample_format = SampleFormat::F32;

    bool is_capture() const { return io_client.index() == 1; }
};

// The buffer duration asked of Initialize, in 100 ns units: 0 for Default (the platform
// chooses), else n frames at `rate` rounded to the nearest 100 ns.
plat::Duration100ns buffer_duration_for(const BufferSize& size, std::uint32_t rate);

// The calling thread's last system error (errno) as a status code, for failed event creation.
Status last_error_status();

HostResult<StreamClient> setup_capture_client(const Device& device, const StreamConfig& config, SampleFormat format,
                                              ActivationTimeout timeout);
HostResult<StreamClient> setup_render_client(const Device& device, const StreamConfig& config, SampleFormat format,
                                             ActivationTimeout timeout);

}  // namespace tsn::audio_host
