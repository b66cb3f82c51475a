/*
 * Runs the sound cache and its background preloader against a fake decoder, so the checks are
 * about which paths were decoded, in what order, and what stayed cached. Tests make files in a
 * temporary folder through file(), which also tells the fake how many samples and what estimate to
 * answer; the cache reaches the fake through the two functions from decoding(). Preloader tests
 * send paths and call wait_idle before they look at results, because decoding happens on another
 * thread. The last test leaves the fake out and decodes real fixture files.
 */
#include "application/sound/sound_cache.hpp"
#include "application/sound/sound_preloader.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace tsn::sound {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t kQuarter = SoundCache::kDefaultCapacitySamples / 4;  // 8388608

// Decodes "files" into as many zero samples as the size table says, counting the decodes in
// order; a path can be held back until the test lets it go.
struct FakeSounds {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<fs::path, std::uint64_t> sizes;
    std::map<fs::path, std::uint64_t> estimates;
    std::vector<fs::path> decoded;
    fs::path held;
    bool holding = false;
    // Set by the decoder when it arrives at the held path, so a test can tell "has started" from
    // "was merely sent".
    bool reached_held = false;

    // Both functions capture this, so the fake must outlive the cache and preloader that use them.
    // As a fixture member it does: those are locals of the test body.
    SoundDecoding decoding() {
        return SoundDecoding{
            [this](const fs::path& p) -> Result<std::vector<float>> {
                std::unique_lock lock(mutex);
                // Recorded before the hold and before the size lookup, so held and failed decodes
                // count as well.
                decoded.push_back(p);
                if (p == held) {
                    reached_held = true;
                    changed.notify_all();
                    // The wait gives up the mutex, which lets release() and the counters run while
                    // a decode is held.
                    changed.wait(lock, [&] { return !holding; });
                }
                if (!sizes.count(p)) return Result<std::vector<float>>::failure("Failed to decode audio file: fake");
                return std::vector<float>(sizes.at(p));
            },
            [this](const fs::path& p) -> std::uint64_t {
                std::lock_guard lock(mutex);
                // Without an entry the estimate is 0, the same as file() sets by default; the
                // preloader still decodes such a sound.
                return estimates.count(p) ? estimates.at(p) : 0;
            }};
    }
    // Call this before the path is sent, otherwise its decode may already be over. Clearing
    // reached_held keeps an earlier hold from satisfying the next wait.
    void hold(const fs::path& p) {
        std::lock_guard lock(mutex);
        held = p;
        holding = true;
        reached_held = false;
    }
    void wait_until_held() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reached_held; });
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        // One condition variable serves both waits, so all waiters are woken and each checks its
        // own flag.
        changed.notify_all();
    }
    std::size_t decodes_of(const fs::path& p) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(decoded.begin(), decoded.end(), p));
    }
    std::vector<fs::path> order() {
        std::lock_guard lock(mutex);
        return decoded;
    }
};

class SoundCacheTest : public ::testing::Test {
protected:
    // Writes the fake's maps without taking its mutex, so call it only while no decode can be
    // running: before the first send, or after wait_idle.
    fs::path file(const std::string& name, std::uint64_t samples, std::uint64_t estimate = 0) {
        const fs::path p = dir / name;
        if (!fs::exists(p)) write_text(p, name);
        fake.sizes[p] = samples;
        fake.estimates[p] = estimate;
        return p;
    }
    std::shared_ptr<SoundCache> make_cache(std::uint64_t capacity = SoundCache::kDefaultCapacitySamples) {
        return std::make_shared<SoundCache>(capacity, fake.decoding());
    }
    // Uses peek, so that checking adds no decode. A path for which no key can be made counts as
    // not cached.
    bool cached(const SoundCache& cache, const fs::path& p) {
        auto key = SoundKey::of(p);
        return key && cache.peek(*key) != nullptr;
    }

    TempDir dir;
    FakeSounds fake;
};

TEST_F(SoundCacheTest, HitsAnswerTheSameSamplesUntilTheFileChanges) {
    auto cache = make_cache();
    const auto a = file("a.mp3", 1000);
    auto first = cache->get_or_decode(a);
    auto second = cache->get_or_decode(a);
    ASSERT_TRUE(first && second);
    // Compares addresses: a hit hands out the same buffer, not an equal copy.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(fake.decodes_of(a), 1u);

    // The file grows from 5 to 29 bytes, so the versions differ in more than their time stamp.
    write_text(a, "rewritten with another length");
    fake.sizes[a] = 500;
    auto third = cache->get_or_decode(a);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->size(), 500u);
    EXPECT_EQ(fake.decodes_of(a), 2u);
    // The old version is replaced rather than kept beside the new one: the total is 500, not 1500.
    EXPECT_EQ(cache->entry_count(), 1u);
    EXPECT_EQ(cache->total_samples(), 500u);
}

