/*
 * Checks that an import scales a sound to its target peak, stores it as a WAV named by the hash of
 * the source bytes, and answers a failure without leaving a partial file behind. Sources come from
 * the shared SoundFixtures or are written by the test itself, and imports go into a TempDir of the
 * test's own. Results are compared with sha256sum, ffprobe and the raw stored bytes, so the code
 * is not its own judge. The log capture and the file size limit belong to the whole process, so
 * the tests that use them count from a starting point or put the old state back.
 */
#include "application/sound/sound_decoder.hpp"
#include "application/sound/sound_import.hpp"
#include "application/sound/sound_info.hpp"
#include "application/sound/wav.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <thread>

namespace tsn::sound {
namespace {

using testing::quoted;
using testing::read_bytes;
using testing::run;
using testing::run_capture;
using testing::SoundFixtures;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kSoundsTarget = "tessarindo_lib::application::commands::sounds";

// The tool prints 64 hex digits and then the file name, so the cut keeps just the digest. It is
// computed outside the tested code and so can confirm sha256_hex.
std::string sha256sum(const fs::path& path) { return run_capture("sha256sum " + quoted(path)).substr(0, 64); }

// Reads the samples of a float copy as they lie behind the header. The file must be at least
// kWavHeaderBytes long, and a 16-bit copy would be misread, since 4 bytes are taken per sample.
// The bytes are copied with memcpy because a byte buffer may not be read through a float pointer.
std::vector<float> stored_samples(const fs::path& wav) {
    const auto bytes = read_bytes(wav);
    std::vector<float> out((bytes.size() - kWavHeaderBytes) / 4);
    std::memcpy(out.data(), bytes.data() + kWavHeaderBytes, out.size() * 4);
    return out;
}

// Names without their folder, sorted because directory_iterator promises no order. It throws when
// the folder does not exist, so a caller comparing with an empty list also demands that the folder
// is there.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Sha256Hex, LowerCaseDigest) {
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>(abc.begin(), abc.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto& fx = SoundFixtures::get();
    EXPECT_EQ(sha256_hex(read_bytes(fx.mp3)), sha256sum(fx.mp3));
}

TEST(ImportNormalizedSound, StoresTheSpecifiedFloatWav) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    const auto sounds = dir / "data" / "sounds";  // made with its parents
    auto r = import_normalized_sound(fx.stereo_44k, sounds);
    ASSERT_TRUE(r) << r.error();
    // The hash is that of the source file, not of the normalized copy, so it can be worked out
    // before anything is decoded.
    const std::string hash = sha256sum(fx.stereo_44k);
    EXPECT_EQ(r->hash, hash);
    EXPECT_EQ(r->name, "stereo-44k");
    EXPECT_EQ(r->path, (sounds / (hash + ".wav")).string());
    EXPECT_DOUBLE_EQ(r->duration, 2.0);

    const auto bytes = read_bytes(r->path);
    // The header takes 68 bytes; 2 s at 44100 Hz with 2 channels of 4 bytes are 705600 more. The
    // size must hold before the header is compared, or the comparison could run past the end of
    // bytes.
    ASSERT_EQ(bytes.size(), 68u + 705600u);
    const std::uint8_t expected[68] = {
        'R', 'I', 'F', 'F', 0x7C, 0xC4, 0x0A, 0x00,  // 705660 = file length - 8
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        40, 0, 0, 0,                                 // format block size
        0xFE, 0xFF, 2, 0,                            // extensible, 2 channels
        0x44, 0xAC, 0, 0,                            // 44100 Hz
        0x20, 0x62, 0x05, 0,                         // 352800 bytes per second
        8, 0, 32, 0,                                 // 8 bytes per frame, 32 bits
        22, 0, 32, 0,                                // extension size, valid bits
        3, 0, 0, 0,                                  // channel mask: two lowest bits
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
        'd', 'a', 't', 'a', 0x40, 0xC4, 0x0A, 0x00,  // 705600 bytes of samples
    };
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), bytes.begin()));
    // Exactly one file: a temporary file left beside the stored copy would show up here.
    EXPECT_EQ(files_in(sounds), std::vector<fs::path>{hash + ".wav"});

    // ffmpeg reads the stored file back as what it is.
    const auto probe = run_capture("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                   testing::quoted(r->path));
    EXPECT_EQ(probe, "pcm_f32le,44100,2\n");
}

