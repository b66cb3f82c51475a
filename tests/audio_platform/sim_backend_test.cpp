/*
 * Exercises the audio interfaces against the simulated backend, from device listing and activation
 * to streaming, removal and notifications. The usual path is to add devices to the simulation,
 * find one by id, open an event-driven client on it, start it and then call sim.tick(), which
 * moves the streams on by one 10 ms period. Buffers are then read or written by hand, so frame
 * counts and positions can be checked exactly. The simulation is one shared object, and the
 * fixture resets it around each test so that devices do not carry over.
 */
#include "platform/audio/interfaces.hpp"
#include "platform/audio/sim/simulation.hpp"
#include "platform/audio/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace plat = tsn::platform::audio;
using plat::DataFlow;
using plat::sim::DeviceSpec;
using plat::sim::Simulation;

namespace {

class SimBackend : public ::testing::Test {
protected:
    Simulation& sim = Simulation::instance();
    std::shared_ptr<plat::DeviceEnumerator> enumerator;
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a null
    // enumerator or with a backend other than the simulated one.
    void SetUp() override {
        sim.reset();
        ASSERT_EQ(plat::create_device_enumerator(enumerator), plat::code::kOk);
        ASSERT_STREQ(plat::backend().name(), "simulated");
    }
    void TearDown() override { sim.reset(); }

    // Lists active endpoints in the collection's own order, which the tests compare directly. Ids
    // come back as UTF-16 and are converted so that they match the strings add_device returns.
    std::vector<std::string> ids(DataFlow flow) {
        std::shared_ptr<plat::EndpointCollection> c;
        EXPECT_EQ(enumerator->enum_audio_endpoints(flow, plat::device_state::kActive, c), plat::code::kOk);
        std::uint32_t n = 0;
        c->get_count(n);
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::shared_ptr<plat::Endpoint> e;
            EXPECT_EQ(c->item(i, e), plat::code::kOk);
            std::u16string id;
            e->get_id(id);
            out.push_back(plat::utf16_to_utf8(id));
        }
        return out;
    }

    // Searches both directions for the id, so callers need not say whether it renders or captures.
    // Only active endpoints are looked at; a removed device ends in the failure below and a null
    // client.
    std::shared_ptr<plat::AudioClient> activate(const std::string& id) {
        std::shared_ptr<plat::EndpointCollection> c;
        enumerator->enum_audio_endpoints(DataFlow::All, plat::device_state::kActive, c);
        std::uint32_t n = 0;
        c->get_count(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::shared_ptr<plat::Endpoint> e;
            c->item(i, e);
            std::u16string wid;
            e->get_id(wid);
            if (plat::utf16_to_utf8(wid) != id) continue;
            std::shared_ptr<plat::AudioClient> client;
            EXPECT_EQ(e->activate(plat::guid::kAudioClient, client), plat::code::kOk);
            return client;
        }
        ADD_FAILURE() << "no endpoint " << id;
        return nullptr;
    }
};

// An event-driven client in `f`, with its event.
struct Opened {
    std::shared_ptr<plat::AudioClient> client;
    plat::Event event;
    std::shared_ptr<plat::RenderClient> render;
    std::shared_ptr<plat::CaptureClient> capture;
};

// `client` must not be null. The calls go in a fixed order: initialise with the event flag, hand
// over the event, then ask for the services. `wf` owns the format that initialize() is given a
// pointer to, so it has to stay alive across that call.
Opened open(std::shared_ptr<plat::AudioClient> client, const plat::StreamFormat& f, std::uint32_t extra_flags = 0) {
    Opened o{std::move(client), plat::create_event_handle(), nullptr, nullptr};
    auto wf = plat::make_wave_format(f);
    EXPECT_EQ(o.client->initialize(plat::ShareMode::Shared, plat::stream_flag::kEventCallback | extra_flags, 0, 0,
                                   &wf->format, nullptr),
              plat::code::kOk);
    EXPECT_EQ(o.client->set_event_handle(o.event), plat::code::kOk);
    // A stream offers one direction, so one of these two requests is expected to fail. Clearing
    // the pointer lets a test see which kind it got: a loopback stream on a render device, for
    // example, ends up with `capture` set.
    if (plat::failed(o.client->get_service(o.render))) o.render.reset();
    if (plat::failed(o.client->get_service(o.capture))) o.capture.reset();
    return o;
}

