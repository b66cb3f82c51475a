/*
 * Decodes real fixture files to levelled 48 kHz stereo and checks length, loudness, peak, channel
 * balance and error texts. Separate tests take single steps with numbers that can be worked out by
 * hand: opening and reading files, decoding from a stream, the playback gain, the closing fade and
 * the trim window. The fixture files come from SoundFixtures::get(), which makes them on first
 * use. The silence test also reads the log, which accumulates over the whole process.
 */
#include "application/sound/loudness.hpp"
#include "application/sound/sound_convert.hpp"
#include "application/sound/sound_decode.hpp"
#include "application/sound/sound_decoder.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace tsn::sound {
namespace {

using testing::SoundFixtures;

// Has to equal the target the decoder logs under, since logged() compares the whole string.
constexpr const char* kSoundsTarget = "tessarindo_lib::application::commands::sounds";

// Largest absolute sample over both channels, 0 for an empty sound.
float peak_of(const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

struct FormatCase {
    const char* name;
    // A pointer to member, so the list of cases can be built without making the fixture files; the
    // test applies it to the fixtures once it runs.
    std::filesystem::path SoundFixtures::*file;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

// Every supported container decodes to levelled 48 kHz stereo of the right length.
TEST_P(DecodeFormats, DecodesToLevelledStereoAt48k) {
    const auto& fx = SoundFixtures::get();
    auto decoded = decode_sound(fx.*(GetParam().file));
    ASSERT_TRUE(decoded) << decoded.error();
    const auto& s = *decoded;
    ASSERT_EQ(s.size() % 2, 0u);
    const double seconds = static_cast<double>(s.size() / 2) / 48000;
    // Lossy encoders may pad the start or end, so the length is only compared to within 0.03 s.
    EXPECT_NEAR(seconds, fx.speech_seconds, 0.03);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); }));
    // Mono speech: both channels alike.
    for (std::size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << i;
    // Levelled to -20 LUFS unless the 0.501 peak ceiling held it lower.
    const float lufs = *sound::measure_loudness(s, 48000);
    const float peak = peak_of(s);
    EXPECT_LT(lufs, -19.8f);
    EXPECT_TRUE(lufs > -20.2f || peak > 0.48f) << lufs << " " << peak;
    EXPECT_LT(peak, 0.52f);
    // The last frame is faded to 1/481 of its level.
    EXPECT_LE(std::fabs(s.back()), 0.52f / 481 + 1e-6f);
}

// The last argument turns each case name into the end of the test name, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sound, DecodeFormats,
                         ::testing::Values(FormatCase{"wav", &SoundFixtures::speech_wav},
                                           FormatCase{"mp3", &SoundFixtures::mp3},
                                           FormatCase{"m4a", &SoundFixtures::m4a},
                                           FormatCase{"ogg", &SoundFixtures::ogg},
                                           FormatCase{"opus", &SoundFixtures::opus},
                                           FormatCase{"flac", &SoundFixtures::flac}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeSound, AnswersTheStepThatFailed) {
    const auto& fx = SoundFixtures::get();
    struct Case {
        std::filesystem::path path;
        std::string starts_with;
    } cases[] = {
        {fx.dir / "missing.mp3", "Failed to open file: No such file or directory"},
        {fx.empty, "Failed to decode audio file: "},
        {fx.text_as_mp3, "Failed to decode audio file: "},
        {fx.cut_header_wav, "Failed to decode audio file: "},
        {fx.header_only_wav, "Audio file contains no samples"},
    };
    for (const auto& c : cases) {
        auto r = decode_sound(c.path);
        ASSERT_FALSE(r) << c.path;
        // An expected text ending in ": " is only a prefix; the others must match in full.
        if (c.starts_with.ends_with(": ")) {
            // The prefix, followed by the decoder's reason.
            EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << c.path << ": " << r.error();
            // The prefix alone is not enough: a reason has to follow it.
            EXPECT_GT(r.error().size(), c.starts_with.size()) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.starts_with) << c.path;
        }
    }
}

// A FIFO would block the open (and then the read) forever, /dev/zero never ends.
TEST(SoundFiles, OnlyRegularFilesAreOpened) {
    testing::TempDir dir;
    const auto fifo = dir / "f.wav";
    // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const struct {
        std::filesystem::path path;
        std::string why;
    } cases[] = {{fifo, "Not a regular file"}, {"/dev/zero", "Not a regular file"}, {dir.path(), "Is a directory"}};
    for (const auto& c : cases) {
        // All three entry points give the same reason; only decode_sound puts a prefix before it.
        EXPECT_EQ(read_file_bytes(c.path).error(), c.why) << c.path;
        EXPECT_EQ(open_sound_file(c.path).error(), c.why) << c.path;
        EXPECT_EQ(decode_sound(c.path).error(), "Failed to open file: " + c.why) << c.path;
    }
}

