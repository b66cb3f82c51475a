/*
 * Tests cable detection, installation and the command answers without a real sound server.
 * Detection gets hand-made device lists, while installation talks to a small shell script that
 * stands in for pactl through TSN_PACTL. By changing what that script prints or returns, the tests
 * steer the installer into its failure paths and into either server's configuration. The files
 * written and the calls logged are then compared word for word.
 */
#include "application/updates/commands.hpp"
#include "application/virtual_cable/commands.hpp"

#include "tools_fixture.hpp"

using tsn::records::AudioDevice;
using tsn::records::CableCheckDto;
using tsn::records::DeviceType;
using tsn::records::make_audio_device;

// The first matching device in the list gives its name to the answer, so with both ends present
// the capture end is reported when it comes first. Either end alone is enough, letter case does
// not matter, and another virtual output such as "Null Output" is not taken for the cable.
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
    for (const auto& c : cases) EXPECT_EQ(tsn::virtual_cable::find_cable(c.devices), c.want);
    EXPECT_EQ(tsn::records::vb_cable_check_to_json({false, std::nullopt}), R"({"installed":false,"device_name":null})");
}

TEST(VirtualCable, AFailingSoundServerToolIsReported) {
    tools_test::TempHome home;
    ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
    const auto fake = home.root / "pactl";
    // The tool fails with its reason on standard error, which must reach the user behind the
    // installer's own prefix.
    tools_test::write_file(fake, "#!/bin/sh\necho 'Failure: Module initialization failed' >&2\nexit 1\n", true);
    ::setenv("TSN_PACTL", fake.c_str(), 1);
    EXPECT_EQ(tsn::virtual_cable::download_and_install_vb_cable().error(),
              "Failed to load the virtual cable: Failure: Module initialization failed");
    ::setenv("TSN_PACTL", (home.root / "missing").c_str(), 1);
    // A tool that cannot be started gets a different message from one that ran and failed. Only
    // its beginning is checked, because the system's error text follows.
    EXPECT_EQ(tsn::virtual_cable::download_and_install_vb_cable().error().rfind("Failed to launch installer: ", 0), 0u);

    // The capture end fails to load: the sink loaded before it is unloaded again.
    const auto calls = home.root / "calls";
    // The script logs the first two arguments of each call, answers the sink with module index 17
    // and fails on the capture source.
    tools_test::write_file(fake, "#!/bin/sh\necho \"$1 $2\" >> '" + calls.string() + R"('
case "$2" in
  module-null-sink) echo 17 ;;
  module-remap-source) echo 'Failure: No such entity' >&2; exit 1 ;;
esac
)", true);
    ::setenv("TSN_PACTL", fake.c_str(), 1);
    EXPECT_EQ(tsn::virtual_cable::download_and_install_vb_cable().error(),
              "Failed to load the virtual cable: Failure: No such entity");
    // Index 17 from the first load is what gets unloaded, so a half-built cable does not stay
    // behind. The space after "info" is there because that call has no second argument.
    EXPECT_EQ(tools_test::read_file(calls),
              "info \nload-module module-null-sink\nload-module module-remap-source\nunload-module 17\n");
}

