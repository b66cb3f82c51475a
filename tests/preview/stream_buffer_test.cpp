// The live preview's byte buffer: how its reader sees every way a download ends, the byte cap,
// the stall timeout on a manual clock, cancellation; and feeding decoded blocks into the live ring.
#include "application/engine/preview_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <numeric>
#include <thread>

namespace preview_test {
namespace {

using namespace tsn::engine;
using namespace std::chrono_literals;
using Read = PreviewStreamReader::Read;

// Exercises the byte buffer between a download and a decoder from both ends: a guard appends and
// finishes, a reader takes bytes, waits, seeks or is cancelled. This helper yields 1, 2, 3 and so
// on, so a byte's value tells its position, and reads() turns a whole sequence of answers into
// text to compare. Where a test needs a reader that is really waiting, it reads on a second thread
// while the first one appends, cancels or moves a manual clock. The last test follows decoded
// samples into the live ring, with and without a resampler.
std::vector<std::uint8_t> bytes_of(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

// Reads of `size` bytes until the first answer that is not a positive count, and two more.
std::vector<std::string> reads(PreviewStreamReader& reader, std::size_t size) {
    std::vector<std::string> out;
    std::vector<std::uint8_t> into(size);
    // Counts the answers that are an end or an error and stops after three, which shows that the
    // final answer is repeated. Ten bytes read by fours give "4", "4", "2" and then three equal
    // endings.
    for (int extra = 0; extra < 3;) {
        const Read r = reader.read_bytes(into);
        out.push_back(r.error ? *r.error : std::to_string(r.bytes));
        if (r.error || r.bytes == 0) ++extra;
        // Bounds the loop in case the reader keeps returning bytes without end.
        if (out.size() > 20) break;
    }
    return out;
}

TEST(PreviewStreamBuffer, TheReaderSeesEveryByteThenHowTheStreamEnded) {
    struct Case {
        const char* name;
        std::uint64_t cap;
        std::size_t appended;
        std::optional<PreviewStreamOutcome> finish;  // none: the guard is dropped unfinished
        PreviewStreamAppend append_answer;
        std::vector<std::string> expected;
    };
    const std::string host = "The preview stream is not on an allowed host";
    const std::string ended = "The preview stream ended";
    // Over the cap, 10 bytes into a cap of 8 answer Ended, yet the first 8 are kept and read as 4
    // and 4 before a normal end. Exactly at the cap the append is Taken and the stream ends by
    // itself, so dropping the guard afterwards does not turn the end into an error.
    const Case cases[] = {
        {"finished", 1000, 10, PreviewStreamOutcome::finished(), PreviewStreamAppend::Taken, {"4", "4", "2", "0", "0", "0"}},
        {"failed", 1000, 10, PreviewStreamOutcome::failed(host), PreviewStreamAppend::Taken, {"4", "4", "2", host, host, host}},
        {"guard dropped", 1000, 10, std::nullopt, PreviewStreamAppend::Taken, {"4", "4", "2", ended, ended, ended}},
        {"over the cap", 8, 10, std::nullopt, PreviewStreamAppend::Ended, {"4", "4", "0", "0", "0"}},
        {"exactly the cap", 10, 10, std::nullopt, PreviewStreamAppend::Taken, {"4", "4", "2", "0", "0", "0"}},
        {"finished, then the guard", 1000, 10, PreviewStreamOutcome::finished(), PreviewStreamAppend::Taken, {"4", "4", "2", "0", "0", "0"}},
    };
    for (const auto& c : cases) {
        auto parts = PreviewStreamBuffer::create(c.cap, 5s, CancellationToken());
        std::shared_ptr<PreviewStreamReader> reader = parts.reader;
        {
            // The guard dies at the end of this block, before the reads. That supplies the ending
            // for cases without finish(), while an outcome already set stays as it was.
            PreviewStreamGuard guard = std::move(parts.guard);
            EXPECT_EQ(guard.buffer().append(bytes_of(c.appended)), c.append_answer) << c.name;
            if (c.finish) guard.buffer().finish(*c.finish);
        }
        EXPECT_EQ(reads(*reader, 4), c.expected) << c.name;
    }
}

TEST(PreviewStreamBuffer, AppendsAfterTheEndOrTheReaderAreRefused) {
    auto parts = PreviewStreamBuffer::create(10, 5s, CancellationToken());
    auto& buffer = parts.guard.buffer();
    EXPECT_EQ(buffer.append(bytes_of(10)), PreviewStreamAppend::Taken);
    EXPECT_EQ(buffer.append(bytes_of(1)), PreviewStreamAppend::Ended);
    // Filling the cap ended the stream with the first append, so even an append of nothing is
    // refused.
    EXPECT_EQ(buffer.append({}), PreviewStreamAppend::Ended);

    auto open = PreviewStreamBuffer::create(100, 5s, CancellationToken());
    EXPECT_EQ(open.guard.buffer().append(bytes_of(3)), PreviewStreamAppend::Taken);
    // Drops the test's only reference to the reader; from then on the writer is told that nobody
    // reads.
    open.reader.reset();
    EXPECT_EQ(open.guard.buffer().append(bytes_of(3)), PreviewStreamAppend::ReaderGone);
    EXPECT_EQ(open.guard.buffer().append({}), PreviewStreamAppend::ReaderGone);
}

TEST(PreviewStreamBuffer, CancellationWinsOverUnreadBytesButNotOverAnEmptyRead) {
    CancellationToken cancel;
    auto parts = PreviewStreamBuffer::create(100, 5s, cancel);
    parts.guard.buffer().append(bytes_of(10));
    std::vector<std::uint8_t> four(4);
    EXPECT_EQ(parts.reader->read_bytes(four).bytes, 4u);
    cancel.cancel();
    EXPECT_EQ(parts.reader->read_bytes(four).error, "cancelled");  // 6 bytes left unread
    // A cancellation is an error but not a timeout, so a caller can tell it from a stall.
    EXPECT_FALSE(parts.reader->read_bytes(four).timed_out);
    // A read with no room asks for nothing and is answered with 0 bytes and no error, even after
    // the cancellation.
    const Read empty = parts.reader->read_bytes({});
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_FALSE(empty.error);
    // Through the decoder's interface the errors are read errors, not an end of stream.
    EXPECT_FALSE(parts.reader->read(four));
}

TEST(PreviewStreamBuffer, AWaitingReaderWakesForDataAndForCancellation) {
    CancellationToken cancel;
    auto parts = PreviewStreamBuffer::create(100, 5s, cancel);
    auto reader = parts.reader;
    auto first = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> into(8);
        return reader->read_bytes(into).bytes;
    });
    std::this_thread::sleep_for(30ms);
    parts.guard.buffer().append(bytes_of(5));
    // The reader had room for 8 bytes and returns with the 5 that arrived; it does not wait to
    // fill its buffer.
    EXPECT_EQ(first.get(), 5u);

