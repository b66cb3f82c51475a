#pragma once
// The DeepFilterNet3 golden data beside the weights the build took in, and its WAV files.

#include "application/sound/wav.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace tsn::noise_test {

// The golden folder, or empty when the build has none.
inline std::filesystem::path golden_dir() {
#ifdef TSN_DEEPFILTER_GOLDEN_DIR
    return TSN_DEEPFILTER_GOLDEN_DIR;
#else
    return {};
#endif
}

// The samples of a mono 32-bit float WAV.
inline std::vector<float> read_wav(const std::filesystem::path& path) {
    std::vector<float> samples;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return ADD_FAILURE() << "cannot open " << path, samples;
    const auto h = sound::read_wav_header(f);
    if (!h || h->channels != 1 || h->sample_format != sound::WavSampleFormat::Float || h->bits_per_sample != 32 ||
        std::fseek(f, static_cast<long>(h->data_offset), SEEK_SET) != 0) {
        ADD_FAILURE() << path << " is not a mono float WAV";
    } else {
        samples.resize(h->data_samples);
        samples.resize(std::fread(samples.data(), sizeof(float), samples.size(), f));
    }
    std::fclose(f);
    return samples;
}

}  // namespace tsn::noise_test