TEST(SoundFiles, ReadsStopAtTheCap) {
    testing::TempDir dir;
    testing::write_text(dir / "five", "12345");
    // The cap is inclusive: five bytes are refused at 4 and read in full at 5.
    EXPECT_EQ(read_file_bytes(dir / "five", 4).error(), "File is too large (over 4 bytes)");
    EXPECT_EQ(open_regular_file(dir / "five", 4).error(), "File is too large (over 4 bytes)");
    ASSERT_TRUE(read_file_bytes(dir / "five", 5));
    EXPECT_EQ(read_file_bytes(dir / "five", 5)->size(), 5u);
}

namespace {

// Hands out its bytes, then fails with `error` (or ends, when there is none).
class ScriptedStream : public ByteStream {
public:
    ScriptedStream(std::vector<std::uint8_t> bytes, std::string error) : bytes_(std::move(bytes)), error_(std::move(error)) {}
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        // Once the bytes are used up, each further read gives the same answer again; 0 bytes means
        // the end of the stream.
        if (at_ == bytes_.size()) {
            if (!error_.empty()) return Result<std::size_t>::failure(error_);
            return std::size_t{0};
        }
        // A read may return less than was asked for, and at_ never passes the end of bytes_.
        const std::size_t n = std::min(into.size(), bytes_.size() - at_);
        std::memcpy(into.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::string error_;
    std::size_t at_ = 0;
};

}  // namespace

// The stream breaks after two bytes, too early to recognise a format. The stream's own error has
// to come through, not a general complaint about the format.
TEST(DecodeStream, AFailedOpenSaysWhy) {
    auto broken = AudioDecoder::open_stream(std::make_shared<ScriptedStream>(std::vector<std::uint8_t>{'I', 'D'},
                                                                             "connection reset"),
                                            "mp3", "audio/mpeg");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "connection reset");
    // A single zero byte: the decoder's own reason.
    auto zero = AudioDecoder::open_stream(std::make_shared<ScriptedStream>(std::vector<std::uint8_t>{0}, ""), "", "");
    ASSERT_FALSE(zero);
    EXPECT_FALSE(zero.error().empty());
}

TEST(DecodeSound, TruncatedFileGivesWhatItHolds) {
    const auto& fx = SoundFixtures::get();
    auto r = decode_sound(fx.truncated_mp3);
    ASSERT_TRUE(r) << r.error();
    const double seconds = static_cast<double>(r->size() / 2) / 48000;
    // The file holds half the bytes of a 128 kbit/s MP3, so roughly half the time; the bounds
    // leave room for tags and a broken last frame.
    EXPECT_GT(seconds, fx.speech_seconds * 0.3);
    EXPECT_LT(seconds, fx.speech_seconds * 0.7);
}

TEST(DecodeSound, ChannelLayoutsAndRates) {
    const auto& fx = SoundFixtures::get();
    // Mono at 44.1 kHz: stereo at 48 kHz, channels equal, side/mid minus infinity.
    auto mono = decode_sound(fx.mono_44k);
    ASSERT_TRUE(mono) << mono.error();
    EXPECT_EQ(mono->size(), 2u * 48000);
    // Minus infinity comes out only if left and right are equal in every frame, so that no side
    // energy is left.
    EXPECT_EQ(side_mid_ratio_db(*mono), -INFINITY);
    // Two different tones stay apart.
    auto stereo = decode_sound(fx.stereo_44k);
    ASSERT_TRUE(stereo) << stereo.error();
    EXPECT_EQ(stereo->size(), 2u * 96000);
    // Two unrelated tones, 440 and 660 Hz, give side and mid about the same energy, a ratio near 0
    // dB. Mixing the channels together would push it far down.
    EXPECT_GT(side_mid_ratio_db(*stereo), -1.0f);
    // 5.1 is folded down to stereo.
    auto surround = decode_sound(fx.surround_51);
    ASSERT_TRUE(surround) << surround.error();
    EXPECT_EQ(surround->size(), 2u * 48000);
}

TEST(DecodeSound, SilenceKeepsGainOne) {
    // This call also installs the capturing sink if nothing has done so yet, so it must come
    // before the decode. Earlier tests may have logged already, hence the count to compare with.
    const auto lines_before = testing::logged(kSoundsTarget, log::Level::Debug).size();
    auto r = decode_sound(SoundFixtures::get().silence);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 2u * 48000);
    EXPECT_EQ(peak_of(*r), 0.0f);
    const auto lines = testing::logged(kSoundsTarget, log::Level::Debug);
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back().rfind("[Audio] Sound: 48000Hz->48000Hz, 2ch, peak=0.000, side/mid=", 0), 0u) << lines.back();
    // With no energy in side or mid the ratio is NaN, and it is logged as such.
    EXPECT_NE(lines.back().find("nan dB"), std::string::npos) << lines.back();
}

