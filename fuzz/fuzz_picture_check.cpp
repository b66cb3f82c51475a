// The check that a pad's new picture decodes, on bytes from any file or download.
#include "application/images/picture_check.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every decoder path, on pictures small enough to decode in milliseconds under the sanitizers.
    auto fault = tsn::images::picture_fault({data, size}, {.max_pixels = 1'000'000, .max_decoded_bytes = 16 << 20});
    if (fault && fault->empty()) std::abort();
    return 0;
}
