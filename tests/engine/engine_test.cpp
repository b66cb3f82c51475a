// The engine thread's state machine, turn by turn on hand-driven streams and instants.
#include "application/engine/audio_engine.hpp"
#include "application/dsp/model_worker.hpp"
#include "fake_streams.hpp"
#include "host/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace engine_test {
namespace {

using namespace std::chrono_literals;
using tsn::records::EngineStatus;
using tsn::records::FeedbackCut;
using tsn::records::StreamState;

// Runs an AudioEngine on the test's own thread. Time is the member now, which moves only in turn,
// and the fake streams' callbacks run only when a test calls capture, render_output or error, so
// each test fixes the exact order of audio, commands and periodic steps.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [links, rx] = EngineLinks::create();
        events = std::move(rx);
        // Copied before links is moved into the engine below.
        status = links.status;
        EngineOptions options;
        options.streams = streams;
        engine = std::make_unique<AudioEngine>(std::move(links), std::move(options), now);
    }

    // One loop turn: an optional command, then the periodic steps.
    void turn(std::optional<EngineCommand> command = std::nullopt, EngineDuration step = 10ms) {
        // The clock moves first, so the command and the periodic steps of one turn see the same
        // instant.
        now += step;
        if (command) engine->execute(std::move(*command), now);
        engine->turn(now);
    }
    void turns(int n, EngineDuration step = 10ms) {
        for (int i = 0; i < n; ++i) turn(std::nullopt, step);
    }

    // Noise suppression off by default, so levels go through the capture path unchanged.
    EngineStatus start(std::string in = "Mic", std::string out = "Cable", std::uint8_t mode = 0) {
        // The engine answers while it executes the command, so a wait of 0 ms is enough. A missing
        // answer fails the expectation and returns a default status instead of throwing from
        // std::get.
        auto [reply, answer] = make_reply<EngineStatus>();
        turn(EngineCommand::Start{std::move(in), std::move(out), std::move(reply), false, false, mode});
        auto got = answer.wait_for(0ms);
        EXPECT_TRUE(std::holds_alternative<EngineStatus>(got));
        return std::holds_alternative<EngineStatus>(got) ? std::get<EngineStatus>(got) : EngineStatus{};
    }

    std::vector<EngineEvent> drain() {
        std::vector<EngineEvent> out;
        while (auto e = events.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    // Empties the whole channel and keeps only the events of type T. A test that needs two kinds
    // from the same stretch must call drain once and sort them itself.
    template <class T>
    std::vector<T> drain_of() {
        std::vector<T> out;
        for (auto& e : drain())
            if (auto* v = std::get_if<T>(&e.value)) out.push_back(std::move(*v));
        return out;
    }

    // A sound of `frames` stereo frames at 0.5.
    static EngineCommand::PlaySound sound(std::string id, std::uint64_t frames, std::uint64_t generation = 7) {
        // Interleaved stereo, hence two samples per frame.
        auto samples = std::make_shared<std::vector<float>>(frames * 2, 0.5f);
        return EngineCommand::PlaySound{std::move(id), 0, frames, false, false, samples, generation, 1.0f, 1.0f};
    }

    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    EngineEvents events;
    std::shared_ptr<AudioEngineHandle::Shared> status;
    EngineInstant now = EngineInstant(1000s);
    // Declared last and so destroyed first, while the members above still exist.
    std::unique_ptr<AudioEngine> engine;
};

TEST_F(EngineTest, AnIdleEnginePublishesNothing) {
    turns(500);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(engine->revision(), 0u);
}

TEST_F(EngineTest, StartOpensTheRolesAndPublishesTheStatusOnlyOnChange) {
    const EngineStatus reply = start();
    // The roles open in a fixed order, and each stream is played before the next is built.
    EXPECT_EQ(streams->log,
              (std::vector<std::string>{"build input Mic", "play input Mic", "build output Cable", "play output Cable",
                                        "build monitoring default", "play monitoring default"}));
    EXPECT_TRUE(reply.running);
    // Three streams opened by one command count as one change of status.
    EXPECT_EQ(reply.revision, 1u);
    EXPECT_EQ(reply.input.state, StreamState::Active);
    EXPECT_EQ(reply.output.device, "Cable");
    EXPECT_EQ(reply.monitoring.device, "default");

    turns(300);
    auto statuses = drain_of<EngineEvent::DeviceStatus>();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, reply);

    // A second Start with the same devices reconfigures nothing and publishes nothing.
    start();
    turns(10);
    EXPECT_TRUE(drain_of<EngineEvent::DeviceStatus>().empty());
    EXPECT_EQ(engine->revision(), 1u);
}

