/*
 * Turns a sound file into stereo at the playback rate, and maps trim points in seconds to frames.
 * decode_sound runs one fixed path: decode, make stereo, measure loudness and peak, resample,
 * apply the gain, fade. Measuring comes before resampling, so both values describe the sound at
 * the file's own rate. The fade comes last because its length counts frames at the playback rate.
 * trim_to_frames stands apart and touches no samples.
 */
#include "application/sound/sound_decode.hpp"

#include "application/sound/loudness.hpp"
#include "application/sound/sound_convert.hpp"
#include "application/sound/sound_decoder.hpp"
#include "infrastructure/log/log.hpp"

#include <cmath>
#include <limits>

namespace tsn::sound {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::sounds";
constexpr float kPeakCeiling = 0.501f;
constexpr std::size_t kFadeFrames = 480;

float peak_of(std::span<const float> samples) {
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

}  // namespace

float playback_gain(std::optional<float> loudness_lufs, float peak) {
    if (!loudness_lufs) return 1.0f;
    // The smaller gain wins. At -26 LUFS with a peak of 0.5, loudness asks for about 1.995 but the
    // peak allows only 1.002, so 1.002 is returned.
    const float loudness_gain = std::pow(10.0f, (-20.0f - *loudness_lufs) / 20.0f);
    const float peak_gain = kPeakCeiling / peak;  // infinite for silence
    return peak_gain < loudness_gain ? peak_gain : loudness_gain;
}

void fade_out_end(std::vector<float>& stereo) {
    const std::size_t frames = stereo.size() / 2;
    if (frames == 0) return;
    const std::size_t j = std::min(frames, kFadeFrames);
    const std::size_t first = frames - j;
    for (std::size_t k = 0; k < j; ++k) {
        // With three frames the factors are 3/4, 2/4 and 1/4: the divisor j + 1 makes the first
        // faded frame already quieter and keeps the last above zero.
        const float scale = static_cast<float>(j - k) / static_cast<float>(j + 1);
        stereo[2 * (first + k)] *= scale;
        stereo[2 * (first + k) + 1] *= scale;
    }
}

Result<std::vector<float>> decode_sound(const std::filesystem::path& path) {
    using R = Result<std::vector<float>>;
    auto file = read_whole_sound(path, "Failed to decode audio file: ");
    if (!file) return R::failure(file.error());
    const std::uint32_t rate = file->sample_rate;
    const std::uint16_t channels = file->channels;
    std::vector<float> source = std::move(file->samples);

    std::vector<float> stereo;
    if (channels == 2) {
        // Drops a lone last sample, so later steps see whole frames.
        source.resize(source.size() / 2 * 2);
        stereo = std::move(source);
    } else {
        stereo = convert_channels(source, channels);
    }
    // Swapping with an empty vector releases the memory before resampling allocates more; clear()
    // would keep the capacity.
    std::vector<float>().swap(source);

    const float gain = playback_gain(sound::measure_loudness(stereo, rate), peak_of(stereo));

    if (rate != kPlaybackRate) {
        auto resampled = convert_rate_and_channels(stereo, rate, kPlaybackRate, 2);
        if (!resampled) return R::failure(resampled.error());
        stereo = std::move(*resampled);
    }
    for (float& v : stereo) v *= gain;
    fade_out_end(stereo);

    TSN_DEBUG(kTarget, "[Audio] Sound: {}Hz->{}Hz, {}ch, peak={:.3f}, side/mid={:.1f} dB", rate, kPlaybackRate, channels,
              peak_of(stereo), side_mid_ratio_db(stereo));
    return stereo;
}

TrimWindow trim_to_frames(std::optional<double> trim_start, std::optional<double> trim_end, std::uint32_t rate,
                          std::uint64_t total_frames) {
    TrimWindow w{0, total_frames, false, false};
    if (trim_start && std::isfinite(*trim_start)) {
        const double s = std::round(*trim_start * rate);
        if (s > 0) {
            // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the test
            // before the cast.
            const std::uint64_t frame = s >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(s);
            w.start_frame = std::min(frame, total_frames);
            w.start_trimmed = true;
        }
    }
    if (trim_end && std::isfinite(*trim_end)) {
        const double e = std::round(*trim_end * rate);
        // An end at or past the sound's end is no trim, so the flag stays false.
        if (e < static_cast<double>(total_frames)) {
            w.end_frame = e > 0 ? static_cast<std::uint64_t>(e) : 0;
            w.end_trimmed = true;
        }
    }
    // A start past the end was clamped to total_frames and lands here too; both flags are reset
    // with the range.
    if (w.start_frame >= w.end_frame) return TrimWindow{0, total_frames, false, false};
    return w;
}

}  // namespace tsn::sound
