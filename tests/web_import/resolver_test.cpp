/*
 * Checks the way from a video id to a playable stream: parsing the yt-dlp output, the lifetime and
 * cache rules, the resolver that shares, caches and cancels runs, and the yt-dlp arguments. Gate
 * takes the place of the real resolve function and holds its runs until released, so a test
 * decides which runs overlap. Resolving goes on in the background, so the tests poll in bounded
 * loops before they look at the resolver's state.
 */
#include "application/web_import/resolver.hpp"
#include "application/web_import/ytdlp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tsn::web_import;
using namespace std::chrono_literals;

namespace {

const std::string kId = "dQw4w9WgXcQ";

// `extra` follows the headers object, so it must start with a comma. A key repeated there is the
// one expected to count: a second "duration" replaces 212.
std::string stream_line(const std::string& extra = "", const std::string& url = "https://rr1.googlevideo.com/v?expire=1") {
    return R"({"id":")" + kId + R"(","title":"  Song  ","duration":212,"url":")" + url +
           R"(","ext":"M4A","protocol":"https","filesize":1234,"http_headers":{"User-Agent":"UA/1"})" + extra + "}";
}

TEST(StreamInfo, ReadsTheLastNonEmptyLine) {
    auto s = parse_youtube_stream_info("[info] progress\n" + stream_line() + "\r\n\n   \n", kId);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->title, "Song");
    EXPECT_EQ(s->ext, "m4a");
    EXPECT_EQ(s->duration, 212.0);
    EXPECT_EQ(s->filesize, 1234u);
    EXPECT_EQ(s->user_agent, "UA/1");
    EXPECT_EQ(s->url.host, "rr1.googlevideo.com");

    struct Case {
        std::string out, id, error;
    };
    // Some rows fix the order and the limits of the checks. One id differs from kId only in the
    // case of its last letter, the live video is also far too long yet is reported as live, and
    // 10800.5 s is just over 3 * 3600 = 10800, which itself passes below.
    const Case cases[] = {
        {stream_line() + "\nnot json", kId, "Unexpected YouTube stream output"},
        {"", kId, "Unexpected YouTube stream output"},
        {stream_line(), "dQw4w9WgXcq", "Unexpected YouTube stream output"},
        {stream_line(), "bad", "Unexpected YouTube stream output"},
        {stream_line(R"(,"live_status":"is_live","duration":99999)"), kId, "Live streams are not supported"},
        {stream_line(R"(,"duration":10800.5)"), kId, "This video is longer than 3 hours"},
        {stream_line(R"(,"protocol":"m3u8_native")"), kId, "Unsupported YouTube stream"},
        {stream_line("", "http://rr1.googlevideo.com/v"), kId, "Unsupported YouTube stream"},
        {stream_line("", "https://evil.example.com/v"), kId, "Unsupported YouTube stream"},
    };
    for (const auto& c : cases) {
        auto r = parse_youtube_stream_info(c.out, c.id);
        ASSERT_FALSE(r) << c.out;
        EXPECT_EQ(r.error(), c.error) << c.out;
    }
    auto bare = parse_youtube_stream_info(
        R"({"id":")" + kId + R"(","duration":null,"url":"https://a.googlevideo.com/v","protocol":"https","http_headers":{"User-Agent":"a\r\nX-Evil: 1"}})",
        kId);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->title, "YouTube video");
    EXPECT_FALSE(bare->duration);
    EXPECT_FALSE(bare->user_agent) << "a header value with a line break is not taken";
    EXPECT_EQ(parse_youtube_stream_info(stream_line(R"(,"duration":10800)"), kId)->duration, 10800.0);
}

TEST(StreamCacheRules, LifetimeFollowsTheExpiry) {
    // A stream is kept until 600 s before its expiry and for 14400 s at most: 601 - 600 gives 1 s,
    // 600 - 600 leaves nothing, and 100000 - 600 is cut to 14400. A valid second `expire` does not
    // make up for a bad first one.
    const std::uint64_t now = 1'700'000'000;
    auto life = [&](const std::string& query) { return stream_cache_lifetime(*parse_url("https://a.googlevideo.com/v?" + query), now); };
    EXPECT_EQ(life("expire=" + std::to_string(now + 601)), 1s);
    EXPECT_EQ(life("expire=" + std::to_string(now + 600)), std::nullopt);
    EXPECT_EQ(life("expire=" + std::to_string(now + 100000)), 14400s);
    EXPECT_EQ(life("x=1"), std::nullopt);
    EXPECT_EQ(life("expire=12a"), std::nullopt);
    EXPECT_EQ(life("expire=-5"), std::nullopt);
    EXPECT_EQ(life("expire=bad&expire=" + std::to_string(now + 100000)), std::nullopt);
}

