// Stream client set-up, the Stream handle and the stream threads on the simulated backend.
#include "audio_host/host/wasapi/stream.hpp"
#include "platform/audio/com.hpp"
#include "sim_fixture.hpp"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace tsn::audio_host;
using namespace host_test;
using namespace std::chrono_literals;

namespace {

// Polls about once a millisecond until the predicate holds or the limit has passed. The predicate
// is tried before the clock, so a condition that already holds succeeds even with a limit of zero.
// Many predicates here lock the test's mutex themselves, so a caller must not hold it while
// waiting.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // A thread can end between the listing and this open. The read then fails and an empty
            // name is stored, which matches none of the names searched for.
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(f, name);
            out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// Compares whole names. Linux keeps at most 15 characters of a thread name, and vexa_wasapi_out is
// exactly 15 long.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& t : thread_names()) n += t == name;
    return n;
}

// Collects error reports, which arrive on the stream thread while the test thread reads them;
// hence the lock around each access. The callback points to this object, so the tests declare it
// before the stream: locals are destroyed in reverse order, and the stream goes first.
struct Errors {
    std::mutex mutex;
    std::vector<HostError> seen;
    ErrorCallback callback() {
        return [this](const HostError& e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    HostError at(std::size_t i) {
        std::lock_guard lock(mutex);
        return seen.at(i);
    }
};

// At 48000 Hz a 10 ms period is 480 frames, which is 960 interleaved samples in stereo. The sample
// counts in the tests below follow from this.
const StreamConfig kStereo48k{2, 48000, BufferSize::default_size()};

}  // namespace

class StreamSim : public HostSim {};

// Durations are in units of 100 ns. 480 frames at 48000 Hz are 480 * 10,000,000 / 48000 = 100,000
// units, or 10 ms, and 441 frames at 44100 Hz give the same. A default size asks for no particular
// duration and yields 0.
TEST(StreamClientSetup, BufferDurations) {
    EXPECT_EQ(buffer_duration_for(BufferSize::of_frames(480), 48000), 100'000);
    EXPECT_EQ(buffer_duration_for(BufferSize::of_frames(441), 44100), 100'000);
    EXPECT_EQ(buffer_duration_for(BufferSize::of_frames(1), 48000), 208);  // 208.33 rounds down
    EXPECT_EQ(buffer_duration_for(BufferSize::default_size(), 48000), 0);
}

TEST_F(StreamSim, ClientSetUpSucceedsAndFails) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture, .capture_float = false});

    // A render stream in another format and rate than the mix is converted by the platform.
    auto speakers = find("Speakers");
    auto render = setup_render_client(*speakers, {2, 44100, BufferSize::of_frames(441)}, SampleFormat::I16, std::nullopt);
    ASSERT_TRUE(render.ok()) << render.error().text();
    EXPECT_FALSE(render->is_capture());
    EXPECT_EQ(render->bytes_per_frame, 4);
    EXPECT_GE(render->buffer_frames, 441u);
    EXPECT_FALSE(render->playing);
    EXPECT_EQ(render->latency, (StreamDuration{0, 10'000'000}));
    // Set-up took the client out of the device's slot, so the next set-up on the same device has
    // to activate a new one.
    EXPECT_FALSE(speakers->client_slot()->client);

    // A capture stream on a render endpoint records what it plays.
    auto loop = setup_capture_client(*speakers, kStereo48k, SampleFormat::F32, std::nullopt);
    ASSERT_TRUE(loop.ok()) << loop.error().text();
    EXPECT_TRUE(loop->is_capture());

    // A format the capture device does not take fails in Initialize.
    auto mic = find("Mic");
    auto bad = setup_capture_client(*mic, {2, 44100, BufferSize::default_size()}, SampleFormat::I16, std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, HostErrorKind::UnsupportedConfig);
    EXPECT_EQ(bad.error().text(), "Failed to initialize audio client: " + platform_error_text(plat::code::kAudioUnsupportedFormat));

