// The sound decoder on bytes held in memory, as a web preview streams them. The first byte picks
// the container hint; the rest is the stream.
#include "application/sound/sound_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Borrows the bytes without copying them, so they must outlive the stream.
class MemoryStream : public tsn::sound::ByteStream {
public:
    MemoryStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    tsn::sound::Result<std::size_t> read(std::span<std::uint8_t> into) override {
        // at_ never passes size_, so the subtraction cannot wrap. At the end n is 0, and the read
        // returns 0 bytes rather than an error.
        const std::size_t n = std::min(into.size(), size_ - at_);
        if (n) std::memcpy(into.data(), data_ + at_, n);
        at_ += n;
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::string_view kHints[][2] = {
    {"", ""}, {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"flac", "audio/flac"},
    {"m4a", "audio/mp4"}, {"webm", "audio/webm"}, {"opus", "audio/ogg"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte is taken modulo the table's 8 rows: 10 gives row 2, mp3. The hint need not
    // match the stream.
    const auto& hint = kHints[data[0] % std::size(kHints)];
    auto decoder = tsn::sound::AudioDecoder::open_stream(std::make_shared<MemoryStream>(data + 1, size - 1), hint[0],
                                                         hint[1]);
    if (!decoder) return 0;
    if ((*decoder)->sample_rate() == 0 || (*decoder)->channels() == 0) std::abort();
    (void)(*decoder)->total_duration();
    std::size_t samples = 0;
    // Ends at an empty block or once 4194304 samples are counted, so a small input that decodes to
    // very long sound cannot hold up the run. The last block may overshoot.
    for (auto block = (*decoder)->next_block(); !block.empty() && samples < (1u << 22);
         block = (*decoder)->next_block()) {
        if (block.size() % (*decoder)->channels() != 0) std::abort();
        samples += block.size();
    }
    return 0;
}