    auto second = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> into(8);
        return reader->read_bytes(into).error;
    });
    std::this_thread::sleep_for(30ms);
    cancel.cancel();  // not a wake-up: noticed within one 50 ms wait
    // The limit of 2 s lies well below the 5 s stall timeout, so a reader that woke only through
    // the stall would fail here.
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(second.get(), "cancelled");
}

TEST(PreviewStreamBuffer, NoDataForTheStallTimeoutTimesOutAndAnEmptyAppendRestartsIt) {
    // Atomic because the waiting reader reads the clock on its own thread while the test moves it.
    std::atomic<std::int64_t> now_ms{0};
    const auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    auto parts = PreviewStreamBuffer::create(100, 5s, CancellationToken(), clock);
    auto reader = parts.reader;
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> into(8);
        return reader->read_bytes(into);
    });
    // The stall is counted from the last append: the one at 4000 ms restarts it, at 8000 ms only 4
    // s have passed, and at 9000 ms the full 5 s are reached, which already counts as stalled.
    now_ms = 4000;
    EXPECT_EQ(parts.guard.buffer().append({}), PreviewStreamAppend::Taken);
    now_ms = 8000;  // 4 s after the empty append
    // 150 ms of real time covers several of the reader's short waits, so it has seen the new clock
    // value and still goes on waiting.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    now_ms = 9000;
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    const Read r = waiting.get();
    EXPECT_EQ(r.error, "The preview stream stalled");
    EXPECT_TRUE(r.timed_out);
}

