// The preview's sources, its output buffer size, the file fade and the live ring's writing end.
#include "application/engine/preview_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace engine_test {
namespace {

using namespace tsn::engine;

// Pulls samples one at a time until the source reports its end. The limit bounds the vector when a
// source keeps returning true, such as a live one that fills gaps with silence.
std::vector<float> drain(PreviewSourceNode& source, std::size_t limit = 1 << 22) {
    std::vector<float> out;
    float v;
    while (out.size() < limit && source.next(v)) out.push_back(v);
    return out;
}

// Samples are interleaved left then right, so the vector holds twice as many values as frames.
std::vector<float> constant_frames(std::size_t frames, float l, float r) {
    std::vector<float> s(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[2 * i] = l;
        s[2 * i + 1] = r;
    }
    return s;
}

// The limiter holds samples back by 48 frames, so a buffer of 1000 frames needs 1048 frames of
// output before its last frame is out. The duration, the sample count and the last value each
// check that the tail is included.
TEST(PreviewSource, PlaysTheBufferAfterTheLimiterDelayThenAFortyEightFrameTail) {
    auto volumes = std::make_shared<PreviewVolumes>();
    struct Case {
        std::uint16_t channels;
        std::vector<float> frame;  // what (0.6, 0.2) becomes
    };
    // One channel gets the mean of left and right, (0.6 + 0.2) / 2 = 0.4. Two channels pass
    // through unchanged, and with four the extra two stay silent.
    for (const Case& c : {Case{1, {0.4f}}, Case{2, {0.6f, 0.2f}}, Case{4, {0.6f, 0.2f, 0.0f, 0.0f}}}) {
        SCOPED_TRACE(c.channels);
        PreviewSource source(constant_frames(1000, 0.6f, 0.2f), c.channels, 48000, volumes);
        EXPECT_DOUBLE_EQ(*source.total_duration(), 1048.0 / 48000.0);
        const auto out = drain(source);
        ASSERT_EQ(out.size(), 1048u * c.channels);
        for (std::size_t i = 0; i < 48u * c.channels; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        for (std::size_t k = 0; k < c.channels; ++k) EXPECT_NEAR(out[48 * c.channels + k], c.frame[k], 1e-6);
        EXPECT_NEAR(out.back(), c.frame.back(), 1e-6);  // the last frame, let out by the tail
    }
    // With no input the 48-frame tail still plays: 48 frames of 2 channels make 96 samples.
    PreviewSource empty({}, 2, 48000, volumes);
    const auto silence = drain(empty);
    EXPECT_EQ(silence.size(), 96u);
}

TEST(PreviewSource, GainChangesRampByA240thOfTheRemainingDifference) {
    auto volumes = std::make_shared<PreviewVolumes>();
    PreviewSource source(constant_frames(4000, 0.5f, 0.5f), 2, 48000, volumes);
    // Set after the source was built at gain 1, so the change has to ramp instead of being the
    // starting gain.
    volumes->set_monitoring_volume(0.5f);
    const auto out = drain(source);
    // Frame k of the input left the limiter 48 frames later with gain g_k.
    float g = 1.0f;
    // Repeats the source's ramp step by step: the first frame has gain 1 - 0.5 / 240, about
    // 0.9979. The steps shrink with the distance and would never arrive, so a distance below
    // 0.0005 snaps to the target. That happens after roughly 1650 frames, well within the 3000
    // checked, which is why the exact comparison after the loop holds.
    for (std::size_t k = 0; k < 3000; ++k) {
        g = std::fabs(0.5f - g) < 0.0005f ? 0.5f : g + (0.5f - g) / 240.0f;
        ASSERT_NEAR(out[2 * (48 + k)], 0.5f * g, 1e-5) << k;
    }
    EXPECT_EQ(g, 0.5f);
}

// The level is written once per full window of 4800 samples, counted over both channels, which is
// 2400 frames. The input of 2400 frames plus the tail gives 4896 samples, so one window completes
// and the remaining 96 samples store nothing.
TEST(PreviewSource, LevelTrackingStoresTheRmsOfEveryFortyEightHundredSamples) {
    auto volumes = std::make_shared<PreviewVolumes>();
    auto level = std::make_shared<std::atomic<float>>(0.0f);
    LevelTrackingSource tracked(std::make_unique<PreviewSource>(constant_frames(2400, 0.5f, 0.5f), 2, 48000, volumes),
                                level, 2);
    float v;
    std::vector<float> seen;
    for (std::size_t i = 0; tracked.next(v); ++i)
        if ((i + 1) % 4800 == 0) seen.push_back(level->load());
    // The first window starts with the limiter's 96 silent samples, so its RMS is 0.5 * sqrt(4704
    // / 4800), about 0.495, just under the signal's level.
    ASSERT_GE(seen.size(), 1u);
    EXPECT_LT(seen[0], 0.5f);
    EXPECT_GT(seen[0], 0.49f);
    LevelTrackingSource again(std::make_unique<PreviewSource>(constant_frames(9600, 0.5f, 0.5f), 2, 48000, volumes),
                              level, 2);
    // Two whole windows are pulled. The second lies past the limiter delay and holds nothing but
    // 0.5, so its RMS replaces the lower first value.
    for (int i = 0; i < 9600; ++i) again.next(v);
    EXPECT_FLOAT_EQ(level->load(), 0.5f);
}

TEST(PreviewSource, LiveInputPlaysSilenceWhileLateAndEndsAfterTheStreamIsDecoded) {
    auto volumes = std::make_shared<PreviewVolumes>();
    auto live = std::make_shared<LiveStreamState>();
    auto ring = make_live_ring(4096);
    auto producer = std::move(ring.producer);
    PreviewSource source(LiveInput(std::move(ring.consumer), live), 2, 48000, volumes);
    float v;
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(source.next(v));  // one chunk of silence
    // An empty ring is not an underrun before the phase becomes Playing, because no audio was due
    // yet.
    EXPECT_EQ(live->underruns.load(), 0u);
    live->set(LivePhase::Playing);
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(source.next(v));
    // The same empty ring now counts once for the whole chunk, not once per missing sample.
    EXPECT_EQ(live->underruns.load(), 1u);

    const auto frames = constant_frames(300, 0.25f, 0.25f);
    // The frames go in before the phase becomes Decoded, since a decoded stream with an empty ring
    // is at its end and the source would stop without them.
    producer.push_from(frames.data(), frames.size());
    live->set(LivePhase::Decoded);
    const auto rest = drain(source);
    // The rest of the silent chunk already in hand, the 300 frames, then the 48-frame tail.
    EXPECT_EQ(rest.size() % 2, 0u);
    // Counts the loud samples wherever they fall, so the check does not depend on how much silence
    // comes before them: 300 frames of 2 channels make 600. The underrun count checked below stays
    // at 1, as running dry after Decoded is the normal end.
    std::size_t loud = 0;
    for (float x : rest) loud += std::fabs(x - 0.25f) < 1e-6;
    EXPECT_EQ(loud, 600u);
    EXPECT_EQ(live->underruns.load(), 1u);
}

// At 32000 Hz, 50 ms is 1600 frames, which is 448 away from 2048 and 576 from 1024, so it rounds
// up. At 48000 Hz it is 2400, closer to 2048 than to 4096. The 30 Hz case checks that the size
// does not fall to zero.
TEST(PreviewOutputSizes, FirstCandidateBufferIsThePowerOfTwoNearestTo50Ms) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {8000, 512}, {22050, 1024}, {32000, 2048}, {44100, 2048}, {48000, 2048}, {96000, 4096}, {30, 1}};
    for (auto [rate, frames] : cases) EXPECT_EQ(preview_buffer_frames(rate), frames) << rate;
}