SharedStream stream_of(const std::string& id) {
    ResolvedStream s;
    s.video_id = id;
    s.url = *parse_url("https://a.googlevideo.com/v");
    return std::make_shared<const ResolvedStream>(s);
}

TEST(StreamCacheRules, ExpiresAndEvictsTheEarliest) {
    StreamCache cache;
    // Times are passed in relative to t0, so expiry is tested without sleeping. An entry kept for
    // 10 s is already gone at exactly t0 + 10 s.
    const auto t0 = StreamCache::Clock::now();
    cache.insert(stream_of("a"), 10s, t0);
    EXPECT_TRUE(cache.get("a", t0 + 9s));
    EXPECT_FALSE(cache.get("a", t0 + 10s));
    EXPECT_EQ(cache.size(), 0u) << "the expired entry is removed by the lookup";

    // Fills the cache to its 64 entries. One more drops whichever expires first, even the
    // newcomer: "short" (1800 s) is itself dropped, while "long" (7200 s) pushes out id0 (3600 s).
    for (int i = 0; i < 64; ++i) cache.insert(stream_of("id" + std::to_string(i)), 3600s + std::chrono::seconds(i), t0);
    cache.insert(stream_of("short"), 1800s, t0);
    EXPECT_FALSE(cache.get("short", t0));
    cache.insert(stream_of("long"), 7200s, t0);
    EXPECT_TRUE(cache.get("long", t0));
    EXPECT_FALSE(cache.get("id0", t0));
    EXPECT_TRUE(cache.get("id1", t0));
    EXPECT_EQ(cache.size(), 64u);
}

// A resolve function that blocks until released and counts its runs.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};

    // The returned function points back to this Gate, so the Gate must outlive the runs; the tests
    // declare it before the resolver. The default address expires far in the future, which makes
    // its result cacheable.
    StreamResolver::ResolveFn fn(std::string url = "https://a.googlevideo.com/v?expire=99999999999") {
        return [this, url](const std::string& id, const CancelToken& token) -> Result<ResolvedStream> {
            ++runs;
            const int now = ++running;
            // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop
            // ends once the stored value is at least `now`.
            for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
            }
            // A cancel does not notify cv, so the wait wakes every 5 ms to look at the token. A
            // cancelled token wins even over an open gate.
            std::unique_lock lock(mu);
            while (!open && !token.is_cancelled()) cv.wait_for(lock, 5ms);
            --running;
            if (token.is_cancelled()) return Result<ResolvedStream>::failure("cancelled");
            ResolvedStream s;
            s.video_id = id;
            s.url = *parse_url(url);
            return s;
        };
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Pads to the 11 characters of a video id. `n` may have eight digits at most, or the unsigned
// count of underscores would wrap.
std::string id_n(int n) {
    std::string id = "vid" + std::to_string(n);
    return id + std::string(11 - id.size(), '_');
}

