// Waveform summaries: the peak list, the byte mapping, the buckets, and the builder's memory,
// disk and sound caches with one computation per file and at most three decodes at once.
#include "application/sound/waveform.hpp"
#include "sound/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

namespace preview_test {
namespace {

namespace fs = std::filesystem;
namespace fx = tsn::sound::testing;
using namespace tsn::sound;
using namespace std::chrono_literals;

// Checks how decoded stereo frames become a fixed-size list of peak bytes, and how build_waveform
// finds or computes that list. The accumulator tests feed known signals such as this ramp, whose
// left channel is silent and whose right one rises to 1.0 at the last frame. The builder tests put
// a held decoder behind a WaveformCache, so that concurrent requests can be lined up and decodes
// counted. They then look at the disk folder, the sound cache and the log to see where an answer
// came from.
std::vector<float> ramp_frames(std::size_t frames) {
    std::vector<float> stereo(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) stereo[2 * i + 1] = static_cast<float>(i + 1) / static_cast<float>(frames);
    return stereo;
}

TEST(PeakAccumulator, KeepsBoundedPeaksCoveringTheWholeSound) {
    struct Case {
        std::size_t frames;
        std::size_t peaks;  // after finish
        std::uint64_t frames_per_peak;
    };
    // The list is kept below 2048 peaks: on reaching that number, neighbours merge and each peak
    // covers twice the frames. So 2048 frames end as 1024 peaks of 2, and 3001 as 1501, the last
    // covering a single frame. 10000 frames merge at 2048, 4096 and 8192, which gives 8 frames per
    // peak and 1250 peaks.
    for (const Case c : {Case{100, 100, 1}, Case{2047, 2047, 1}, Case{2048, 1024, 2}, Case{3000, 1500, 2},
                         Case{3001, 1501, 2}, Case{10000, 1250, 8}}) {
        PeakAccumulator acc;
        const auto stereo = ramp_frames(c.frames);
        // Fed in uneven blocks: the result does not depend on the block sizes.
        for (std::size_t at = 0; at < stereo.size(); at += 2 * 777)
            acc.push_frames(std::span<const float>(stereo).subspan(at, std::min<std::size_t>(2 * 777, stereo.size() - at)));
        const auto bytes = acc.finish();
        EXPECT_EQ(acc.peaks().size(), c.peaks) << c.frames;
        EXPECT_EQ(acc.frames_per_peak(), c.frames_per_peak) << c.frames;
        EXPECT_EQ(bytes.size(), kWaveformBytes);
        EXPECT_EQ(*std::max_element(bytes.begin(), bytes.end()), 255) << c.frames;
        // Searches from the back for the last filled byte. Finding the maximum there shows that
        // the end of the sound is not cut off.
        const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](auto b) { return b != 0; });
        EXPECT_EQ(*last, 255) << c.frames;  // the ramp's loudest frame is its last
    }
}

TEST(PeakAccumulator, ShortSoundsFillSpreadBinsAndOddValuesAreSanitised) {
    PeakAccumulator acc;
    // 100 stereo frames, fewer than the 1024 output bytes, so gaps must stay between the filled
    // ones.
    std::vector<float> stereo(200, 0.5f);
    stereo[0] = NAN;             // frame 0: the other channel's 0.5 counts
    stereo[3] = -4.0f;           // frame 1: capped at 1, the loudest
    stereo[10] = INFINITY;       // frame 5: the loudest value is not finite, so 0
    acc.push_frames(stereo);
    const auto bytes = acc.finish();
    std::size_t filled = 0;
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t bin = i * 1024 / 100;  // 0, 10, 20, 30, 40, 51, ...
        // Bytes are relative to the loudest peak, which frame 1 sets to 1: 0.5 × 255 is 127.5 and
        // rounds to 128.
        EXPECT_EQ(bytes[bin], i == 1 ? 255 : i == 5 ? 0 : 128) << i;
    }
    for (auto b : bytes) filled += b != 0;
    // 100 frames less the infinite one, which counts as 0; the bytes between the spread bins stay
    // 0.
    EXPECT_EQ(filled, 99u);

    PeakAccumulator silent;
    // With a loudest peak of 0 there is nothing to scale by, and the summary is all zeros, just as
    // for no input.
    silent.push_frames(std::vector<float>(4000, 0.0f));
    EXPECT_EQ(silent.finish(), WaveformBytes(kWaveformBytes, 0));
    EXPECT_EQ(PeakAccumulator().finish(), WaveformBytes(kWaveformBytes, 0));
}