TEST_F(EngineTest, StopSendsZeroLevelsAndOneInactiveStatus) {
    start();
    turns(20);
    drain();
    turn(EngineCommand::Stop{});
    turns(200);
    auto all = drain();
    std::vector<EngineEvent::Levels> levels;
    std::vector<EngineEvent::DeviceStatus> statuses;
    // Sorted from a single drain, because drain_of would throw away the other kind.
    for (auto& e : all) {
        if (auto* l = std::get_if<EngineEvent::Levels>(&e.value)) levels.push_back(*l);
        if (auto* s = std::get_if<EngineEvent::DeviceStatus>(&e.value)) statuses.push_back(*s);
    }
    // The 200 turns after Stop cover 2 s, so this also shows that no levels follow the zero ones.
    ASSERT_EQ(levels.size(), 1u);
    const auto& z = levels[0].levels;
    for (float v : {z.input_rms, z.input_peak, z.output_rms, z.output_peak, z.monitoring_rms, z.sounds_rms,
                    z.sounds_peak, z.ducking_db})
        EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(z.sounds_spectrum);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(statuses[0].status.running);
    EXPECT_EQ(statuses[0].status.revision, 2u);
    for (auto* r : {&statuses[0].status.input, &statuses[0].status.output, &statuses[0].status.monitoring}) {
        EXPECT_EQ(r->state, StreamState::Inactive);
        EXPECT_FALSE(r->device || r->error);
    }
    EXPECT_TRUE(streams->live(StreamRole::Output) == nullptr);
}

TEST_F(EngineTest, AFailedStreamGoesLostAndReopensOnTheBackOff) {
    // Start itself uses up the first failure and the retries the other four, so the fifth retry
    // succeeds.
    streams->build_failures[StreamRole::Output] = {"Output device not found: Cable", "again", "again", "again",
                                                   "again"};
    const EngineStatus reply = start();
    // A stream that cannot open does not fail the command: the reply still arrives and carries the
    // error in the role's own entry.
    EXPECT_EQ(reply.output.state, StreamState::Lost);
    EXPECT_EQ(reply.output.error, "Output device not found: Cable");
    {
        // The engine shares this copy of the status with its handle, so it is read under the
        // mutex.
        std::lock_guard lock(status->status_mutex);
        EXPECT_EQ(status->status.output.state, StreamState::Lost);
    }

    // Record when each rebuild of the output happened.
    const auto t0 = now;
    std::vector<EngineDuration> builds;
    // 700 turns are 7 s, enough for the whole back-off of 5.75 s.
    for (int i = 0; i < 700; ++i) {
        const auto before = streams->log.size();
        turn();
        for (auto k = before; k < streams->log.size(); ++k)
            if (streams->log[k] == "build output Cable") builds.push_back(now - t0);
    }
    ASSERT_EQ(builds.size(), 5u);  // the fifth retry opens it
    // The wait doubles from 250 ms up to 2 s, so the retries fall at 0.25, 0.75, 1.75, 3.75 and
    // 5.75 s.
    const std::vector<EngineDuration> gaps = {250ms, 500ms, 1s, 2s, 2s};
    EngineDuration expected = 0ms;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        expected += gaps[i];
        // One turn of tolerance, since a retry can only happen on a turn.
        EXPECT_LE(std::chrono::abs(builds[i] - expected), 10ms) << "retry " << i;
    }
    EXPECT_TRUE(streams->live(StreamRole::Output));

    // A stream that ran 10 s and then fails is reopened at once.
    turns(1000);
    drain();
    // The callback only reports the error; the stream is dropped and rebuilt in the next turn.
    streams->live(StreamRole::Output)->error(
        tsn::audio_host::HostError(tsn::audio_host::HostErrorKind::DeviceNotAvailable, "unplugged"));
    streams->log.clear();
    turn();
    EXPECT_EQ(streams->log, (std::vector<std::string>{"drop output Cable", "build output Cable", "play output Cable"}));
    // Lost and reopened within one turn: the published status did not change.
    EXPECT_TRUE(drain_of<EngineEvent::DeviceStatus>().empty());
    // The long run without trouble has cleared the earlier failures, so this one counts as the
    // first and not the sixth.
    EXPECT_EQ(engine->session().slot(StreamRole::Output).failures, 1u);
}

