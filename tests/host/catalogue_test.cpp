// The device catalogue over the simulated backend, and virtual-cable detection by name.
#include "audio_host/catalogue.hpp"
#include "platform/audio/text.hpp"
#include "sim_fixture.hpp"

#include <map>

using namespace tsn::audio_host;
using namespace host_test;
using tsn::records::AudioDevice;
using tsn::records::DeviceType;

namespace {
// Rank 0 is the most preferred rank, so "no rank" needs an empty optional and cannot be written as
// 0.
constexpr std::optional<std::uint32_t> kNone = std::nullopt;
}

// The three answers are checked apart because they do not follow from one another: "Virtual Cable
// 2" is virtual without a rank, and "VoiceMeeter Aux Input" has rank 3 but is not a VB cable.
TEST(DeviceNames, VirtualDetectionAndRanks) {
    struct Case {
        const char* name;
        bool is_virtual;
        std::optional<std::uint32_t> rank;
        bool vb_cable;
    };
    // Names holding two known words pin the order of matching: "VoiceMeeter Aux Input" ranks 3 and
    // "Stereo LoOpBaCk" ranks 6, so "VOICEMEETER Loopback" must come out as 3. The mixed case
    // shows that matching ignores case.
    const Case cases[] = {
        {"CABLE Output (VB-Audio Virtual Cable)", true, 0u, true},
        {"CABLE Input (VB-Audio Virtual Cable)", true, 1u, true},
        {"Hi-Fi Cable (VB-Audio Virtual Cable)", true, 2u, true},
        {"VoiceMeeter Aux Input", true, 3u, false},
        {"VOICEMEETER Loopback", true, 3u, false},  // the first row that matches
        {"BlackHole 2ch", true, 4u, false},
        {"Line 1 (Virtual Audio Cable)", true, 5u, false},
        {"Stereo LoOpBaCk", true, 6u, false},
        {"Virtual Cable 2", true, kNone, false},
        {"Speakers", false, kNone, false},
        {"Microphone Array", false, kNone, false},
        {"BLAC\u212AHOLE", true, 4u, false},   // KELVIN SIGN lower-cases to k
        {"V\u0130rtual Audio", false, kNone, false},  // dotted capital I is not an i alone
        // The Linux cable: our null sink and its source, and hand-made null sinks.
        {"CABLE Input", true, 1u, true},
        {"CABLE Output", true, 0u, true},
        {"Null Output", true, kNone, false},
        {"Virtual Sink", true, kNone, false},
        {"virtual_sink", true, kNone, false},
        {"Virtual Source mic", true, kNone, false},
        {"Fiber Cable Input Monitor", true, kNone, false},  // virtual, but not the cable itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_virtual_device_name(c.name), c.is_virtual) << c.name;
        EXPECT_EQ(virtual_output_priority(c.name), c.rank) << c.name;
        EXPECT_EQ(is_vb_cable_name(c.name), c.vb_cable) << c.name;
    }
}

class Catalogue : public HostSim {};

// Records come out as captures first, then renders, each group in the order of enumeration. No
// default is set here, yet the first device added in each direction is expected to be the default.
TEST_F(Catalogue, ListsCaptureFirstWithDefaultsByExactName) {
    // Enumeration order interleaves the directions.
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto mic = sim.add_device({.name = "Microphone", .flow = DataFlow::Capture});
    // Differs from the default "Speakers" only in case, so it must be listed as a separate name
    // and not marked as default.
    sim.add_device({.name = "speakers", .flow = DataFlow::Render});
    auto cable = sim.add_device({.name = "CABLE Input (VB-Audio Virtual Cable)", .flow = DataFlow::Render});
    sim.add_device({.name = "CABLE Output (VB-Audio Virtual Cable)", .flow = DataFlow::Capture, .cable_of = cable});
    // The default is matched by name, so this second "Speakers" is marked as default too. Only its
    // id changes, to "Speakers (2)"; its name stays as reported.
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "", .has_name = false, .flow = DataFlow::Capture});  // unreadable: left out

    using tsn::records::make_audio_device;
    const std::vector<AudioDevice> want{
        make_audio_device("Microphone", DeviceType::InputPhysical, true),
        make_audio_device("CABLE Output (VB-Audio Virtual Cable)", DeviceType::InputVirtual, false),
        make_audio_device("Speakers", DeviceType::OutputPhysical, true),
        make_audio_device("speakers", DeviceType::OutputPhysical, false),
        make_audio_device("CABLE Input (VB-Audio Virtual Cable)", DeviceType::OutputVirtual, false),
        AudioDevice{"Speakers (2)", "Speakers", DeviceType::OutputPhysical, true, false},  // a second of that name
    };
    EXPECT_EQ(list_audio_devices(), want);

    // A render default named like a capture device marks no capture record.
    sim.set_default(DataFlow::Capture, "");
    // With the capture default cleared, this render endpoint shares its name with the capture
    // "Microphone". Only the render record may be marked, so the default's name has to be compared
    // within its own direction.
    sim.add_device({.id = "r-mic", .name = "Microphone", .flow = DataFlow::Render});
    sim.set_default(DataFlow::Render, "r-mic");
    for (const auto& d : list_audio_devices())
        EXPECT_EQ(d.is_default, d.name == "Microphone" && d.device_type == DeviceType::OutputPhysical) << d.name;
    (void)mic;
}

