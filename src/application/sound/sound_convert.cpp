/*
 * Reshapes interleaved float audio and answers two measuring questions. One function folds a
 * channel layout down to stereo, another changes the sample rate through soxr while keeping the
 * channel count; they are independent, so a caller wanting both runs both. The rest compares side
 * with mid energy and derives a WAV's length from its header without decoding it.
 */
#include "application/sound/sound_convert.hpp"

#include "application/sound/wav.hpp"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <soxr.h>
#include <sys/stat.h>

namespace tsn::sound {
namespace {

// One over the square root of two, about -3 dB: a channel sent to both sides keeps its total
// power.
constexpr float g = 0.70710677f;

struct Pair {
    float a, b;
};

// Left and right weights of each input channel, for 3 to 8 channels.
constexpr Pair kDownmix[6][8] = {
    {{1, 0}, {0, 1}, {g, g}},
    {{1, 0}, {0, 1}, {g, g}, {g, g}},
    {{1, 0}, {0, 1}, {g, g}, {g, 0}, {0, g}},
    {{1, 0}, {0, 1}, {g, g}, {0, 0}, {g, 0}, {0, g}},
    {{1, 0}, {0, 1}, {g, g}, {0, 0}, {0.5f, 0.5f}, {g, 0}, {0, g}},
    {{1, 0}, {0, 1}, {g, g}, {0, 0}, {g, 0}, {0, g}, {g, 0}, {0, g}},
};

}  // namespace

std::vector<float> convert_channels(std::span<const float> samples, std::uint16_t channels) {
    // A channel count of zero is treated as mono, which keeps the divisions valid. Values after
    // the last whole frame are dropped.
    const std::size_t c = channels == 0 ? 1 : channels;
    const std::size_t frames = samples.size() / c;
    if (c == 2) return std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    std::vector<float> out(frames * 2);
    if (c >= 3 && c <= 8) {
        // The row is the channel count less three, so six channels use row 3, where input 3 has
        // zero weight and is left out. The weights are not scaled to a sum of one, so a loud mix
        // can exceed 1.0.
        const Pair* m = kDownmix[c - 3];
        for (std::size_t f = 0; f < frames; ++f) {
            const float* x = &samples[f * c];
            float l = 0, r = 0;
            for (std::size_t i = 0; i < c; ++i) {
                l += m[i].a * x[i];
                r += m[i].b * x[i];
            }
            out[2 * f] = l;
            out[2 * f + 1] = r;
        }
    } else {
        // Mono and layouts above eight channels: both sides get the plain average.
        const float n = static_cast<float>(c);
        for (std::size_t f = 0; f < frames; ++f) {
            // Starting from -0.0 lets a mono sample of -0.0 come through with its sign; 0.0 + -0.0
            // would give 0.0.
            float sum = -0.0f;
            for (std::size_t i = 0; i < c; ++i) sum += samples[f * c + i];
            out[2 * f] = out[2 * f + 1] = sum / n;
        }
    }
    return out;
}

Result<std::vector<float>> convert_rate_and_channels(std::span<const float> samples, std::uint32_t from_rate,
                                                     std::uint32_t to_rate, std::uint16_t channels) {
    using R = Result<std::vector<float>>;
    // Equal rates give a plain copy, still interleaved with the input's own channel count.
    if (samples.empty() || from_rate == to_rate) return std::vector<float>(samples.begin(), samples.end());
    const unsigned c = channels == 0 ? 1 : channels;
    if (from_rate == 0 || to_rate == 0)
        return R::failure(fmt::format("Failed to create resampler: invalid sample rate {} -> {}", from_rate, to_rate));
    const std::uint64_t frames = samples.size() / c;
    // Rounds up: 1000 frames from 44100 to 48000 Hz are 1088.4, so 1089. The 128-bit type keeps
    // the product from overflowing before the size check below.
    const unsigned __int128 wanted = (static_cast<unsigned __int128>(frames) * to_rate + from_rate - 1) / from_rate;
    if (wanted * c > std::numeric_limits<std::size_t>::max() / sizeof(float))
        return R::failure(fmt::format("Invalid resampler input: {} frames do not fit at {} Hz", frames, to_rate));
    const auto out_frames = static_cast<std::size_t>(wanted);

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(from_rate, to_rate, c, &error, &io, &quality, nullptr);
    if (!soxr || error) {
        if (soxr) soxr_delete(soxr);
        return R::failure(fmt::format("Failed to create resampler: {}", error ? error : "unknown error"));
    }

    // Room for a little more than asked: the converter may give a frame beyond the ceiling.
    std::vector<float> out((out_frames + 16) * c, 0.0f);
    // Fed in slices: the converter copies its input into a buffer of its own.
    constexpr std::size_t kSliceFrames = 16384;
    const std::size_t room = out_frames + 16;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    // Advances by what soxr reports as taken and written, since a call may use less than the slice
    // or give nothing yet.
    while (!error && consumed < frames && produced < room) {
        const std::size_t slice = std::min(kSliceFrames, static_cast<std::size_t>(frames - consumed));
        std::size_t in_done = 0, out_done = 0;
        error = soxr_process(soxr, samples.data() + consumed * c, slice, &in_done, out.data() + produced * c,
                             room - produced, &out_done);
        consumed += in_done;
        produced += out_done;
    }
    // A null input marks the end, and soxr then hands over the frames it held back, until a call
    // yields none.
    while (!error && produced < room) {
        std::size_t out_done = 0;
        error = soxr_process(soxr, nullptr, 0, nullptr, out.data() + produced * c, room - produced, &out_done);
        if (out_done == 0) break;
        produced += out_done;
    }
    soxr_delete(soxr);
    if (error) return R::failure(fmt::format("Failed to resample: {}", error));
    // Cuts surplus frames; if soxr gave fewer, the zeros from the allocation remain as silence.
    out.resize(out_frames * c);
    return out;
}

// Identical channels give minus infinity, exactly opposite ones plus infinity, and silence 0/0,
// which is NaN like input shorter than a frame.
float side_mid_ratio_db(std::span<const float> stereo) {
    double side = 0, mid = 0;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
        const double l = stereo[i], r = stereo[i + 1];
        side += (l - r) * (l - r);
        mid += (l + r) * (l + r);
    }
    if (stereo.size() < 2) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(10 * std::log10(side / mid));
}