// With n fading frames, frame k of them is scaled by (n - k) / (n + 1), so the fade touches
// neither full level nor zero. A sound shorter than 480 frames fades over its whole length. In the
// long one the fade begins at 10000 - 480 = 9520, and frame 9519 must be untouched.
TEST(PreviewFade, LastFramesFadeOverAtMost480) {
    auto short_sound = constant_frames(100, 1.0f, 1.0f);
    fade_out_end(short_sound);
    for (std::size_t k = 0; k < 100; ++k) ASSERT_FLOAT_EQ(short_sound[2 * k], (100.0f - k) / 101.0f) << k;
    auto long_sound = constant_frames(10000, 1.0f, 1.0f);
    fade_out_end(long_sound);
    EXPECT_EQ(long_sound[2 * 9519], 1.0f);
    EXPECT_FLOAT_EQ(long_sound[2 * 9520], 480.0f / 481.0f);
    EXPECT_FLOAT_EQ(long_sound[2 * 9999], 1.0f / 481.0f);
}

TEST(LiveStream, WriterCapsFadesAndAnnouncesTheFirstAudioOnce) {
    auto live = std::make_shared<LiveStreamState>();
    // The size is in samples, so this holds 4000 stereo frames, fewer than the 4096 pushed below
    // with nobody reading.
    auto ring = make_live_ring(2 * 4000);
    LiveFeed feed(std::move(ring.producer), live);
    int started = 0;
    feed.set_first_audio([&] { ++started; });
    LiveStreamWriter writer(feed, 3000, 100, 2.0f, nullptr);  // limit 3000 frames, 100-frame fade, gain 2
    const auto block = constant_frames(1024, 0.25f, 0.25f);
    for (int i = 0; i < 4; ++i) writer.push(block);
    // Equal rates make the target the 4096 frames already written, so the flush adds none.
    writer.flush(48000, 48000);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(live->current(), LivePhase::Playing);
    EXPECT_TRUE(writer.delivered());
    EXPECT_EQ(writer.frames_fed(), 4096u);
    EXPECT_EQ(writer.frames_written(), 4096u);

    std::vector<float> out(8000);
    const std::size_t got = ring.consumer.pop_into(out.data(), out.size());
    ASSERT_EQ(got, 8000u);  // the ring held 4000 frames; the rest was lost but counted
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[2 * 2900], 0.5f);                   // 100 frames left: the fade starts
    EXPECT_FLOAT_EQ(out[2 * 2950], 0.5f * 50.0f / 100.0f);  // half way down
    EXPECT_EQ(out[2 * 3000], 0.0f);                         // nothing is heard past the limit
}