    // No wave format: refused before Initialize, the taken client is not put back.
    sim.faults().reset_counts();
    auto u16 = setup_render_client(*speakers, kStereo48k, SampleFormat::U16, std::nullopt);
    ASSERT_FALSE(u16.ok());
    EXPECT_EQ(u16.error().kind, HostErrorKind::UnsupportedConfig);
    EXPECT_EQ(u16.error().text(), "Stream configuration could not be converted to a compatible format");
    EXPECT_EQ(sim.faults().count(plat::Call::Initialize), 0u);
    // One activation with no Initialize places the refusal between the two steps: a client was
    // obtained, then the format was turned down.
    EXPECT_EQ(sim.faults().count(plat::Call::Activate), 1u);
    EXPECT_FALSE(speakers->client_slot()->client);

    // The request is checked first.
    auto zero = setup_render_client(*speakers, {0, 0, BufferSize::of_frames(0)}, SampleFormat::F32, std::nullopt);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, HostErrorKind::InvalidArgument);
    EXPECT_EQ(zero.error().text(), "channel count must be at least 1");

    // Platform failures carry the step's context and the code's kind.
    struct Case {
        plat::Call call;
        Status code;
        const char* context;
        HostErrorKind kind;
    };
    // The error kind follows the code, not the call: an invalidated device becomes
    // DeviceNotAvailable, invalidated resources become StreamInvalidated, a device in use becomes
    // DeviceBusy and a general failure becomes BackendError.
    const Case cases[] = {
        {plat::Call::Initialize, plat::code::kAudioDeviceInvalidated, "Failed to initialize audio client", HostErrorKind::DeviceNotAvailable},
        {plat::Call::GetBufferSize, plat::code::kAudioResourcesInvalidated, "Failed to get buffer size", HostErrorKind::StreamInvalidated},
        {plat::Call::SetEventHandle, plat::code::kFail, "Failed to set event handle", HostErrorKind::BackendError},
        {plat::Call::GetStreamLatency, plat::code::kAudioDeviceInUse, "Failed to get stream latency", HostErrorKind::DeviceBusy},
    };
    for (const auto& c : cases) {
        // The fault must be used up by the set-up that meets it. If the Initialize fault of the
        // first row were still armed, the second row would report the wrong context.
        sim.faults().fail(c.call, c.code);
        auto r = setup_render_client(*speakers, kStereo48k, SampleFormat::F32, std::nullopt);
        ASSERT_FALSE(r.ok()) << c.context;
        EXPECT_EQ(r.error().kind, c.kind) << c.context;
        EXPECT_EQ(r.error().text(), std::string(c.context) + ": " + platform_error_text(c.code));
    }
    // The activation failure comes before the format matters, so the F32 request plays no part in
    // this result.
    sim.faults().fail(plat::Call::Activate, plat::code::kAudioDeviceInUse);
    auto busy = setup_capture_client(*mic, kStereo48k, SampleFormat::F32, std::nullopt);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().kind, HostErrorKind::DeviceBusy);
    EXPECT_EQ(busy.error().text(), "Failed to build audio client: " + platform_error_text(plat::code::kAudioDeviceInUse));
}

TEST_F(StreamSim, BuiltStreamWaitsForPlayAndDropEndsTheThread) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    std::atomic<int> calls{0};
    {
        auto stream = build_output_stream<float>(*find("Speakers"), kStereo48k,
                                                 [&](std::span<float>, const PlaybackTimestamp&) { ++calls; },
                                                 [](const HostError&) {});
        ASSERT_TRUE(stream.ok()) << stream.error().text();
        // A stream on a device found by name waits on two handles; one on the default device has a
        // third, as DefaultStreamsReportDefaultChangesAndRunOn checks.
        EXPECT_EQ(stream->wait_handle_count(), 2u);
        EXPECT_TRUE(wait_until([] { return threads_named("vexa_wasapi_out") == 1; }));
        sim.tick(5);
        // There is no event to wait for when nothing should happen, so the pause gives a wrongly
        // made call time to show up in the count.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(calls.load(), 0);
    }
    // Checked without polling: the thread must already be gone when the destructor returns.
    EXPECT_EQ(threads_named("vexa_wasapi_out"), 0u);
    EXPECT_EQ(calls.load(), 0);
}