// Builds a wave format from kind, channels and rate and parses it back, so that the fields passed
// as 0 are filled in. Tests rely on the resulting sample_bytes and block_align for their buffer
// arithmetic.
plat::StreamFormat format(plat::SampleKind kind, std::uint16_t channels, std::uint32_t rate) {
    plat::StreamFormat f;
    auto w = plat::make_wave_format(plat::StreamFormat{kind, channels, rate, 0, 0});
    EXPECT_TRUE(plat::parse_wave_format(&w->format, f));
    return f;
}


TEST_F(SimBackend, EnumeratesActiveDevicesAndTracksDefaults) {
    std::shared_ptr<plat::Endpoint> def;
    // No device exists yet, so there is no default to find.
    EXPECT_EQ(enumerator->get_default_audio_endpoint(DataFlow::Capture, plat::Role::Console, def), plat::code::kNotFound);
    const auto spk = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    const auto cable = sim.add_device({.name = "CABLE Input", .flow = DataFlow::Render});
    const auto mic = sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    EXPECT_EQ(ids(DataFlow::All), (std::vector<std::string>{spk, cable, mic}));
    EXPECT_EQ(ids(DataFlow::Render), (std::vector<std::string>{spk, cable}));

    ASSERT_EQ(enumerator->get_default_audio_endpoint(DataFlow::Render, plat::Role::Console, def), plat::code::kOk);
    std::u16string id;
    def->get_id(id);
    EXPECT_EQ(plat::utf16_to_utf8(id), spk);  // the first of a direction
    sim.set_default(DataFlow::Render, cable);
    // `def` still refers to the earlier endpoint after set_default, so the default has to be
    // fetched again before its id is compared.
    enumerator->get_default_audio_endpoint(DataFlow::Render, plat::Role::Console, def);
    def->get_id(id);
    EXPECT_EQ(plat::utf16_to_utf8(id), cable);

    sim.remove_device(cable);
    EXPECT_EQ(ids(DataFlow::Render), std::vector<std::string>{spk});
    enumerator->get_default_audio_endpoint(DataFlow::Render, plat::Role::Console, def);
    def->get_id(id);
    EXPECT_EQ(plat::utf16_to_utf8(id), spk);  // the default moved to what remains

    std::shared_ptr<plat::PropertyStore> store;
    ASSERT_EQ(def->open_property_store(plat::StorageAccess::Read, store), plat::code::kOk);
    plat::PropVariant v;
    store->get_value(plat::property::kFriendlyName, v);
    ASSERT_EQ(v.type, plat::VarType::WideText);
    // Building the string from a pointer stops at the first zero, so unused space after the name
    // does not enter the comparison.
    EXPECT_EQ(std::u16string(v.wide.data()), u"Speakers");
}

