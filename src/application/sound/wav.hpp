#pragma once
// Our own WAV writer (32-bit float, extensible format) and WAV header reader.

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

// Writes 32-bit float samples, interleaved, through a buffer; `finish` fills in the lengths.
class WavWriter {
public:
    // Takes ownership of `fd`, open for writing at offset 0, and writes the header.
    static Result<WavWriter> start(int fd, std::uint16_t channels, std::uint32_t sample_rate);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    WavWriter(const WavWriter&) = delete;
    ~WavWriter();

    MaybeError write_sample(float sample) {
        if (buffer_.size() + 4 > buffer_.capacity()) {
            if (auto err = flush()) return err;
        }
        if (data_bytes_ > 0xFFFFFFFFull - 4) return std::string("too much data for a WAV file");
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
    explicit WavWriter(int fd);
    MaybeError flush();

    int fd_ = -1;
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