TEST(Resolver, ConcurrentCallersShareOneRunAndTheResultIsCached) {
    Gate gate;
    auto resolver = StreamResolver::create(gate.fn());
    // The gate is still shut, so the first run cannot end before the second call joins it. Equal
    // pointers then prove that both got the same object.
    auto a = resolver->resolve(kId, CancelToken{}, false);
    auto b = resolver->resolve(kId, CancelToken{}, false);
    gate.release();
    ASSERT_TRUE(std::holds_alternative<SharedStream>(a.get()));
    EXPECT_EQ(std::get<SharedStream>(a.get()), std::get<SharedStream>(b.get()));
    EXPECT_EQ(gate.runs, 1);
    auto c = resolver->resolve(kId, CancelToken{}, false);
    EXPECT_EQ(c.wait_for(0s), std::future_status::ready) << "answered from the cache";
    EXPECT_EQ(gate.runs, 1);
    for (int i = 0; i < 100 && resolver->pending(kId); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(resolver->pending(kId));
}

TEST(Resolver, FailuresAndUncacheableStreamsAreNotKept) {
    std::atomic<int> runs{0};
    auto failing = StreamResolver::create([&](const std::string&, const CancelToken&) -> Result<ResolvedStream> {
        ++runs;
        return Result<ResolvedStream>::failure("Video not accessible (private or deleted)");
    });
    EXPECT_EQ(std::get<std::string>(failing->resolve(kId, CancelToken{}, false).get()),
              "Video not accessible (private or deleted)");
    // Without this wait the second call could join the run that has just finished, and `runs`
    // would stay at 1.
    for (int i = 0; i < 100 && failing->pending(kId); ++i) std::this_thread::sleep_for(5ms);
    failing->resolve(kId, CancelToken{}, false).get();
    EXPECT_EQ(runs, 2);

    auto throwing = StreamResolver::create([](const std::string&, const CancelToken&) -> Result<ResolvedStream> {
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(std::get<std::string>(throwing->resolve(kId, CancelToken{}, false).get()), "The resolve task failed");

    Gate gate;
    gate.release();
    auto no_expiry = StreamResolver::create(gate.fn("https://a.googlevideo.com/v"));
    EXPECT_TRUE(std::holds_alternative<SharedStream>(no_expiry->resolve(kId, CancelToken{}, false).get()));
    EXPECT_FALSE(no_expiry->cached_stream(kId));
}

TEST(Resolver, PrefetchTakesEightDistinctIdsTwoAtATimeAndCanBeCalledOff) {
    Gate gate;
    auto resolver = StreamResolver::create(gate.fn());
    // After three malformed ids come 15 well-formed ones, 13 of them distinct because 0 and 1 come
    // twice: more than the eight that one prefetch takes.
    std::vector<std::string> ids{"bad", "also bad", "x"};
    for (int i = 0; i < 15; ++i) ids.push_back(id_n(i % 13));
    resolver->prefetch(ids);
    // Both permits taken (a busy machine starts the second late), and no third run while they are held.
    for (int i = 0; i < 2000 && gate.runs < 2; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.runs, 2) << "two permits";
    resolver->cancel_prefetch();
    // Both cancelled runs must be over and their ids no longer pending, or the next prefetch would
    // meet them still in flight.
    for (int i = 0; i < 200 && (gate.running > 0 || resolver->pending(id_n(0)) || resolver->pending(id_n(1))); ++i)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.runs, 2) << "the waiting prefetches end without a run";
    EXPECT_FALSE(resolver->cached_stream(id_n(0)));

    gate.release();
    resolver->prefetch({id_n(0), id_n(1), id_n(2), id_n(3), id_n(4), id_n(5), id_n(6), id_n(7), id_n(8)});
    // The 2 cancelled runs and 8 new ones make 10; the ninth id is left out. `runs` counts starts,
    // so the stored result is awaited separately.
    for (int i = 0; i < 400 && gate.runs < 10; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 400 && !resolver->cached_stream(id_n(7)); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(gate.runs, 10) << "a prefetch after the cancel runs normally, eight ids at most";
    EXPECT_TRUE(resolver->cached_stream(id_n(7)));
    EXPECT_FALSE(resolver->cached_stream(id_n(8)));
    EXPECT_LE(gate.most_running, 2);
}

// The gate never opens, so the run can end only through its token. The caller who joined it gets
// ResolveCancelled, not an error text, although that caller's own token was not cancelled.
TEST(Resolver, AJoinedCancelledPrefetchIsSeenAsCancelled) {
    Gate gate;
    auto resolver = StreamResolver::create(gate.fn());
    resolver->prefetch({kId});
    for (int i = 0; i < 200 && !resolver->pending(kId); ++i) std::this_thread::sleep_for(5ms);
    auto joined = resolver->resolve(kId, CancelToken{}, false);
    resolver->cancel_prefetch();
    EXPECT_TRUE(std::holds_alternative<ResolveCancelled>(joined.get()));
}

// The "--" ends the options, so the address cannot be read as one. The format prefers m4a over
// https and falls back to other audio over https.
TEST(StreamArgs, AreTheElevenOfTheResolutionRun) {
    EXPECT_EQ(ytdlp_stream_args("https://www.youtube.com/watch?v=" + kId, "deno"),
              (Args{"--ignore-config", "--no-playlist", "--no-warnings", "--js-runtimes", "deno", "-f",
                    "bestaudio[ext=m4a][protocol=https]/bestaudio[protocol=https]", "--print",
                    "%(.{id,title,duration,live_status,url,ext,acodec,protocol,filesize,http_headers})j", "--",
                    "https://www.youtube.com/watch?v=" + kId}));
}

}  // namespace
