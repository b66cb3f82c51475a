// The client half of a stream driven from a server's own audio thread: the period handler, the
// event that then only reports invalidation, and capture cycles shorter than a period.
#include "platform/audio/stream_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tsn::platform::audio {
namespace {

// Frames in one device period. device_period() turns it into 100 ns units: 256 * 10,000,000 /
// 48000 truncates to 53333, about 5.33 ms.
constexpr std::uint32_t kPeriod = 256;

// A port that accepts every request and has no thread or clock of its own, so a cycle happens only
// when a test calls one of the core's server_ methods. The drives flag is what separates a server
// that runs clients from its audio thread from one that does not.
class FakePort final : public StreamPort {
public:
    FakePort(DataFlow flow, bool drives) : flow_(flow), drives_(drives) {}
    DataFlow endpoint_flow() const override { return flow_; }
    Status mix_format(OwnedWaveFormat& out) override {
        out = make_wave_format(format());
        return code::kOk;
    }
    Status accepts(const StreamFormat&, bool) override { return code::kOk; }
    Duration100ns device_period() override { return kPeriod * 10'000'000ll / 48000; }
    Status open(StreamCore&, const OpenRequest&) override { return code::kOk; }
    Duration100ns stream_latency() override { return 0; }
    Status start() override { return code::kOk; }
    Status stop() override { return code::kOk; }
    Status reset(StreamCore&) override { return code::kOk; }
    void close() override {}
    std::uint64_t now_100ns() override { return 0; }
    bool drives_clients() const override { return drives_; }
    // One F32 channel at 48 kHz makes a frame a single four-byte float, so the tests can count
    // array elements as frames.
    static StreamFormat format() { return StreamFormat{SampleKind::F32, 1, 48000, 4, 4}; }

private:
    DataFlow flow_;
    bool drives_;
};

// Initializes with the event-callback flag before handing over the event, and leaves that event
// with the caller so the test can poll it. The checks are EXPECT_ because ASSERT_ cannot be used
// in a function that returns a value.
std::shared_ptr<StreamCore> open_core(DataFlow flow, bool drives, Event& event) {
    auto core = StreamCore::create(std::make_unique<FakePort>(flow, drives), nullptr);
    const OwnedWaveFormat wave = make_wave_format(FakePort::format());
    EXPECT_EQ(core->initialize(ShareMode::Shared, stream_flag::kEventCallback, 0, 0, &wave->format, nullptr), code::kOk);
    event = create_event_handle(false, false);
    EXPECT_EQ(core->set_event_handle(event), code::kOk);
    return core;
}

// The zero timeout makes this a poll: an unset event gives false at once instead of blocking.
bool is_set(const Event& e) {
    return wait_for_multiple_objects(std::span<const Event>(&e, 1), false, 0) == kWaitObject0;
}

// The counters are atomic because a handler may run on another thread. The frame count is stored
// before the call count rises, so whoever sees the new count also sees its frames.
struct Counting final : PeriodHandler {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> frames{0};
    void on_period(std::uint32_t n) noexcept override {
        frames.store(n);
        calls.fetch_add(1);
    }
};

TEST(StreamCoreDriven, TheHandlerTakesTheCyclesAndTheEventOnlyReportsInvalidation) {
    Event event;
    auto core = open_core(DataFlow::Render, true, event);
    Counting handler;
    ASSERT_EQ(core->set_period_handler(&handler), code::kOk);
    // 240 is deliberately not kPeriod: the handler must be given the size of the server's cycle,
    // not the device period.
    core->server_drive(240);
    EXPECT_EQ(handler.calls.load(), 1);
    EXPECT_EQ(handler.frames.load(), 240u);
    core->server_signal();
    EXPECT_FALSE(is_set(event)) << "a driven client is not woken each cycle";
    core->server_invalidate();
    EXPECT_TRUE(is_set(event)) << "losing the stream still wakes it";

    // A null handler removes the current one, so the next drive must leave the count at 1.
    ASSERT_EQ(core->set_period_handler(nullptr), code::kOk);
    core->server_drive(240);
    EXPECT_EQ(handler.calls.load(), 1);
}

TEST(StreamCoreDriven, RemovingTheHandlerWaitsForTheCycleInside) {
    Event event;
    auto core = open_core(DataFlow::Render, true, event);
    struct Slow final : PeriodHandler {
        // `late` turns true only if a call is still running, or begins, after the test has noted
        // that the removal returned.
        std::atomic<bool> inside{false}, removed{false}, late{false};
        void on_period(std::uint32_t) noexcept override {
            inside.store(true);
            // Sleeping inside the call widens the window, so the removal very likely arrives while
            // a cycle is in progress.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (removed.load()) late.store(true);
            inside.store(false);
        }
    } handler;
    ASSERT_EQ(core->set_period_handler(&handler), code::kOk);
    std::atomic<bool> stop{false};
    // Drives cycles back to back, and the test waits for `inside` before it removes the handler,
    // so the two really compete.
    std::thread audio([&] {
        while (!stop.load()) core->server_drive(64);
    });
    while (!handler.inside.load()) std::this_thread::yield();
    ASSERT_EQ(core->set_period_handler(nullptr), code::kOk);
    // Set only after set_period_handler has returned; setting it earlier would blame calls that
    // the removal is still allowed to wait for.
    handler.removed.store(true);
    // Five times the handler's own sleep, enough for a call that outlived the removal to wake and
    // record itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    // Joined before `late` is read and before the locals that the thread uses go out of scope.
    audio.join();
    EXPECT_FALSE(handler.late.load()) << "the handler ran after its removal returned";
}

TEST(StreamCoreDriven, AShortCaptureCycleIsPublishedWhenFlushed) {
    Event event;
    auto core = open_core(DataFlow::Capture, true, event);
    const std::vector<float> cycle(224, 0.5f);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cycle.data());
    std::uint32_t next = 0;
    core->server_produce(bytes, 224, 0);
    ASSERT_EQ(core->get_next_packet_size(next), code::kOk);
    EXPECT_EQ(next, 0u) << "without a flush a packet waits for a whole period";
    // The last argument flushes. Both cycles together hold 448 frames, which must come out as one
    // full period and a remainder.
    core->server_produce(bytes, 224, 0, false, true);
    // The first 32 frames of this cycle completed the period; the rest is a short packet.
    ASSERT_EQ(core->get_next_packet_size(next), code::kOk);
    EXPECT_EQ(next, kPeriod);
    std::uint8_t* data = nullptr;
    std::uint32_t frames = 0, flags = 0;
    ASSERT_EQ(core->get_buffer(data, frames, flags, nullptr, nullptr), code::kOk);
    // Releasing all the frames retires the full packet, and only then does the size query report
    // the one behind it.
    ASSERT_EQ(core->release_buffer(frames), code::kOk);
    ASSERT_EQ(core->get_next_packet_size(next), code::kOk);
    // 448 - 256 = 192 frames, published although they do not fill a period.
    EXPECT_EQ(next, 2 * 224u - kPeriod);
}

// With no audio thread to call it, the handler is refused, and the event keeps its ordinary role
// of waking the client on each signal.
TEST(StreamCoreDriven, APortWithoutAnAudioThreadRefusesAHandler) {
    Event event;
    auto core = open_core(DataFlow::Render, false, event);
    Counting handler;
    EXPECT_EQ(core->set_period_handler(&handler), code::kNoInterface);
    core->server_drive(240);
    EXPECT_EQ(handler.calls.load(), 0);
    core->server_signal();
    EXPECT_TRUE(is_set(event));
}

}  // namespace
}  // namespace tsn::platform::audio
