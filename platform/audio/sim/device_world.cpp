/*
 * Moves one 10 ms step of audio between the simulated devices and the streams open on them, mixing
 * in doubles. The step runs in three passes whose order matters: render devices fill their output
 * from running render streams, capture devices then build their input partly from those outputs,
 * and capture or loopback streams are served last from either kind. A stream finds its device by
 * id or through the default of its direction, and inactive devices take no part.
 */
#include "platform/audio/sim/device_world.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tsn::platform::audio::sim {

namespace {

// Adds one tick's share of frames to acc and returns the whole part, leaving the remainder for the
// next tick. At 22050 Hz the share is 220.5, so successive ticks return 220, 221, 220, 221.
std::uint32_t frames_this_tick(double& acc, std::uint32_t rate) {
    acc += rate / 100.0;
    auto n = static_cast<std::uint32_t>(acc);
    acc -= n;
    return n;
}

// Reads `in` (n frames × in_ch) into out (m frames × out_ch), nearest frame, channel clamped.
void map_frames(const std::vector<double>& in, std::uint32_t n, std::uint16_t in_ch, double* out, std::uint32_t m,
                std::uint16_t out_ch, double gain, bool add) {
    for (std::uint32_t j = 0; j < m; ++j) {
        // The 64-bit product keeps j * n from overflowing before the division. With n = 480 and m
        // = 441 the last frame, j = 440, reads frame 440 * 480 / 441 = 478, still below n.
        std::uint32_t src = n == m ? j : static_cast<std::uint32_t>(static_cast<std::uint64_t>(j) * n / m);
        for (std::uint16_t c = 0; c < out_ch; ++c) {
            double v = 0;
            // Mono input fills both sides of a stereo frame; stereo input read as mono yields its
            // first channel. Input without channels or frames reads as silence.
            if (src < n && in_ch > 0) v = in[static_cast<std::size_t>(src) * in_ch + std::min<std::uint16_t>(c, in_ch - 1)];
            double& o = out[static_cast<std::size_t>(j) * out_ch + c];
            o = add ? o + v * gain : v * gain;
        }
    }
}

}  // namespace

// Answers inactive devices too, so a caller that needs a live one checks active() itself.
Device* DeviceWorld::find(const std::string& id) {
    for (auto& d : devices)
        if (d->spec.id == id) return d.get();
    return nullptr;
}

Device* DeviceWorld::default_device(DataFlow flow) {
    const std::string& id = flow == DataFlow::Capture ? default_capture : default_render;
    if (id.empty()) return nullptr;
    Device* d = find(id);
    return d && d->active() ? d : nullptr;
}