TEST_F(SimBackend, DefaultActivationCompletesOnAWorkerThread) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    // Collects the outcome on the activation thread for the test thread to read. The fields are
    // written under `m`, and `done` is set before the notify, so a wait that begins after the
    // callback has finished still sees it.
    struct Handler : plat::ActivationHandler {
        std::mutex m;
        std::condition_variable cv;
        std::thread::id thread;
        plat::Status status = 1;
        std::shared_ptr<plat::AudioClient> client;
        bool done = false;
        plat::Status activate_completed(plat::ActivateOperation* op) override {
            std::lock_guard l(m);
            thread = std::this_thread::get_id();
            op->get_activate_result(status, client);
            done = true;
            cv.notify_all();
            return plat::code::kOk;
        }
    };
    // Both calls return kOk at once. With only a speaker present, the capture request fails later,
    // through the status passed to the handler. Each round gets a new handler, so `done` starts
    // out false again.
    for (auto flow : {DataFlow::Render, DataFlow::Capture}) {
        auto h = std::make_shared<Handler>();
        std::shared_ptr<plat::ActivateOperation> op;
        std::u16string path;
        plat::string_from_iid(flow == DataFlow::Render ? plat::guid::kDeviceInterfaceAudioRender
                                                       : plat::guid::kDeviceInterfaceAudioCapture,
                              path);
        ASSERT_EQ(plat::activate_audio_interface_async(path, plat::guid::kAudioClient, h, op), plat::code::kOk);
        std::unique_lock l(h->m);
        ASSERT_TRUE(h->cv.wait_for(l, std::chrono::seconds(5), [&] { return h->done; }));
        EXPECT_NE(h->thread, std::this_thread::get_id());
        EXPECT_EQ(h->thread, sim.activation_thread_id());
        if (flow == DataFlow::Render) {
            EXPECT_EQ(h->status, plat::code::kOk);
            EXPECT_TRUE(h->client);
        } else {
            EXPECT_EQ(h->status, plat::code::kAudioDeviceInvalidated);  // no capture device exists
        }
    }
}

// Initialise, get and release in each format the layer carries.
TEST_F(SimBackend, InitialiseGetReleasePerFormat) {
    using K = plat::SampleKind;
    for (K kind : {K::U8, K::S16, K::S24In32, K::S32, K::S64, K::F32, K::F64}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Drops the devices of the previous format. The enumerator from SetUp stays in use and
        // sees the new ones.
        sim.reset();
        const auto spk = sim.add_device({.name = "Out", .flow = DataFlow::Render, .kind = kind});
        const auto mic = sim.add_device({.name = "In", .flow = DataFlow::Capture, .kind = kind, .tone_hz = 100, .tone_amplitude = 0.5});
        const auto f = format(kind, 2, 48000);

        auto out = open(activate(spk), f);
        ASSERT_TRUE(out.render);
        // Padding starts at 1 so that a call which leaves it untouched cannot pass the check for
        // 0.
        std::uint32_t frames = 0, padding = 1;
        ASSERT_EQ(out.client->get_buffer_size(frames), plat::code::kOk);
        EXPECT_EQ(frames, 960u);  // two 10 ms periods
        ASSERT_EQ(out.client->get_current_padding(padding), plat::code::kOk);
        EXPECT_EQ(padding, 0u);
        std::uint8_t* data = nullptr;
        // Asking for 961 of 960 frames is refused and leaves no buffer held, since the next get
        // succeeds. The one after that fails because the first has not been released.
        EXPECT_EQ(out.render->get_buffer(frames + 1, data), plat::code::kAudioBufferTooLarge);
        ASSERT_EQ(out.render->get_buffer(frames, data), plat::code::kOk);
        EXPECT_EQ(out.render->get_buffer(1, data), plat::code::kAudioOutOfOrder);
        // The silent flag stands in for sample data, so nothing is written to `data`. All 960
        // frames still count as queued: one tick plays 480 of them and leaves a padding of 480.
        ASSERT_EQ(out.render->release_buffer(frames, plat::buffer_flag::kSilent), plat::code::kOk);
        ASSERT_EQ(out.client->start(), plat::code::kOk);
        EXPECT_EQ(out.client->start(), plat::code::kAudioNotStopped);
        sim.tick();
        out.client->get_current_padding(padding);
        EXPECT_EQ(padding, 480u);
        // A timeout of 0 is enough, as the event is already set when tick() returns.
        EXPECT_EQ(plat::wait_for_multiple_objects(std::span(&out.event, 1), false, 0), plat::kWaitObject0);

        auto in = open(activate(mic), f);
        ASSERT_TRUE(in.capture);
        EXPECT_FALSE(in.render);
        ASSERT_EQ(in.client->start(), plat::code::kOk);
        // Two ticks queue two packets of 480 frames, at positions 0 and 480. The third get below
        // therefore finds the buffer empty and reports 0 frames.
        sim.tick(2);
        std::uint32_t next = 0, got = 0, flags = 0;
        // The position starts at 99 so that the expected 0 must come from the call.
        std::uint64_t pos = 99, qpc = 0;
        ASSERT_EQ(in.capture->get_next_packet_size(next), plat::code::kOk);
        EXPECT_EQ(next, 480u);
        ASSERT_EQ(in.capture->get_buffer(data, got, flags, &pos, &qpc), plat::code::kOk);
        EXPECT_EQ(got, 480u);
        EXPECT_EQ(pos, 0u);
        EXPECT_GT(qpc, 0u);
        // Releasing 481 frames of a 480-frame packet is refused and the packet stays held, so the
        // correct release after it still works.
        EXPECT_EQ(in.capture->release_buffer(got + 1), plat::code::kAudioInvalidSize);
        ASSERT_EQ(in.capture->release_buffer(got), plat::code::kOk);
        ASSERT_EQ(in.capture->get_buffer(data, got, flags, &pos, &qpc), plat::code::kOk);
        EXPECT_EQ(pos, 480u);
        ASSERT_EQ(in.capture->release_buffer(got), plat::code::kOk);
        EXPECT_EQ(in.capture->get_buffer(data, got, flags, &pos, &qpc), plat::code::kAudioBufferEmpty);
        EXPECT_EQ(got, 0u);
    }
}