// A listing has no error to return: a failed enumeration drops that direction's records, and a
// failed default lookup only leaves the default marks off.
TEST_F(Catalogue, FailuresGiveFewerRecordsNotErrors) {
    EXPECT_TRUE(list_audio_devices().empty());
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    // The fault hits one call. Captures are enumerated first, so "Mic" is lost while the render
    // pass of the same listing still finds "Speakers".
    sim.faults().fail(plat::Call::EnumEndpoints, plat::code::kFail);  // the capture pass
    auto list = list_audio_devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Speakers");
    // Each direction looks up its own default, so the fault has to outlast a single call for both
    // records to lose their mark.
    sim.faults().fail(plat::Call::GetDefaultEndpoint, plat::code::kFail, -1);
    for (const auto& d : list_audio_devices()) EXPECT_FALSE(d.is_default) << d.name;
}

// Ranked outputs come first, lowest rank first: the cable (1), then VoiceMeeter (3). "Virtual
// Cable 2" and "Null Output" have no rank, so they go last and keep the order in which they were
// added.
TEST_F(Catalogue, VirtualOutputsByPriorityAreStable) {
    sim.add_device({.name = "Virtual Cable 2", .flow = DataFlow::Render});
    sim.add_device({.name = "VoiceMeeter Input", .flow = DataFlow::Render});
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Null Output", .flow = DataFlow::Render});
    sim.add_device({.name = "CABLE Input (VB-Audio Virtual Cable)", .flow = DataFlow::Render});
    // Its name has rank 0, ahead of the others here, but it is a capture device and must stay out
    // of a list of outputs.
    sim.add_device({.name = "CABLE Output (VB-Audio Virtual Cable)", .flow = DataFlow::Capture});
    std::vector<std::string> names;
    for (const auto& d : list_virtual_outputs_by_priority()) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"CABLE Input (VB-Audio Virtual Cable)", "VoiceMeeter Input",
                                               "Virtual Cable 2", "Null Output"}));
}

// An output the server reports as virtual is one, whatever its name; a capture device is judged
// by its name alone.
TEST_F(Catalogue, WhatTheServerReportsAsVirtualIsAVirtualOutput) {
    // Nothing in this name marks it as virtual, so only the server's flag can make it an
    // OutputVirtual.
    sim.add_device({.name = "My Stream Mix", .server_virtual = true, .flow = DataFlow::Render});
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Mic Remap", .server_virtual = true, .flow = DataFlow::Capture});
    std::map<std::string, DeviceType> types;
    for (const auto& d : list_audio_devices()) types[d.name] = d.device_type;
    EXPECT_EQ(types["My Stream Mix"], DeviceType::OutputVirtual);
    EXPECT_EQ(types["Speakers"], DeviceType::OutputPhysical);
    EXPECT_EQ(types["Mic Remap"], DeviceType::InputPhysical);
    // The size is asserted first because indexing an empty list below would be undefined
    // behaviour.
    ASSERT_EQ(list_virtual_outputs_by_priority().size(), 1u);
    EXPECT_EQ(list_virtual_outputs_by_priority()[0].name, "My Stream Mix");
}

// Endpoints that share a name get ids of their own, in the order of the server's ids, and each
// id finds its endpoint again.
TEST_F(Catalogue, SharedNamesGetIdsOfTheirOwn) {
    // Added in the order c, a, b, so the expected numbering can only come from sorting the
    // endpoint ids and not from the order of adding.
    sim.add_device({.id = "sink-c", .name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.id = "sink-a", .name = "Speakers", .flow = DataFlow::Render});
    // This endpoint's own name takes the id "Speakers (2)". Numbering must step over it: sink-a
    // gets "Speakers", sink-b "Speakers (3)" and sink-c "Speakers (4)".
    sim.add_device({.id = "sink-x", .name = "Speakers (2)", .flow = DataFlow::Render});
    sim.add_device({.id = "sink-b", .name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.id = "source-a", .name = "Speakers", .flow = DataFlow::Capture});
    std::map<std::string, std::string> ids;  // endpoint id by listed id
    for (const auto& d : list_audio_devices()) {
        // The flag picks the direction to search, which is needed because "Speakers" is an id on
        // both sides. Testing for InputPhysical is enough here, as the one capture device is not
        // virtual.
        auto device = find_listed_device(d.id, d.device_type == DeviceType::InputPhysical);
        ASSERT_TRUE(device) << d.id;
        std::u16string w;
        device->endpoint()->get_id(w);
        // The " in" suffix keeps the capture "Speakers" apart from the render one in the map. A
        // failed emplace means that two records of one direction share an id.
        EXPECT_TRUE(ids.emplace(d.id + (d.device_type == DeviceType::InputPhysical ? " in" : ""),
                                tsn::platform::audio::utf16_to_utf8(w))
                        .second)
            << d.id;
    }
    EXPECT_EQ(ids, (std::map<std::string, std::string>{{"Speakers", "sink-a"},
                                                        {"Speakers (3)", "sink-b"},
                                                        {"Speakers (4)", "sink-c"},
                                                        {"Speakers (2)", "sink-x"},
                                                        {"Speakers in", "source-a"}}));
    // One past the last number given out: an unknown id must find nothing, not fall back to an
    // endpoint with that base name.
    EXPECT_FALSE(find_listed_device("Speakers (5)", false));
}