TEST_F(SoundCacheTest, LargestKeptSoundIsAQuarterOfTheBudget) {
    auto cache = make_cache();
    const auto fits = file("fits.wav", kQuarter);
    // Over the limit by a single stereo frame.
    const auto too_big = file("too-big.wav", kQuarter + 2);
    for (int play = 0; play < 2; ++play) {
        auto a = cache->get_or_decode(fits);
        auto b = cache->get_or_decode(too_big);
        ASSERT_TRUE(a && b);
        EXPECT_EQ((*b)->size(), kQuarter + 2);  // played all the same
    }
    // The second round finds the sound that fits, while the larger one was never stored and has to
    // be decoded again.
    EXPECT_EQ(fake.decodes_of(fits), 1u);
    EXPECT_EQ(fake.decodes_of(too_big), 2u);
    EXPECT_EQ(cache->total_samples(), kQuarter);
}

TEST_F(SoundCacheTest, EvictsTheEntryUsedLongestAgo) {
    auto cache = make_cache();
    std::vector<fs::path> p;
    for (int i = 0; i < 5; ++i) p.push_back(file("s" + std::to_string(i) + ".wav", kQuarter));
    // Four quarters fill the budget exactly: 4 * 8388608 = 33554432.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache->get_or_decode(p[i]));
    EXPECT_EQ(cache->total_samples(), SoundCache::kDefaultCapacitySamples);
    ASSERT_TRUE(cache->get_or_decode(p[0]));  // a hit refreshes s0
    ASSERT_TRUE(cache->get_or_decode(p[4]));  // s1 goes
    EXPECT_TRUE(cached(*cache, p[0]));
    EXPECT_FALSE(cached(*cache, p[1]));
    EXPECT_TRUE(cached(*cache, p[4]));
    // By now the order of use is s2, s3, s0, s4. The new sound has 4194305 samples, so the 8388608
    // freed by dropping s2 are enough.
    const auto half = file("half.wav", kQuarter / 2 + 1);
    ASSERT_TRUE(cache->get_or_decode(half));  // needs room: s2 goes, then nothing more
    EXPECT_FALSE(cached(*cache, p[2]));
    EXPECT_TRUE(cached(*cache, p[3]));
    EXPECT_EQ(cache->total_samples(), 3 * kQuarter + kQuarter / 2 + 1);
}

