/*
 * Writes WAV files of float or 16-bit samples and reads the header of a WAV file up to its sample
 * data. WavWriter::start takes over a descriptor and writes a header whose sizes are still 0;
 * samples gather in a buffer that flush empties, and finish must come last to fill in the sizes.
 * read_wav_header walks the chunks through a HeaderReader, which counts the bytes it consumes, and
 * returns the sample format with the place and number of the samples.
 */
#include "application/sound/wav.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace tsn::sound {

static_assert(std::endian::native == std::endian::little, "the WAV writer stores samples as they lie in memory");

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

MaybeError write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what it took; a call
        // interrupted by a signal before it wrote anything is repeated.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error_text(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

MaybeError write_at(int fd, std::uint64_t offset, std::uint32_t value) {
    std::uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    std::size_t done = 0;
    while (done < 4) {
        // pwrite leaves the descriptor's own position alone, so patching the header does not
        // disturb where ordinary writes go on.
        const ssize_t n = ::pwrite(fd, le + done, 4 - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error_text(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// IEEE float sub-format 00000003-0000-0010-8000-00AA00389B71, in its stored byte order.
constexpr std::uint8_t kFloatSubFormat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Shared by both sub-formats: it equals the last 14 bytes of kFloatSubFormat, so the first two
// bytes alone tell integer (1) from float (3).
constexpr std::uint8_t kPcmSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

namespace {

std::vector<std::uint8_t> extensible_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_bytes,
                                            bool pcm16) {
    const unsigned bytes = pcm16 ? 2u : 4u;
    std::vector<std::uint8_t> h;
    h.reserve(kWavHeaderBytes);
    put_tag(h, "RIFF");
    // The RIFF size leaves out the 8 bytes of the tag and the size itself. The header is 68 bytes
    // long, so 1000 bytes of data give 1060.
    put32(h, static_cast<std::uint32_t>(kWavHeaderBytes - 8 + data_bytes));
    put_tag(h, "WAVE");
    put_tag(h, "fmt ");
    // The fmt chunk is 40 bytes: 16 of basic fields, a 2-byte length and the 22-byte extension,
    // itself 2 for the valid bits, 4 for the channel mask and 16 for the sub-format.
    put32(h, 40);
    put16(h, 0xFFFE);
    put16(h, channels);
    put32(h, sample_rate);
    put32(h, sample_rate * channels * bytes);
    put16(h, static_cast<std::uint16_t>(channels * bytes));
    put16(h, static_cast<std::uint16_t>(bytes * 8));
    put16(h, 22);
    put16(h, static_cast<std::uint16_t>(bytes * 8));
    // One speaker bit per channel from the lowest up: 2 channels give 0x3, 6 give 0x3F. Channels
    // past the 18th get no bit.
    const unsigned mask_bits = channels < 18 ? channels : 18;
    put32(h, mask_bits >= 32 ? 0xFFFFFFFFu : ((1u << mask_bits) - 1u));
    if (pcm16) {
        put16(h, 1);
        h.insert(h.end(), std::begin(kPcmSubFormatTail), std::end(kPcmSubFormatTail));
    } else {
        h.insert(h.end(), std::begin(kFloatSubFormat), std::end(kFloatSubFormat));
    }
    put_tag(h, "data");
    put32(h, data_bytes);
    return h;
}

}  // namespace

std::vector<std::uint8_t> float_wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                           std::uint32_t data_bytes) {
    return extensible_header(channels, sample_rate, data_bytes, false);
}

std::vector<std::uint8_t> pcm16_wav_header(std::uint16_t channels, std::uint32_t sample_rate,
                                           std::uint32_t data_bytes) {
    return extensible_header(channels, sample_rate, data_bytes, true);
}

WavWriter::WavWriter(int fd, bool pcm16) : fd_(fd), pcm16_(pcm16) { buffer_.reserve(kBufferBytes); }

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(other.fd_), pcm16_(other.pcm16_), buffer_(std::move(other.buffer_)), data_bytes_(other.data_bytes_) {
    // Stops the moved-from writer's destructor from closing the descriptor, which now belongs to
    // this one.
    other.fd_ = -1;
}

WavWriter::~WavWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Result<WavWriter> WavWriter::start(int fd, std::uint16_t channels, std::uint32_t sample_rate, bool pcm16) {
    // Built before the header is written, so the descriptor is closed if that write fails.
    WavWriter writer(fd, pcm16);
    const auto header = pcm16 ? pcm16_wav_header(channels, sample_rate, 0) : float_wav_header(channels, sample_rate, 0);
    if (auto err = write_all(fd, header.data(), header.size())) return Result<WavWriter>::failure(*err);
    return Result<WavWriter>(std::move(writer));
}

MaybeError WavWriter::flush() {
    if (buffer_.empty()) return std::nullopt;
    auto err = write_all(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return err;
}

MaybeError WavWriter::finish() {
    if (auto err = flush()) return err;
    // The field holds 32 bits; normalize_to_wav keeps its files within 1 GiB, well below that.
    const auto data = static_cast<std::uint32_t>(data_bytes_);
    if (auto err = write_at(fd_, 4, static_cast<std::uint32_t>(kWavHeaderBytes - 8) + data)) return err;
    return write_at(fd_, kWavHeaderBytes - 4, data);
}

namespace {

class HeaderReader {
public:
    // setvbuf has to come before the first read, so the stream must be freshly opened.
    explicit HeaderReader(std::FILE* file) : file_(file) { std::setvbuf(file_, nullptr, _IOFBF, 8192); }

    // False at the end of the file or on a read error (`error` tells which).
    bool bytes(std::uint8_t* out, std::size_t n) {
        const std::size_t got = std::fread(out, 1, n, file_);
        offset_ += got;
        if (got == n) return true;
        error = std::ferror(file_) ? system_error_text(errno) : std::string("unexpected end of file");
        return false;
    }
    bool skip(std::uint64_t n) {
        // Reads the bytes instead of seeking, so a chunk cut short is noticed here; a seek beyond
        // the end would succeed.
        std::uint8_t sink[512];
        while (n > 0) {
            const std::size_t step = n < sizeof sink ? static_cast<std::size_t>(n) : sizeof sink;
            if (!bytes(sink, step)) return false;
            n -= step;
        }
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::uint8_t b[2];
        if (!bytes(b, 2)) return false;
        v = static_cast<std::uint16_t>(b[0] | b[1] << 8);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint8_t b[4];
        if (!bytes(b, 4)) return false;
        // The casts come before the shifts because a byte promotes to int, where a top byte of
        // 0x80 or more would shift into the sign bit.
        v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        return true;
    }
    bool tag(char (&out)[5]) {
        out[4] = 0;
        return bytes(reinterpret_cast<std::uint8_t*>(out), 4);
    }
    std::uint64_t offset() const { return offset_; }

    std::string error;

private:
    std::FILE* file_;
    std::uint64_t offset_ = 0;
};

}  // namespace

Result<WavHeader> read_wav_header(std::FILE* file) {
    using R = Result<WavHeader>;
    HeaderReader in(file);
    char tag[5];
    std::uint32_t size = 0;
    if (!in.tag(tag)) return R::failure(in.error);
    if (std::memcmp(tag, "RIFF", 4) != 0) return R::failure("no RIFF tag found");
    // The RIFF size is read past but not checked; the walk below goes by the chunks alone until it
    // meets the data chunk or fails.
    if (!in.u32(size) || !in.tag(tag)) return R::failure(in.error);
    if (std::memcmp(tag, "WAVE", 4) != 0) return R::failure("no WAVE tag found");

    WavHeader h;
    bool have_format = false;
    for (;;) {
        if (!in.tag(tag) || !in.u32(size)) return R::failure(in.error);
        if (std::memcmp(tag, "fmt ", 4) == 0) {
            if (size < 16) return R::failure(fmt::format("invalid fmt chunk size {}", size));
            std::uint16_t format = 0, block_align = 0;
            std::uint32_t byte_rate = 0;
            if (!in.u16(format) || !in.u16(h.channels) || !in.u32(h.sample_rate) || !in.u32(byte_rate) ||
                !in.u16(block_align) || !in.u16(h.bits_per_sample))
                return R::failure(in.error);
            // What remains after the 16 basic bytes: 2 for an 18-byte chunk, 24 for a 40-byte one,
            // which the extension then uses up.
            std::uint64_t rest = size - 16;
            if (format == 0xFFFE) {
                std::uint16_t cb_size = 0, valid_bits = 0;
                std::uint32_t mask = 0;
                std::uint8_t sub[16];
                if (size < 40) return R::failure(fmt::format("invalid extensible fmt chunk size {}", size));
                if (!in.u16(cb_size) || !in.u16(valid_bits) || !in.u32(mask) || !in.bytes(sub, 16))
                    return R::failure(in.error);
                rest -= 24;
                if (std::memcmp(sub + 2, kPcmSubFormatTail, 14) != 0 || (sub[0] != 1 && sub[0] != 3) || sub[1] != 0)
                    return R::failure("unsupported sub-format");
                format = sub[0];
            }
            if (format == 1) h.sample_format = WavSampleFormat::Int;
            else if (format == 3) h.sample_format = WavSampleFormat::Float;
            else return R::failure(fmt::format("unsupported format tag {}", format));
            if (h.channels == 0) return R::failure("no channels");
            if (h.bits_per_sample == 0) return R::failure("zero bits per sample");
            // Chunks are padded to an even length that the size does not count, so a size of 17 is
            // followed by one more byte.
            if (!in.skip(rest + (size & 1))) return R::failure(in.error);
            have_format = true;
        } else if (std::memcmp(tag, "data", 4) == 0) {
            // The sample count below needs bits_per_sample, so the format has to be known by now.
            if (!have_format) return R::failure("the data chunk comes before the fmt chunk");
            // Rounds up to whole bytes: 12 bits take 2, 24 take 3.
            const unsigned bytes_per_sample = h.bits_per_sample <= 8 ? 1u : (h.bits_per_sample + 7u) / 8u;
            // Counted by the reader, since buffering may have moved the descriptor itself further
            // on.
            h.data_offset = in.offset();
            // All channels count together, and a partial sample at the end is dropped: 1001 bytes
            // of 16-bit data give 500.
            h.data_samples = size / bytes_per_sample;
            return h;
        } else if (!in.skip(static_cast<std::uint64_t>(size) + (size & 1))) {
            // The skip length is widened to 64 bits first, as 0xFFFFFFFF plus its pad byte would
            // wrap to 0.
            return R::failure(in.error);
        }
    }
}

}  // namespace tsn::sound