// What is rendered into the cable comes out of its capture side byte for byte.
TEST_F(SimBackend, CableRoundTripIsBitExact) {
    using K = plat::SampleKind;
    for (K kind : {K::S16, K::S24In32, K::F32}) {
        for (std::uint32_t rate : {44100u, 48000u}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(kind) << " @ " << rate);
            sim.reset();
            // Both ends of the cable and both streams share one kind and rate. No conversion is
            // needed anywhere, which is what makes a byte comparison fair.
            const auto cable = sim.add_device({.name = "CABLE Input", .flow = DataFlow::Render, .kind = kind, .rate = rate});
            const auto capture = sim.add_device(
                {.name = "CABLE Output", .flow = DataFlow::Capture, .kind = kind, .rate = rate, .cable_of = cable});
            const auto f = format(kind, 2, rate);
            auto out = open(activate(cable), f);
            auto in = open(activate(capture), f);
            ASSERT_TRUE(out.render && in.capture);

            // A pseudo-random pattern of valid samples.
            const std::uint32_t period = rate / 100, ticks = 6;
            // One period is 441 frames at 44100 Hz and 480 at 48000 Hz. For 16-bit stereo at 48000
            // Hz that makes 480 * 6 * 4 = 11520 bytes.
            std::vector<std::uint8_t> sent(static_cast<std::size_t>(period) * ticks * f.block_align);
            std::uint32_t seed = 12345;
            for (std::size_t i = 0; i < sent.size() / f.sample_bytes; ++i) {
                // The fixed seed gives the same samples on every run, and unsigned arithmetic
                // wraps by definition. Shifting by 8 leaves 24 bits, which the division and
                // subtraction map to -1 up to just below 1; the factor 0.9 then keeps the samples
                // away from full scale.
                seed = seed * 1664525 + 1013904223;
                const double v = (static_cast<double>(seed >> 8) / 8388608.0) - 1.0;
                plat::encode_sample(v * 0.9, sent.data() + i * f.sample_bytes, kind);
            }
            ASSERT_EQ(out.client->start(), plat::code::kOk);
            ASSERT_EQ(in.client->start(), plat::code::kOk);
            std::vector<std::uint8_t> received;
            // Each round writes one period, ticks and reads one packet, so neither side fills up.
            // The order matters: the release has to come before the tick that plays the data, and
            // the tick before the read.
            for (std::uint32_t t = 0; t < ticks; ++t) {
                std::uint8_t* data = nullptr;
                ASSERT_EQ(out.render->get_buffer(period, data), plat::code::kOk);
                std::memcpy(data, sent.data() + static_cast<std::size_t>(t) * period * f.block_align, period * f.block_align);
                ASSERT_EQ(out.render->release_buffer(period, 0), plat::code::kOk);
                sim.tick();
                std::uint32_t got = 0, flags = 0;
                ASSERT_EQ(in.capture->get_buffer(data, got, flags, nullptr, nullptr), plat::code::kOk);
                received.insert(received.end(), data, data + static_cast<std::size_t>(got) * f.block_align);
                in.capture->release_buffer(got);
            }
            // Must be an ASSERT, since memcmp would read past the end of `received` if it were
            // shorter.
            ASSERT_EQ(received.size(), sent.size());
            EXPECT_EQ(std::memcmp(received.data(), sent.data(), sent.size()), 0);
        }
    }
}