// The cable is kept where the running server reads it at start: a pipewire-pulse drop-in, or the
// user's default.pa, which takes in the system script first (or keeps what the user had).
TEST(VirtualCable, InstallingKeepsTheCableInTheServersConfiguration) {
    tools_test::TempHome home;
    const auto config = home.root / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("TSN_PULSE_SYSTEM_SCRIPT", "/etc/pulse/default.pa", 1);
    const auto fake = home.root / "pactl";
    auto server_named = [&](const std::string& name) {
        tools_test::write_file(fake, "#!/bin/sh\ncase \"$1\" in\n  info) printf 'Server String: /run/native\\nServer Name: " +
                                         name + "\\nServer Version: 16.1\\n' ;;\n  load-module) echo 7 ;;\nesac\n",
                               true);
    };
    ::setenv("TSN_PACTL", fake.c_str(), 1);

    server_named("PulseAudio (on PipeWire 0.3.65)");
    ASSERT_TRUE(tsn::virtual_cable::download_and_install_vb_cable());
    const auto drop_in = config / "pipewire" / "pipewire-pulse.conf.d" / "tessarindo-cable.conf";
    // The text is compared exactly because pipewire-pulse parses it: the quotes around the device
    // name need one more level of escaping than in default.pa. The "nofail" flags let the server
    // start even if a module cannot be loaded.
    EXPECT_EQ(tools_test::read_file(drop_in),
              "# The Tessarindo virtual cable: pipewire-pulse loads it at every start.\n"
              "pulse.cmd = [\n"
              "    { cmd = \"load-module\" args = \"module-null-sink sink_name=tessarindo_cable rate=48000 "
              "sink_properties='device.description=\\\"CABLE Input\\\"'\" flags = [ \"nofail\" ] }\n"
              "    { cmd = \"load-module\" args = \"module-remap-source source_name=tessarindo_cable_output "
              "master=tessarindo_cable.monitor source_properties='device.description=\\\"CABLE Output\\\"'\" flags = [ "
              "\"nofail\" ] }\n"
              "]\n");
    // Only the running server's configuration is written; the PulseAudio folder is not created
    // alongside it.
    EXPECT_FALSE(std::filesystem::exists(config / "pulse"));

    server_named("pulseaudio");
    // The marker lines enclose the installer's part of the script. Between .nofail and .fail a
    // failing load does not stop PulseAudio from starting, and strict handling returns for
    // whatever follows.
    const std::string block =
        "### Tessarindo virtual cable\n.nofail\n"
        "load-module module-null-sink sink_name=tessarindo_cable rate=48000 sink_properties='device.description=\"CABLE Input\"'\n"
        "load-module module-remap-source source_name=tessarindo_cable_output master=tessarindo_cable.monitor "
        "source_properties='device.description=\"CABLE Output\"'\n.fail\n### end of the Tessarindo virtual cable\n";
    const auto user_script = config / "pulse" / "default.pa";
    ASSERT_TRUE(tsn::virtual_cable::download_and_install_vb_cable());
    ASSERT_TRUE(tsn::virtual_cable::download_and_install_vb_cable());  // a second time adds nothing
    // PulseAudio reads the user's default.pa instead of the system one, so a newly created script
    // has to include the system script or the normal sound set-up would be lost.
    EXPECT_EQ(tools_test::read_file(user_script),
              "# Written by Tessarindo: the system's sound set-up, then the virtual cable.\n"
              ".include /etc/pulse/default.pa\n\n" + block);

    // A script of the user's own keeps its lines; the cable goes after them.
    tools_test::write_file(user_script, ".include /etc/pulse/default.pa\nload-module module-echo-cancel", false);
    ASSERT_TRUE(tsn::virtual_cable::download_and_install_vb_cable());
    EXPECT_EQ(tools_test::read_file(user_script), ".include /etc/pulse/default.pa\nload-module module-echo-cancel\n\n" + block);
    // False selects the PulseAudio configuration, matching the server named above.
    EXPECT_TRUE(tsn::virtual_cable::cable_config_present(tsn::virtual_cable::cable_config_for(false)));

    // A folder in the way is reported, not taken for an installed cable.
    std::filesystem::remove_all(config);
    // With a plain file where the configuration folder should be, no folder can be made beneath
    // it, so saving has to fail with an error.
    tools_test::write_file(config, "not a folder", false);
    EXPECT_EQ(tsn::virtual_cable::download_and_install_vb_cable().error().rfind("Failed to save the virtual cable: ", 0), 0u);
}

// Goes through the command's registered name and checks the JSON text itself: with no cable found,
// device_name is present as null rather than left out.
TEST(VirtualCable, CommandsAnswerThroughTheDispatcher) {
    tools_test::AppFixture app;
    tsn::virtual_cable::register_virtual_cable_commands(app.dispatcher.registry());
    tsn::updates::register_update_commands(app.dispatcher.registry());
    const auto r = app.call("check_vb_cable_installed");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, R"({"installed":false,"device_name":null})");
}