// Follows samples along the whole path: the render callback writes a ramp, a tick moves released
// frames through the cable, and the capture callback collects them. Because each frame has its own
// value, a lost, repeated or reordered one breaks the comparison.
TEST_F(StreamSim, RenderFillsAllFreeFramesAndCableCarriesThemBitExact) {
    auto cable = sim.add_device({.name = "CABLE Input", .flow = DataFlow::Render});
    sim.add_device({.name = "CABLE Output", .flow = DataFlow::Capture, .cable_of = cable});

    std::mutex mu;
    std::vector<std::size_t> render_sizes;
    std::vector<PlaybackTimestamp> stamps;
    // Steps of 1/65536 are exact in float, so the comparisons can ask for equality. The run writes
    // 960 + 30 * 480 = 15360 frames, which takes the ramp to about 0.23, well inside the sample
    // range.
    float next = 1.0f / 65536;
    auto out = build_output_stream<float>(
        *find("CABLE Input"), kStereo48k,
        [&](std::span<float> buf, const PlaybackTimestamp& t) {
            std::lock_guard lock(mu);
            render_sizes.push_back(buf.size());
            stamps.push_back(t);
            for (std::size_t i = 0; i < buf.size(); i += 2) {
                EXPECT_EQ(buf[i], 0.0f);  // handed over as silence
                buf[i] = buf[i + 1] = next;
                next += 1.0f / 65536;
            }
        },
        [](const HostError&) {});
    ASSERT_TRUE(out.ok()) << out.error().text();

    std::vector<float> captured;
    std::vector<CaptureTimestamp> capture_stamps;
    auto in = build_input_stream<float>(
        *find("CABLE Output"), kStereo48k,
        [&](std::span<const float> buf, const CaptureTimestamp& t) {
            std::lock_guard lock(mu);
            captured.insert(captured.end(), buf.begin(), buf.end());
            capture_stamps.push_back(t);
        },
        [](const HostError&) {});
    ASSERT_TRUE(in.ok()) << in.error().text();
    EXPECT_TRUE(wait_until([] { return threads_named("vexa_wasapi_in") == 1; }));

    ASSERT_TRUE(out->play().ok());
    ASSERT_TRUE(in->play().ok());
    ASSERT_TRUE(out->play().ok());  // a second play does nothing
    ASSERT_TRUE(in->pause().ok() && in->play().ok());
    // Play and pause are carried out on the stream threads, so their effect has to be awaited. The
    // three starts are the render play, the capture play and the capture play after the pause. A
    // tick sent sooner could find a stream that is not running yet.
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Start) == 3; }));
    // A tick moves only what the render thread has released: wait for that, not just for the
    // callback, before the next one.
    auto released = [&] {
        // Holding the mutex keeps a new callback from adding a size during the comparison. Sizes
        // are recorded before the buffer is released, so equal counts mean no filled buffer is
        // still on its way.
        std::lock_guard l(mu);
        return sim.faults().count(plat::Call::RenderReleaseBuffer) >= render_sizes.size();
    };
    // The first wake offers the whole buffer.
    sim.tick();
    ASSERT_TRUE(wait_until([&] { std::lock_guard l(mu); return render_sizes.size() == 1; }));
    ASSERT_TRUE(wait_until(released));
    for (int i = 0; i < 30; ++i) {
        std::size_t before;
        {
            std::lock_guard l(mu);
            // Read in its own scope, since the predicates below take the same mutex, which is not
            // recursive.
            before = render_sizes.size();
        }
        sim.tick();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard l(mu);
            // In the first round before is 1, so two ticks have run and 2 * 960 samples must have
            // arrived, the first 960 of them silence.
            return render_sizes.size() > before && captured.size() >= (before + 1) * 960;
        }));
        ASSERT_TRUE(wait_until(released));
    }
    // The lock is declared after the streams and thus released before they are destroyed, so a
    // callback waiting for it can finish and the stream thread can end.
    std::lock_guard lock(mu);
    EXPECT_EQ(render_sizes[0], 960u * 2);  // two periods of 480 frames
    for (std::size_t i = 1; i < render_sizes.size(); ++i) EXPECT_EQ(render_sizes[i], 480u * 2) << i;
    EXPECT_EQ(stamps[0].playback, stamps[0].callback.add({0, 10'000'000}));  // nothing queued yet: the latency
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i].playback, stamps[i - 1].playback);

    // What was played comes out of the cable unchanged, in order, from the first frame (the
    // first tick carried nothing: nothing was queued yet).
    ASSERT_GE(captured.size(), 480u * 2 * 20);
    for (std::size_t i = 0; i < 480 * 2; ++i) ASSERT_EQ(captured[i], 0.0f) << i;
    for (std::size_t i = 480 * 2; i < captured.size(); i += 2) {
        // The first played frame is at sample 960: 960 / 2 - 480 + 1 = 1, so 1/65536 is expected.
        // Sample 962 gives 2/65536, and so on.
        ASSERT_EQ(captured[i], static_cast<float>(i / 2 - 480 + 1) / 65536) << i;
        ASSERT_EQ(captured[i + 1], captured[i]);
    }
    for (const auto& t : capture_stamps) EXPECT_LE(t.capture, t.callback);
    EXPECT_EQ(sim.faults().count(plat::Call::Start), 3u);  // render once, capture twice
    EXPECT_EQ(sim.faults().count(plat::Call::Stop), 1u);
}