Result<double> read_wav_duration(const std::filesystem::path& path) {
    using R = Result<double>;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return R::failure(fmt::format("Failed to open {}: {}", path.string(), system_error_text(errno)));
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) {
        // Saved first, because fclose may overwrite errno.
        const int err = errno;
        std::fclose(file);
        return R::failure(fmt::format("Failed to read {}: {}", path.string(), system_error_text(err)));
    }
    auto header = read_wav_header(file);
    std::fclose(file);
    if (!header) return R::failure(fmt::format("Failed to read the WAV header of {}: {}", path.string(), header.error()));
    // Rounds up to whole bytes: 12 bits take 2, 24 bits take 3.
    const unsigned bytes_per_sample = header->bits_per_sample <= 8 ? 1u : (header->bits_per_sample + 7u) / 8u;
    const std::uint64_t by_size = static_cast<std::uint64_t>(st.st_size) / bytes_per_sample;
    // Caps the header's count by what the file size could hold, so an overstated header cannot
    // inflate the duration. The size includes the header bytes, so the cap is slightly generous.
    // 96000 samples in two channels at 48000 Hz give 1 s.
    const std::uint64_t samples = std::min(by_size, header->data_samples);
    const double per_second = static_cast<double>(header->channels) * header->sample_rate;
    if (per_second == 0) return 0.0;
    return static_cast<double>(samples) / per_second;
}

}  // namespace tsn::sound