TEST_F(EngineTest, SoundsPlayFadeAndStopWithFinishedEvents) {
    start();
    drain();
    turn(sound("a", 1000, 3));
    // The sound has 1000 frames, so this one render plays it to its end. The event is looked for
    // after the next turn, in which the engine passes the end on.
    streams->render_output(2048);
    turn();
    auto finished = drain_of<EngineEvent::SoundFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, "a");
    EXPECT_EQ(finished[0].generation, 3u);

    // Replaying an id fades out the old instance (no event for it); stopping fades out too.
    turn(sound("b", 48000, 1));
    // Lets the first instance of b sound before it is replaced, so that there is something to fade
    // out.
    streams->render_output(256);
    turn(sound("b", 1000, 2));
    turn(sound("c", 48000));
    turn(EngineCommand::StopSound{"c"});
    // Ten blocks are 4800 frames: enough for the short b to end by itself, but far too few for the
    // 48000 frames of c or the first b, which can only have ended by fading.
    for (int i = 0; i < 10; ++i) {
        streams->render_output(480);
        turn();
    }
    finished = drain_of<EngineEvent::SoundFinished>();
    // Only the second b sends an event; the replaced instance and the stopped c end silently.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].id, "b");
    EXPECT_EQ(finished[0].generation, 2u);
    EXPECT_FALSE(engine->shared().sounds.any());
}

// The output callback runs on a thread of its own while the engine thread fires and stops a
// sound every 100 ms and moves the soundboard volume every 50 ms, in step with the blocks played:
// none of the pad's 6000 blocks may come out without it.
TEST_F(EngineTest, APadKeepsEveryBlockWhileTheEngineChangesSoundsAndVolumes) {
    constexpr int kBlocks = 6000;  // 60 s of 10 ms blocks
    constexpr int kBlocksPerStep = 5;
    start();
    // 31 s of samples at half speed last 62 s, longer than the 60 s played, so the pad cannot end
    // on its own.
    auto pad = sound("pad", 31 * 48000);
    pad.speed = 0.5f;
    turn(std::move(pad));
    auto blip = sound("blip", 2400);
    blip.volume = 0.5f;  // with the pad, below the limiter's threshold
    drain();

    std::atomic<int> rendered{0}, stepped{0};
    std::vector<int> missing;
    std::thread output([&] {
        // The two loops hold each other in step. Block 10 waits until one step is done, and step 2
        // waits until 8 blocks are rendered, so neither side runs far ahead and their waits cannot
        // block each other.
        for (int block = 0; block < kBlocks; ++block) {
            while (stepped.load() < block / kBlocksPerStep - 1) std::this_thread::yield();
            const auto out = streams->render_output(480);
            // The first block starts with the limiter's delay.
            for (std::size_t i = block == 0 ? 2 * tsn::dsp::Limiter::kDelayFrames : 0; i < out.size(); i += 2)
                if (out[i] < 0.3f) {
                    // The pad alone gives about 0.47 even at volume 0.9, which the curve turns
                    // into about 0.95, so a frame below 0.3 means that it dropped out. One such
                    // frame is enough to list the block.
                    missing.push_back(block);
                    break;
                }
            rendered.store(block + 1);
        }
    });
    for (int step = 0; step < kBlocks / kBlocksPerStep; ++step) {
        while (rendered.load() < step * kBlocksPerStep - 2) std::this_thread::yield();
        turn(EngineCommand::SetSoundboardVolume{step % 2 ? 0.9f : 1.0f}, 25ms);
        // Even steps fire the blip and odd steps stop it. The command is built from a copy, so the
        // same sound can be fired again.
        turn(step % 2 ? EngineCommand(EngineCommand::StopSound{"blip"}) : EngineCommand(blip), 25ms);
        stepped.store(step + 1);
    }
    // The output thread writes missing without a lock, so it may be read only after the join.
    output.join();
    std::string text;
    for (int block : missing) text += " " + std::to_string(block);
    EXPECT_TRUE(missing.empty()) << missing.size() << " blocks without the pad:" << text;
}