TEST_F(StreamSim, PauseWhileStoppedDoesNothing) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto s = build_output_stream<float>(*find("Speakers"), kStereo48k, [](std::span<float>, const PlaybackTimestamp&) {},
                                        [](const HostError&) {});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->pause().ok());
    ASSERT_TRUE(s->play().ok());
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Start) == 1; }));
    ASSERT_TRUE(s->pause().ok());
    ASSERT_TRUE(s->pause().ok());
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Stop) == 1; }));
    // Leaves time for a second Stop to show up, since the second pause may be handled later than
    // the first.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim.faults().count(plat::Call::Stop), 1u);
}

// The device keeps a 24-bit sample in the upper bits of a 32-bit word, while callbacks see it in
// the lower bits with its sign extended. The value -1 tells the two apart: 0xFFFFFF00 at the
// device must be -1 in the callback, not -256.
TEST_F(StreamSim, TwentyFourBitSamplesAreLowAlignedForCallbacks) {
    auto out_id = sim.add_device({.name = "Out24", .flow = DataFlow::Render, .kind = plat::SampleKind::S24In32});
    auto in_id = sim.add_device({.name = "In24", .flow = DataFlow::Capture, .kind = plat::SampleKind::S24In32});
    std::vector<double> minus_one(480 * 2, -1.0 / 8388608);
    sim.feed(in_id, minus_one);

    std::mutex mu;
    std::vector<std::int32_t> got;
    auto in = build_input_stream<I24>(
        *find("In24"), kStereo48k,
        [&](std::span<const I24> buf, const CaptureTimestamp&) {
            std::lock_guard lock(mu);
            for (auto v : buf) got.push_back(v.value);
        },
        [](const HostError&) {});
    ASSERT_TRUE(in.ok()) << in.error().text();
    std::atomic<int> renders{0};
    auto out = build_output_stream<I24>(
        *find("Out24"), kStereo48k,
        [&](std::span<I24> buf, const PlaybackTimestamp&) {
            for (auto& v : buf) v.value = -1;
            ++renders;
        },
        [](const HostError&) {});
    ASSERT_TRUE(out.ok()) << out.error().text();
    sim.record_output(out_id, true);
    ASSERT_TRUE(in->play().ok() && out->play().ok());
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Start) == 2; }));
    sim.tick();
    ASSERT_TRUE(wait_until([&] { return renders.load() >= 1; }));
    sim.tick();
    ASSERT_TRUE(wait_until([&] { std::lock_guard l(mu); return got.size() >= 960; }));
    {
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(got[i], -1) << i;
    }
    // The device received 0xFFFFFF00 words: -256 / 2^31 as the simulation decodes them.
    const auto played = sim.recorded_output(out_id);
    ASSERT_EQ(played.size(), 2u * 960);  // the first tick found nothing queued
    // The first 960 samples are the silent period, so index 960 is the first one the callback
    // wrote.
    EXPECT_EQ(played[960], -256.0 / 2147483648.0);
    EXPECT_EQ(played.back(), -256.0 / 2147483648.0);
}

