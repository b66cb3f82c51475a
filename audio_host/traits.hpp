#pragma once
// Raw sample blocks, the sample types that view them, and the typed wrappers in which stream
// builders enclose data callbacks.
//
// A stream thread holds its callback as an OutputDataCallback / InputDataCallback and calls it
// with a SampleBlock; the wrapper checks the block's format once and hands the callback a span
// of its own sample type (the block itself, not a copy).
//
//   auto cb = make_output_callback<float>([](std::span<float> out, const PlaybackTimestamp& t) { ... });
//
// 24-bit samples reach callbacks low-aligned and sign-extended in 4-byte words (I24/U24); the
// stream thread moves them to and from the device's container with the shift helpers below.

#include "audio_host/lib/sample_format.hpp"
#include "audio_host/timestamp.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace tsn::audio_host {

// A signed 24-bit sample in a 4-byte word.
struct I24 {
    std::int32_t value = 0;
    friend bool operator==(const I24&, const I24&) = default;
};
// An unsigned 24-bit sample in a 4-byte word (zero level 8388608).
struct U24 {
    std::uint32_t value = 0;
    friend bool operator==(const U24&, const U24&) = default;
};

template <class T>
struct SampleTraits;
template <> struct SampleTraits<std::int8_t> { static constexpr SampleFormat format = SampleFormat::I8; };
template <> struct SampleTraits<std::int16_t> { static constexpr SampleFormat format = SampleFormat::I16; };
template <> struct SampleTraits<I24> { static constexpr SampleFormat format = SampleFormat::I24; };
template <> struct SampleTraits<std::int32_t> { static constexpr SampleFormat format = SampleFormat::I32; };
template <> struct SampleTraits<std::int64_t> { static constexpr SampleFormat format = SampleFormat::I64; };
template <> struct SampleTraits<std::uint8_t> { static constexpr SampleFormat format = SampleFormat::U8; };
template <> struct SampleTraits<std::uint16_t> { static constexpr SampleFormat format = SampleFormat::U16; };
template <> struct SampleTraits<U24> { static constexpr SampleFormat format = SampleFormat::U24; };
template <> struct SampleTraits<std::uint32_t> { static constexpr SampleFormat format = SampleFormat::U32; };
template <> struct SampleTraits<std::uint64_t> { static constexpr SampleFormat format = SampleFormat::U64; };
template <> struct SampleTraits<float> { static constexpr SampleFormat format = SampleFormat::F32; };
template <> struct SampleTraits<double> { static constexpr SampleFormat format = SampleFormat::F64; };

// Interleaved samples handed to a data callback: `len` samples (frames × channels).
struct SampleBlock {
    void* data = nullptr;
    std::uint64_t len = 0;
    SampleFormat format = SampleFormat::F32;

    // A view as T, only when T's format is the block's.
    template <class T>
    std::span<T> view() const {
        if (SampleTraits<std::remove_const_t<T>>::format != format) return {};
        return {static_cast<T*>(data), static_cast<std::size_t>(len)};
    }
    template <class T>
    bool is() const { return SampleTraits<std::remove_const_t<T>>::format == format; }
};

// Reports a block whose format is not the wrapper's; the stream thread then ends.
void report_wrong_sample_type() noexcept;

// The call interface a render stream thread holds. false: the thread must end.
class OutputDataCallback {
public:
    virtual ~OutputDataCallback() = default;
    virtual SampleFormat format() const noexcept = 0;
    virtual bool call(SampleBlock& block, const PlaybackTimestamp& timestamp) noexcept = 0;
};

// The call interface a capture stream thread holds. false: the thread must end.
class InputDataCallback {
public:
    virtual ~InputDataCallback() = default;
    virtual SampleFormat format() const noexcept = 0;
    virtual bool call(const SampleBlock& block, const CaptureTimestamp& timestamp) noexcept = 0;
};

// Wraps a render callback `void(std::span<T>, const PlaybackTimestamp&)`; the playback instant
// it sees never goes backwards.
template <class T, class F>
class TypedOutputCallback final : public OutputDataCallback {
public:
    explicit TypedOutputCallback(F callback) : callback_(std::move(callback)) {}
    SampleFormat format() const noexcept override { return SampleTraits<T>::format; }
    bool call(SampleBlock& block, const PlaybackTimestamp& timestamp) noexcept override {
        const StreamInstant playback = StreamInstant::advance(latest_playback_, timestamp.playback);
        if (block.format != SampleTraits<T>::format) {
            report_wrong_sample_type();
            return false;
        }
        callback_(std::span<T>(static_cast<T*>(block.data), static_cast<std::size_t>(block.len)),
                  PlaybackTimestamp{timestamp.callback, playback});
        return true;
    }
    std::uint64_t latest_playback() const noexcept { return latest_playback_; }

private:
    F callback_;
    std::uint64_t latest_playback_ = 0;
};