// An import reports its progress in whole percent, rising through the decode and the write to
// 100 once the stored copy is in place; a failed one never reaches 100.
TEST(ImportNormalizedSound, ReportsRisingPercentsTo100) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    std::vector<int> heard;
    ImportProgress progress([&](int p) { heard.push_back(p); });
    auto r = import_normalized_sound(fx.stereo_44k, dir / "sounds", &progress);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(heard.empty());
    // Sorted and without equal neighbours together mean strictly rising, so no percent is reported
    // twice.
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()) &&
                std::adjacent_find(heard.begin(), heard.end()) == heard.end());
    EXPECT_GE(heard.front(), 1);
    EXPECT_EQ(heard.back(), 100);
    // The decode and the write each report on their way, not only at their ends.
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](int p) { return p > 15 && p < 55; }));
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](int p) { return p > 55 && p < 100; }));

    heard.clear();
    const auto broken = dir / "broken.wav";
    // The length 16 is given because the text holds zero bytes; without it the string would end
    // before WAVE. The filler then reads as a chunk length of 0x07070707, far more than the file
    // holds, and no format block is ever found.
    const std::string junk = std::string("RIFF\x10\x00\x00\x00WAVEjunk", 16) + std::string(64, '\x07');
    testing::write_bytes(broken, std::vector<std::uint8_t>(junk.begin(), junk.end()));
    EXPECT_FALSE(import_normalized_sound(broken, dir / "sounds", &progress));
    EXPECT_TRUE(heard.empty() || heard.back() < 100);
}

// Each stage's share, with fractions out of range and repeats, gives one report per new percent.
TEST(ImportProgressSteps, SharesOfEachStage) {
    using Stage = ImportProgress::Stage;
    std::vector<int> heard;
    ImportProgress p([&](int v) { heard.push_back(v); });
    // Read covers 0 to 15 percent, Decode 15 to 55 and Write 55 to 100. Decode at 0.5 gives 15 +
    // 40 * 0.5 = 35, and Write at 0.999 gives 99.955, cut to 99 so that 100 is kept for the real
    // end. Fractions are held within 0 and 1, a NaN moves nothing, and the late Read at 0.2, worth
    // 3 percent, does not pull 35 back.
    const struct {
        Stage stage;
        double fraction;
        int percent;
    } steps[] = {
        {Stage::Read, 0.0, 0},   {Stage::Read, 1.0, 15},    {Stage::Decode, -1.0, 15}, {Stage::Decode, 0.5, 35},
        {Stage::Decode, 0.5, 35}, {Stage::Read, 0.2, 35},   {Stage::Decode, 2.0, 55},  {Stage::Write, NAN, 55},
        {Stage::Write, 0.999, 99}, {Stage::Write, 1.0, 100},
    };
    for (const auto& s : steps) {
        p.at(s.stage, s.fraction);
        EXPECT_EQ(p.percent(), s.percent) << static_cast<int>(s.stage) << " " << s.fraction;
    }
    // Ten steps make five reports: the opening 0 is the starting value and not news, and steps
    // that leave the percent unchanged stay silent.
    EXPECT_EQ(heard, (std::vector<int>{15, 35, 55, 99, 100}));
    ImportProgress silent;  // no sink: nothing to call
    silent.at(Stage::Write, 1.0);
    EXPECT_EQ(silent.percent(), 100);
}