// Runs the capture path twice: first with packets flagged silent, whose bytes must be ignored,
// then with a callback held up long enough for the device to overrun.
TEST_F(StreamSim, SilentPacketsAreSilenceAndOverrunsAreXruns) {
    auto mic = sim.add_device({.name = "Mic", .flow = DataFlow::Capture, .tone_hz = 440, .tone_amplitude = 0.5});
    sim.set_silent(mic, true);
    std::mutex mu;
    std::vector<float> got;
    std::atomic<bool> hold{false};
    std::atomic<int> packets{0};
    Errors errors;
    auto in = build_input_stream<float>(
        *find("Mic"), kStereo48k,
        [&](std::span<const float> buf, const CaptureTimestamp&) {
            while (hold.load()) std::this_thread::sleep_for(1ms);
            std::lock_guard lock(mu);
            got.insert(got.end(), buf.begin(), buf.end());
            ++packets;
        },
        errors.callback());
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(in->play().ok());
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Start) == 1; }));
    for (int i = 1; i <= 3; ++i) {
        sim.tick();
        ASSERT_TRUE(wait_until([&] { return packets.load() == i; }));
    }
    {
        std::lock_guard lock(mu);
        for (float v : got) ASSERT_EQ(v, 0.0f);  // the device's bytes were 0x55
    }
    EXPECT_EQ(errors.size(), 0u);  // the first packet's discontinuity is at position 0

    // Several packets waiting are delivered at one wake; a full ring loses frames and flags the
    // next packet.
    sim.set_silent(mic, false);
    hold = true;
    sim.tick(1);
    // Three packets have been delivered, so a fourth fetch means the thread has reached the packet
    // on which the callback is held. The ten ticks that follow then find no reader.
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::CaptureGetBuffer) >= 4; }));
    sim.tick(10);
    hold = false;
    ASSERT_TRUE(wait_until([&] { return packets.load() >= 5; }));
    sim.tick(1);
    ASSERT_TRUE(wait_until([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors.at(0).kind, HostErrorKind::Xrun);
    EXPECT_FALSE(errors.at(0).message);
    // Play fails once the stream thread has ended, so success here shows that an overrun leaves it
    // running.
    ASSERT_TRUE(in->play().ok());  // still running
}

// A platform failure on the stream thread is reported once through the error callback and ends the
// thread, while the Stream object remains and answers a later play with an error.
TEST_F(StreamSim, FailingCallEndsTheThreadWithOneReport) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    Errors errors;
    auto s = build_output_stream<float>(*find("Speakers"), kStereo48k, [](std::span<float>, const PlaybackTimestamp&) {},
                                        errors.callback());
    ASSERT_TRUE(s.ok());
    sim.faults().fail(plat::Call::GetCurrentPadding, plat::code::kAudioDeviceInvalidated);
    ASSERT_TRUE(s->play().ok());
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Start) == 1; }));
    sim.tick();
    ASSERT_TRUE(wait_until([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors.at(0).kind, HostErrorKind::DeviceNotAvailable);
    EXPECT_EQ(errors.at(0).text(),
              "Failed to get current padding: " + platform_error_text(plat::code::kAudioDeviceInvalidated));
    ASSERT_TRUE(wait_until([&] { return threads_named("vexa_wasapi_out") == 0; }));
    // With the thread gone nothing receives commands, so the error comes back from play itself and
    // the callback list stays at one entry.
    auto again = s->play();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, HostErrorKind::StreamInvalidated);
    EXPECT_EQ(again.error().text(), "Stream command channel closed");
    EXPECT_EQ(errors.size(), 1u);

    // A start that fails ends the thread too.
    Errors start_errors;
    auto t = build_output_stream<float>(*find("Speakers"), kStereo48k, [](std::span<float>, const PlaybackTimestamp&) {},
                                        start_errors.callback());
    ASSERT_TRUE(t.ok());
    sim.faults().fail(plat::Call::Start, plat::code::kAudioDeviceInUse);
    // Succeeds although the start will fail: play hands the command over and does not wait for the
    // result, which arrives through the callback.
    ASSERT_TRUE(t->play().ok());
    ASSERT_TRUE(wait_until([&] { return start_errors.size() == 1; }));
    EXPECT_EQ(start_errors.at(0).text(), "Failed to start audio client: " + platform_error_text(plat::code::kAudioDeviceInUse));
    EXPECT_EQ(start_errors.at(0).kind, HostErrorKind::DeviceBusy);
}