// A tone through the capture and output callbacks, buffer by buffer, while Start commands change
// the noise mode and the echo cancellation: the input stream is kept, the mic ring never runs dry
// and the output never goes silent.
TEST_F(EngineTest, ANoiseFilterChangeKeepsTheMicrophoneFlowing) {
    using tsn::records::NoiseSuppression;
    // Sends another Start for the same devices with no Stop before it, so only the noise mode and
    // the echo setting differ.
    auto start_with = [&](NoiseSuppression mode, bool echo) {
        auto [reply, answer] = make_reply<EngineStatus>();
        turn(EngineCommand::Start{"Mic", "Cable", std::move(reply), false, echo, static_cast<std::uint8_t>(mode)});
    };
    start_with(NoiseSuppression::Off, false);
    // Every build, play or drop adds to the log, so an unchanged size at the end means that no
    // stream was touched.
    const auto builds = streams->log.size();
    std::vector<float> mic(2 * 480);
    std::vector<float> heard;
    std::size_t t = 0;
    auto run = [&](int buffers) {
        for (int b = 0; b < buffers; ++b) {
            // t runs on across buffers and changes, which keeps the tone free of jumps; a gap in
            // the output can then only come from the engine.
            for (std::size_t i = 0; i < 480; ++i, ++t) mic[2 * i] = mic[2 * i + 1] = 0.25f * std::sin(0.0576f * t);
            streams->capture(mic);
            const auto out = streams->render_output(480);
            for (std::size_t i = 0; i < out.size(); i += 2) heard.push_back(out[i]);
            // One turn is 10 ms, the length of the 480 frames captured and rendered at 48 kHz, so
            // the engine's clock keeps pace with the audio.
            turn();
        }
    };
    run(100);
    // Taken after 1 s of audio, so underruns from the start-up are not held against the changes.
    const auto underruns = engine->shared().stats->snapshot().output_reader.underruns;
    const std::size_t from = heard.size();
    const std::vector<std::pair<NoiseSuppression, bool>> changes = {
        {NoiseSuppression::Standard, false}, {NoiseSuppression::Strong, false}, {NoiseSuppression::Standard, true},
        {NoiseSuppression::Off, true},       {NoiseSuppression::Strong, true},  {NoiseSuppression::Off, false}};
    for (auto [mode, echo] : changes) {
        start_with(mode, echo);
        run(50);
    }
    EXPECT_EQ(streams->log.size(), builds) << "a stream was rebuilt";
    EXPECT_EQ(engine->shared().stats->snapshot().output_reader.underruns, underruns);
    std::size_t zeros = 0, longest = 0;
    for (std::size_t i = from; i < heard.size(); ++i) {
        // Counts exact zeros in a row. A sine sample is hardly ever exactly zero, so a run of them
        // is a gap and not part of the tone.
        zeros = heard[i] == 0.0f ? zeros + 1 : 0;
        longest = std::max(longest, zeros);
    }
    // 48 samples are 1 ms.
    EXPECT_LT(longest, 48u) << "the longest run of silence in samples";
}

TEST_F(EngineTest, ASoundBeyondTheSlotsIsReportedFinishedAtOnce) {
    start();
    // Nothing is rendered here, so no sound ends and every slot stays taken.
    for (std::size_t i = 0; i < SoundSlots::kCapacity; ++i) turn(sound("s" + std::to_string(i), 48000, i));
    drain();
    turn(sound("one too many", 48000, 999));
    auto finished = drain_of<EngineEvent::SoundFinished>();
    ASSERT_EQ(finished.size(), 1u);
    // The generation shows that the refused sound is the one reported, not one of those already
    // playing.
    EXPECT_EQ(finished[0].generation, 999u);
}