TEST(ImportNormalizedSound, StatesTheFilesDurationOnlyWhenFarMoreWasClaimed) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    auto whole = import_normalized_sound(fx.mp3, dir / "sounds");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->stated_duration, std::nullopt);
    EXPECT_EQ(imported_sound_to_json(*whole).find("statedDuration"), std::string::npos);

    // The first half of an MP3 whose header counts all its frames.
    auto cut = import_normalized_sound(fx.truncated_mp3, dir / "sounds");
    ASSERT_TRUE(cut) << cut.error();
    // The stated length has to be present before it is read below. It should match the whole
    // speech, while the decoded duration covers only about half of it.
    ASSERT_TRUE(cut->stated_duration);
    EXPECT_NEAR(*cut->stated_duration, fx.speech_seconds, 0.1);
    EXPECT_LT(cut->duration, fx.speech_seconds * 0.6);
    EXPECT_NE(imported_sound_to_json(*cut).find("\"statedDuration\":"), std::string::npos);

    struct Case {
        double decoded;
        std::optional<double> stated;
        bool flagged;
    };
    // No single limit explains these cases: a gap of 0.6 s is flagged for 0.1 of 0.7, yet one of
    // 0.8 s is not for 4.2 of 5.0. The missing part must be large both in seconds and as a share
    // of the stated length. An absent or infinite stated length and a NaN decoded one are never
    // flagged.
    for (const Case& c : std::vector<Case>{{0.1, 5.0, true},     {4.0, 5.0, true},  {4.2, 5.0, false},
                                           {0.1, 0.5, false},    {0.1, 0.7, true},  {5.0, 5.0, false},
                                           {6.0, 5.0, false},    {0.1, std::nullopt, false},
                                           {0.1, INFINITY, false}, {NAN, 5.0, false}})
        EXPECT_EQ(far_shorter_than_stated(c.decoded, c.stated).has_value(), c.flagged)
            << c.decoded << " of " << c.stated.value_or(-1);
}

