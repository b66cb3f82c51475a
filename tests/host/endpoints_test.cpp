/*
 * Exercises endpoint access over the simulated backend: default handles, enumeration, names,
 * wrapped failures and the COM state of a thread. The tests run directly on the shared fixture:
 * they put devices or faults into `sim`, then read them back through the host functions. A missing
 * default device or an unreadable name is an empty optional, while a failed enumeration carries an
 * error kind and a text. The last test starts threads of its own, because COM is initialised per
 * thread.
 */
#include "platform/audio/com.hpp"
#include "sim_fixture.hpp"

#include <thread>

using namespace tsn::audio_host;
using namespace host_test;

TEST_F(HostSim, NoCaptureDeviceIsNoError) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    EXPECT_FALSE(default_input_device());
    EXPECT_TRUE(default_output_device());
    auto list = enumerate_devices();
    ASSERT_TRUE(list.ok());
    int inputs = 0, outputs = 0;
    while (auto d = list->next()) {
        // Adds the bool as 0 or 1, so the totals count devices per direction.
        inputs += supports_input(*d);
        outputs += supports_output(*d);
    }
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 1);
}

TEST_F(HostSim, DefaultHandleFollowsTheDefault) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    const auto head = sim.add_device({.name = "Headset", .flow = DataFlow::Render});
    // The handle stands for "the current default", not for Speakers: the same object names Headset
    // after the switch and fails once there is no default.
    auto out = default_output_device();
    ASSERT_TRUE(out);
    EXPECT_EQ(data_flow(*out).value(), DataFlow::Render);
    EXPECT_EQ(device_name(*out).value(), "Speakers");
    sim.set_default(DataFlow::Render, head);
    EXPECT_EQ(device_name(*out).value(), "Headset");
    sim.set_default(DataFlow::Render, "");
    auto gone = device_name(*out);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, HostErrorKind::DeviceNotAvailable);
    EXPECT_EQ(gone.error().text(), "Default device not found");
}

TEST_F(HostSim, NamesFromPropertiesAsStored) {
    // Has no terminating zero, so it is not accepted as a name and the description "Fallback" is
    // used in its place.
    std::vector<char16_t> unterminated(40000, u'a');
    // A high surrogate with no partner cannot be encoded in UTF-8 and becomes U+FFFD, the bytes EF
    // BF BD.
    std::vector<char16_t> surrogate{u'M', 0xD800, u'c', 0};
    sim.add_device({.name = "Twin", .flow = DataFlow::Render});
    sim.add_device({.name = "Twin", .flow = DataFlow::Render});
    sim.add_device({.has_name = false, .description = "Description only", .flow = DataFlow::Render});
    sim.add_device({.description = "Fallback", .raw_name = unterminated, .flow = DataFlow::Render});
    sim.add_device({.raw_name = surrogate, .flow = DataFlow::Capture});
    sim.add_device({.name = " Spaced Name ", .flow = DataFlow::Capture});
    sim.add_device({.has_name = false, .flow = DataFlow::Capture});
    auto list = enumerate_devices();
    ASSERT_TRUE(list.ok());
    std::vector<std::optional<std::string>> names;
    while (auto d = list->next()) names.push_back(try_device_name(std::move(*d)));
    // The last literal is split before "c" because c is a hex digit and would be read as part of
    // the \xBD escape. The nameless endpoint keeps its place as nullopt.
    const std::vector<std::optional<std::string>> want{
        "Twin", "Twin", "Description only", "Fallback", "M\xEF\xBF\xBD" "c", " Spaced Name ", std::nullopt};
    EXPECT_EQ(names, want);
    auto nameless = find("nothing");
    EXPECT_FALSE(nameless);
}

TEST_F(HostSim, EnumerationFailuresAreWrapped) {
    sim.faults().fail(tsn::platform::audio::Call::EnumEndpoints, tsn::platform::audio::code::kAudioServiceNotRunning);
    auto a = enumerate_devices();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind, HostErrorKind::HostUnavailable);
    // rfind with position 0 tests for a prefix; the text after it comes from the system and is not
    // pinned here.
    EXPECT_EQ(a.error().text().rfind("Failed to enumerate audio endpoints: ", 0), 0u);
    sim.faults().fail(tsn::platform::audio::Call::GetCount, tsn::platform::audio::code::kFail);
    auto b = enumerate_devices();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text().rfind("Failed to get device count: ", 0), 0u);
}

TEST_F(HostSim, ThreadInTheOtherApartmentIsAcceptedAndNotUninitialised) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    const auto before = tsn::platform::audio::com_uninitialize_count();
    std::optional<std::string> name;
    Status result = 0;
    std::thread t([&] {
        // The thread enters the multithreaded apartment first, so ensure_com() meets an existing
        // one and gets kChangedMode. That call must not be paired with an uninitialise, yet
        // devices stay usable.
        ASSERT_EQ(tsn::platform::audio::com_initialize(tsn::platform::audio::Apartment::Multithreaded), 0);
        ensure_com();
        result = com_thread_state().result;
        auto d = default_output_device();
        if (d) name = try_device_name(std::move(*d));
    });
    // Joining comes before the checks because the thread writes `name` and `result`, and a
    // thread's clean-up runs at its exit.
    t.join();
    EXPECT_EQ(result, tsn::platform::audio::code::kChangedMode);
    EXPECT_EQ(name, "Speakers");
    EXPECT_EQ(tsn::platform::audio::com_uninitialize_count(), before);

    // The second ensure_com() on the same thread must not initialise again, or the count would
    // rise by more than one.
    std::thread plain([] { ensure_com(); ensure_com(); });
    plain.join();
    EXPECT_EQ(tsn::platform::audio::com_uninitialize_count(), before + 1);  // once, at thread exit
}