TEST_F(EngineTest, SoundsEndWhenTheOutputIsMissingForTwoSeconds) {
    // More failures than the back-off can use up in this test, so the output stays missing
    // throughout.
    streams->build_failures[StreamRole::Output] = std::deque<std::string>(100, "Output device not found: Cable");
    start();
    turn(sound("a", 48000 * 10, 4));
    turn(EngineCommand::StopAllSounds{});  // a fading sound is reported too
    turn(sound("b", 48000 * 10, 5));
    drain();
    // With the turns above this reaches about 1.93 s, still inside the two seconds; the 15 turns
    // below pass them.
    turns(190);
    EXPECT_TRUE(drain_of<EngineEvent::SoundFinished>().empty());
    turns(15);
    auto finished = drain_of<EngineEvent::SoundFinished>();
    // With no output callback the fade of a can never finish. The engine therefore ends both
    // sounds itself and reports a although it had been stopped.
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].id, "a");
    EXPECT_EQ(finished[1].generation, 5u);
}

TEST_F(EngineTest, GainsAreClampedAndTheSoundboardVolumeCurved) {
    auto& s = engine->shared();
    // The pairs fit a curve of twice the value up to 0.25, its square root up to 1 and the value
    // itself above that, limited to 0..2. The pieces meet: 0.25 gives 0.5 either way.
    const std::vector<std::pair<float, float>> soundboard = {{0.1f, 0.2f}, {0.25f, 0.5f}, {0.5f, 0.70710678f},
                                                             {1.5f, 1.5f}, {3.0f, 2.0f},  {-1.0f, 0.0f}};
    for (auto [in, out] : soundboard) {
        turn(EngineCommand::SetSoundboardVolume{in});
        EXPECT_NEAR(s.soundboard_volume.load(), out, 1e-6) << in;
    }
    turn(EngineCommand::SetMicVolume{2.5f});
    EXPECT_EQ(s.mic_volume.load(), 2.0f);
    turn(EngineCommand::SetMasterVolume{-0.5f});
    EXPECT_EQ(s.master_volume.load(), 0.0f);
    // NaN needs handling of its own, since a plain clamp would let it through.
    const std::vector<std::pair<float, float>> ducking = {{45.0f, 30.0f}, {-3.0f, 0.0f}, {NAN, 0.0f}, {12.0f, 12.0f}};
    for (auto [in, out] : ducking) {
        turn(EngineCommand::SetVoiceEffects{in, true, 3});
        EXPECT_EQ(s.ducking_db.load(), out) << in;
    }
    // Both settings share one atomic value, so a reader always gets a matching pair: bit 8 holds
    // the flag and the low byte the preset, here 256 + 3 = 259.
    EXPECT_EQ(s.voice_effects.load(), (1u << 8) | 3u);

    start();
    turn(EngineCommand::PlaySound{"x", 0, 10, false, false, std::make_shared<std::vector<float>>(20, 0.0f), 0, 5.0f,
                                  9.0f});
    std::vector<const tsn::dsp::PlayingSound*> playing;
    // The pointers refer to the engine's own slots and are good only until the next command or
    // turn.
    s.sounds.for_each([&](const tsn::dsp::PlayingSound& sound) { playing.push_back(&sound); });
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0]->target_volume, 2.0f);
    EXPECT_EQ(playing[0]->speed, 2.0f);
}

TEST_F(EngineTest, LevelsGoOutAtMostEvery33Milliseconds) {
    start();
    drain();
    for (int i = 0; i < 100; ++i) {
        streams->capture(std::vector<float>(960, 0.25f));
        streams->render_output(480);
        turn();
    }
    auto levels = drain_of<EngineEvent::Levels>();
    // With 10 ms turns the first one at least 33 ms after a message comes at 40 ms, so 1 s holds
    // about 25 messages; the upper bound is 1000 / 33 rounded up.
    EXPECT_GE(levels.size(), 24u);
    EXPECT_LE(levels.size(), 31u);
    EXPECT_NEAR(levels.back().levels.input_rms, 0.25f, 1e-4);
}