TEST(NormalizeToWav, PeakTo0708) {
    TempDir dir;
    // The gain is 0.708 divided by the loudest sample: 0.708 / 0.354 = 2 raises a quiet sound, and
    // full scale is turned down to 0.708. Silence has no peak to divide by and keeps a gain of 1.
    struct Case {
        const char* name;
        float loudest;
        float gain;
    } cases[] = {{"quiet", 0.354f, 2.0f}, {"full scale", 1.0f, 0.708f}, {"silent", 0.0f, 1.0f}};
    for (const auto& c : cases) {
        // The sine reaches only half the wanted peak, so the single sample set next is the
        // loudest. It is negative, which a peak search that ignores the sign of samples must still
        // find.
        std::vector<float> samples = testing::sine(100, c.loudest * 0.5, 8000, 800, 1);
        samples[400] = -c.loudest;
        const auto source = dir / "source.wav";
        testing::write_float_wav(source, 1, 8000, samples);
        auto r = normalize_to_wav(source, dir / "out.wav");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_FLOAT_EQ(r->peak, c.loudest) << c.name;
        EXPECT_NEAR(r->gain, c.gain, 1e-6) << c.name;
        EXPECT_DOUBLE_EQ(r->duration, 0.1) << c.name;
        const auto stored = stored_samples(dir / "out.wav");
        ASSERT_EQ(stored.size(), samples.size()) << c.name;
        // Exact equality is meant: the stored value has to be the plain float product of sample
        // and gain, with no clipping, dithering or rounding to 16 bits on the way.
        for (std::size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(stored[i], samples[i] * r->gain) << c.name << " " << i;
    }
}

TEST(StoredCopy, KeepsFloatWhileItFitsThen16BitsThenRefuses) {
    // What is left for samples in the largest allowed file. A float takes 4 bytes and a 16-bit
    // sample 2, so room / 4 and room / 2 are the last counts that fit each form, and one more
    // sample tips the choice. Counts cover all channels: two hours of mono at 48000 Hz are
    // 345600000 samples, or 691200000 bytes in 16 bits, and stereo doubles that. An empty answer
    // means that neither form fits.
    const std::uint64_t room = kMaxSoundFileBytes - kWavHeaderBytes;
    struct Case {
        std::uint64_t samples;
        std::optional<bool> pcm16;
    } cases[] = {
        {0, false},
        {room / 4, false},
        {room / 4 + 1, true},
        {room / 2, true},
        {room / 2 + 1, std::nullopt},
        {7200ull * 48000, true},       // two hours of mono
        {7200ull * 48000 * 2, std::nullopt},  // two hours of stereo
    };
    for (const auto& c : cases) EXPECT_EQ(stored_as_pcm16(c.samples), c.pcm16) << c.samples;
    // The limit quoted is that of the 16-bit form, the smaller of the two: 1 h 33 min is 5580 s,
    // which at 48000 Hz in stereo takes 5580 * 192000 = 1071360000 bytes. Seconds left over are
    // not shown, so 7200.4 s reads as 2 h 0 min.
    EXPECT_EQ(too_long_refusal(2, 48000, 7200.4),
              "Too long to import: a stereo sound at 48000 Hz can be up to 1 h 33 min, this one is 2 h 0 min");
    EXPECT_EQ(too_long_refusal(1, 44100, 4 * 3600), "Too long to import: a mono sound at 44100 Hz can be up to 3 h 22 min, this one is 4 h 0 min");
}

// A 16-bit copy decodes back to the samples it was written from, as the player and waveform read it.
TEST(StoredCopy, A16BitCopyReadsBack) {
    TempDir dir;
    const auto samples = testing::sine(440, 0.7, 48000, 4800, 2);
    const auto path = dir / "copy.wav";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto writer = WavWriter::start(fd, 2, 48000, true);
    ASSERT_TRUE(writer) << writer.error();
    // write_sample answers an error or nothing, so a false value is success; finish below works
    // the same way.
    for (float v : samples) ASSERT_FALSE(writer->write_sample(v));
    // These two values make up one more stereo frame, so the sample count stays a multiple of the
    // channels. The positive one lands on 32767 and the negative one on -32768, the uneven ends of
    // the 16-bit range, as the last two checks show.
    ASSERT_FALSE(writer->write_sample(1.5f));  // clipped
    ASSERT_FALSE(writer->write_sample(-1.5f));
    ASSERT_FALSE(writer->finish());
    EXPECT_EQ(fs::file_size(path), kWavHeaderBytes + (samples.size() + 2) * 2);
    auto read = read_whole_sound(path, "Failed to decode audio: ");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->channels, 2);
    EXPECT_EQ(read->sample_rate, 48000u);
    ASSERT_EQ(read->samples.size(), samples.size() + 2);
    // Half a 16-bit step is the most that rounding to the nearest value can be off. Cutting off
    // the fraction instead could miss by almost a whole step and fail here.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(read->samples[i], samples[i], 0.5 / 32768) << i;
    EXPECT_FLOAT_EQ(read->samples[samples.size()], 32767.0f / 32768);
    EXPECT_FLOAT_EQ(read->samples[samples.size() + 1], -1.0f);
}

