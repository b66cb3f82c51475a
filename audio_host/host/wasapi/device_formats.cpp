// Formats a device offers and the wave formats of stream requests.

#include "audio_host/fatal.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"

#include <algorithm>
#include <array>

namespace tsn::audio_host {

// A duration times the rate is in units of 100 ns, so the factor 100 and the division by 1e9 turn
// it into frames; adding 500'000'000 first does the rounding. For 50000 (5 ms) at 44100 the exact
// answer is 220.5: 220'500'000'000 + 500'000'000 divides to 221. The 128-bit type keeps the
// product from overflowing for long durations at high rates.
std::uint32_t frames_from_duration(plat::Duration100ns d, std::uint32_t rate) {
    const unsigned __int128 v = static_cast<unsigned __int128>(static_cast<std::uint64_t>(d)) * rate * 100 + 500'000'000;
    return static_cast<std::uint32_t>(v / 1'000'000'000);
}

// Translates a wave format into the host's terms and asks the client for its buffer limits at that
// format. The result is none when the tag, subtype and bit width together match no sample format
// listed here, for instance a plain PCM tag with 24 bits.
std::optional<SupportedConfig> mix_format_to_config(plat::AudioClient& client, const plat::WaveFormat& format) {
    std::optional<SampleFormat> sf;
    const std::uint16_t bits = format.bits_per_sample;
    switch (format.format_tag) {
        case plat::wave_tag::kPcm:
            if (bits == 8) sf = SampleFormat::U8;
            else if (bits == 16) sf = SampleFormat::I16;
            break;
        case plat::wave_tag::kFloat:
            if (bits == 32) sf = SampleFormat::F32;
            else if (bits == 64) sf = SampleFormat::F64;
            break;
        case plat::wave_tag::kExtensible: {
            // A null here means the format cannot be read as extensible; `sf` then stays empty and
            // the function returns none.
            const auto* x = plat::as_extensible(&format);
            if (!x) break;
            if (x->sub_format == plat::guid::kSubtypePcm) {
                // A 32-bit container counts as I24 when only 24 of its bits are valid: bits 32
                // with valid 24 gives I24, bits 32 with valid 32 gives I32.
                if (bits == 8) sf = SampleFormat::U8;
                else if (bits == 16) sf = SampleFormat::I16;
                else if (bits == 24) sf = SampleFormat::I24;
                else if (bits == 32) sf = x->valid_bits_per_sample == 24 ? SampleFormat::I24 : SampleFormat::I32;
                else if (bits == 64) sf = SampleFormat::I64;
            } else if (x->sub_format == plat::guid::kSubtypeFloat) {
                if (bits == 32) sf = SampleFormat::F32;
                else if (bits == 64) sf = SampleFormat::F64;
            }
            break;
        }
        default: break;
    }
    if (!sf) return std::nullopt;
    SupportedConfig c;
    c.channels = format.channels;
    c.sample_rate = format.samples_per_sec;
    c.sample_format = *sf;
    plat::Duration100ns lo = 0, hi = 0;
    // When this query fails the buffer size is left as constructed. Both callers below therefore
    // test is_known() and fall back to the device period.
    if (plat::succeeded(client.get_buffer_size_limits(&format, true, lo, hi)))
        c.buffer_size = BufferSizeRange::known(frames_from_duration(lo, format.samples_per_sec),
                                               frames_from_duration(hi, format.samples_per_sec));
    return c;
}

namespace {

// The device's audio client, held locked, and its shared-mode mix format.
struct MixFormat {
    // Keeps the slot locked for as long as this object lives. A client reference taken from it
    // must not be used after the object is gone.
    LockedSlot slot;
    plat::OwnedWaveFormat mix;
};

// First step of both default_config and supported_configs. It activates the client, or reuses the
// one cached in the slot, without an activation timeout, and passes a failure on with the name of
// the step that failed.
HostResult<MixFormat> open_mix_format(const Device& device) {
    ensure_com();
    auto locked = ensure_audio_client(device, std::nullopt);
    if (!locked.ok()) return with_context("Failed to get audio client", locked.error());
    // The lock moves into the result before the format is fetched, so the same client stays held
    // from this call through the caller's later queries.
    MixFormat out{std::move(locked).value(), {}};
    if (Status s = out.slot.client().get_mix_format(out.mix); plat::failed(s))
        return with_context("Failed to get mix format", s);
    return out;
}

HostResult<SupportedConfig> default_config(const Device& device, plat::DataFlow want) {
    auto flow = data_flow(device);
    // A direction that cannot be read gets the same answer as the wrong direction, and the
    // original error is dropped. supported_configs answers both cases with an empty list instead
    // of an error.
    if (!flow.ok() || flow.value() != want)
        return HostError(HostErrorKind::UnsupportedOperation, want == plat::DataFlow::Capture
                                                                  ? "Device does not support input"
                                                                  : "Device does not support output");
    auto opened = open_mix_format(device);
    if (!opened.ok()) return opened.take_error();
    plat::AudioClient& client = opened.value().slot.client();
    plat::OwnedWaveFormat& mix = opened.value().mix;
    auto config = mix_format_to_config(client, mix->format);
    if (!config)
        return HostError(HostErrorKind::UnsupportedConfig, "Device audio format could not be mapped to a supported format");
    // Without known limits, the default device period serves as both minimum and maximum. A period
    // of 100000 (10 ms) at 48000 Hz gives 480 to 480 frames. If the period cannot be read or is
    // not positive, the size stays unknown and the config is still returned.
    if (!config->buffer_size.is_known()) {
        plat::Duration100ns period = 0;
        if (plat::succeeded(client.get_device_period(&period, nullptr)) && period > 0) {
            const std::uint32_t frames = frames_from_duration(period, config->sample_rate);
            config->buffer_size = BufferSizeRange::known(frames, frames);
        }
    }
    return *config;
}

// Rates to try, in ascending order. Capture tries the whole list; render uses only those from 8000
// to 384000.
constexpr std::array<std::uint32_t, 29> kCandidateRates = {
    5512,   8000,   11025,  12000,   16000,   22050,   24000,   32000,   44100,    48000,
    64000,  88200,  96000,  176400,  192000,  352800,  384000,  705600,  768000,   1411200,
    1536000, 2822400, 3072000, 5644800, 6144000, 11289600, 12288000, 22579200, 24576000};

// These are exactly the formats wave_format_for can build. A format added to only one of the two
// places will not be offered by supported_configs.
constexpr std::array<SampleFormat, 7> kHostFormats = {SampleFormat::U8,  SampleFormat::I16, SampleFormat::I24,
                                                      SampleFormat::I32, SampleFormat::I64, SampleFormat::F32,
                                                      SampleFormat::F64};

// Builds one entry for each pair of rate and sample format, all with the channel count of the mix
// format. Capture entries are probed against the client one by one, while render entries are
// listed without a probe.
HostResult<std::vector<SupportedConfigRange>> supported_configs(const Device& device, plat::DataFlow want) {
    auto flow = data_flow(device);
    if (!flow.ok() || flow.value() != want) return std::vector<SupportedConfigRange>{};
    const bool capture = want == plat::DataFlow::Capture;
    auto opened = open_mix_format(device);
    if (!opened.ok()) return opened.take_error();
    plat::AudioClient& client = opened.value().slot.client();
    plat::OwnedWaveFormat& mix = opened.value().mix;
    {
        plat::OwnedWaveFormat suggested;
        // Only an exact kOk counts. A shared-mode query can also succeed by proposing a near match
        // in `suggested`, which does not mean that the requested format is supported, so testing
        // for mere success would accept too much.
        if (client.is_format_supported(plat::ShareMode::Shared, &mix->format, &suggested) != plat::code::kOk)
            return HostError(HostErrorKind::UnsupportedConfig, "Could not determine support for default audio format");
    }
    auto mix_config = mix_format_to_config(client, mix->format);
    if (!mix_config)
        return HostError(HostErrorKind::UnsupportedConfig,
                         "Default audio format could not be mapped to a supported configuration");
    std::vector<std::uint32_t> rates;
    for (std::uint32_t r : kCandidateRates)
        if (capture || (r >= 8000 && r <= 384000)) rates.push_back(r);
    // The device's own mix rate is always offered, even when the table lacks it or the render
    // limits removed it. A render device mixing at 705600 Hz gets that rate appended after 384000,
    // so the list is not necessarily sorted.
    if (std::find(rates.begin(), rates.end(), mix_config->sample_rate) == rates.end())
        rates.push_back(mix_config->sample_rate);
    plat::Duration100ns period = 0;
    const bool have_period = plat::succeeded(client.get_device_period(&period, nullptr)) && period > 0;

    std::vector<SupportedConfigRange> out;
    for (std::uint32_t rate : rates) {
        BufferSizeRange range = mix_config->buffer_size;
        // The period is converted anew for each rate, since the same time spans different frame
        // counts: 10 ms is 441 frames at 44100 and 480 at 48000.
        if (!range.is_known()) {
            if (have_period) {
                const std::uint32_t frames = frames_from_duration(period, rate);
                range = BufferSizeRange::known(frames, frames);
            } else {
                range = BufferSizeRange::unknown();
            }
        }
        for (SampleFormat f : kHostFormats) {
            auto wave = wave_format_for(mix_config->channels, rate, f);
            if (!wave) continue;
            if (capture) {
                plat::OwnedWaveFormat suggested;
                if (client.is_format_supported(plat::ShareMode::Shared, &wave->format, &suggested) != plat::code::kOk)
                    continue;
            }
            // Minimum and maximum rate are equal, so each entry stands for a single rate, not a
            // span.
            out.push_back(SupportedConfigRange{range, rate, rate, mix_config->channels, f});
        }
    }
    return out;
}

// Preference among sample formats for compare_config_ranges, where the higher number wins. Only
// the order of the numbers matters.
int format_rank(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return 14;
        case SampleFormat::F64: return 13;
        case SampleFormat::I32: return 12;
        case SampleFormat::U32: return 11;
        case SampleFormat::I24: return 10;
        case SampleFormat::U24: return 9;
        case SampleFormat::I16: return 8;
        case SampleFormat::U16: return 7;
        case SampleFormat::I64: return 6;
        case SampleFormat::U64: return 5;
        case SampleFormat::I8: return 4;
        case SampleFormat::U8: return 3;
        case SampleFormat::DsdU32: return 2;
        case SampleFormat::DsdU16: return 1;
        case SampleFormat::DsdU8: return 0;
    }
    // Reached only by a value that matches none of the cases above; it ranks lowest, level with
    // DsdU8.
    return 0;
}

}  // namespace

HostResult<SupportedConfig> default_input_config(const Device& device) {
    return default_config(device, plat::DataFlow::Capture);
}
HostResult<SupportedConfig> default_output_config(const Device& device) {
    return default_config(device, plat::DataFlow::Render);
}
HostResult<std::vector<SupportedConfigRange>> supported_input_configs(const Device& device) {
    return supported_configs(device, plat::DataFlow::Capture);
}
HostResult<std::vector<SupportedConfigRange>> supported_output_configs(const Device& device) {
    return supported_configs(device, plat::DataFlow::Render);
}

// Both bounds are inclusive. For the entries built by supported_configs, whose bounds are equal,
// that one rate is the only one accepted.
SupportedConfig supported_config_with_sample_rate(const SupportedConfigRange& range, std::uint32_t rate) {
    if (rate < range.min_sample_rate || rate > range.max_sample_rate) fatal("sample rate out of range");
    return SupportedConfig{range.channels, rate, range.buffer_size, range.sample_format};
}

// Compares key by key, and the first difference decides. Stereo I16 therefore beats six-channel
// F32, because the channel keys come before the format.
std::weak_ordering compare_config_ranges(const SupportedConfigRange& a, const SupportedConfigRange& b) {
    auto prefer = [](bool x, bool y) { return x == y ? std::weak_ordering::equivalent
                                                     : (x ? std::weak_ordering::greater : std::weak_ordering::less); };
    if (auto c = prefer(a.channels == 2, b.channels == 2); c != 0) return c;
    if (auto c = prefer(a.channels == 1, b.channels == 1); c != 0) return c;
    // Reached only when both sides are stereo, both are mono, or neither is either, so a larger
    // count wins only among other layouts: 8 beats 6, but mono beats 8.
    if (auto c = a.channels <=> b.channels; c != 0) return c;
    if (auto c = format_rank(a.sample_format) <=> format_rank(b.sample_format); c != 0) return c;
    auto contains = [](const SupportedConfigRange& r, std::uint32_t hz) {
        return r.min_sample_rate <= hz && hz <= r.max_sample_rate;
    };
    if (auto c = prefer(contains(a, 48000), contains(b, 48000)); c != 0) return c;
    if (auto c = prefer(contains(a, 44100), contains(b, 44100)); c != 0) return c;
    // Ranges that tie here are equivalent even if their minimum rates or buffer sizes differ,
    // which is why the ordering is weak.
    return a.max_sample_rate <=> b.max_sample_rate;
}

// U8 and I16 use the plain PCM tag with no extra bytes; the other formats need the extensible
// layout, whose additional fields take 22 bytes. A format without a case yields none.
std::optional<plat::WaveFormatExtensible> wave_format_for(std::uint16_t channels, std::uint32_t sample_rate,
                                                          SampleFormat format) {
    std::uint16_t tag = plat::wave_tag::kExtensible, extra = 22, bits = 0, valid = 0;
    plat::Guid sub = plat::guid::kSubtypePcm;
    switch (format) {
        case SampleFormat::U8: tag = plat::wave_tag::kPcm; extra = 0; bits = valid = 8; break;
        case SampleFormat::I16: tag = plat::wave_tag::kPcm; extra = 0; bits = valid = 16; break;
        // 24-bit samples travel in 32-bit containers, so the sizes below follow `bits`, not
        // `valid`. Stereo I24 at 48000 Hz has a block_align of 8 and 384000 bytes per second.
        case SampleFormat::I24: bits = 32; valid = 24; break;
        case SampleFormat::I32: bits = valid = 32; break;
        case SampleFormat::I64: bits = valid = 64; break;
        case SampleFormat::F32: bits = valid = 32; sub = plat::guid::kSubtypeFloat; break;
        case SampleFormat::F64: bits = valid = 64; sub = plat::guid::kSubtypeFloat; break;
        default: return std::nullopt;
    }
    plat::WaveFormatExtensible w;
    w.format.format_tag = tag;
    w.format.channels = channels;
    w.format.samples_per_sec = sample_rate;
    w.format.block_align = static_cast<std::uint16_t>(channels * bits / 8);
    w.format.avg_bytes_per_sec = static_cast<std::uint32_t>(w.format.block_align) * sample_rate;
    w.format.bits_per_sample = bits;
    w.format.extra_size = extra;
    w.valid_bits_per_sample = valid;
    // Zero assigns no speaker positions to the channels.
    w.channel_mask = 0;
    w.sub_format = sub;
    return w;
}

HostResult<void> validate_stream_config(const StreamConfig& config) {
    if (config.channels == 0) return HostError(HostErrorKind::InvalidArgument, "channel count must be at least 1");
    if (config.sample_rate == 0) return HostError(HostErrorKind::InvalidArgument, "sample rate must be at least 1 Hz");
    // The frame count is checked only when the request names a fixed size; for another kind the
    // field is not looked at.
    if (config.buffer_size.kind == BufferSize::Kind::Frames && config.buffer_size.frames == 0)
        return HostError(HostErrorKind::InvalidArgument, "buffer size must be greater than 0");
    return {};
}

}  // namespace tsn::audio_host
