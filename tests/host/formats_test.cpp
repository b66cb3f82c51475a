/*
 * Pins down how a device's mix format becomes a default configuration and a list of supported
 * ranges, and how a requested stream configuration is checked and turned into a wave format. The
 * fixture-based tests add simulated devices, find them by name and query them, so a device must be
 * added before it is looked up. The StreamConfigs tests call the conversion, validation and
 * ranking functions directly, without a device. Expected numbers are mostly frame counts worked
 * out from a duration and a sample rate.
 */
#include "sim_fixture.hpp"

#include <algorithm>

using namespace tsn::audio_host;
using namespace host_test;
using K = tsn::platform::audio::SampleKind;

namespace {
// Builds a stereo 48 kHz extensible header in which `bits` is the container size and `valid` the
// bits in use. With 32 bits a frame takes 2 * 32 / 8 = 8 bytes and a second 384000; 22 is the size
// of the extension after the basic header.
plat::WaveFormatExtensible extensible_pcm(std::uint16_t bits, std::uint16_t valid) {
    plat::WaveFormatExtensible w;
    w.format = {plat::wave_tag::kExtensible, 2, 48000, 48000u * 2 * bits / 8, static_cast<std::uint16_t>(2 * bits / 8), bits, 22};
    w.valid_bits_per_sample = valid;
    w.sub_format = plat::guid::kSubtypePcm;
    return w;
}
}  // namespace