// A file past the read cap is refused by its length, read from its header, and nothing is stored.
TEST(ImportNormalizedSound, RefusesAFilePastTheCapByItsLength) {
    TempDir dir;
    const auto source = dir / "two-hours.wav";
    // 1382400000 bytes, which still fits the 32-bit length fields of a WAV header, also with the
    // 36 bytes added below.
    const std::uint32_t data = 7200u * 48000u * 4u;  // stereo, 16-bit
    {
        std::vector<std::uint8_t> h(44);
        // Stores the low n bytes of v at the given offset, lowest byte first, as WAV requires
        // whatever the byte order of the machine.
        auto put = [&](std::size_t at, std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        std::memcpy(h.data(), "RIFF", 4);
        put(4, 36 + data, 4);
        std::memcpy(h.data() + 8, "WAVEfmt ", 8);
        put(16, 16, 4), put(20, 1, 2), put(22, 2, 2), put(24, 48000, 4), put(28, 48000 * 4, 4), put(32, 4, 2), put(34, 16, 2);
        std::memcpy(h.data() + 36, "data", 4);
        put(40, data, 4);
        testing::write_bytes(source, h);
    }
    // Growing the file after its header is written leaves a hole that reads as zeros, so the test
    // gets its full announced length without writing over a gigabyte to disk.
    fs::resize_file(source, 44ull + data);  // sparse
    auto r = import_normalized_sound(source, dir / "sounds");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Too long to import: a stereo sound at 48000 Hz can be up to 1 h 33 min, this one is 2 h 0 min");
    // Refusing before or after the folder is made are both fine. The exists check has to come
    // first, since is_empty throws for a missing path.
    EXPECT_TRUE(!fs::exists(dir / "sounds") || fs::is_empty(dir / "sounds"));
}

// The target peak is printed even for a silent file left at gain 1.
TEST(ImportNormalizedSound, LogsPeakTargetAndGain) {
    TempDir dir;
    std::vector<float> quiet(800, 0.0f);
    quiet[400] = -0.354f;
    testing::write_float_wav(dir / "quiet.wav", 1, 8000, quiet);
    testing::write_float_wav(dir / "silent.wav", 1, 8000, std::vector<float>(800, 0.0f));
    // Must run before the imports: the first call installs the capturing logger, and lines logged
    // earlier would be lost. Other tests in the process log under the same target, so only the
    // growth by two and the last two lines are compared.
    const auto before = testing::logged(kSoundsTarget, log::Level::Info).size();
    for (const char* name : {"quiet.wav", "silent.wav"}) {
        auto r = import_normalized_sound(dir / name, dir / "sounds");
        ASSERT_TRUE(r) << name << ": " << r.error();
    }
    const auto lines = testing::logged(kSoundsTarget, log::Level::Info);
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[lines.size() - 2], "Normalized sound: quiet (peak 0.354 -> 0.708, gain 2.00x)");
    EXPECT_EQ(lines.back(), "Normalized sound: silent (peak 0.000 -> 0.708, gain 1.00x)");
}

TEST(ImportNormalizedSound, NamesAndRepeats) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    fs::copy_file(fx.mp3, dir / "door.slam.mp3");
    // MP3 bytes under a name without an extension, so the format has to be found from the content.
    // The leading dot starts the name and does not mark an extension, hence the stem stays whole.
    fs::copy_file(fx.mp3, dir / ".hidden");
    auto a = import_normalized_sound(dir / "door.slam.mp3", dir / "sounds");
    auto b = import_normalized_sound(dir / ".hidden", dir / "sounds");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->name, "door.slam");
    EXPECT_EQ(b->name, ".hidden");
    // Same bytes: same hash and path, the file written again with the same content.
    EXPECT_EQ(a->hash, b->hash);
    EXPECT_EQ(a->path, b->path);
    EXPECT_EQ(files_in(dir / "sounds").size(), 1u);
}

TEST(ImportNormalizedSound, AnswersEachStepsError) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    auto missing = import_normalized_sound(dir / "missing.mp3", dir / "sounds");
    EXPECT_EQ(missing.error(), "Failed to read file: No such file or directory");
    auto text = import_normalized_sound(fx.text_as_mp3, dir / "sounds");
    ASSERT_FALSE(text);
    // rfind with position 0 tests only whether the text starts with the prefix; what the decoder
    // adds behind it is left open.
    EXPECT_EQ(text.error().rfind("Failed to decode audio: ", 0), 0u) << text.error();
    auto empty = import_normalized_sound(fx.header_only_wav, dir / "sounds");
    EXPECT_EQ(empty.error(), "Audio file contains no samples");
    // A plain file in place of a parent folder makes the creation fail for every user, even root,
    // which missing permissions would not do.
    testing::write_text(dir / "blocker", "a file where the folder should be");
    auto folder = import_normalized_sound(fx.mp3, dir / "blocker" / "sounds");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().rfind("Failed to create sounds directory: ", 0), 0u) << folder.error();
    // The failed imports must leave no files. As files_in throws for a missing folder, this also
    // expects that one of them got as far as creating it.
    EXPECT_EQ(files_in(dir / "sounds"), std::vector<fs::path>{});
}