// A loop on hand-driven streams: the mic hears a hum while nothing cuts it.
TEST_F(EngineTest, FeedbackGuardCutsALoopAndRestoresIt) {
    start();
    drain();
    // One 10 ms stereo block. A peak of 0.14 has an RMS of about 0.099, or -20 dBFS.
    auto hum = [](float amplitude) {
        std::vector<float> block(960);
        for (std::size_t i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = amplitude * std::sin(0.1f * i);
        return block;
    };
    std::vector<tsn::records::FeedbackGuardNotice> notices;
    auto run = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            // Closes the loop: the hum is captured only while no cut is in force, so cutting it
            // silences the mic just as it would with a real loop.
            const bool cut = engine->shared().guard_cuts.load() != 0;
            streams->capture(hum(cut ? 0.0f : 0.14f));  // about -20 dBFS
            streams->render_output(480);
            turn();
            for (auto& n : drain_of<EngineEvent::FeedbackGuard>()) notices.push_back(n.notice);
        }
    };
    run(400);
    ASSERT_EQ(notices.size(), 1u);
    // The second field is the length of the cut in seconds.
    EXPECT_EQ(notices[0], (tsn::records::FeedbackGuardNotice{FeedbackCut::Microphone, 5}));
    run(600);
    ASSERT_EQ(notices.size(), 3u);  // back on after 5 s, then cut again: the loop is still there
    EXPECT_EQ(notices[1], (tsn::records::FeedbackGuardNotice{FeedbackCut::None, 0}));
    // The loop came back straight after the restore, so the next cut is twice as long.
    EXPECT_EQ(notices[2], (tsn::records::FeedbackGuardNotice{FeedbackCut::Microphone, 10}));

    // A setting change ends the cut at once.
    turn(EngineCommand::SetMicMonitoring{true});
    for (auto& n : drain_of<EngineEvent::FeedbackGuard>()) notices.push_back(n.notice);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[3], (tsn::records::FeedbackGuardNotice{FeedbackCut::None, 0}));
    EXPECT_EQ(engine->shared().guard_cuts.load(), 0);
}

TEST_F(EngineTest, NoiseWatchFindingRebuildsTheStreamOfItsStageOnce) {
    // A second engine whose noise watch reports the monitoring bus.
    auto [links, rx] = EngineLinks::create();
    EngineOptions options;
    options.streams = streams;
    int calls = 0;
    options.noise_watch = [&](const std::deque<LevelFrame>& history) -> std::optional<NoiseFinding> {
        ++calls;
        // The first four checks find nothing. From the fifth on the same finding is returned every
        // time, so a single rebuild shows that the engine does not act on repeats.
        if (history.size() < 5) return std::nullopt;
        return NoiseFinding{tsn::dsp::Stage::MonitoringBus, "a hum"};
    };
    AudioEngine watched(std::move(links), std::move(options), now);
    auto [reply, answer] = make_reply<EngineStatus>();
    watched.execute(EngineCommand::Start{"Mic", "Cable", std::move(reply), false, false, 1}, now);
    // Drops the lines of Start, so only the rebuild is compared below.
    streams->log.clear();
    for (int i = 0; i < 2000; ++i) {
        now += 10ms;
        watched.turn(now);
    }
    // The output stream (stage 8's stream), not the monitoring one, rebuilt once in 20 s.
    EXPECT_EQ(streams->log, (std::vector<std::string>{"drop output Cable", "build output Cable", "play output Cable"}));
    EXPECT_GT(calls, 1);
}