TEST_F(HostSim, DefaultOutputConfigOfAFloatDevice) {
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    auto d = find("Speakers");
    ASSERT_TRUE(d);
    auto c = default_output_config(*d);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->sample_format, SampleFormat::F32);
    EXPECT_EQ(c->channels, 2);
    EXPECT_EQ(c->sample_rate, 48000u);
    // Without client limits the period gives both ends of the range: 480 frames at 48000 Hz is 10
    // ms.
    EXPECT_EQ(c->buffer_size, BufferSizeRange::known(480, 480));
    // Limits from the client win over the period.
    sim.add_device({.name = "Limited", .flow = DataFlow::Render, .rate = 44100, .buffer_limits = std::make_pair(30'000, 2'000'000)});
    auto l = default_output_config(*find("Limited"));
    ASSERT_TRUE(l.ok());
    // Limits are in 100 ns units: 30'000 is 3 ms, or 132.3 frames at 44100 Hz, which becomes 132,
    // and 2'000'000 is 200 ms, or 8820 frames.
    EXPECT_EQ(l->buffer_size, BufferSizeRange::known(132, 8820));

    // Asking for the wrong direction is an error for the default configuration, but only an empty
    // list for the supported ones.
    auto wrong = default_input_config(*d);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind, HostErrorKind::UnsupportedOperation);
    EXPECT_EQ(wrong.error().text(), "Device does not support input");
    auto list = supported_input_configs(*d);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
}

TEST_F(HostSim, MixFormatMappings) {
    plat::WaveFormatExtensible plain32;
    // Same sizes as the "ext32" case, but with the plain PCM tag and no extension; the tag alone
    // makes this mix format unmappable.
    plain32.format = {plat::wave_tag::kPcm, 2, 48000, 384000, 8, 32, 0};
    struct Case {
        const char* name;
        plat::WaveFormatExtensible mix;
        std::optional<SampleFormat> want;
    };
    const Case cases[] = {
        {"ext24in32", extensible_pcm(32, 24), SampleFormat::I24},
        {"ext32", extensible_pcm(32, 32), SampleFormat::I32},
        {"ext16", extensible_pcm(16, 16), SampleFormat::I16},
        {"plain32", plain32, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case names its device "Out", so without the reset the lookup could return one left
        // by an earlier case.
        sim.reset();
        sim.add_device({.name = "Out", .flow = DataFlow::Render, .mix_override = c.mix});
        auto d = find("Out");
        ASSERT_TRUE(d);
        auto def = default_output_config(*d);
        auto list = supported_output_configs(*d);
        if (c.want) {
            ASSERT_TRUE(def.ok()) << def.error().text();
            EXPECT_EQ(def->sample_format, *c.want);
            EXPECT_TRUE(list.ok());
        } else {
            // Both queries fail on the same mix format, each with its own message.
            ASSERT_FALSE(def.ok());
            EXPECT_EQ(def.error().text(), "Device audio format could not be mapped to a supported format");
            EXPECT_EQ(def.error().kind, HostErrorKind::UnsupportedConfig);
            ASSERT_FALSE(list.ok());
            EXPECT_EQ(list.error().text(), "Default audio format could not be mapped to a supported configuration");
        }
    }
}

TEST_F(HostSim, SupportedConfigurationLists) {
    sim.add_device({.name = "Out", .flow = DataFlow::Render, .rate = 44100});
    sim.add_device({.name = "Odd", .flow = DataFlow::Render, .rate = 47000});
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture, .kind = K::S16, .channels = 1, .capture_float = false});
    auto out = supported_output_configs(*find("Out"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), 16u * 7);  // 8000..384000, the mix rate among them
    EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](auto& r) { return r.channels == 2; }));
    EXPECT_EQ(out->front().min_sample_rate, 8000u);
    EXPECT_EQ(out->front().sample_format, SampleFormat::U8);
    // The buffer range follows the rate of its own entry, not the mix rate: 10 ms is 80 frames at
    // 8000 Hz, where 44100 Hz would give 441.
    EXPECT_EQ(out->front().buffer_size, BufferSizeRange::known(80, 80));
    auto odd = supported_output_configs(*find("Odd"));
    ASSERT_TRUE(odd.ok());
    // 47000 is not among the 16 standard rates, so it adds a seventeenth, again with seven sample
    // formats: 119 entries.
    EXPECT_EQ(odd->size(), 17u * 7);  // the mix rate appended
    EXPECT_EQ(odd->back().min_sample_rate, 47000u);

    // A capture device that accepts only its mix format lists exactly that.
    auto mic = supported_input_configs(*find("Mic"));
    ASSERT_TRUE(mic.ok());
    ASSERT_EQ(mic->size(), 1u);
    EXPECT_EQ(mic->front(), (SupportedConfigRange{BufferSizeRange::known(480, 480), 48000, 48000, 1, SampleFormat::I16}));

    // A capture device whose mix format is refused.
    sim.faults().fail(plat::Call::IsFormatSupported, plat::code::kAudioUnsupportedFormat);
    // This is the microphone that was listed just above; with its mix format refused the query
    // gives an error, not an empty list.
    auto refused = supported_input_configs(*find("Mic"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Could not determine support for default audio format");
}

TEST(StreamConfigs, ValidationOrderAndWaveFormats) {
    struct Case {
        StreamConfig config;
        const char* error;
    };
    // Each failing row corrects one more field than the row before, so the table fixes which error
    // wins when several apply: channels, then rate, then buffer size. A null error marks a
    // configuration that must pass; one frame is the smallest fixed size accepted.
    const Case cases[] = {
        {{0, 0, BufferSize::of_frames(0)}, "channel count must be at least 1"},
        {{2, 0, BufferSize::of_frames(0)}, "sample rate must be at least 1 Hz"},
        {{2, 48000, BufferSize::of_frames(0)}, "buffer size must be greater than 0"},
        {{2, 48000, BufferSize::of_frames(1)}, nullptr},
        {{2, 48000, BufferSize::default_size()}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = validate_stream_config(c.config);
        if (!c.error) {
            EXPECT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(r.error().kind, HostErrorKind::InvalidArgument);
    }

    // I24 travels in a 32-bit container with 24 valid bits, so a stereo frame is 8 bytes, not 6,
    // and a second is 8 * 48000 = 384000 bytes.
    auto i24 = wave_format_for(2, 48000, SampleFormat::I24);
    ASSERT_TRUE(i24);
    EXPECT_EQ(i24->format.format_tag, plat::wave_tag::kExtensible);
    EXPECT_EQ(i24->format.bits_per_sample, 32);
    EXPECT_EQ(i24->valid_bits_per_sample, 24);
    EXPECT_EQ(i24->format.block_align, 8);
    EXPECT_EQ(i24->format.avg_bytes_per_sec, 384000u);
    EXPECT_EQ(i24->format.extra_size, 22);
    // 16-bit PCM keeps the plain tag and carries no extension.
    auto i16 = wave_format_for(1, 44100, SampleFormat::I16);
    ASSERT_TRUE(i16);
    EXPECT_EQ(i16->format.format_tag, plat::wave_tag::kPcm);
    EXPECT_EQ(i16->format.extra_size, 0);
    EXPECT_EQ(wave_format_for(2, 48000, SampleFormat::F64)->sub_format, plat::guid::kSubtypeFloat);
    // Formats without a wave equivalent yield an empty result, which callers must test before
    // dereferencing.
    for (auto f : {SampleFormat::I8, SampleFormat::U16, SampleFormat::U24, SampleFormat::U32, SampleFormat::U64,
                   SampleFormat::DsdU8})
        EXPECT_FALSE(wave_format_for(2, 48000, f));

    // Durations count 100 ns units: 100'000 * 48000 / 10'000'000 = 480 frames.
    EXPECT_EQ(frames_from_duration(100'000, 48000), 480u);
    EXPECT_EQ(frames_from_duration(100'000, 44100), 441u);
    EXPECT_EQ(frames_from_duration(5, 100'000), 0u);   // 0.05 frames
    EXPECT_EQ(frames_from_duration(50, 100'000), 1u);  // 0.5 rounds up
}

TEST(StreamConfigs, PreferenceOrder) {
    auto r = [](std::uint16_t ch, SampleFormat f, std::uint32_t lo, std::uint32_t hi) {
        return SupportedConfigRange{BufferSizeRange::unknown(), lo, hi, ch, f};
    };
    std::vector<SupportedConfigRange> v{
        r(2, SampleFormat::F32, 48000, 48000), r(6, SampleFormat::F32, 48000, 48000), r(1, SampleFormat::F32, 48000, 48000),
        r(2, SampleFormat::I16, 48000, 48000), r(2, SampleFormat::F32, 44100, 44100), r(2, SampleFormat::F32, 96000, 96000),
        r(8, SampleFormat::F32, 48000, 48000),
    };
    // The comparison is three-way; testing for less than zero makes equal ranges compare false, as
    // the sort requires. Ascending order puts the most preferred range last.
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return compare_config_ranges(a, b) < 0; });
    // Stereo outranks mono, and mono outranks 6 or 8 channels. Among the stereo ranges F32 beats
    // I16, and within F32 the 48000 Hz range beats 44100, which beats 96000.
    const std::vector<SupportedConfigRange> want{
        r(6, SampleFormat::F32, 48000, 48000), r(8, SampleFormat::F32, 48000, 48000), r(1, SampleFormat::F32, 48000, 48000),
        r(2, SampleFormat::I16, 48000, 48000), r(2, SampleFormat::F32, 96000, 96000), r(2, SampleFormat::F32, 44100, 44100),
        r(2, SampleFormat::F32, 48000, 48000),
    };
    EXPECT_EQ(v, want);
    EXPECT_TRUE(compare_config_ranges(r(2, SampleFormat::F32, 8000, 96000), r(2, SampleFormat::F32, 8000, 96000)) == 0);
    auto picked = supported_config_with_sample_rate(r(2, SampleFormat::I16, 8000, 96000), 44100);
    EXPECT_EQ(picked.sample_rate, 44100u);
    EXPECT_EQ(picked.sample_format, SampleFormat::I16);
    // A rate outside the range ends the process instead of being clamped, so callers must check it
    // first; the death test runs the call in a child process.
    EXPECT_DEATH(supported_config_with_sample_rate(r(2, SampleFormat::I16, 8000, 16000), 44100), "sample rate out of range");
}
