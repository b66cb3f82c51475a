/*
 * Checks how a device handle obtains its audio client, on a simulated platform that counts calls
 * and injects faults and delays. The client is kept in a slot on the handle: configuration queries
 * fill and share it, and taking it for a stream empties the slot. Default handles activate
 * asynchronously and endpoint handles directly, so the two paths are counted and made to fail
 * separately. The remaining tests cover what the slot holds after an error, a timeout or an
 * exception.
 */
#include "platform/audio/com.hpp"
#include "sim_fixture.hpp"

using namespace tsn::audio_host;
using namespace host_test;
using namespace std::chrono_literals;

TEST_F(HostSim, DefaultHandleActivatesOnceAndStreamsTakeTheClient) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto d = default_output_device();
    ASSERT_TRUE(d);
    ASSERT_TRUE(default_output_config(*d).ok());
    ASSERT_TRUE(supported_output_configs(*d).ok());
    // Two queries have run, but the second found the client left by the first.
    EXPECT_EQ(sim.faults().count(plat::Call::ActivateAsync), 1u);
    auto taken = take_audio_client(*d, std::nullopt);
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(taken.value());
    // Taking moves the cached client out without a new activation, so the next query has to
    // activate again and the count becomes 2.
    EXPECT_FALSE(d->client_slot()->client);
    EXPECT_EQ(sim.faults().count(plat::Call::ActivateAsync), 1u);
    ASSERT_TRUE(default_output_config(*d).ok());
    EXPECT_EQ(sim.faults().count(plat::Call::ActivateAsync), 2u);
    EXPECT_NE(d->client_slot()->client, taken.value());

    // An endpoint handle activates on its endpoint directly.
    auto e = find("Speakers");
    ASSERT_TRUE(default_output_config(*e).ok());
    // Still 2, because the endpoint path does not go through the asynchronous call.
    EXPECT_EQ(sim.faults().count(plat::Call::ActivateAsync), 2u);
}

TEST_F(HostSim, ActivationFailuresBecomeHostErrors) {
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    auto d = default_input_device();
    ASSERT_TRUE(d);
    const std::string invalidated = plat::format_message(plat::code::kAudioDeviceInvalidated) + " (os error -2004287484)";

    // The default device went away before activation.
    sim.set_default(DataFlow::Capture, "");
    auto gone = default_input_config(*d);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, HostErrorKind::DeviceNotAvailable);
    // The prefix is added by the configuration query; the direct take further down returns the
    // bare text.
    EXPECT_EQ(gone.error().text(), "Failed to get audio client: " + invalidated);
    EXPECT_FALSE(d->client_slot()->client);
    // Getting the lock proves the failed call released the slot. It must be unlocked again, or the
    // later calls on this handle would block.
    EXPECT_TRUE(d->client_slot()->mutex.try_lock());
    d->client_slot()->mutex.unlock();

    // Success without a client.
    sim.reset();
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    // The platform reports success but hands over no client, which is treated like a device that
    // has gone.
    sim.set_activation_without_client(true);
    auto none = take_audio_client(*d, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, HostErrorKind::DeviceNotAvailable);
    EXPECT_EQ(none.error().text(), invalidated);
    EXPECT_EQ(plat::last_origin_text(), u"");  // attached on the platform's worker thread, not here
    sim.set_activation_without_client(false);

    // An endpoint that fails to activate.
    sim.faults().fail(plat::Call::Activate, plat::code::kAudioDeviceInUse);
    auto busy = default_input_config(*find("Mic"));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().kind, HostErrorKind::DeviceBusy);
}

TEST_F(HostSim, ActivationTimeLimit) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    // The delay is ten times the limit used below, so the wait runs out long before the activation
    // completes.
    sim.set_activation_delay(200ms);
    auto d = default_output_device();
    auto r = take_audio_client(*d, 20ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HostErrorKind::BackendError);
    EXPECT_EQ(r.error().text(), plat::format_message(plat::code::kTimeout) + " (os error -2147023436)");
    EXPECT_EQ(plat::last_origin_text(), u"timeout waiting for audio interface activation");
    EXPECT_FALSE(d->client_slot()->client);
    // The late completion is dropped quietly; a later activation within the limit succeeds.
    std::this_thread::sleep_for(250ms);
    // By now the late activation has completed, and its client must not appear in a slot whose
    // caller was already told of a timeout.
    EXPECT_FALSE(d->client_slot()->client);
    sim.set_activation_delay(0ms);
    EXPECT_TRUE(take_audio_client(*d, 2s).ok());
}

TEST_F(HostSim, PoisonedSlotRefusesFurtherUse) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto d = find("Speakers");
    try {
        // The result holds the slot's lock, so the throw below unwinds through it. That marks the
        // slot as poisoned, and later calls get an error instead of a client that may be half
        // changed.
        auto locked = ensure_audio_client(*d, std::nullopt);
        ASSERT_TRUE(locked.ok());
        throw std::runtime_error("fault while holding the slot");
    } catch (const std::runtime_error&) {
    }
    auto r = default_output_config(*d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HostErrorKind::StreamInvalidated);
    EXPECT_EQ(r.error().text(), "Failed to get audio client: Stream lock poisoned");
}