TEST_F(SimBackend, RemovalInvalidatesTheStreamAndSetsItsEventOnce) {
    const auto spk = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto out = open(activate(spk), format(plat::SampleKind::F32, 2, 48000));
    ASSERT_EQ(out.client->start(), plat::code::kOk);
    sim.remove_device(spk);
    // Nothing has ticked yet, so this signal can only come from the removal. The wait also clears
    // the event, which lets the last wait below show that the dead stream does not set it again.
    EXPECT_EQ(plat::wait_for_multiple_objects(std::span(&out.event, 1), false, 1000), plat::kWaitObject0);
    std::uint32_t padding = 0;
    EXPECT_EQ(out.client->get_current_padding(padding), plat::code::kAudioDeviceInvalidated);
    std::uint8_t* data;
    EXPECT_EQ(out.render->get_buffer(1, data), plat::code::kAudioDeviceInvalidated);
    sim.tick(3);
    EXPECT_EQ(plat::wait_for_multiple_objects(std::span(&out.event, 1), false, 50), plat::kWaitTimeout);
    // The endpoint refuses new clients too.
    std::shared_ptr<plat::EndpointCollection> c;
    // Asks for devices in any state, because a removed endpoint is no longer listed as active. It
    // is the only device, so it has index 0.
    enumerator->enum_audio_endpoints(DataFlow::All, plat::device_state::kAll, c);
    std::shared_ptr<plat::Endpoint> e;
    c->item(0, e);
    std::shared_ptr<plat::AudioClient> client;
    EXPECT_EQ(e->activate(plat::guid::kAudioClient, client), plat::code::kAudioDeviceInvalidated);
}

