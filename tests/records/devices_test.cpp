// Device, mixer and engine payload records as the front end receives them.
#include "records/devices.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tr = tsn::records;

// The written flag follows the device type. Flipping the stored flag before writing proves that
// the member itself is not consulted.
TEST(DeviceRecords, DeviceTextDerivesTheVirtualFlagFromTheType) {
    struct Case {
        tr::DeviceType type;
        const char* text;
    };
    const Case cases[] = {
        {tr::DeviceType::InputPhysical, R"({"id":"Mic","name":"Mic","device_type":"InputPhysical","is_default":true,"is_virtual":false})"},
        {tr::DeviceType::OutputPhysical, R"({"id":"Mic","name":"Mic","device_type":"OutputPhysical","is_default":true,"is_virtual":false})"},
        {tr::DeviceType::InputVirtual, R"({"id":"Mic","name":"Mic","device_type":"InputVirtual","is_default":true,"is_virtual":true})"},
        {tr::DeviceType::OutputVirtual, R"({"id":"Mic","name":"Mic","device_type":"OutputVirtual","is_default":true,"is_virtual":true})"},
    };
    for (const auto& c : cases) {
        tr::AudioDevice d = tr::make_audio_device("Mic", c.type, true);
        d.is_virtual = !d.is_virtual;  // a stale flag never reaches the front end
        EXPECT_EQ(tr::to_text(d), c.text);
    }
    // The first argument says whether the device is an output, the second whether it is virtual;
    // the mixed cases would catch a swap of the two.
    EXPECT_EQ(tr::device_type_of(true, true), tr::DeviceType::OutputVirtual);
    EXPECT_EQ(tr::device_type_of(false, true), tr::DeviceType::InputVirtual);
    EXPECT_EQ(tr::device_type_of(true, false), tr::DeviceType::OutputPhysical);
}

// Both outcomes write the same three keys, with null for the side that does not apply, so a reader
// can rely on the keys being there.
TEST(DeviceRecords, EnvelopeKeepsAllThreeKeys) {
    // An empty list is still a success and is written as [], which keeps it distinct from the null
    // of a failure.
    EXPECT_EQ(tr::to_text(tr::DeviceListResponse::ok({})), R"({"success":true,"data":[],"error":null})");
    EXPECT_EQ(tr::to_text(tr::DeviceListResponse::failure("no host")),
              R"({"success":false,"data":null,"error":"no host"})");
    EXPECT_EQ(tr::to_text(tr::DriverCheckResponse::ok(true)), R"({"success":true,"data":true,"error":null})");
    // The name doubles as the id, so the quotes have to be escaped in both places.
    auto list = tr::DeviceListResponse::ok({tr::make_audio_device("Cable \"A\"", tr::DeviceType::OutputVirtual, false)});
    EXPECT_EQ(tr::to_text(list),
              R"({"success":true,"data":[{"id":"Cable \"A\"","name":"Cable \"A\"","device_type":"OutputVirtual",)"
              R"("is_default":false,"is_virtual":true}],"error":null})");
}

// Channels keep the order in which they were added. The sample rate and buffer size are not set
// here, so 48000 and 1024 in the text pin the defaults of the record.
TEST(DeviceRecords, MixerConfigInDeclaredOrder) {
    tr::MixerConfig c;
    c.master_volume = 0.8f;
    c.channels.push_back({"mic", "Microphone", tr::ChannelType::Microphone, 1.0f, false, true});
    c.channels.push_back({"f", "File", tr::ChannelType::AudioFile, 0.5f, true, false});
    EXPECT_EQ(tr::to_text(c),
              R"({"master_volume":0.8,"channels":[{"id":"mic","name":"Microphone","channel_type":"Microphone",)"
              R"("volume":1.0,"muted":false,"solo":true},{"id":"f","name":"File","channel_type":"AudioFile",)"
              R"("volume":0.5,"muted":true,"solo":false}],"sample_rate":48000,"buffer_size":1024})");
}