// A failed re-import must not damage the stored sound that pads already play.
TEST(ImportNormalizedSound, FailedWriteKeepsTheStoredFile) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    auto first = import_normalized_sound(fx.stereo_44k, dir / "sounds");
    ASSERT_TRUE(first) << first.error();
    const auto before = read_bytes(first->path);

    // Let the write run out of room after 100 KB.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going past the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
    // the write fails with EFBIG instead, the "File too large" expected below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
    // again without privileges. The copy needs 705668 bytes and so is sure to hit 102400.
    small.rlim_cur = 100 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // No assertion may stand between here and the restored limit and handler: a failing ASSERT
    // returns at once, and later tests would then run under the small limit.
    auto second = import_normalized_sound(fx.stereo_44k, dir / "sounds");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to write sample: File too large");
    // The second import targets the same path, so unchanged bytes show that the new copy is not
    // written over the stored file in place.
    EXPECT_EQ(read_bytes(first->path), before);
    EXPECT_EQ(files_in(dir / "sounds"), std::vector<fs::path>{first->hash + ".wav"});
}

TEST(ImportNormalizedSound, ConcurrentImportsOfOneFile) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    // Each slot starts as a failure, so one that no import has filled fails the check below with
    // "not run".
    std::vector<Result<ImportedSound>> results(4, Result<ImportedSound>::failure("not run"));
    std::vector<std::thread> threads;
    // Every thread assigns to its own element, and the vector never changes size while they run,
    // so no lock is needed. The captured r stands for the element itself, not for the loop
    // variable. The results are read only after all joins.
    for (auto& r : results) threads.emplace_back([&] { r = import_normalized_sound(fx.flac, dir / "sounds"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error();
    const auto one = import_normalized_sound(fx.flac, dir / "other");
    ASSERT_TRUE(one) << one.error();
    // An import made alone in another folder gives the reference bytes; writers mixing their
    // output in one file would differ from it.
    EXPECT_EQ(read_bytes(results[0]->path), read_bytes(one->path));
    EXPECT_EQ(files_in(dir / "sounds").size(), 1u);
}

TEST(ProbeSoundFile, CountsWithoutKeeping) {
    const auto& fx = SoundFixtures::get();
    auto stereo = probe_sound_file(fx.stereo_44k);
    ASSERT_TRUE(stereo) << stereo.error();
    EXPECT_DOUBLE_EQ(stereo->duration, 2.0);
    EXPECT_EQ(stereo->sample_rate, 44100u);
    EXPECT_EQ(stereo->channels, 2u);
    auto opus = probe_sound_file(fx.opus);
    ASSERT_TRUE(opus) << opus.error();
    EXPECT_EQ(opus->sample_rate, 48000u);
    EXPECT_NEAR(opus->duration, fx.speech_seconds, 0.03);
    // A file with no samples is a valid answer of 0 seconds here, whereas an import refuses the
    // same file.
    auto empty = probe_sound_file(fx.header_only_wav);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->duration, 0.0);
    auto text = probe_sound_file(fx.text_as_mp3);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().rfind("Failed to decode audio file: ", 0), 0u) << text.error();
    // The wording differs from that of an import, which says "Failed to read file" for a missing
    // file and "Failed to decode audio" for a bad one.
    EXPECT_EQ(probe_sound_file(fx.dir / "missing.ogg").error(), "Failed to open file: No such file or directory");
}

TEST(SoundFileDescription, LoadAnswersAFreshIdEachTime) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    fs::copy_file(fx.ogg, dir / "door.slam.ogg");
    const std::string path = (dir / "door.slam.ogg").string();
    auto a = load_sound_file_internal(path);
    auto b = load_sound_file_internal(path);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const std::regex id("sound_[0-9a-f]{8}");
    EXPECT_TRUE(std::regex_match(a->id, id)) << a->id;
    EXPECT_TRUE(std::regex_match(b->id, id)) << b->id;
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(a->name, "door.slam");
    EXPECT_EQ(a->path, path);
    EXPECT_EQ(a->sample_rate, 22050u);
    EXPECT_EQ(a->channels, 1u);
    EXPECT_NEAR(a->duration, fx.speech_seconds, 0.03);
}

