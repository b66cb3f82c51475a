#pragma once
// Our own WAV writer (32-bit float or 16-bit integer, extensible format) and WAV header reader.

#include "application/sound/sound_files.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tsn::sound {

// Size of the header the writer puts before the samples.
inline constexpr std::size_t kWavHeaderBytes = 68;

// The 68-byte header of a 32-bit float WAV file of `data_bytes` bytes of samples.
std::vector<std::uint8_t> float_wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                           std::uint32_t data_bytes);

// The same header for 16-bit integer samples.
std::vector<std::uint8_t> pcm16_wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                           std::uint32_t data_bytes);

// Writes samples, interleaved, through a buffer, as 32-bit floats or, with `pcm16`, as 16-bit
// integers (rounded, clipped to [-1, 1]); `finish` fills in the lengths.
class WavWriter {
public:
    // Takes ownership of `fd`, open for writing at offset 0, and writes the header.
    static Result<WavWriter> start(int fd, std::uint16_t channels, std::uint32_t sample_rate, bool pcm16 = false);

    // Bytes a sample takes in the file.
    static constexpr std::uint64_t sample_bytes(bool pcm16) { return pcm16 ? 2 : 4; }

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    WavWriter(const WavWriter&) = delete;
    ~WavWriter();

    MaybeError write_sample(float sample) {
        if (buffer_.size() + 4 > buffer_.capacity()) {
            if (auto err = flush()) return err;
        }
        if (data_bytes_ > 0xFFFFFFFFull - 4) return std::string("too much data for a WAV file");
        if (pcm16_) {
            // Scaled by 32768, as decoders read 16-bit samples back; NaN gives 0.
            const long scaled = sample == sample ? __builtin_lrintf(sample * 32768.0f) : 0;
            const auto i = static_cast<std::int16_t>(scaled > 32767 ? 32767 : scaled < -32768 ? -32768 : scaled);
            const auto u = static_cast<std::uint16_t>(i);
            buffer_.push_back(static_cast<std::uint8_t>(u));
            buffer_.push_back(static_cast<std::uint8_t>(u >> 8));
            data_bytes_ += 2;
            return std::nullopt;
        }
        std::uint32_t bits;
        std::memcpy(&bits, &sample, 4);
        for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        data_bytes_ += 4;
        return std::nullopt;
    }

    // Writes what is buffered and fills in the RIFF and data lengths.
    MaybeError finish();

    int fd() const { return fd_; }
    std::uint64_t data_bytes() const { return data_bytes_; }

private:
    WavWriter(int fd, bool pcm16);
    MaybeError flush();

    int fd_ = -1;
    bool pcm16_ = false;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t data_bytes_ = 0;
};

enum class WavSampleFormat : std::uint8_t { Int, Float };

struct WavHeader {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    WavSampleFormat sample_format = WavSampleFormat::Int;
    std::uint64_t data_offset = 0;  // first byte of the samples
    std::uint64_t data_samples = 0;  // samples in the data chunk, all channels together
};

// Reads the header up to the start of the data chunk through an 8 KiB buffer.
Result<WavHeader> read_wav_header(std::FILE* file);

}  // namespace tsn::sound
