#include "application/commands/updates.hpp"
#include "application/commands/virtual_cable.hpp"

#include "tools_fixture.hpp"

using tsn::records::AudioDevice;
using tsn::records::CableCheckDto;
using tsn::records::DeviceType;
using tsn::records::make_audio_device;

TEST(VirtualCable, DetectionWalksCaptureAndRenderDevicesInOrder) {
    const auto mic = make_audio_device("Microphone", DeviceType::InputPhysical, true);
    const auto speakers = make_audio_device("Speakers", DeviceType::OutputPhysical, true);
    const auto capture_end = make_audio_device("CABLE Output (VB-Audio Virtual Cable)", DeviceType::InputVirtual, false);
    const auto render_end = make_audio_device("CABLE Input", DeviceType::OutputVirtual, false);
    const auto shouting = make_audio_device("VB-AUDIO VIRTUAL CABLE", DeviceType::OutputVirtual, false);
    const auto other = make_audio_device("Null Output", DeviceType::OutputVirtual, false);
    struct Case {
        std::vector<AudioDevice> devices;
        CableCheckDto want;
    };
    const std::vector<Case> cases = {
        {{}, {false, std::nullopt}},
        {{mic, speakers, other}, {false, std::nullopt}},
        {{mic, capture_end, speakers}, {true, capture_end.name}},
        {{mic, capture_end, render_end}, {true, capture_end.name}},
        {{speakers, shouting}, {true, shouting.name}},
        {{speakers, render_end}, {true, "CABLE Input"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tsn::vb_cable::find_cable(c.devices), c.want);
    EXPECT_EQ(tsn::records::vb_cable_check_to_json({false, std::nullopt}), R"({"installed":false,"device_name":null})");
}

TEST(VirtualCable, AFailingSoundServerToolIsReported) {
    tools_test::TempHome home;
    const auto fake = home.root / "pactl";
    tools_test::write_file(fake, "#!/bin/sh\necho 'Failure: Module initialization failed' >&2\nexit 1\n", true);
    ::setenv("TSN_PACTL", fake.c_str(), 1);
    EXPECT_EQ(tsn::vb_cable::download_and_install_vb_cable().error(),
              "Failed to load the virtual cable: Failure: Module initialization failed");
    ::setenv("TSN_PACTL", (home.root / "missing").c_str(), 1);
    EXPECT_EQ(tsn::vb_cable::download_and_install_vb_cable().error().rfind("Failed to launch installer: ", 0), 0u);

    // The capture end fails to load: the sink loaded before it is unloaded again.
    const auto calls = home.root / "calls";
    tools_test::write_file(fake, "#!/bin/sh\necho \"$1 $2\" >> '" + calls.string() + R"('
case "$2" in
  module-null-sink) echo 17 ;;
  module-remap-source) echo 'Failure: No such entity' >&2; exit 1 ;;
esac
)", true);
    ::setenv("TSN_PACTL", fake.c_str(), 1);
    EXPECT_EQ(tsn::vb_cable::download_and_install_vb_cable().error(),
              "Failed to load the virtual cable: Failure: No such entity");
    EXPECT_EQ(tools_test::read_file(calls), "load-module module-null-sink\nload-module module-remap-source\nunload-module 17\n");
}

TEST(VirtualCable, CommandsAnswerThroughTheDispatcher) {
    tools_test::AppFixture app;
    tsn::vb_cable::register_virtual_cable_commands(app.dispatcher.registry());
    tsn::app_update::register_update_commands(app.dispatcher.registry());
    const auto r = app.call("check_vb_cable_installed");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, R"({"installed":false,"device_name":null})");
}