TEST(WaveformHelpers, ChunkAndBucketPeaks) {
    // Peaks are signed maxima and not absolute ones: of -3.0 and 0.4 the 0.4 is kept. NAN is
    // passed over, and the last chunk may be short.
    EXPECT_EQ(chunk_peaks(std::vector<float>{0.1f, NAN, -3.0f, 0.4f, 0.2f}, 2), (std::vector<float>{0.1f, 0.4f, 0.2f}));
    // The maximum starts at 0, so a chunk with nothing above it gives 0.
    EXPECT_EQ(chunk_peaks(std::vector<float>{-1.0f, NAN}, 4), (std::vector<float>{0.0f}));

    WaveformBytes w(kWaveformBytes);
    // A scattered pattern in which neighbours differ, so a bucket with wrong bounds is likely to
    // show another maximum.
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = static_cast<std::uint8_t>((k * 37) % 256);
    EXPECT_EQ(bucket_peaks(w, 1024), w);
    const auto hundred = bucket_peaks(w, 100);
    ASSERT_EQ(hundred.size(), 100u);
    for (std::size_t k = 0; k < 100; ++k) {
        // Buckets are 10 or 11 bytes wide and leave no gap: bucket 1 covers 10 to 19, and bucket
        // 99 covers 1013 to 1023.
        const std::size_t start = k * 1024 / 100, end = (k + 1) * 1024 / 100;  // ⌊k × 10.24⌋ ..
        EXPECT_EQ(hundred[k], *std::max_element(w.begin() + start, w.begin() + end)) << k;
    }
    struct Clamp {
        std::uint32_t asked, got;
    };
    for (const Clamp c : {Clamp{0, 8}, Clamp{7, 8}, Clamp{8, 8}, Clamp{100, 100}, Clamp{1024, 1024}, Clamp{2048, 1024},
                          Clamp{5000, 1024}})
        EXPECT_EQ(clamp_buckets(c.asked), c.got) << c.asked;
}

// A decode that counts its calls and can be held inside, to line requests up.
struct HeldDecode {
    // Guards the flag and the counters below. The tests take it too when they read a counter while
    // decodes may still be running.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    int calls = 0, inside = 0, most_inside = 0;

    WaveformDecode decode() {
        // The returned function keeps a pointer to this object, which must therefore outlive each
        // cache built with it. In the tests the object is a fixture member and the caches are
        // locals.
        return [this](const fs::path& path, const std::function<void(std::span<const float>)>& block) -> MaybeError {
            {
                std::unique_lock lock(mu);
                ++calls;
                most_inside = std::max(most_inside, ++inside);
                cv.notify_all();
                // Waits here, already counted as inside, until release(). The wait gives the mutex
                // up, so further callers can enter and be counted.
                cv.wait(lock, [&] { return !hold; });
                --inside;
            }
            // The real decoding runs outside the lock; otherwise this helper would itself allow
            // only one decode at a time.
            return default_waveform_decode()(path, block);
        };
    }
    // False if fewer than n callers arrived within 10 s, so a test that never reaches its line-up
    // fails instead of hanging.
    bool wait_inside(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return inside >= n; });
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }
};

class WaveformBuild : public ::testing::Test {
protected:
    fx::TempDir dir;
    SoundCache sounds;
    HeldDecode held;
    // Only a path at first: the tests that save a waveform here leave it to the builder to create
    // the folder.
    fs::path folder = dir / "data" / "waveforms";

    fs::path tone(const std::string& name, double seconds, float amplitude = 0.5f) {
        const fs::path p = dir / name;
        fx::write_float_wav(p, 1, 44100, fx::sine(441, amplitude, 44100, static_cast<std::size_t>(seconds * 44100), 1));
        return p;
    }
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception.
    std::vector<fs::path> disk_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }
};