TEST(PreviewStreamBuffer, SeeksOnlyMoveTheReadPosition) {
    auto parts = PreviewStreamBuffer::create(100, 5s, CancellationToken());
    parts.guard.buffer().append(bytes_of(10));
    parts.guard.buffer().finish(PreviewStreamOutcome::finished());
    using From = PreviewStreamReader::SeekFrom;
    auto& reader = *parts.reader;
    EXPECT_EQ(reader.seek(From::Start, 6).value(), 6u);
    EXPECT_EQ(reader.seek(From::Current, -2).value(), 4u);
    // From position 4, going back 5 would lead to -1, which is refused.
    EXPECT_EQ(reader.seek(From::Current, -5).error(), "Seek before the start of the stream");
    EXPECT_EQ(reader.seek(From::End, 0).error(), "The length of the stream is unknown");
    const auto far = std::numeric_limits<std::int64_t>::max();
    // A position far beyond the 10 stored bytes is accepted; seeking does not check how much data
    // there is.
    ASSERT_EQ(reader.seek(From::Start, far).value(), static_cast<std::uint64_t>(far));
    // Twice 2^63 - 1 is 2^64 - 2, which still fits into 64 bits. Two more would be 2^64, and the
    // next seek is refused for that.
    EXPECT_EQ(reader.seek(From::Current, far).value(), 2 * static_cast<std::uint64_t>(far));
    EXPECT_EQ(reader.seek(From::Current, 2).error(), "Seek before the start of the stream");  // beyond 64 bits
    ASSERT_EQ(reader.seek(From::Start, 4).value(), 4u);
    std::vector<std::uint8_t> into(3);
    ASSERT_EQ(reader.read_bytes(into).bytes, 3u);
    // Position 4 holds the value 5, since the bytes start at 1. The bytes were still there after
    // the far seeks.
    EXPECT_EQ(into, (std::vector<std::uint8_t>{5, 6, 7}));
}

TEST(FeedLiveInput, PushesAsGivenOrThroughTheResamplersWholeChunks) {
    auto live = std::make_shared<LiveStreamState>();
    auto ring = make_live_ring(1 << 16);
    LiveFeed feed(std::move(ring.producer), live);
    std::uint64_t written = 0;
    bool first = false;
    std::vector<float> block(2 * 100, 0.25f);
    // Without a resampler the block goes into the ring as it is. The result counts samples, 200,
    // while written counts stereo frames, 100.
    EXPECT_EQ(feed_live_input(nullptr, block, feed, written, std::nullopt, first), 200u);
    EXPECT_EQ(written, 100u);
    EXPECT_TRUE(first);
    EXPECT_EQ(live->current(), LivePhase::Playing);
    EXPECT_EQ(ring.consumer.available(), 200u);

    auto made = tsn::dsp::Resampler::create(44100, 48000, 2);
    ASSERT_TRUE(made.resampler);
    std::uint64_t resampled = 0;
    bool started = false;
    std::vector<float> part(2 * 200, 0.25f);  // less than one 256-frame input chunk
    // 200 frames do not fill a chunk of 256, so they are held back and nothing is pushed. That is
    // not a failure.
    EXPECT_EQ(feed_live_input(made.resampler.get(), part, feed, resampled, std::nullopt, started), 0u);
    EXPECT_EQ(resampled, 0u);
    // Now 400 frames have come in: one chunk of 256 goes through and 144 stay behind for a later
    // call. 256 × 48000 / 44100 is about 279 frames, hence the bounds of 256 and 300 below.
    EXPECT_GT(feed_live_input(made.resampler.get(), part, feed, resampled, std::nullopt, started), 0u);
    EXPECT_GT(resampled, 256u);  // one chunk of 256 input frames at 48000 / 44100
    EXPECT_LT(resampled, 300u);
}

}  // namespace
}  // namespace preview_test