TEST_F(SoundCacheTest, DeletedFileAnswersOpenErrorAndLeaves) {
    auto cache = make_cache();
    const auto a = file("a.ogg", 100);
    ASSERT_TRUE(cache->get_or_decode(a));
    // The samples are still cached here, so the error shows that the file is looked at before a
    // hit is answered.
    fs::remove(a);
    auto r = cache->get_or_decode(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to open file: No such file or directory");
    EXPECT_EQ(cache->entry_count(), 0u);
    EXPECT_EQ(cache->total_samples(), 0u);

    // Written without file(), so the fake has no size for it and its decode fails.
    const auto bad = dir / "bad.ogg";
    write_text(bad, "x");
    auto failed = cache->get_or_decode(bad);
    EXPECT_EQ(failed.error(), "Failed to decode audio file: fake");
    EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(SoundCacheTest, InsertIfRoomNeverEvicts) {
    auto cache = make_cache(1000);
    const auto a = file("a", 0), b = file("b", 0);
    auto samples = [](std::size_t n) { return std::make_shared<const std::vector<float>>(n); };
    // With a capacity of 1000 the largest sound kept is 250 samples, and exactly 250 still passes.
    EXPECT_TRUE(cache->insert_if_room(*SoundKey::of(a), samples(250)));
    EXPECT_FALSE(cache->insert_if_room(*SoundKey::of(b), samples(251)));  // above a quarter
    EXPECT_TRUE(cache->insert_if_room(*SoundKey::of(b), samples(250)));
    EXPECT_TRUE(cache->insert_if_room(*SoundKey::of(a), samples(200)));  // replaces its older version
    // The older 250 samples of a are taken off before its 200 are added: 250 + 200 = 450.
    EXPECT_EQ(cache->total_samples(), 450u);
    cache->remove_path(a);
    EXPECT_EQ(cache->total_samples(), 250u);
    EXPECT_EQ(cache->entry_count(), 1u);
}

TEST_F(SoundCacheTest, PreloaderLooksAtTheFirst64Paths) {
    auto cache = make_cache();
    std::vector<fs::path> paths;
    for (int i = 0; i < 100; ++i) paths.push_back(file("p" + std::to_string(i), 10));
    auto preloader = SoundPreloader::start(cache);
    ASSERT_TRUE(preloader.running());
    preloader.send(paths);
    ASSERT_TRUE(preloader.wait_idle(std::chrono::seconds(10)));
    // Decoded in the order sent. Paths 65 to 100 are dropped, not queued for later, and room is
    // not the reason: 100 sounds of 10 samples would fit easily.
    EXPECT_EQ(fake.order(), std::vector<fs::path>(paths.begin(), paths.begin() + 64));
    EXPECT_EQ(cache->entry_count(), 64u);
}

TEST_F(SoundCacheTest, PreloaderTakesTheNewestRequest) {
    auto cache = make_cache();
    const auto a1 = file("a1", 10), a2 = file("a2", 10);
    const auto b1 = file("b1", 10), c1 = file("c1", 10), d1 = file("d1", 10), d2 = file("d2", 10);
    auto preloader = SoundPreloader::start(cache);
    fake.hold(a1);
    preloader.send({a1, a2});
    // Ensures that a1 is being decoded before newer requests come in; otherwise they could replace
    // the first request before it began.
    fake.wait_until_held();
    // Three requests while a1 decodes: a2 is never reached, only the last request is worked on.
    preloader.send({b1});
    preloader.send({c1});
    preloader.send({d1, d2});
    fake.release();
    ASSERT_TRUE(preloader.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(fake.order(), (std::vector<fs::path>{a1, d1, d2}));
    // A decode already under way is finished and stored, even though its request has been
    // replaced.
    EXPECT_TRUE(cached(*cache, a1));
}

TEST_F(SoundCacheTest, PreloaderStopsAtTheFirstSoundThatWouldNotFit) {
    auto cache = make_cache(1000);
    const auto small = file("small", 200, 200);
    const auto large = file("large", 240, 900);  // its stated duration would overflow the budget
    const auto later = file("later", 10, 10);
    auto preloader = SoundPreloader::start(cache);
    preloader.send({small, large, later});
    ASSERT_TRUE(preloader.wait_idle(std::chrono::seconds(10)));
    // The estimate decides before any decoding: 200 + 900 exceeds 1000, though large would really
    // give 240. The request ends there, so later is not tried although its 10 samples would fit.
    EXPECT_EQ(fake.order(), std::vector<fs::path>{small});
}

TEST_F(SoundCacheTest, PreloaderNeverEvictsNorRefreshes) {
    auto cache = make_cache(1000);
    const auto a = file("a", 250), b = file("b", 250), c = file("c", 250), d = file("d", 250);
    ASSERT_TRUE(cache->get_or_decode(a));
    ASSERT_TRUE(cache->get_or_decode(b));
    auto preloader = SoundPreloader::start(cache);
    preloader.send({a, c});  // a is cached: not decoded, not refreshed
    ASSERT_TRUE(preloader.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(fake.decodes_of(a), 1u);
    EXPECT_TRUE(cached(*cache, c));
    // The cache holds a, b and c, 750 samples, so d brings it to exactly 1000. The estimate for e
    // is 0, so it does not reveal the lack of room.
    preloader.send({d, file("e", 250)});  // d fills the cache, e would need an eviction
    ASSERT_TRUE(preloader.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(cache->total_samples(), 1000u);
    EXPECT_FALSE(cached(*cache, dir / "e"));
    // Had the preloader refreshed a when it was sent again, b would be the oldest and would go
    // instead.
    ASSERT_TRUE(cache->get_or_decode(file("f", 250)));  // a, used longest ago, goes first
    EXPECT_FALSE(cached(*cache, a));
    EXPECT_TRUE(cached(*cache, b));
}

TEST(SoundCacheOnRealFiles, DecodesAndEstimates) {
    const auto& fx = testing::SoundFixtures::get();
    auto cache = std::make_shared<SoundCache>();
    auto r = cache->get_or_decode(fx.m4a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(cache->total_samples(), (*r)->size());
    // Samples are counted over both channels: 3 seconds would be 2 * 3 * 48000 = 288000.
    const double expected = 2 * fx.speech_seconds * 48000;
    EXPECT_NEAR(static_cast<double>(estimate_decoded_samples(fx.m4a)), expected, expected * 0.02);
    EXPECT_NEAR(static_cast<double>(estimate_decoded_samples(fx.mp3)), expected, expected * 0.02);
    EXPECT_EQ(estimate_decoded_samples(fx.text_as_mp3), 0u);
    EXPECT_EQ(estimate_decoded_samples(fx.dir / "missing.wav"), 0u);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(cache->get_or_decode(fx.text_as_mp3).error().rfind("Failed to decode audio file: ", 0), 0u);
}

}  // namespace
}  // namespace tsn::sound