TEST_F(SimBackend, NotificationsArriveOnTheirOwnThread) {
    // Records callbacks as short strings along with the thread they arrive on. The lock is needed
    // because they run on the notification thread while the test thread reads the results.
    struct Client : plat::NotificationClient {
        std::mutex m;
        std::vector<std::string> seen;
        std::set<std::thread::id> threads;
        void note(std::string s) {
            std::lock_guard l(m);
            seen.push_back(std::move(s));
            threads.insert(std::this_thread::get_id());
        }
        plat::Status on_device_state_changed(std::u16string_view id, std::uint32_t st) override {
            note("state " + plat::utf16_to_utf8(id) + " " + std::to_string(st));
            return 0;
        }
        plat::Status on_device_added(std::u16string_view id) override { note("added " + plat::utf16_to_utf8(id)); return 0; }
        plat::Status on_device_removed(std::u16string_view id) override { note("removed " + plat::utf16_to_utf8(id)); return 0; }
        plat::Status on_default_device_changed(DataFlow f, plat::Role r, std::u16string_view id) override {
            // Only the Console role is noted, so a default change reported for several roles adds
            // one line.
            if (r == plat::Role::Console) note("default " + std::to_string(static_cast<int>(f)) + " " + plat::utf16_to_utf8(id));
            return 0;
        }
        plat::Status on_property_value_changed(std::u16string_view, const plat::PropertyKey&) override { return 0; }
    };
    auto client = std::make_shared<Client>();
    ASSERT_EQ(enumerator->register_endpoint_notification_callback(client), plat::code::kOk);
    // Explicit ids make the recorded strings predictable.
    const auto a = sim.add_device({.id = "a", .name = "A", .flow = DataFlow::Render});
    const auto b = sim.add_device({.id = "b", .name = "B", .flow = DataFlow::Render});
    sim.set_default(DataFlow::Render, b);
    sim.remove_device(b);
    // Waits for the queued callbacks before unregistering, so that none of the expected ones is
    // missed. The second flush does the same for device "c", which must leave no entry.
    sim.flush_notifications();
    ASSERT_EQ(enumerator->unregister_endpoint_notification_callback(client), plat::code::kOk);
    sim.add_device({.id = "c", .name = "C", .flow = DataFlow::Render});
    sim.flush_notifications();
    std::lock_guard l(client->m);
    // Removing the default device reports its state change first, then the removal, then the new
    // default. Making "a" the first default adds no line of its own.
    EXPECT_EQ(client->seen, (std::vector<std::string>{"added a", "added b", "default 0 b", "state b 4", "removed b",
                                                     "default 0 a"}));
    // Checked with ASSERT because the next lines dereference begin().
    ASSERT_EQ(client->threads.size(), 1u);
    EXPECT_EQ(*client->threads.begin(), sim.notification_thread_id());
    EXPECT_NE(*client->threads.begin(), std::this_thread::get_id());
}

TEST_F(SimBackend, CaptureFlagsOverflowAndSilence) {
    const auto mic = sim.add_device({.name = "Mic", .flow = DataFlow::Capture, .tone_hz = 440, .tone_amplitude = 0.5});
    auto in = open(activate(mic), format(plat::SampleKind::F32, 2, 48000));
    ASSERT_EQ(in.client->start(), plat::code::kOk);
    // The newest packets are the ones dropped: the reads below start at position 0, and the first
    // carries no flags.
    sim.tick(5);  // the ring holds two packets: three are lost
    std::uint8_t* data;
    std::uint32_t got, flags;
    std::uint64_t pos;
    ASSERT_EQ(in.capture->get_buffer(data, got, flags, &pos, nullptr), plat::code::kOk);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(pos, 0u);
    in.capture->release_buffer(got);
    // Takes the second kept packet only to empty the ring, so the next tick has room to store one.
    in.capture->get_buffer(data, got, flags, &pos, nullptr);
    in.capture->release_buffer(got);
    sim.set_silent(mic, true);
    sim.tick();
    ASSERT_EQ(in.capture->get_buffer(data, got, flags, &pos, nullptr), plat::code::kOk);
    EXPECT_EQ(flags, plat::buffer_flag::kDataDiscontinuity | plat::buffer_flag::kSilent);
    // Lost frames still count: five earlier ticks put the sixth packet at 5 * 480 = 2400. The gap
    // before it explains the discontinuity flag.
    EXPECT_EQ(pos, 5u * 480);
}