// A second engine whose noise watch records the newest level frame of each 100 ms check.
class CheckedEngine {
public:
    explicit CheckedEngine(std::shared_ptr<FakeStreams> fake) : streams(std::move(fake)) {
        auto [links, rx] = EngineLinks::create();
        events = std::move(rx);
        stats = links.stats;
        EngineOptions options;
        options.streams = streams;
        // The lambda keeps this, so a CheckedEngine must not be moved once it is built.
        options.noise_watch = [this](const std::deque<LevelFrame>& history) -> std::optional<NoiseFinding> {
            last = history.back();
            return std::nullopt;
        };
        engine = std::make_unique<AudioEngine>(std::move(links), std::move(options), now);
        auto [reply, answer] = make_reply<EngineStatus>();
        engine->execute(EngineCommand::Start{"Mic", "Cable", std::move(reply), false, false, 0}, now);
    }
    // Runs 100 ms of turns, so one check runs.
    void check() {
        for (int i = 0; i < 10; ++i) {
            now += 10ms;
            engine->turn(now);
        }
    }
    void publish(tsn::dsp::Stage stage) {
        auto& slot = stats->stages[static_cast<std::size_t>(stage)];
        slot.mean_square.store(0.01f);
        // Raising the sequence is what makes the figure count as new, so it comes after the value
        // is stored.
        slot.sequence.fetch_add(1);
    }
    // Refers to the last check, so a publish shows here only after check has run again.
    bool valid(tsn::dsp::Stage stage) const { return last.stage(stage).valid == 1; }
    // Empties the event channel and drops the other kinds, so a second call returns only notices
    // sent since.
    std::vector<tsn::records::NoiseFallbackNotice> fallbacks() {
        std::vector<tsn::records::NoiseFallbackNotice> out;
        while (auto e = events.try_recv())
            if (auto* v = std::get_if<EngineEvent::NoiseFallback>(&e->value)) out.push_back(v->notice);
        return out;
    }

    std::shared_ptr<FakeStreams> streams;
    EngineEvents events;
    std::shared_ptr<tsn::dsp::StreamStats> stats;
    EngineInstant now = EngineInstant(1000s);
    LevelFrame last;
    // Declared after last, which its noise watch writes to, and therefore destroyed before it.
    std::unique_ptr<AudioEngine> engine;
};

TEST_F(EngineTest, StagesAreValidOnlyWhileFreshAndTheirStreamIsOpen) {
    using tsn::dsp::Stage;
    CheckedEngine e(streams);
    e.publish(Stage::MicDevice);
    e.publish(Stage::MonitoringDevice);
    e.check();
    EXPECT_TRUE(e.valid(Stage::MicDevice));
    EXPECT_TRUE(e.valid(Stage::MonitoringDevice));
    EXPECT_FALSE(e.valid(Stage::MicSent));  // never published
    // Nothing new is published in these checks, so the figures only grow older.
    for (int i = 0; i < 3; ++i) e.check();
    EXPECT_TRUE(e.valid(Stage::MicDevice));  // seen 300 ms ago
    e.check();
    EXPECT_FALSE(e.valid(Stage::MicDevice));  // 400 ms: stale

    // The monitoring stream fails and cannot be reopened: its fresh figures do not count.
    streams->build_failures[StreamRole::Monitoring] = std::deque<std::string>(20, "gone");
    streams->live(StreamRole::Monitoring)
        ->error(tsn::audio_host::HostError(tsn::audio_host::HostErrorKind::DeviceNotAvailable, "unplugged"));
    // Lets the engine notice the failure and fail to reopen before new figures are published.
    e.check();
    // Both stages get fresh figures, so the state of the stream is the only difference between
    // them.
    e.publish(Stage::MicDevice);
    e.publish(Stage::MonitoringDevice);
    e.check();
    EXPECT_TRUE(e.valid(Stage::MicDevice));
    EXPECT_FALSE(e.valid(Stage::MonitoringDevice));
}

