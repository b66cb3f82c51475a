// The device commands through the dispatcher, over the simulated backend.
#include "application/devices/commands.hpp"
#include "dispatch/harness.hpp"
#include "log_capture.hpp"
#include "sim_fixture.hpp"

using namespace host_test;

namespace {

// Runs commands by name through the dispatcher and compares the raw JSON text. Googletest builds a
// new fixture for each test, so the harness and its registry start afresh and the commands are
// registered again in SetUp.
class DeviceCommands : public HostSim {
protected:
    tsn::test::DispatchHarness h;
    void SetUp() override {
        HostSim::SetUp();
        tsn::devices::register_device_commands(h.registry());
    }
    // A failed call is reported but does not stop the test, so the caller's comparison still shows
    // the JSON that came back.
    std::string answer(const std::string& command) {
        auto r = h.call(command);
        EXPECT_TRUE(r.ok) << command;
        return r.json;
    }
};

// The result is compared as text, so the order of the fields matters. The name is also used as the
// id, which holds only while names in a direction are unique, and it is not escaped, so it must
// not contain quotes or backslashes.
std::string device_json(const std::string& name, const char* type, bool is_default, bool is_virtual) {
    return R"({"id":")" + name + R"(","name":")" + name + R"(","device_type":")" + type + R"(","is_default":)" +
           (is_default ? "true" : "false") + R"(,"is_virtual":)" + (is_virtual ? "true" : "false") + "}";
}
// Commas go before every item but the first, so an empty list gives "data":[] exactly.
std::string ok_list(const std::vector<std::string>& items) {
    std::string s = R"({"success":true,"data":[)";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
    return s + R"(],"error":null})";
}


// Each filter keeps the catalogue's order, with captures before renders. The priority list equals
// the plain virtual list here because the cable (rank 1) was added before the loopback (rank 6);
// sorting is tested further down.
TEST_F(DeviceCommands, ListsFilterTheCatalogue) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto cable = sim.add_device({.name = "CABLE Input (VB-Audio Virtual Cable)", .flow = DataFlow::Render});
    sim.add_device({.name = "Microphone", .flow = DataFlow::Capture});
    sim.add_device({.name = "CABLE Output (VB-Audio Virtual Cable)", .flow = DataFlow::Capture, .cable_of = cable});
    sim.add_device({.name = "Stereo Loopback", .flow = DataFlow::Render});

    const auto mic = device_json("Microphone", "InputPhysical", true, false);
    const auto cable_out = device_json("CABLE Output (VB-Audio Virtual Cable)", "InputVirtual", false, true);
    const auto speakers = device_json("Speakers", "OutputPhysical", true, false);
    const auto cable_in = device_json("CABLE Input (VB-Audio Virtual Cable)", "OutputVirtual", false, true);
    const auto loopback = device_json("Stereo Loopback", "OutputVirtual", false, true);

    EXPECT_EQ(answer("get_audio_devices"), ok_list({mic, cable_out, speakers, cable_in, loopback}));
    EXPECT_EQ(answer("get_input_devices"), ok_list({mic}));
    EXPECT_EQ(answer("get_virtual_output_devices"), ok_list({cable_in, loopback}));
    EXPECT_EQ(answer("get_physical_output_devices"), ok_list({speakers}));
    EXPECT_EQ(answer("get_virtual_outputs_by_priority"), ok_list({cable_in, loopback}));
    EXPECT_EQ(answer("check_virtual_driver"), R"({"success":true,"data":true,"error":null})");
}

// The answer must stay false with no devices and with only a cable's capture side, and turn true
// once a virtual render device exists, even one without a rank.
TEST_F(DeviceCommands, DriverCheckCountsOnlyVirtualOutputs) {
    EXPECT_EQ(answer("get_audio_devices"), ok_list({}));
    EXPECT_EQ(answer("check_virtual_driver"), R"({"success":true,"data":false,"error":null})");
    sim.add_device({.name = "CABLE Output (VB-Audio Virtual Cable)", .flow = DataFlow::Capture});
    EXPECT_EQ(answer("check_virtual_driver"), R"({"success":true,"data":false,"error":null})");
    EXPECT_EQ(answer("get_input_devices"), ok_list({}));  // a cable's capture side is no microphone
    sim.add_device({.name = "Virtual Cable 7", .flow = DataFlow::Render});  // unranked
    EXPECT_EQ(answer("check_virtual_driver"), R"({"success":true,"data":true,"error":null})");
}

TEST_F(DeviceCommands, PriorityListIsLogged) {
    // Taking the lines also removes them from the capture, so each call returns only what was
    // logged since the one before.
    const auto lines = [] {
        std::vector<std::string> out;
        for (const auto& c : LogCapture::instance().take(tsn::devices::kDeviceCommandsTarget)) {
            EXPECT_EQ(c.level, tsn::log::Level::Info);
            out.push_back(c.message);
        }
        return out;
    };
    // Discards lines left by earlier commands, which would otherwise break the exact comparison
    // below.
    lines();
    answer("get_virtual_outputs_by_priority");
    EXPECT_EQ(lines(), (std::vector<std::string>{"[get_virtual_outputs_by_priority] Found 0 virtual outputs"}));

    // Added out of rank order, so the numbered lines must follow the sorted list: the cable (1),
    // VoiceMeeter (3), then the unranked one. Numbering in the log starts at 1.
    sim.add_device({.name = "VoiceMeeter Input", .flow = DataFlow::Render});
    sim.add_device({.name = "Virtual Cable 2", .flow = DataFlow::Render});
    sim.add_device({.name = "CABLE Input (VB-Audio Virtual Cable)", .flow = DataFlow::Render});
    answer("get_virtual_outputs_by_priority");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[get_virtual_outputs_by_priority] Found 3 virtual outputs",
                           "[get_virtual_outputs_by_priority]   1: CABLE Input (VB-Audio Virtual Cable)",
                           "[get_virtual_outputs_by_priority]   2: VoiceMeeter Input",
                           "[get_virtual_outputs_by_priority]   3: Virtual Cable 2",
                       }));
}

}  // namespace