TEST(DeviceRecords, LevelsWriteNaNAsNullAndLeaveOutAMissingSpectrum) {
    // A fresh record has no measurements yet: its levels come out as null, while the ducking
    // amount starts at a real 0.0. The spectrum key is absent altogether, not null.
    tr::AudioLevels fresh;
    EXPECT_EQ(tr::to_text(fresh),
              R"({"inputRms":null,"inputPeak":null,"outputRms":null,"outputPeak":null,"monitoringRms":null,)"
              R"("soundsRms":null,"soundsPeak":null,"duckingDb":0.0})");

    tr::AudioLevels l;
    l.input_rms = 0.25f;
    // Infinity has no JSON form either, so it takes the same null as NaN.
    l.input_peak = std::numeric_limits<float>::infinity();
    l.output_rms = l.output_peak = l.monitoring_rms = l.sounds_rms = l.sounds_peak = 0.0f;
    l.ducking_db = 6.0f;
    // The braces zero the array, so the bands not set below are written as 0. Setting index 0 and
    // index 13 marks both ends of the 14 entries and shows that none is cut off or reordered.
    tr::Spectrum s{};
    s[0] = 255;
    s[13] = 7;
    l.sounds_spectrum = s;
    EXPECT_EQ(tr::to_text(l),
              R"({"inputRms":0.25,"inputPeak":null,"outputRms":0.0,"outputPeak":0.0,"monitoringRms":0.0,)"
              R"("soundsRms":0.0,"soundsPeak":0.0,"duckingDb":6.0,"soundsSpectrum":[255,0,0,0,0,0,0,0,0,0,0,0,0,7]})");
}

TEST(DeviceRecords, StatusKeepsNullDeviceAndWireOrder) {
    // The monitoring stream is never touched below, so its part of the text shows the starting
    // state: no device, inactive, no error.
    tr::EngineStatus st;
    st.revision = 42;
    st.running = true;
    st.input = {"Mic", std::nullopt, tr::StreamState::Active};
    // A lost stream can have an error and no device; the device key must still be written, as
    // null.
    st.output = {std::nullopt, "gone", tr::StreamState::Lost};
    EXPECT_EQ(tr::to_text(st),
              R"({"revision":42,"running":true,"input":{"device":"Mic","state":"active","error":null},)"
              R"("output":{"device":null,"state":"lost","error":"gone"},)"
              R"("monitoring":{"device":null,"state":"inactive","error":null}})");
}

TEST(DeviceRecords, NoticesClampTheHoldAndNameTheMode) {
    // A real cut lasts at least one second in the text, so 0 is raised to 1, while 5 in the next
    // check passes unchanged.
    EXPECT_EQ(tr::to_text(tr::FeedbackGuardNotice{tr::FeedbackCut::Microphone, 0}),
              R"({"cut":"microphone","seconds":1})");
    EXPECT_EQ(tr::to_text(tr::FeedbackGuardNotice{tr::FeedbackCut::Monitoring, 5}),
              R"({"cut":"monitoring","seconds":5})");
    // With no cut there is nothing to hold: the 3 is dropped and 0 written, so the minimum of one
    // second does not apply here.
    EXPECT_EQ(tr::to_text(tr::FeedbackGuardNotice{tr::FeedbackCut::None, 3}), R"({"cut":"none","seconds":0})");
    EXPECT_EQ(tr::to_text(tr::NoiseFallbackNotice{tr::NoiseSuppression::Maximum, tr::NoiseFallbackReason::TooHeavy}),
              R"({"mode":"maximum","reason":"too_heavy"})");
    // The tree route must apply the same minimum as the text route, or the two would disagree on
    // one notice.
    EXPECT_EQ(tr::to_value(tr::FeedbackGuardNotice{tr::FeedbackCut::Microphone, 0})["seconds"], 1);
}