TEST(SoundFileDescription, HashAnswersTheFileHash) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    fs::copy_file(fx.m4a, dir / ".hidden");
    const std::string path = (dir / ".hidden").string();
    auto a = import_sound_with_hash_internal(path);
    auto b = import_sound_with_hash_internal(path);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->hash, sha256sum(path));
    EXPECT_EQ(a->hash, b->hash);
    EXPECT_EQ(a->name, ".hidden");
    // The path answered is the one passed in, not that of a stored copy.
    EXPECT_EQ(a->path, path);
    EXPECT_NEAR(a->duration, fx.speech_seconds, 0.03);
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{".hidden"});  // nothing copied or stored
}

TEST(SoundFileDescription, NamelessFileFallbacksDifferInCase) {
    const auto& fx = SoundFixtures::get();
    TempDir dir;
    // The byte 0xFF never occurs in UTF-8, yet Linux accepts it in a file name. The file still has
    // to open and decode; only its name cannot be given as text.
    const fs::path odd = dir / "bad\xff.ogg";  // not valid UTF-8
    fs::copy_file(fx.ogg, odd);
    auto loaded = load_sound_file_internal(odd.string());
    auto hashed = import_sound_with_hash_internal(odd.string());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(loaded->name, "Unknown");
    EXPECT_EQ(hashed->name, "unknown");
}

TEST(SoundFileDescription, Errors) {
    const auto& fx = SoundFixtures::get();
    const std::string missing = (fx.dir / "no such sound.mp3").string();
    EXPECT_EQ(load_sound_file_internal(missing).error(), "File not found: " + missing);
    EXPECT_EQ(import_sound_with_hash_internal(missing).error(), "Failed to read file: No such file or directory");
    // The braces copy both messages into strings that live as long as the loop, so the temporary
    // results they come from may be gone by then.
    for (const auto& r : {load_sound_file_internal(fx.text_as_mp3.string()).error(),
                          import_sound_with_hash_internal(fx.text_as_mp3.string()).error()})
        EXPECT_EQ(r.rfind("Failed to decode audio file: ", 0), 0u) << r;
}

TEST(FileStem, NameRules) {
    // Only the last extension goes, a leading dot belongs to the name, and a slash at the end is
    // ignored, so "/a/dir/" gives "dir". There is no stem for the root, for ".." or for a name
    // that is not valid UTF-8.
    const struct {
        const char* path;
        std::optional<std::string> stem;
    } cases[] = {
        {"/a/door.slam.mp3", "door.slam"}, {"/a/.hidden", ".hidden"}, {"plain", "plain"},
        {"/a/.hidden.wav", ".hidden"},     {"/a/trailing.", "trailing"}, {"/a/dir/", "dir"},
        {"/", std::nullopt},              {"/a/..", std::nullopt},      {"/a/bad\xff.mp3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    // Unlike file_stem, path_text always has an answer: the invalid byte becomes U+FFFD, written
    // EF BF BD in UTF-8.
    EXPECT_EQ(path_text("/a/bad\xff.wav"), "/a/bad\xEF\xBF\xBD.wav");
}

TEST(SoundRecords, JsonKeysInRecordOrder) {
    EXPECT_EQ(sound_file_info_to_json({"sound_0a1b2c3d", "door", "/s/door.mp3", 1.5, 44100, 2}),
              R"({"id":"sound_0a1b2c3d","name":"door","path":"/s/door.mp3","duration":1.5,"sample_rate":44100,"channels":2})");
    // JSON has no NaN, so the duration becomes null, while an absent stated length leaves out its
    // key altogether. Quotes in the name are escaped.
    EXPECT_EQ(imported_sound_to_json({"ab", "door \"x\"", "/s/ab.wav", NAN, std::nullopt}),
              R"({"hash":"ab","name":"door \"x\"","path":"/s/ab.wav","duration":null})");
}

}  // namespace
}  // namespace tsn::sound