// A change of the default device is reported but does not end the stream: a new default gives
// StreamInvalidated, and losing the default altogether gives DeviceNotAvailable.
TEST_F(StreamSim, DefaultStreamsReportDefaultChangesAndRunOn) {
    auto a = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto b = sim.add_device({.name = "Headset", .flow = DataFlow::Render});
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    Errors errors;
    auto s = build_output_stream<float>(*default_output_device(), kStereo48k,
                                        [](std::span<float>, const PlaybackTimestamp&) {}, errors.callback());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->wait_handle_count(), 3u);
    ASSERT_TRUE(s->play().ok());

    sim.set_default(DataFlow::Capture, "");  // another direction: nothing
    sim.set_default(DataFlow::Render, b);
    sim.flush_notifications();
    ASSERT_TRUE(wait_until([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors.at(0).kind, HostErrorKind::StreamInvalidated);
    EXPECT_FALSE(errors.at(0).message);

    // No default remains.
    sim.set_default(DataFlow::Render, "");
    sim.flush_notifications();
    ASSERT_TRUE(wait_until([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors.at(1).kind, HostErrorKind::DeviceNotAvailable);
    EXPECT_FALSE(errors.at(1).message);
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s->play().ok());  // still running
    EXPECT_EQ(threads_named("vexa_wasapi_out"), 1u);
    EXPECT_EQ(errors.size(), 2u);
    (void)a;
}

// Destroying a stream normally ends its thread before returning. Here the destruction runs on that
// very thread, which cannot wait for itself, so the drop has to return and let the thread finish
// alone.
TEST_F(StreamSim, DroppingTheStreamInsideItsCallbackDoesNotDeadlock) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    // The callback belongs to the stream that the holder contains, and it also shares the holder,
    // so this is an ownership cycle until the reset inside the callback breaks it.
    auto holder = std::make_shared<std::optional<Stream>>();
    std::atomic<bool> dropped{false};
    auto s = build_output_stream<float>(
        *find("Speakers"), kStereo48k,
        [holder, &dropped](std::span<float>, const PlaybackTimestamp&) {
            if (holder->has_value()) {
                holder->reset();
                dropped = true;
            }
        },
        [](const HostError&) {});
    ASSERT_TRUE(s.ok());
    // Filled before play, so the first callback finds the stream. Once the tick is sent the test
    // thread leaves the holder alone, because the callback changes it without a lock.
    holder->emplace(std::move(s).value());
    ASSERT_TRUE((*holder)->play().ok());
    ASSERT_TRUE(wait_until([&] { return sim.faults().count(plat::Call::Start) == 1; }));
    sim.tick();
    ASSERT_TRUE(wait_until([&] { return dropped.load(); }));
    ASSERT_TRUE(wait_until([&] { return threads_named("vexa_wasapi_out") == 0; }));
}

// U16 has no wave format, so the build fails during client set-up. The thread count is read
// without polling: no stream thread may be left when the build returns.
TEST_F(StreamSim, FailedBuildLeavesNothingBehind) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto s = build_output_stream<std::uint16_t>(*default_output_device(), kStereo48k,
                                                [](std::span<std::uint16_t>, const PlaybackTimestamp&) {},
                                                [](const HostError&) {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, HostErrorKind::UnsupportedConfig);
    EXPECT_EQ(threads_named("vexa_wasapi_out"), 0u);
}
