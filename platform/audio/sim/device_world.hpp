#pragma once
// The simulation's devices and the streams open on them, and what one tick of 10 ms moves
// between them. The simulation guards it with its lock.

#include "platform/audio/stream_core.hpp"
#include "platform/audio/sim/device_spec.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tsn::platform::audio::sim {

struct Device {
    DeviceSpec spec;
    std::uint32_t state = device_state::kActive;
    std::vector<double> output;  // this tick's frames, interleaved at the mix format
    std::deque<double> fed;
    std::deque<double> delay_line;
    bool silent = false;
    double tone_phase = 0;
    bool recording = false;
    std::vector<double> recorded;

    bool active() const { return state == device_state::kActive; }
    StreamFormat mix() const {
        StreamFormat f;
        if (spec.mix_override && parse_wave_format(&spec.mix_override->format, f)) return f;
        f.kind = spec.kind;
        f.channels = spec.channels;
        f.rate = spec.rate;
        f.sample_bytes = f.kind == SampleKind::U8 ? 1 : f.kind == SampleKind::S16 ? 2
                         : (f.kind == SampleKind::S64 || f.kind == SampleKind::F64) ? 8 : 4;
        f.block_align = static_cast<std::uint16_t>(f.sample_bytes * f.channels);
        return f;
    }
};

struct Client {
    std::weak_ptr<StreamCore> core;
    std::string device_id;  // empty: follows the default of `flow`
    DataFlow flow = DataFlow::Render;
    bool opened = false;
    double acc = 0;  // fractional frames for streams at another rate
};

struct DeviceWorld {
    Device* find(const std::string& id);
    // The active default device of `flow`, or null.
    Device* default_device(DataFlow flow);
    // Render devices mix their streams, capture devices take their input, and capture and
    // loopback streams receive their device's frames, stamped `now`. Streams touched are kept
    // alive in `holders` until the caller lets go of its lock.
    void tick(std::uint64_t now, std::vector<std::shared_ptr<StreamCore>>& holders);

    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::shared_ptr<Client>> clients;
    std::string default_render;
    std::string default_capture;
    std::uint64_t next_id = 1;
};

}  // namespace tsn::platform::audio::sim
