#pragma once
// Audio decoding by content probing (no file-name hint), on top of the FFmpeg libraries.
//
//   auto file = open_sound_file(path);            // "the system's error text" on failure
//   auto decoder = AudioDecoder::open(std::move(*file));   // "the decoder's error text"
//   std::vector<float> samples = collect_samples(**decoder);

#include "application/sound/sound_files.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn::sound {

// An open file descriptor, closed when dropped.
class SoundFile {
public:
    explicit SoundFile(int fd) : fd_(fd) {}
    SoundFile(SoundFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SoundFile& operator=(SoundFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    SoundFile(const SoundFile&) = delete;
    ~SoundFile();
    int fd() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

Result<SoundFile> open_sound_file(const std::filesystem::path& path);

// Bytes read front to back as they arrive (a download in progress); no seeking.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Bytes copied into `into` (0 at the end of the stream), or the error's text.
    virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

class AudioDecoder {
public:
    // Probes the file's content and opens its first audio stream.
    static Result<std::unique_ptr<AudioDecoder>> open(SoundFile file);
    // The same over a byte stream; the extension and MIME type hint at the container. A read
    // error while probing is the failure's text; later it ends the stream.
    static Result<std::unique_ptr<AudioDecoder>> open_stream(std::shared_ptr<ByteStream> bytes,
                                                             std::string_view extension, std::string_view mime);
    ~AudioDecoder();

    std::uint32_t sample_rate() const;  // never 0
    std::uint16_t channels() const;     // at least 1
    // The container's stated duration, when it gives one.
    std::optional<double> total_duration() const;

    // The next decoded samples, interleaved 32-bit floats; empty once the stream is over. A
    // damaged packet is skipped; a read error ends the stream. Valid until the next call.
    std::span<const float> next_block();

    struct Impl;

private:
    explicit AudioDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Every remaining sample of the decoder; one that is not finite becomes 0, the others are
// clamped to -1..1. `on_fraction`, when given and the container states its duration, hears the
// share of it decoded so far (0..1) after each block.
std::vector<float> collect_samples(AudioDecoder& decoder, const std::function<void(double)>& on_fraction = {});

struct DecodedFile {
    std::vector<float> samples;  // interleaved, as the file has them
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<double> stated_duration;  // what the container says, when it says
};

// Opens the file, probes it and collects all its samples. Fails with "Failed to open file: {}",
// `decode_failure` followed by the decoder's text, or "Audio file contains no samples".
Result<DecodedFile> read_whole_sound(const std::filesystem::path& path, std::string_view decode_failure,
                                     const std::function<void(double)>& on_fraction = {});

}  // namespace tsn::sound