TEST_F(SimBackend, LoopbackAndAcousticPathHearTheSpeaker) {
    const auto spk = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    // A delay of 480 frames is one period at 48000 Hz, so the sound should turn up exactly one
    // packet late.
    const auto mic = sim.add_device({.name = "Mic", .flow = DataFlow::Capture, .channels = 1, .hears = spk,
                                     .acoustic_gain = 0.25, .acoustic_delay_frames = 480});
    const auto f = format(plat::SampleKind::F32, 2, 48000);
    auto out = open(activate(spk), f);
    // A second client on the same speaker; the loopback flag makes it a capture stream of what the
    // speaker plays.
    auto loop = open(activate(spk), f, plat::stream_flag::kLoopback);
    auto in = open(activate(mic), format(plat::SampleKind::F32, 1, 48000));
    ASSERT_TRUE(loop.capture && in.capture);
    // All three streams start before the first tick, so their packets cover the same periods.
    for (auto* o : {&out, &loop, &in}) ASSERT_EQ(o->client->start(), plat::code::kOk);
    std::uint8_t* data;
    ASSERT_EQ(out.render->get_buffer(480, data), plat::code::kOk);
    auto* s = reinterpret_cast<float*>(data);
    // 480 stereo frames hold 960 interleaved floats.
    for (int i = 0; i < 960; ++i) s[i] = 0.5f;
    out.render->release_buffer(480, 0);
    sim.tick(2);
    std::uint32_t got, flags;
    ASSERT_EQ(loop.capture->get_buffer(data, got, flags, nullptr, nullptr), plat::code::kOk);
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(data)[7], 0.5f);
    // The microphone hears a quarter of it one period later.
    ASSERT_EQ(in.capture->get_buffer(data, got, flags, nullptr, nullptr), plat::code::kOk);
    // Index 7 is just a sample inside the packet. The first packet is still silent because of the
    // delay; the second holds 0.5 * 0.25 = 0.125.
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(data)[7], 0.0f);
    in.capture->release_buffer(got);
    ASSERT_EQ(in.capture->get_buffer(data, got, flags, nullptr, nullptr), plat::code::kOk);
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(data)[7], 0.125f);
}

TEST_F(SimBackend, RenderStreamsConvertButCaptureStreamsOnlyOpenTheMixOrFloat) {
    const auto spk = sim.add_device({.name = "Speakers", .flow = DataFlow::Render, .kind = plat::SampleKind::F32});
    const auto mic = sim.add_device({.name = "Mic", .flow = DataFlow::Capture, .kind = plat::SampleKind::S16});
    const auto i16 = plat::make_wave_format(format(plat::SampleKind::S16, 2, 44100));
    auto c = activate(spk);
    EXPECT_EQ(c->initialize(plat::ShareMode::Shared, plat::stream_flag::kEventCallback, 0, 0, &i16->format, nullptr),
              plat::code::kAudioUnsupportedFormat);
    // The same client is used again, so a refused initialize must leave it ready for another
    // attempt. Only the conversion flag differs.
    EXPECT_EQ(c->initialize(plat::ShareMode::Shared, plat::stream_flag::kEventCallback | plat::stream_flag::kAutoConvertPcm,
                            0, 0, &i16->format, nullptr),
              plat::code::kOk);
    auto m = activate(mic);
    // The temporary wave format lives until the end of the full expression, so its address is
    // valid for the duration of the call.
    EXPECT_EQ(m->is_format_supported(plat::ShareMode::Shared, &plat::make_wave_format(format(plat::SampleKind::F32, 2, 48000))->format, nullptr),
              plat::code::kOk);
    // A format that is merely not supported is answered with kFalse here, while initialize()
    // reports kAudioUnsupportedFormat.
    EXPECT_EQ(m->is_format_supported(plat::ShareMode::Shared, &plat::make_wave_format(format(plat::SampleKind::S32, 2, 48000))->format, nullptr),
              plat::code::kFalse);
    // The sample kind matches the microphone's; the 44100 Hz rate is what gets this refused, as a
    // 16-bit capture stream opens at 48000 Hz in the per-format test.
    EXPECT_EQ(m->initialize(plat::ShareMode::Shared, plat::stream_flag::kEventCallback, 0, 0, &i16->format, nullptr),
              plat::code::kAudioUnsupportedFormat);
}

}  // namespace
