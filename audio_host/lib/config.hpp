#pragma once
// Requested and offered stream configurations.

#include "audio_host/lib/sample_format.hpp"

#include <atomic>
#include <cstdint>
#include <variant>

namespace tsn::platform::audio {
struct RenderRewrite;
struct CycleMark;
}

namespace tsn::audio_host {

// BufferSize: Default (the platform chooses) or a number of frames.
struct BufferSize {
    enum class Kind : std::uint8_t { Default, Frames };
    Kind kind = Kind::Default;
    std::uint32_t frames = 0;
    static BufferSize default_size() { return {}; }
    static BufferSize of_frames(std::uint32_t n) { return {Kind::Frames, n}; }
    friend bool operator==(const BufferSize&, const BufferSize&) = default;
};

// BufferSizeRange: Known {min, max} in frames, or Unknown.
struct BufferSizeRange {
    enum class Kind : std::uint8_t { Known, Unknown };
    Kind kind = Kind::Unknown;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    static BufferSizeRange unknown() { return {}; }
    static BufferSizeRange known(std::uint32_t lo, std::uint32_t hi) { return {Kind::Known, lo, hi}; }
    bool is_known() const { return kind == Kind::Known; }
    friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// What a caller asks for.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    BufferSize buffer_size;
    // Render: frames (at 48000 Hz) the client's source has made ready so far, and of those the
    // frames the client has taken. With both, while the recordings run, the stream writes no
    // further ahead of the source than it has ready, after a stall of the sound server too.
    // Null: as the recordings arrive.
    const std::atomic<std::uint64_t>* render_pace = nullptr;
    const std::atomic<std::uint64_t>* render_taken = nullptr;
    // Render: where the callback offers a replacement for what it wrote last, for a backend that
    // can write over the server's queue (a sound that starts then plays at once). Null: none.
    platform::audio::RenderRewrite* render_rewrite = nullptr;
    // Where a backend that runs the capture and the render in one cycle of its own marks the
    // cycles it drives each in, so that the render can tell that this cycle's capture came
    // first. Null: none.
    platform::audio::CycleMark* cycle_mark = nullptr;
    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One concrete format a device offers.
struct SupportedConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    BufferSizeRange buffer_size;
    SampleFormat sample_format = SampleFormat::F32;
    StreamConfig config() const { return {channels, sample_rate, BufferSize::default_size()}; }
    friend bool operator==(const SupportedConfig&, const SupportedConfig&) = default;
};

// One entry of a device's list of supported configurations.
struct SupportedConfigRange {
    BufferSizeRange buffer_size;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
    friend bool operator==(const SupportedConfigRange&, const SupportedConfigRange&) = default;
};

}  // namespace tsn::audio_host