TEST_F(WaveformBuild, ConcurrentRequestsForOneFileDecodeItOnce) {
    WaveformCache cache(held.decode());
    const auto path = tone("a.wav", 0.5);
    // Set before any job runs, so no thread can change or read it at the same time.
    held.hold = true;
    auto first = std::async(std::launch::async, [&] { return build_waveform(sounds, cache, folder, path, 1024); });
    // The second request starts only when the first is known to be decoding; otherwise either
    // could come first, or the first could be done already.
    ASSERT_TRUE(held.wait_inside(1));
    auto second = std::async(std::launch::async, [&] { return build_waveform(sounds, cache, folder, path, 64); });
    std::this_thread::sleep_for(50ms);  // the second request queues on the job lock
    held.release();
    const auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(held.calls, 1);
    // The requests differ in bucket count and still share one decode, because what they share is
    // the full summary, reduced afterwards for each caller.
    EXPECT_EQ(*b, bucket_peaks(*a, 64));
    EXPECT_EQ(*std::max_element(a->begin(), a->end()), 255);
    EXPECT_EQ(cache.size(), 1u);

    // The disk copy serves a fresh memory cache without decoding.
    ASSERT_EQ(disk_files(), (std::vector<fs::path>{waveform_cache_file(folder, *SoundKey::of(path))}));
    // Decoding with this cache would give an error, so a value can only have come from somewhere
    // else.
    WaveformCache fresh([](const fs::path&, const auto&) -> MaybeError { return "must not decode"; });
    EXPECT_EQ(build_waveform(sounds, fresh, folder, path, 1024).value(), *a);
}

TEST_F(WaveformBuild, AtMostThreeDecodesRunAtOnce) {
    WaveformCache cache(held.decode());
    held.hold = true;
    std::vector<std::future<Result<WaveformBytes>>> jobs;
    for (int i = 0; i < 6; ++i) {
        // Each job gets a file of its own; requests for one file would share a single decode and
        // never reach the limit.
        const auto path = tone("t" + std::to_string(i) + ".wav", 0.1);
        // The path is captured by value because the loop variable is gone before the job may run.
        // The empty braces mean no folder.
        jobs.push_back(std::async(std::launch::async, [&, path] { return build_waveform(sounds, cache, {}, path, 8); }));
    }
    ASSERT_TRUE(held.wait_inside(3));
    // Leaves the other three jobs time to enter, so that a missing limit would show up as more
    // than 3 inside.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(held.mu);
        EXPECT_EQ(held.inside, 3);
    }
    held.release();
    for (auto& j : jobs) EXPECT_TRUE(j.get());
    // The highest count over the whole run, which also covers the jobs admitted after the release.
    EXPECT_EQ(held.most_inside, 3);
    EXPECT_EQ(held.calls, 6);
    EXPECT_TRUE(disk_files().empty());  // no folder, no disk cache
}

TEST_F(WaveformBuild, TheDecodedSoundCacheIsUsedWithoutASlotOrADecode) {
    WaveformCache cache([](const fs::path&, const auto&) -> MaybeError { return "must not decode"; });
    const auto path = tone("cached.wav", 0.1);
    // Stores a ramp under the key of a file that holds a sine. An answer that matches the ramp
    // must come from this cache, not from the file.
    sounds.insert_evicting(*SoundKey::of(path), std::make_shared<const std::vector<float>>(ramp_frames(3000)));
    const auto got = build_waveform(sounds, cache, std::nullopt, path, 1024);
    ASSERT_TRUE(got) << got.error();
    PeakAccumulator acc;
    acc.push_frames(ramp_frames(3000));
    EXPECT_EQ(*got, acc.finish());
}

