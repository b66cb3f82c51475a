#pragma once
// Shared by the pulse tests and benchmarks: the private server started by scripts/audio-server,
// shell access to pactl, and opening event-driven streams.

#include "platform/audio/pulse/pulse_backend.hpp"
#include "platform/audio/stream_core.hpp"
#include "platform/audio/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace pulse_test {

namespace plat = tsn::platform::audio;

// True when scripts/audio-server's private daemon is what PULSE_SERVER names.
inline bool private_server_running() {
    const char* dir = std::getenv("TSN_AUDIO_SERVER_DIR");
    const char* server = std::getenv("PULSE_SERVER");
    return dir && server && std::string(server).rfind("unix:", 0) == 0;
}

// True when the shared private server is a PipeWire one (scripts/pipewire-server).
inline bool server_is_pipewire() {
    const char* kind = std::getenv("TSN_AUDIO_SERVER_KIND");
    return kind && std::string(kind) == "pipewire";
}

// Runs a shell command and answers its standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline std::shared_ptr<plat::Endpoint> endpoint_by_id(plat::DeviceEnumerator& e, const std::string& id) {
    std::shared_ptr<plat::EndpointCollection> c;
    if (plat::failed(e.enum_audio_endpoints(plat::DataFlow::All, plat::device_state::kActive, c))) return nullptr;
    std::uint32_t n = 0;
    c->get_count(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::shared_ptr<plat::Endpoint> ep;
        c->item(i, ep);
        std::u16string w;
        ep->get_id(w);
        if (plat::utf16_to_utf8(w) == id) return ep;
    }
    return nullptr;
}

struct Stream {
    std::shared_ptr<plat::AudioClient> client;
    plat::Event event;
    std::shared_ptr<plat::RenderClient> render;
    std::shared_ptr<plat::CaptureClient> capture;
    std::shared_ptr<plat::AudioClock> clock;
    std::uint32_t buffer_frames = 0;
    plat::Status status = 0;
};

// Initialises an event-driven stream, in float stereo at 48 kHz unless told (buffer 0: the least).
inline Stream open_stream(std::shared_ptr<plat::AudioClient> client, std::uint32_t flags = 0,
                          plat::Duration100ns buffer_duration = 0,
                          plat::StreamFormat format = {plat::SampleKind::F32, 2, 48000, 8, 4}) {
    Stream s;
    s.client = std::move(client);
    s.event = plat::create_event_handle();
    auto wf = plat::make_wave_format(format);
    s.status = s.client->initialize(plat::ShareMode::Shared, plat::stream_flag::kEventCallback | flags, buffer_duration, 0, &wf->format,
                                    nullptr);
    if (plat::failed(s.status)) return s;
    s.client->set_event_handle(s.event);
    s.client->get_buffer_size(s.buffer_frames);
    s.client->get_service(s.render);
    s.client->get_service(s.capture);
    s.client->get_service(s.clock);
    return s;
}

}  // namespace pulse_test