TEST(LiveStream, FlushPushesTheResamplersTailUpToTheTarget) {
    auto live = std::make_shared<LiveStreamState>();
    auto ring = make_live_ring(2 * 48000);
    LiveFeed feed(std::move(ring.producer), live);
    auto made = tsn::dsp::Resampler::create(44100, 48000, 2);
    ASSERT_TRUE(made.resampler);
    // Read before the resampler is moved into the writer, after which this pointer is empty.
    const std::uint64_t delay = made.resampler->output_delay();
    LiveStreamWriter writer(feed, 44100, 2205, 1.0f, std::move(made.resampler));
    const auto block = constant_frames(1000, 0.1f, 0.1f);
    for (int i = 0; i < 10; ++i) writer.push(block);
    writer.flush(44100, 48000);
    // The ten blocks make 10000 input frames, and 10000 * 48000 / 44100 rounds to 10884. The
    // resampler's delay is added because those leading frames are output too, so the real audio
    // ends that much later.
    EXPECT_EQ(writer.frames_written(), delay + static_cast<std::uint64_t>(std::llround(10000.0 * 48000 / 44100)));
}

TEST(LiveStream, TheReplySlotAnswersOnce) {
    auto [sender, receiver] = make_reply<PreviewStartReply>();
    ReplySlot slot(std::move(sender));
    slot.answer(PreviewStartReply::started());
    // The slot is already spent, so this second answer must neither fail nor replace the first.
    slot.answer(PreviewStartReply::failed("late"));
    // A zero wait is enough because the answer was sent on this same thread.
    auto got = receiver.wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(std::holds_alternative<PreviewStartReply>(got));
    EXPECT_EQ(std::get<PreviewStartReply>(got), PreviewStartReply::started());
    // The ring is sized for the sound's length plus one second in stereo: 12 seconds give 13 *
    // 48000 * 2 samples, and a length of zero still leaves one second.
    EXPECT_EQ(live_ring_samples(48000, 12.0), 2u * 48000 * 13);
    EXPECT_EQ(live_ring_samples(48000, 0.0), 2u * 48000);
}

}  // namespace
}  // namespace engine_test