TEST_F(WaveformBuild, ARewrittenFileGetsANewDiskNameAndTheOldOneStays) {
    WaveformCache cache(held.decode());
    // 0.2 s are 8820 frames, against the 20000 frames written further down.
    const auto path = tone("song.wav", 0.2, 0.5f);
    ASSERT_TRUE(build_waveform(sounds, cache, folder, path, 8));
    const auto old_file = waveform_cache_file(folder, *SoundKey::of(path));
    fx::write_float_wav(path, 1, 44100, fx::sine(441, 0.5, 44100, 20000, 1));  // another length
    // Computed after the rewrite, so this is the key of the new contents. It is compared below
    // with the name that the first contents received.
    const auto old_key = waveform_key(*SoundKey::of(path));
    ASSERT_TRUE(build_waveform(sounds, cache, folder, path, 8));
    EXPECT_EQ(held.calls, 2);
    EXPECT_EQ(disk_files().size(), 2u);
    EXPECT_TRUE(fs::exists(old_file));
    EXPECT_NE(old_file.stem(), old_key);
    // The key serves as a file name: 64 lower-case hexadecimal digits, with nothing from the
    // sound's own path in it.
    EXPECT_EQ(old_key.size(), 64u);
    EXPECT_EQ(old_key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(WaveformBuild, AWronglySizedDiskFileIsRecomputedAndReplaced) {
    WaveformCache cache(held.decode());
    const auto path = tone("b.wav", 0.2);
    const auto file = waveform_cache_file(folder, *SoundKey::of(path));
    fs::create_directories(folder);
    // 1000 bytes where a summary has 1024: the size gives the file away, and it is neither padded
    // nor served.
    fx::write_bytes(file, std::vector<std::uint8_t>(1000, 9));
    const auto got = build_waveform(sounds, cache, folder, path, 1024);
    ASSERT_TRUE(got);
    EXPECT_EQ(held.calls, 1);
    // At 1024 buckets the answer equals the stored summary, so the two can be compared directly.
    EXPECT_EQ(fx::read_bytes(file), *got);
}

std::vector<std::string> waveform_lines() {
    return fx::logged("tessarindo_lib::application::waveform", tsn::log::Level::Debug);
}

TEST_F(WaveformBuild, AFolderThatCannotBeWrittenStillAnswers) {
    // The log is shared with other tests, so only the lines added from here on are counted.
    const std::size_t before = waveform_lines().size();
    fx::write_text(dir / "plain", "a file, not a folder");
    // The parent is a plain file, so the folder cannot be created.
    const fs::path blocked = dir / "plain" / "waveforms";
    const auto path = tone("c.wav", 0.2);
    for (int i = 0; i < 2; ++i) {
        WaveformCache cache(held.decode());  // a fresh memory cache: computed again
        const auto got = build_waveform(sounds, cache, blocked, path, 16);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), 16u);
    }
    const auto lines = waveform_lines();
    // One line for each round: a failed save is logged and the caller still gets the waveform.
    ASSERT_EQ(lines.size(), before + 2);
    // rfind with position 0 matches only at the very start, which makes it a prefix test.
    EXPECT_EQ(lines.back().rfind("Could not keep the waveform on disk: ", 0), 0u) << lines.back();
    EXPECT_FALSE(fs::exists(blocked));
    // The failed save must not leave a temporary file next to the plain one either.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
}

TEST_F(WaveformBuild, FailuresAreAnsweredAndNotRemembered) {
    WaveformCache cache;
    const auto path = tone("gone.wav", 0.2);
    ASSERT_TRUE(build_waveform(sounds, cache, folder, path, 8));
    // The summary was computed a moment ago, yet a request for the removed file must fail and not
    // be answered from a cache.
    fs::remove(path);
    const auto gone = build_waveform(sounds, cache, folder, path, 8);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Failed to open file: No such file or directory");

    const auto text = dir / "text.mp3";
    fx::write_text(text, "not audio at all, only words");
    const auto bad = build_waveform(sounds, cache, folder, text, 8);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Failed to decode audio file: ", 0), 0u) << bad.error();
    // Real audio under the same path now succeeds, so the earlier failure was not kept. The .mp3
    // ending does not get in the way of the WAV contents.
    fx::write_float_wav(text, 1, 44100, fx::sine(441, 0.5, 44100, 4410, 1));
    EXPECT_TRUE(build_waveform(sounds, cache, folder, text, 8));
}

TEST(WaveformCacheEviction, The513thFileEvictsTheLeastRecentlyUsed) {
    WaveformCache cache;
    // Keys are made by hand; no such files exist, since store and find work on the key alone.
    auto key = [](int i) { return SoundKey{fs::path("/k" + std::to_string(i)), 1, std::nullopt}; };
    for (int i = 0; i < 512; ++i) cache.store(key(i), WaveformBytes(kWaveformBytes, 1));
    // A lookup counts as use. Without it key 0 would be the oldest and would go; now key 1 is next
    // in line.
    ASSERT_TRUE(cache.find(key(0)));  // now the most recent
    cache.store(key(512), WaveformBytes(kWaveformBytes, 2));
    // One entry makes room for the new one, and the cache stays at its limit of 512.
    EXPECT_EQ(cache.size(), 512u);
    EXPECT_TRUE(cache.find(key(0)));
    EXPECT_FALSE(cache.find(key(1)));
    EXPECT_TRUE(cache.find(key(512)));
}

}  // namespace
}  // namespace preview_test