// A 1 kHz sine at -30 LUFS with peak 0.0316 is lifted by 10 dB; one at -6 LUFS is lowered to
// -20 LUFS.
TEST(DecodeSound, LevelsTowardsMinus20Lufs) {
    testing::TempDir dir;
    // Both peaks end near 0.1, well under the 0.501 ceiling, so the loudness alone sets the gain.
    for (double amplitude : {0.0316227766, 0.5}) {
        const auto path = dir / "sine.wav";
        testing::write_float_wav(path, 2, 48000, testing::sine(1000, amplitude, 48000, 5 * 48000));
        const float before = *sound::measure_loudness(testing::sine(1000, amplitude, 48000, 5 * 48000), 48000);
        auto r = decode_sound(path);
        ASSERT_TRUE(r) << r.error();
        EXPECT_NEAR(*sound::measure_loudness(*r, 48000), -20.0f, 0.02f) << amplitude;
        // The expected gain is 10^((-20 - before) / 20): from -30 LUFS it is 3.16 and the peak
        // goes from 0.0316 to 0.1; from -6 LUFS it is about 0.2 and 0.5 becomes 0.1.
        EXPECT_NEAR(peak_of(*r), amplitude * std::pow(10.0, (-20.0 - before) / 20.0), 1e-4) << amplitude;
    }
}

TEST(PlaybackGain, LoudnessGainLimitedByPeak) {
    struct Case {
        std::optional<float> lufs;
        float peak;
        float gain;
    } cases[] = {
        {-30.0f, 0.1f, 3.1622777f},  // min(10^0.5, 5.01)
        {-10.0f, 1.0f, 0.31622776f},
        {-10.0f, 0.9f, 0.31622776f},
        {-20.0f, 1.0f, 0.501f},  // the peak ceiling wins
        {-30.0f, 0.0f, 3.1622777f},
        {std::nullopt, 0.9f, 1.0f},
        {std::nullopt, 0.0f, 1.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(playback_gain(c.lufs, c.peak), c.gain, 1e-5f) << c.peak;
}

TEST(FadeOutEnd, FadesTheLast480FramesOrAll) {
    // Shorter than the fade, so the fade covers all 300 frames: frame i is scaled by (300 - i) /
    // 301, the same for both channels.
    std::vector<float> short_sound(2 * 300, 1.0f);
    fade_out_end(short_sound);
    EXPECT_FLOAT_EQ(short_sound[0], 300.0f / 301);
    EXPECT_FLOAT_EQ(short_sound[1], 300.0f / 301);
    EXPECT_FLOAT_EQ(short_sound[598], 1.0f / 301);
    EXPECT_FLOAT_EQ(short_sound[599], 1.0f / 301);

    std::vector<float> long_sound(2 * 480000, 1.0f);
    fade_out_end(long_sound);
    const std::size_t first = 480000 - 480;
    // The frame just before the fade must be untouched, hence the exact comparison.
    EXPECT_EQ(long_sound[2 * (first - 1)], 1.0f);
    EXPECT_FLOAT_EQ(long_sound[2 * first], 480.0f / 481);
    // The last frame is scaled to 1/481 and does not reach zero.
    EXPECT_FLOAT_EQ(long_sound.back(), 1.0f / 481);

    std::vector<float> none;
    fade_out_end(none);
    EXPECT_TRUE(none.empty());
}

TEST(TrimToFrames, SecondsToFrameRange) {
    constexpr std::uint64_t total = 480000;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> start, end;
        TrimWindow want;
    } cases[] = {
        {std::nullopt, std::nullopt, {0, total, false, false}},
        {0.5, 2.0, {24000, 96000, true, true}},
        {1.5, 1.0, {0, total, false, false}},     // reversed: whole sound
        {0.0, 20.0, {0, total, false, false}},    // end beyond the sound
        {-2.0, 1.0, {0, 48000, false, true}},     // negative start: no start trim
        {20.0, std::nullopt, {0, total, false, false}},  // start past the end
        {0.00001, std::nullopt, {0, total, false, false}},  // rounds to frame 0
        {nan, INFINITY, {0, total, false, false}},
        {1e300, std::nullopt, {0, total, false, false}},
        {std::nullopt, -1.0, {0, total, false, false}},  // end before the start
        {0.5, 10.0, {24000, total, true, false}},        // end exactly at the end
    };
    for (const auto& c : cases) {
        const TrimWindow got = trim_to_frames(c.start, c.end, 48000, total);
        EXPECT_EQ(got, c.want) << c.start.value_or(-99) << " " << c.end.value_or(-99) << " -> " << got.start_frame
                               << ".." << got.end_frame;
    }
}

}  // namespace
}  // namespace tsn::sound