TEST_F(EngineTest, EachNoiseFallbackReportIsAnnouncedOnce) {
    using tsn::dsp::ModelState;
    using tsn::records::NoiseFallbackReason;
    using tsn::records::NoiseSuppression;
    CheckedEngine e(streams);
    auto status = std::make_shared<tsn::dsp::ModelStatus>();
    e.stats->set_model_status(4, status);
    e.check();
    EXPECT_TRUE(e.fallbacks().empty());  // the model runs

    // The capture thread hands the worker it gave up to the engine, whose check frees it.
    struct Model final : tsn::dsp::ModelDenoiser {
        explicit Model(bool& d) : destroyed(d) {}
        ~Model() override { destroyed = true; }
        void process(std::span<const float, 480>, std::span<float, 480>) override {}
        bool& destroyed;
    };
    // Declared before the worker, because the model writes to it from its destructor.
    bool destroyed = false;
    auto worker = tsn::dsp::ModelWorker::run_inline(std::make_unique<Model>(destroyed));
    worker.halt();
    // The worker is handed over before the state changes, so an engine that sees TooSlow also
    // finds the worker to free.
    status->retire(std::make_unique<tsn::dsp::ModelWorker>(std::move(worker)));
    status->set_state(ModelState::TooSlow);
    // Retiring only passes ownership on; the model lives until the engine's next check.
    EXPECT_FALSE(destroyed);
    e.check();
    EXPECT_TRUE(destroyed);
    // The state is still TooSlow, but the same status object must not be announced a second time.
    e.check();
    EXPECT_EQ(e.fallbacks(), (std::vector<tsn::records::NoiseFallbackNotice>{
                                 {NoiseSuppression::Maximum, NoiseFallbackReason::TooSlow}}));

    // A new model of the next session that fails to load is a new report.
    auto reloaded = std::make_shared<tsn::dsp::ModelStatus>();
    reloaded->set_state(ModelState::LoadFailed);
    e.stats->set_model_status(3, reloaded);
    e.check();
    e.check();
    EXPECT_EQ(e.fallbacks(), (std::vector<tsn::records::NoiseFallbackNotice>{
                                 {NoiseSuppression::Advanced, NoiseFallbackReason::LoadFailed}}));
}

TEST_F(EngineTest, StatusLogsLeaveOutTheOutputLineWhileTheOutputIsClosed) {
    auto& logs = host_test::LogCapture::instance();
    streams->build_failures[StreamRole::Output] = std::deque<std::string>(50, "gone");
    start();
    turns(990);
    // Throws away what was logged in the first 9.91 s, so only the lines written at 10 s are
    // compared.
    logs.take("tessarindo_lib::application::audio_engine");
    turns(20);  // the turn at 10 s writes them
    std::vector<std::string> lines;
    for (const auto& c : logs.take("tessarindo_lib::application::audio_engine"))
        if (c.level == tsn::log::Level::Debug && c.message.rfind("[AudioEngine] Mic to", 0) == 0)
            lines.push_back(c.message.substr(0, c.message.find(" ~")));  // "~" once the mic runs
    // The line for the way to the output must be absent, not merely report nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"[AudioEngine] Mic to monitoring"}));
}

TEST(EngineHandle, IsRunningOnlyWhileTheOutputIsActive) {
    auto fake = std::make_shared<FakeStreams>();
    fake->build_failures[StreamRole::Output] = std::deque<std::string>(50, "gone");
    EngineOptions options;
    options.streams = fake;
    options.clock = std::make_shared<ManualClock>();
    auto handle = AudioEngineHandle::spawn(std::move(options));
    auto [reply, answer] = make_reply<EngineStatus>();
    ASSERT_EQ(handle.send(EngineCommand::Start{"Mic", "Cable", std::move(reply), false, false, 0}), std::nullopt);
    // The engine has a thread of its own here, so the answer needs a real wait.
    ASSERT_TRUE(std::holds_alternative<EngineStatus>(answer.wait_for(5s)));
    // The status counts a started session as running even while its output is lost; is_running
    // also requires the output stream to be active.
    EXPECT_TRUE(handle.status().running);
    EXPECT_EQ(handle.status().output.state, StreamState::Lost);
    EXPECT_FALSE(handle.is_running());
    handle.shutdown();
}

TEST(EngineHandle, SendingAfterTheThreadEndedFailsWithTheChannelText) {
    EngineOptions options;
    options.streams = std::make_shared<FakeStreams>();
    options.clock = std::make_shared<ManualClock>();
    auto handle = AudioEngineHandle::spawn(std::move(options));
    EXPECT_FALSE(handle.is_running());
    // The thread accepts commands before any Start; an empty optional means that the command was
    // sent.
    EXPECT_EQ(handle.send(EngineCommand::SetMicMuted{true}), std::nullopt);
    handle.shutdown();
    // Once the thread has ended, send returns the error as text and does not throw.
    EXPECT_EQ(handle.send(EngineCommand::Stop{}),
              std::optional<std::string>("Failed to send command: sending on a disconnected channel"));
    handle.shutdown();  // a second time does nothing
}

}  // namespace
}  // namespace engine_test