// Wraps a capture callback `void(std::span<const T>, const CaptureTimestamp&)`.
template <class T, class F>
class TypedInputCallback final : public InputDataCallback {
public:
    explicit TypedInputCallback(F callback) : callback_(std::move(callback)) {}
    SampleFormat format() const noexcept override { return SampleTraits<T>::format; }
    bool call(const SampleBlock& block, const CaptureTimestamp& timestamp) noexcept override {
        if (block.format != SampleTraits<T>::format) {
            report_wrong_sample_type();
            return false;
        }
        callback_(std::span<const T>(static_cast<const T*>(block.data), static_cast<std::size_t>(block.len)), timestamp);
        return true;
    }

private:
    F callback_;
};

template <class T, class F>
std::unique_ptr<OutputDataCallback> make_output_callback(F callback) {
    return std::make_unique<TypedOutputCallback<T, F>>(std::move(callback));
}
template <class T, class F>
std::unique_ptr<InputDataCallback> make_input_callback(F callback) {
    return std::make_unique<TypedInputCallback<T, F>>(std::move(callback));
}

// Device container (24 bits high) -> callback form (low, sign-extended): arithmetic >> 8.
inline void i24_from_device(const void* src, void* dst, std::size_t words) noexcept {
    for (std::size_t i = 0; i < words; ++i) {
        std::int32_t v;
        std::memcpy(&v, static_cast<const char*>(src) + i * 4, 4);
        v >>= 8;
        std::memcpy(static_cast<char*>(dst) + i * 4, &v, 4);
    }
}
// Callback form -> device container, in place: << 8.
inline void i24_to_device(void* data, std::size_t words) noexcept {
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t v;
        std::memcpy(&v, static_cast<char*>(data) + i * 4, 4);
        v <<= 8;
        std::memcpy(static_cast<char*>(data) + i * 4, &v, 4);
    }
}

// ---- preview conversion from 32-bit float ----

template <class T>
constexpr T silence_value() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return 128;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return 32768;
    else if constexpr (std::is_same_v<T, U24>) return U24{8388608};
    else if constexpr (std::is_same_v<T, std::uint32_t>) return 2147483648u;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return 9223372036854775808ull;
    else return T{};
}

namespace detail {
// x × scale clamped to lo..hi and truncated toward zero.
inline double clamp_trunc(float x, double scale, double lo, double hi) {
    double v = static_cast<double>(x) * scale;
    v = v < lo ? lo : (v > hi ? hi : v);
    return std::trunc(v);
}
}  // namespace detail

// The preview's value for float x in format T (not-a-number: silence for integer formats).
template <class T>
T preview_sample(float x) {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<double>(x);
    } else {
        if (std::isnan(x)) return silence_value<T>();
        if constexpr (std::is_same_v<T, std::int8_t>) {
            return static_cast<std::int8_t>(detail::clamp_trunc(x, 128.0, -128, 127));
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
            return static_cast<std::int16_t>(detail::clamp_trunc(x, 32768.0, -32768, 32767));
        } else if constexpr (std::is_same_v<T, I24>) {
            return I24{static_cast<std::int32_t>(detail::clamp_trunc(x, 8388608.0, -8388608, 8388607))};
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return static_cast<std::int32_t>(detail::clamp_trunc(x, 2147483648.0, -2147483648.0, 2147483647.0));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            const double v = std::trunc(static_cast<double>(x) * 9223372036854775808.0);
            if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
            if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            return static_cast<std::uint8_t>(preview_sample<std::int8_t>(x) + 128);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
            return static_cast<std::uint16_t>(preview_sample<std::int16_t>(x) + 32768);
        } else if constexpr (std::is_same_v<T, U24>) {
            return U24{static_cast<std::uint32_t>(preview_sample<I24>(x).value + 8388608)};
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return static_cast<std::uint32_t>(preview_sample<std::int32_t>(x)) + 2147483648u;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return static_cast<std::uint64_t>(preview_sample<std::int64_t>(x)) + 9223372036854775808ull;
        }
    }
}

// The preview output's render callback for sample type T over a mixer offering
// `float next_sample()` and `bool has_source() const`. The timestamp is not used.
template <class T, class Mixer>
class PreviewDataCallback {
public:
    explicit PreviewDataCallback(Mixer mixer) : mixer_(std::move(mixer)) {}
    void operator()(std::span<T> out, const PlaybackTimestamp&) {
        for (T& slot : out) {
            const float x = mixer().next_sample();
            slot = mixer().has_source() ? preview_sample<T>(x) : silence_value<T>();
        }
    }

private:
    auto& mixer() {
        if constexpr (requires { *mixer_; mixer_->next_sample(); }) return *mixer_;
        else return mixer_;
    }
    Mixer mixer_;
};

}  // namespace tsn::audio_host
