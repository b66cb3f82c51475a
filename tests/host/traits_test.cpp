/*
 * Checks what lies between a device buffer and a typed user callback: the format check on a sample
 * block, playback instants kept from going back, 24-bit alignment, silence patterns and the
 * conversion of float previews. Callbacks receive a SampleBlock, and a format that differs from
 * the callback's type is refused before user code runs.
 */
#include "audio_host/traits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tsn::audio_host;

TEST(TypedCallbacks, PlaybackInstantNeverGoesBack) {
    std::vector<StreamInstant> seen;
    auto cb = make_output_callback<float>([&](std::span<float> s, const PlaybackTimestamp& t) {
        EXPECT_EQ(s.size(), 4u);
        seen.push_back(t.playback);
    });
    float buf[4] = {};
    SampleBlock block{buf, 4, SampleFormat::F32};
    // The third instant is 6 ms earlier than the second and is raised to it. The huge one is
    // capped at the largest nanosecond count, and since that becomes the new lower limit, the
    // final {6, 0} comes out as the cap too.
    for (StreamInstant p : {StreamInstant{5, 0}, StreamInstant{5, 10'000'000}, StreamInstant{5, 4'000'000},
                            StreamInstant{UINT64_MAX, 0}, StreamInstant{6, 0}})
        EXPECT_TRUE(cb->call(block, PlaybackTimestamp{{1, 0}, p}));
    const StreamInstant top{18'446'744'073, 709'551'615};
    EXPECT_EQ(seen, (std::vector<StreamInstant>{{5, 0}, {5, 10'000'000}, {5, 10'000'000}, top, top}));
}

TEST(TypedCallbacks, WrongFormatEndsWithoutCalling) {
    int calls = 0;
    auto out = make_output_callback<std::int16_t>([&](std::span<std::int16_t>, const PlaybackTimestamp&) { ++calls; });
    auto in = make_input_callback<I24>([&](std::span<const I24> s, const CaptureTimestamp&) {
        ++calls;
        EXPECT_EQ(s[0].value, -1);
    });
    std::int32_t words[2] = {-1, 0};
    SampleBlock f32{words, 2, SampleFormat::F32};
    EXPECT_FALSE(out->call(f32, {}));
    EXPECT_FALSE(in->call(f32, {}));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(in->call(SampleBlock{words, 2, SampleFormat::I24}, {}));
    EXPECT_EQ(calls, 1);
    // A view of the wrong type is empty and does not reinterpret the words.
    EXPECT_TRUE((SampleBlock{words, 2, SampleFormat::I24}.view<const float>().empty()));
    EXPECT_EQ((SampleBlock{words, 2, SampleFormat::I24}.view<I24>().size()), 2u);
}

TEST(SampleFormats, TwentyFourBitContainersAndSilence) {
    std::uint32_t device[2] = {0xFFFFFF00u, 0x7FFFFF00u};
    std::int32_t cb[2];
    i24_from_device(device, cb, 2);
    EXPECT_EQ(cb[0], -1);
    EXPECT_EQ(cb[1], 8388607);
    i24_to_device(cb, 2);
    EXPECT_EQ(static_cast<std::uint32_t>(cb[0]), 0xFFFFFF00u);

    struct Case {
        SampleFormat f;
        std::size_t width;
        std::uint64_t silence;
    };
    const Case cases[] = {
        {SampleFormat::U8, 1, 0x80},       {SampleFormat::U16, 2, 0x8000},     {SampleFormat::U24, 4, 0x00800000},
        {SampleFormat::U32, 4, 0x80000000}, {SampleFormat::U64, 8, 0x8000000000000000ull},
        {SampleFormat::DsdU16, 2, 0x6969}, {SampleFormat::I24, 4, 0},          {SampleFormat::F64, 8, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sample_size(c.f), c.width);
        // The starting pattern differs from each expected silence, so bytes left unwritten show
        // up.
        std::uint64_t v = 0xAAAAAAAAAAAAAAAAull;
        fill_silence(&v, c.width, c.f);
        // A shift by 64 bits is undefined in C++, so the 8-byte width gets its mask separately.
        const std::uint64_t mask = c.width == 8 ? ~0ull : ((1ull << (8 * c.width)) - 1);
        EXPECT_EQ(v & mask, c.silence) << sample_format_name(c.f);
    }
    EXPECT_EQ(sample_format_name(SampleFormat::F32), "f32");
}

TEST(PreviewConversion, FromFloat) {
    const float nan = std::nanf("");
    // 1.0 scales to 32768, one past the largest value, and is clamped to 32767. NaN becomes the
    // format's silence in the integer cases below: 0 for I16, 128 for U8.
    EXPECT_EQ(preview_sample<std::int16_t>(1.0f), 32767);
    EXPECT_EQ(preview_sample<std::int16_t>(-1.0f), -32768);
    EXPECT_EQ(preview_sample<std::int16_t>(0.5f), 16384);
    EXPECT_EQ(preview_sample<std::int16_t>(2.0f), 32767);
    EXPECT_EQ(preview_sample<std::int16_t>(nan), 0);
    EXPECT_EQ(preview_sample<std::uint8_t>(0.0f), 128);
    EXPECT_EQ(preview_sample<std::uint8_t>(-1.0f), 0);
    EXPECT_EQ(preview_sample<std::uint8_t>(1.0f), 255);
    EXPECT_EQ(preview_sample<std::uint8_t>(nan), 128);
    EXPECT_EQ(preview_sample<I24>(1.0f).value, 8388607);
    EXPECT_EQ(preview_sample<I24>(-1.0f).value, -8388608);
    EXPECT_EQ(preview_sample<I24>(1.5f).value, 8388607);
    EXPECT_EQ(preview_sample<std::int32_t>(1.0f), 2147483647);
    EXPECT_EQ(preview_sample<std::int32_t>(-1.0f), -2147483647 - 1);
    EXPECT_EQ(preview_sample<std::uint32_t>(-1.0f), 0u);
    EXPECT_EQ(preview_sample<std::uint32_t>(1.0f), 4294967295u);
    EXPECT_EQ(preview_sample<std::int64_t>(1.0f), INT64_MAX);
    EXPECT_EQ(preview_sample<std::uint64_t>(-1.0f), 0u);
    // -0.999 * 128 is about -127.87, which rounding would turn into -128.
    EXPECT_EQ(preview_sample<std::int8_t>(-0.999f), -127);  // truncated toward zero
    EXPECT_EQ(preview_sample<float>(1.5f), 1.5f);
    EXPECT_TRUE(std::isnan(preview_sample<float>(nan)));
    EXPECT_EQ(preview_sample<double>(0.25f), 0.25);
}

TEST(PreviewConversion, EmptyMixerWritesSilence) {
    struct Mixer {
        int left = 0;
        float next_sample() { return left > 0 ? (--left, 0.5f) : 0.0f; }
        bool has_source() const { return left > 0; }
    };
    PreviewDataCallback<std::uint16_t, Mixer> u16{Mixer{}};
    std::vector<std::uint16_t> a(4, 1);
    u16(a, {});
    EXPECT_EQ(a, (std::vector<std::uint16_t>(4, 32768)));
    // Three samples are left but two are heard: the sample that drains the mixer leaves has_source
    // false, and silence is written in its place. The buffer ends in zeros, not in its old 1.0
    // values.
    PreviewDataCallback<float, Mixer> f32{Mixer{3}};
    std::vector<float> b(4, 1.0f);
    f32(b, {});
    EXPECT_EQ(b, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
}