void DeviceWorld::tick(std::uint64_t now, std::vector<std::shared_ptr<StreamCore>>& holders) {
    // Resolved anew on every use, so a stream without an id of its own moves to a new default at
    // the next tick without being reopened.
    auto resolve = [&](const Client& c) -> Device* {
        Device* d = c.device_id.empty() ? default_device(c.flow) : find(c.device_id);
        return d && d->active() ? d : nullptr;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<double> tmp;

    // Render devices mix their streams.
    for (auto& d : devices) {
        if (d->spec.flow != DataFlow::Render || !d->active()) continue;
        const StreamFormat mix = d->mix();
        const std::uint32_t n = mix.rate / 100;
        d->output.assign(static_cast<std::size_t>(n) * mix.channels, 0.0);
        for (auto& c : clients) {
            auto core = c->core.lock();
            if (!core) continue;
            // Held before the checks below, so that a skipped stream is not released under the
            // lock either; SimPort::close takes that same non-recursive mutex.
            holders.push_back(core);
            if (resolve(*c) != d.get() || core->is_capture() || !core->running() || core->invalidated()) continue;
            const StreamFormat& sf = core->format();
            // The stream gives up frames at its own rate and map_frames stretches them to n. It
            // resolves to one device at most, so acc advances once per tick.
            const std::uint32_t m = sf.rate == mix.rate ? n : frames_this_tick(c->acc, sf.rate);
            bytes.assign(static_cast<std::size_t>(m) * sf.block_align, 0);
            const std::uint32_t got = core->server_consume(bytes.data(), m);
            tmp.assign(static_cast<std::size_t>(m) * sf.channels, 0.0);
            // Only the got frames are decoded; the rest of tmp stays zero, so a stream that runs
            // short adds silence.
            for (std::size_t k = 0; k < static_cast<std::size_t>(got) * sf.channels; ++k)
                tmp[k] = decode_sample(bytes.data() + k * sf.sample_bytes, sf.kind);
            map_frames(tmp, m, sf.channels, d->output.data(), n, mix.channels, 1.0, true);
        }
        if (d->recording) d->recorded.insert(d->recorded.end(), d->output.begin(), d->output.end());
    }

    // Capture devices take their input.
    for (auto& d : devices) {
        if (d->spec.flow != DataFlow::Capture || !d->active()) continue;
        const StreamFormat mix = d->mix();
        const std::uint32_t n = mix.rate / 100;
        const std::size_t len = static_cast<std::size_t>(n) * mix.channels;
        d->output.assign(len, 0.0);
        if (!d->spec.cable_of.empty()) {
            Device* src = find(d->spec.cable_of);
            // An inactive render device is skipped by the first pass and keeps its old output, so
            // without the active() check the cable would repeat its last tick forever.
            if (src && src->active() && !src->output.empty()) {
                const StreamFormat sm = src->mix();
                map_frames(src->output, sm.rate / 100, sm.channels, d->output.data(), n, mix.channels, 1.0, false);
            }
        }
        if (!d->spec.hears.empty()) {
            Device* src = find(d->spec.hears);
            tmp.assign(len, 0.0);
            if (src && src->active() && !src->output.empty()) {
                const StreamFormat sm = src->mix();
                map_frames(src->output, sm.rate / 100, sm.channels, tmp.data(), n, mix.channels, d->spec.acoustic_gain, false);
            }
            // A full tick goes in, zeros if the source is gone, and a full tick comes out, so the
            // line keeps the length add_device gave it and the delay stays constant.
            d->delay_line.insert(d->delay_line.end(), tmp.begin(), tmp.end());
            for (std::size_t k = 0; k < len; ++k) {
                d->output[k] += d->delay_line.front();
                d->delay_line.pop_front();
            }
        }
        // At most one tick of fed samples is used, 960 values for stereo at 48000 Hz; the rest
        // wait for later ticks.
        for (std::size_t k = 0; k < len && !d->fed.empty(); ++k) {
            d->output[k] += d->fed.front();
            d->fed.pop_front();
        }
        if (d->spec.tone_amplitude != 0 && d->spec.tone_hz > 0) {
            // The phase carries over between ticks, so the sine has no jump at a tick boundary.
            // For 1000 Hz at 48000 Hz a cycle takes 48 frames.
            const double step = 2 * std::numbers::pi * d->spec.tone_hz / mix.rate;
            for (std::uint32_t j = 0; j < n; ++j) {
                const double v = d->spec.tone_amplitude * std::sin(d->tone_phase);
                d->tone_phase = std::fmod(d->tone_phase + step, 2 * std::numbers::pi);
                for (std::uint16_t c = 0; c < mix.channels; ++c) d->output[j * mix.channels + c] += v;
            }
        }
    }

    // Capture and loopback streams receive their device's frames.
    for (auto& c : clients) {
        auto core = c->core.lock();
        if (!core || !core->is_capture() || !core->running() || core->invalidated()) continue;
        holders.push_back(core);
        Device* d = resolve(*c);
        if (!d || d->output.empty()) continue;
        const StreamFormat mix = d->mix();
        const StreamFormat& sf = core->format();
        const std::uint32_t n = mix.rate / 100;
        const std::uint32_t m = sf.rate == mix.rate ? n : frames_this_tick(c->acc, sf.rate);
        tmp.assign(static_cast<std::size_t>(m) * sf.channels, 0.0);
        map_frames(d->output, n, mix.channels, tmp.data(), m, sf.channels, 1.0, false);
        bytes.assign(static_cast<std::size_t>(m) * sf.block_align, 0);
        // The filler is deliberately not zero: a reader that ignores the silent flag gets audible
        // data. A loopback stream on a render device gets the real samples without the flag, even
        // if silent is set there.
        if (d->silent && d->spec.flow == DataFlow::Capture) {
            std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x55});
        } else {
            for (std::size_t k = 0; k < tmp.size(); ++k) encode_sample(tmp[k], bytes.data() + k * sf.sample_bytes, sf.kind);
        }
        core->server_produce(bytes.data(), m, now, d->silent && d->spec.flow == DataFlow::Capture);
    }
}

}  // namespace tsn::platform::audio::sim
