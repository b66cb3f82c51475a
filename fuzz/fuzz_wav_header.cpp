// The WAV header reader on a file held in memory.
#include "application/sound/wav.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;  // fmemopen takes no empty buffer
    std::FILE* file = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file) return 0;
    auto header = tsn::sound::read_wav_header(file);
    std::fclose(file);
    if (header) {
        if (header->channels == 0 || header->bits_per_sample == 0) std::abort();
        if (header->data_offset > size) std::abort();
    }
    return 0;
}
