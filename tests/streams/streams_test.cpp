// The stream callbacks driven by hand: capture into the mic ring, the output mix, the monitoring
// player with the echo reference, and the small pieces they are made of.
#include "application/engine/audio_streams.hpp"

#include "application/dsp/echo_canceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace streams_test {
namespace {

using namespace tsn::engine;
using tsn::records::NoiseSuppression;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::shared_ptr<EngineShared> make_shared_cells() { return std::make_shared<EngineShared>(nullptr, nullptr); }

SessionConfig config_with(NoiseSuppression mode, bool gate = false, bool echo = false) {
    SessionConfig c;
    c.noise_suppression = mode;
    c.voice_gate = gate;
    c.echo_cancellation = echo;
    return c;
}

// A playing sound of `frames` frames at (left, right).
tsn::dsp::PlayingSound sound_of(std::string id, std::size_t frames, float left, float right) {
    auto samples = std::make_shared<std::vector<float>>(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) (*samples)[2 * i] = left, (*samples)[2 * i + 1] = right;
    tsn::dsp::PlayingSound sound;
    sound.id = std::move(id);
    sound.samples = std::move(samples);
    sound.range = {0, frames, false, false};
    return sound;
}

std::vector<float> drain(tsn::dsp::RingConsumer& ring) {
    std::vector<float> out(ring.available());
    ring.pop_into(out.data(), out.size());
    return out;
}

TEST(StreamPieces, VoiceHoldFollowsTheDetector) {
    struct Case {
        bool was_active;
        float probability, ducking;
        bool active;
    };
    const Case cases[] = {
        {false, 0.9f, 0.0f, false},  // no ducking: never active
        {true, 0.9f, 0.0f, false},  {false, 0.4f, 12.0f, false}, {true, 0.4f, 12.0f, true},
        {false, 0.5f, 12.0f, true}, {false, kNaN, 12.0f, false},
    };
    for (const Case& c : cases) {
        VoiceHold hold;
        if (c.was_active) hold.update(0.9f, 12.0f, 480);
        EXPECT_EQ(hold.update(c.probability, c.ducking, 480), c.active) << c.probability << " " << c.ducking;
    }
    // After the voice ends, 79 more buffers of 480 stay active and the 80th is not.
    VoiceHold hold;
    hold.update(0.9f, 12.0f, 480);
    for (int i = 1; i <= 79; ++i) ASSERT_TRUE(hold.update(0.1f, 12.0f, 480)) << i;
    EXPECT_FALSE(hold.update(0.1f, 12.0f, 480));
}

TEST(StreamPieces, DuckingDepthIsClampedAndNeedsAnUnmutedVoice) {
    struct Case {
        bool voice, muted;
        float depth, settles_db;
    };
    const Case cases[] = {{true, false, 12.0f, 12.0f}, {true, false, 45.0f, 30.0f}, {true, false, kNaN, 0.0f},
                          {true, true, 12.0f, 0.0f},   {false, false, 12.0f, 0.0f}};
    for (const Case& c : cases) {
        Ducker d;
        std::vector<float> bus(2 * 48000, 1.0f);
        d.process(bus.data(), 48000, c.voice, c.muted, c.depth);  // 1 s: 33 attack time constants
        EXPECT_NEAR(d.state_db, c.settles_db, 0.01f);
        EXPECT_NEAR(20.0f * std::log10(bus.back()), -c.settles_db, 0.01f);
    }
    // The first frame moves by the attack coefficient, the release is slower.
    Ducker d;
    float frame[2] = {1.0f, 1.0f};
    d.process(frame, 1, true, false, 12.0f);
    EXPECT_FLOAT_EQ(d.state_db, 12.0f * Ducker::kAttack);
    d.state_db = 12.0f;
    d.process(frame, 1, false, false, 12.0f);
    EXPECT_FLOAT_EQ(d.state_db, 12.0f - 12.0f * Ducker::kRelease);
}

TEST(StreamPieces, GainRampsByAFractionAndSnaps) {
    EXPECT_FLOAT_EQ(ramp_gain(1.0f, 0.0f), 1.0f - 1.0f / 240.0f);
    EXPECT_FLOAT_EQ(ramp_gain(0.0004f, 0.0f), 0.0f);
    float g = 1.0f;
    int steps = 0;
    while (g != 0.0f && steps < 10000) g = ramp_gain(g, 0.0f), ++steps;
    EXPECT_EQ(g, 0.0f);
    EXPECT_LT(steps, 2000);
}

TEST(StreamPieces, DeviceEdgeSanitisesAndSpreadsChannels) {
    const float frames[] = {kNaN, 1.7f, 0.5f, -0.25f};
    StagingQueue q;
    EXPECT_EQ(q.push_sanitized(frames, 1), 2u);
    EXPECT_EQ(q.push_sanitized(frames + 2, 1), 0u);
    struct Case {
        std::uint16_t channels;
        std::vector<float> expected;
    };
    const Case cases[] = {{1, {0.5f, 0.125f}}, {2, {0.0f, 1.0f, 0.5f, -0.25f}},
                          {6, {0, 1, 0, 0, 0, 0, 0.5f, -0.25f, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        StagingQueue queue;
        queue.push_sanitized(frames, 2);
        std::vector<float> device(c.expected.size(), 9.0f);
        const float level = write_to_device(queue, device, c.channels);
        EXPECT_EQ(device, c.expected) << c.channels;
        EXPECT_FLOAT_EQ(level, std::sqrt((1.0f + 0.25f + 0.0625f) / 4.0f));
    }
}

TEST(StreamPieces, StagingQueueWrapsAndLosesWhatDoesNotFit) {
    StagingQueue queue(8);  // four frames
    const float a[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    EXPECT_EQ(queue.push_sanitized(a, 3), 0u);
    std::vector<float> two(4);
    write_to_device(queue, two, 2);
    EXPECT_EQ(two, std::vector<float>({0.1f, 0.2f, 0.3f, 0.4f}));
    // Three frames fit around the end of the storage, the fourth and fifth do not.
    const float b[] = {-0.0f, 2.0f, -3.0f, kInf, 0.7f, 0.8f, 0.9f, 1.0f, -1.0f, -0.5f};
    EXPECT_EQ(queue.push_sanitized(b, 5), 3u);
    EXPECT_EQ(queue.frames(), 4u);
    std::vector<float> out(10, 9.0f);
    write_to_device(queue, out, 2);
    EXPECT_EQ(out, std::vector<float>({0.5f, 0.6f, -0.0f, 1.0f, -1.0f, 0.0f, 0.7f, 0.8f, 0.0f, 0.0f}));
    EXPECT_TRUE(std::signbit(out[2]));
    EXPECT_EQ(queue.frames(), 0u);
}

TEST(StreamPieces, MixBuildsBothBusesAndTheEchoReference) {
    MixState mix;
    mix.gains = {0.5f, 0.8f, 0.6f, 0.0f};
    const std::vector<float> sounds = {0.2f, 0.4f};
    const std::vector<float> mic = {0.1f};
    std::vector<float> out(2), mon(2);
    float echo = 0;
    // Gains start at their targets; the limiter delays by 48 frames, so look at the last frame.
    std::vector<float> s(2 * 200), m(200), o(2 * 200), mo(2 * 200), e(200);
    for (std::size_t i = 0; i < 200; ++i) s[2 * i] = 0.2f, s[2 * i + 1] = 0.4f, m[i] = 0.1f;
    mix.mix(s, m, {0.5f, 0.8f, 0.6f, 0.0f}, o, mo, e.data());
    EXPECT_NEAR(o[2 * 199], 0.8f * (0.1f + 0.1f), 1e-6f);
    EXPECT_NEAR(o[2 * 199 + 1], 0.8f * (0.1f + 0.2f), 1e-6f);
    EXPECT_NEAR(mo[2 * 199], 0.6f * 0.1f, 1e-6f);  // no mic while mic monitoring is off
    EXPECT_NEAR(e[199], 0.6f * 0.5f * 0.3f, 1e-6f);
    // Switching mic monitoring on ramps g3 by 1/240 of the difference.
    mix.mix(sounds, mic, {0.5f, 0.8f, 0.6f, 1.0f}, out, mon, &echo);
    EXPECT_FLOAT_EQ(mix.gains[MixState::MicMonitoring], 1.0f / 240.0f);
}

TEST(CaptureCallback, DownmixesAppliesGainAndHonoursTheGuard) {
    auto shared = make_shared_cells();
    shared->mic_volume = 0.5f;
    auto capture = capture_data_callback(shared, config_with(NoiseSuppression::Off), 2, 48000);
    ASSERT_TRUE(capture.ok()) << capture.error();
    auto& ring = shared->rings.mic_consumer->end;

    // (0.5, -0.5) is silence; a trailing half frame is ignored.
    (*capture)(std::vector<float>{0.5f, -0.5f, 0.3f, 0.1f, 0.7f}, {});
    const auto first = drain(ring);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_NEAR(first[1], 0.1f, 1e-6f);
    EXPECT_EQ(shared->stats->input.frames.load(), 2u);

    // Bit 0 (monitoring cut) keeps the mic at full gain; bit 1 ramps it toward 0.
    shared->guard_cuts = 1;
    (*capture)(std::vector<float>{0.4f, 0.4f}, {});
    EXPECT_NEAR(drain(ring).at(0), 0.2f, 1e-6f);
    shared->guard_cuts = 3;
    (*capture)(std::vector<float>{0.4f, 0.4f}, {});
    EXPECT_FLOAT_EQ(drain(ring).at(0), 0.4f * (0.5f - 0.5f / 240.0f));

    // Samples over full scale travel unclamped.
    shared->guard_cuts = 0;
    shared->mic_volume = 2.0f;
    std::vector<float> loud(2 * 4800, 0.9f);
    (*capture)(loud, {});
    EXPECT_GT(drain(ring).back(), 1.0f);
}

// A sound server that stalled hands the capture what it recorded meanwhile in one go: the ring
// keeps the half second of it for the output reader to catch up on.
TEST(CaptureCallback, TheMicRingHoldsAStalledServersBurst) {
    auto shared = make_shared_cells();
    auto capture = *capture_data_callback(shared, config_with(NoiseSuppression::Off), 1, 48000);
    capture(std::vector<float>(24000, 0.1f), {});
    EXPECT_EQ(shared->stats->output_reader.ring_overflow.load(), 0u);
    EXPECT_EQ(drain(shared->rings.mic_consumer->end).size(), 24000u);
}

TEST(CaptureCallback, DropsWholeBuffersWhileTheRingIsHeld) {
    auto shared = make_shared_cells();
    auto capture = *capture_data_callback(shared, config_with(NoiseSuppression::Off), 1, 48000);
    std::unique_lock held(shared->rings.mic_producer->mutex);
    std::thread([&] { capture(std::vector<float>(480, 0.1f), {}); }).join();
    held.unlock();
    EXPECT_EQ(shared->stats->input.callbacks.load(), 0u);
    EXPECT_EQ(shared->rings.mic_consumer->end.available(), 0u);
}

TEST(CaptureCallback, ResamplesFromDeviceRateInChunks) {
    auto shared = make_shared_cells();
    auto capture = *capture_data_callback(shared, config_with(NoiseSuppression::Off), 1, 44100);
    capture(std::vector<float>(255, 0.1f), {});
    EXPECT_EQ(shared->rings.mic_consumer->end.available(), 0u);
    capture(std::vector<float>(1, 0.1f), {});
    EXPECT_GT(shared->rings.mic_consumer->end.available(), 270u);  // about 256 × 48000 / 44100
}

TEST(CaptureCallback, KeepsTheLatestFarEndAndCountsDroppedFrames) {
    auto shared = make_shared_cells();
    auto capture = *capture_data_callback(shared, config_with(NoiseSuppression::Off, false, true), 1, 48000);
    EXPECT_TRUE(shared->echo_reference_wanted.load());
    std::vector<float> reference(5000, 0.2f);
    shared->rings.echo_producer->end.push_from(reference.data(), reference.size());
    capture(std::vector<float>(10, 0.0f), {});
    EXPECT_EQ(shared->stats->echo.dropped_reference_frames.load(), 3u);
    EXPECT_EQ(shared->rings.echo_consumer->end.available(), 0u);
}

// A change of filter in a running capture: from the change on, no millisecond of the microphone
// falls far below both filters' own level (the new one's start-up is not faded in), also when
// the far end first arrives a few buffers after echo cancellation came on, as the monitoring
// stream starts sending it. The real denoiser, gate and canceller, on noise; deterministic.
TEST(CaptureCallback, AChangeOfFilterLeavesNoQuietStretch) {
    struct Case {
        SessionConfig from, to;
    };
    const Case cases[] = {
        {config_with(NoiseSuppression::Off), config_with(NoiseSuppression::Off, false, true)},
        {config_with(NoiseSuppression::Standard), config_with(NoiseSuppression::Standard, true)},
    };
    // 1 ms levels of `config` on the noise, in 240-sample calls; `change` at call 40.
    auto levels = [](const SessionConfig& first, const SessionConfig* change) {
        auto shared = make_shared_cells();
        auto capture = *capture_data_callback(shared, first, 1, 48000);
        auto& ring = shared->rings.mic_consumer->end;
        std::uint32_t seed = 1;
        std::vector<float> in(240), heard;
        const std::vector<float> far_end(240, 0.0f);
        std::size_t echo_from = first.echo_cancellation ? 0 : SIZE_MAX;
        for (std::size_t i = 0; i < 120; ++i) {
            if (change && i == 40) {
                retune_capture(*shared, *change);
                if (change->echo_cancellation && !first.echo_cancellation) echo_from = i + 3;
            }
            if (i >= echo_from) shared->rings.echo_producer->end.push_from(far_end.data(), far_end.size());
            for (float& x : in) {
                seed = seed * 1664525u + 1013904223u;
                x = 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            }
            capture(in, {});
            const auto got = drain(ring);
            heard.insert(heard.end(), got.begin(), got.end());
        }
        std::vector<double> out;
        for (std::size_t k = 0; k + 48 <= heard.size(); k += 48) {
            double sum = 0;
            for (std::size_t j = k; j < k + 48; ++j) sum += static_cast<double>(heard[j]) * heard[j];
            out.push_back(10 * std::log10(sum / 48 + 1e-30));
        }
        return out;
    };
    for (const Case& c : cases) {
        const auto old_alone = levels(c.from, nullptr), new_alone = levels(c.to, nullptr), changed = levels(c.from, &c.to);
        double lowest = 0;
        std::size_t at = 0;
        for (std::size_t k = 40 * 5; k < changed.size() && k < old_alone.size() && k < new_alone.size(); ++k) {
            const double below = changed[k] - std::min(old_alone[k], new_alone[k]);
            if (below < lowest) lowest = below, at = k - 40 * 5;
        }
        EXPECT_GT(lowest, -15.0) << "at ms " << at << " after the change from mode "
                                 << static_cast<int>(c.from.noise_suppression);
    }
}

// A change to a model, whose frames come back from its worker a buffer later than the old
// filter's: the ring is not left short by that lag, which a ring kept at half a period would
// not survive. A model that passes its input through, its worker caught up before each buffer.
TEST(CaptureCallback, AChangeToAModelKeepsTheRingFed) {
    struct Passing final : tsn::dsp::ModelDenoiser {
        void process(std::span<const float, 480> in, std::span<float, 480> out) override {
            std::copy(in.begin(), in.end(), out.begin());
        }
    };
    const tsn::dsp::ModelFactory models = [](NoiseSuppression, const tsn::dsp::ModelParameters&) {
        return tsn::dsp::ModelBuild(std::unique_ptr<tsn::dsp::ModelDenoiser>(std::make_unique<Passing>()));
    };
    auto shared = make_shared_cells();
    auto capture = *capture_data_callback(shared, config_with(NoiseSuppression::Strong, true, true), 1, 48000);
    auto& ring = shared->rings.mic_consumer->end;
    std::vector<float> in(240);
    const std::vector<float> far_end(240, 0.0f);
    std::uint32_t seed = 1;
    // Frames in less frames out after each call: the most of it before the change is the path's delay.
    long behind = 0, most_before = 0, most_after = 0;
    std::uint64_t fed_to_model = 0;
    for (std::size_t i = 0; i < 120; ++i) {
        if (i == 40) retune_capture(*shared, config_with(NoiseSuppression::Advanced, true, true), models);
        shared->rings.echo_producer->end.push_from(far_end.data(), far_end.size());
        for (float& x : in) {
            seed = seed * 1664525u + 1013904223u;
            x = 0.05f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        }
        capture(in, {});
        behind += 240 - static_cast<long>(drain(ring).size());
        (i < 40 ? most_before : most_after) = std::max(i < 40 ? most_before : most_after, behind);
        if (i < 40) continue;
        fed_to_model += 240;
        const auto status = shared->stats->model_status().first;
        ASSERT_TRUE(status);
        for (int wait = 0; status->model_frames.load() < fed_to_model / 480 && wait < 20000; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_LE(most_after, most_before) << "the ring was left " << most_after - most_before << " frames short";
}

TEST(StreamSetup, PathDelaysFollowRatesAndModes) {
    struct Case {
        NoiseSuppression mode;
        bool gate, echo;
        std::uint32_t rate, delay;
    };
    const Case cases[] = {
        {NoiseSuppression::Standard, true, false, 44100, 139 + 960 + 960},
        {NoiseSuppression::Standard, true, false, 48000, 1920},
        {NoiseSuppression::Off, true, true, 44100, 139 + tsn::dsp::EchoCanceller(0.03f, true).start_delay() + 480},
        {NoiseSuppression::Off, false, false, 44100, 139},
        {NoiseSuppression::Off, false, false, 48000, 0},
    };
    for (const Case& c : cases) {
        auto shared = make_shared_cells();
        ASSERT_TRUE(capture_data_callback(shared, config_with(c.mode, c.gate, c.echo), 1, c.rate).ok());
        EXPECT_EQ(shared->stats->input.delay.load(), c.delay) << c.rate << " " << static_cast<int>(c.mode);
        EXPECT_EQ(shared->stats->input.rate.load(), 48000u);
    }
    auto shared = make_shared_cells();
    ASSERT_TRUE(output_data_callback(shared, 2, 44100).ok());
    EXPECT_EQ(shared->stats->output.delay.load(), 117u + 44u);
    ASSERT_TRUE(monitoring_data_callback(shared, 2, 48000).ok());
    EXPECT_EQ(shared->stats->monitoring.delay.load(), 48u);
    EXPECT_FALSE(output_data_callback(shared, 2, 0).ok());
}

// Runs the output callback `calls` times on 480-frame buffers; answers the last buffer.
std::vector<float> run_output(RenderCallback& out, std::size_t calls, std::uint16_t channels = 2,
                              std::size_t frames = 480) {
    std::vector<float> buffer(frames * channels);
    for (std::size_t i = 0; i < calls; ++i) out(buffer, {});
    return buffer;
}

TEST(OutputCallback, MixesMicAndSoundsAtTheirGains) {
    auto shared = make_shared_cells();
    shared->master_volume = 0.5f;
    shared->soundboard_volume = 0.5f;
    auto out = *output_data_callback(shared, 2, 48000);
    shared->sounds.add(sound_of("pad", 48000, 0.4f, 0.4f));
    std::vector<float> mic(480, 0.2f), last;
    shared->rings.mic_producer->end.push_from(mic.data(), mic.size());
    for (int i = 0; i < 6; ++i) {  // the microphone keeps up: a first start drops an older backlog
        shared->rings.mic_producer->end.push_from(mic.data(), mic.size());
        last = run_output(out, 1);
    }
    // g1 × (mic + g0 × sound) = 0.5 × (0.2 + 0.2)
    EXPECT_NEAR(last[2 * 479], 0.2f, 1e-3f);
    EXPECT_NEAR(last[2 * 479 + 1], 0.2f, 1e-3f);
    EXPECT_NEAR(shared->levels.sounds_rms.load(), 0.4f * 0.5f, 1e-3f);
    EXPECT_EQ(shared->stats->output.callbacks.load(), 6u);
    // Once no sound plays, the level falls to silence.
    shared->sounds.take_all();
    run_output(out, 1);
    EXPECT_EQ(shared->levels.sounds_rms.load(), 0.0f);
}

TEST(OutputCallback, MonoAndWideDevicesAndAnUnreadMonitoringRing) {
    auto shared = make_shared_cells();
    auto out = *output_data_callback(shared, 6, 48000);
    shared->sounds.add(sound_of("pad", 96000, 0.3f, 0.0f));
    const auto last = run_output(out, 40, 6);
    EXPECT_NEAR(last[6 * 479], 0.3f, 1e-3f);
    for (int c = 1; c < 6; ++c) EXPECT_EQ(last[6 * 479 + c], 0.0f) << c;
    // 40 × 480 frames against room for 8192: the rest was counted as overflow.
    EXPECT_EQ(shared->stats->monitoring_reader.ring_overflow.load(), 40u * 480u - 8192u);

    auto mono_shared = make_shared_cells();
    auto mono = *output_data_callback(mono_shared, 1, 48000);
    mono_shared->sounds.add(sound_of("pad", 48000, 0.3f, 0.0f));
    EXPECT_NEAR(run_output(mono, 4, 1).back(), 0.15f, 1e-3f);
}

TEST(OutputCallback, FinishedSoundsMoveInOrder) {
    auto shared = make_shared_cells();
    auto out = *output_data_callback(shared, 2, 48000);
    for (const char* id : {"a", "long", "b"})
        shared->sounds.add(sound_of(id, std::string(id) == "long" ? 48000 : 100, 0.1f, 0.1f));
    run_output(out, 1);
    std::vector<std::string> finished, playing;
    shared->sounds.take_finished([&](tsn::dsp::PlayingSound& s) { finished.push_back(s.id); });
    shared->sounds.for_each([&](const tsn::dsp::PlayingSound& s) { playing.push_back(s.id); });
    EXPECT_EQ(finished, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(playing, std::vector<std::string>{"long"});
}

TEST(OutputCallback, SilenceWhileARingEndIsHeld) {
    auto shared = make_shared_cells();
    auto out = *output_data_callback(shared, 2, 48000);
    std::unique_lock held(shared->rings.monitoring_producer->mutex);
    std::vector<float> buffer(960, 0.7f);
    std::thread([&] { out(buffer, {}); }).join();
    EXPECT_EQ(buffer, std::vector<float>(960, 0.0f));
    EXPECT_EQ(shared->stats->output.callbacks.load(), 0u);
}

// Frames of interleaved stereo whose left sample is not zero.
std::size_t sounding_frames(const std::vector<float>& stereo, std::size_t width = 2) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < stereo.size(); i += width) n += stereo[i] != 0.0f ? 1 : 0;
    return n;
}

// A sound that starts while the backend offers to replace the end of what the stream sent: its
// start goes over those frames, on top of them, and the rest follows without a gap or a repeat;
// the monitoring still hears it whole from its start.
TEST(OutputCallback, ANewSoundStartsOverTheQueuedEnd) {
    auto shared = make_shared_cells();
    auto out = *output_data_callback(shared, 2, 48000);
    auto& offer = shared->render_rewrite;
    auto& monitoring = shared->rings.monitoring_consumer->end;
    std::vector<float> mic(4 * 480, 0.1f);
    shared->rings.mic_producer->end.push_from(mic.data(), mic.size());
    run_output(out, 2);
    drain(monitoring);

    // Nothing new to play: the offer is left alone.
    offer.room = 300;
    const auto sent = run_output(out, 1);
    EXPECT_EQ(offer.frames.load(), 0u);

    shared->sounds.add(sound_of("pad", 2000, 0.4f, 0.2f));
    std::vector<float> buffer(2 * 480);
    out(buffer, {});
    offer.room = 0;
    ASSERT_EQ(offer.frames.load(), 300u);
    // What was sent last (the mic) with the sound's start on top.
    for (std::size_t f : {0u, 1u, 150u, 299u}) {
        EXPECT_NEAR(offer.data[2 * f], sent[2 * (180 + f)] + 0.4f, 1e-4f) << f;
        EXPECT_NEAR(offer.data[2 * f + 1], sent[2 * (180 + f) + 1] + 0.2f, 1e-4f) << f;
    }
    std::size_t heard = 300, monitored = sounding_frames(drain(monitoring), 3);
    for (std::size_t f = 0; f < 480; ++f) heard += buffer[2 * f] > 0.3f ? 1 : 0;
    for (int i = 0; i < 6; ++i) {
        const auto next = run_output(out, 1);
        for (std::size_t f = 0; f < 480; ++f) heard += next[2 * f] > 0.3f ? 1 : 0;
        monitored += sounding_frames(drain(monitoring), 3);
    }
    EXPECT_EQ(heard, 2000u);
    // The monitoring has no mic: each of its sounding frames is the sound's.
    EXPECT_EQ(monitored, 2000u);
    std::vector<std::string> finished;
    shared->sounds.take_finished([&](tsn::dsp::PlayingSound& s) { finished.push_back(s.id); });
    EXPECT_EQ(finished, std::vector<std::string>{"pad"});
}

TEST(MonitoringCallback, PlaysTheMonitoringBusAndPassesTheEchoReferenceOn) {
    auto shared = make_shared_cells();
    shared->echo_reference_wanted = true;
    shared->soundboard_volume = 0.5f;
    shared->monitoring_volume = 0.8f;
    auto out = *output_data_callback(shared, 2, 48000);
    auto mon = *monitoring_data_callback(shared, 2, 44100);
    shared->sounds.add(sound_of("pad", 96000, 0.4f, 0.4f));
    std::vector<float> device(2 * 441);
    for (int i = 0; i < 10; ++i) {
        run_output(out, 1);
        mon(device, {});
    }
    EXPECT_NEAR(device[2 * 440], 0.8f * 0.5f * 0.4f, 2e-3f);
    auto echo = drain(shared->rings.echo_consumer->end);
    ASSERT_FALSE(echo.empty());
    EXPECT_NEAR(echo.back(), 0.8f * 0.5f * 0.4f, 1e-4f);
    EXPECT_EQ(shared->stats->monitoring.frames.load(), 441u);
    EXPECT_EQ(shared->stats->monitoring.rate.load(), 44100u);
}

}  // namespace
}  // namespace streams_test
