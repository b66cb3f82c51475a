/*
 * These tests pin how stored and incoming settings become records and are written back. Reads go
 * through a parsed JSON tree, and the expected error texts fix which problem is reported first.
 * Most audio fields fall back to a default when missing, and the two mode fields also forgive bad
 * values, whereas a mode read on its own is strict. Writing has two routes, ordered text and a
 * sorted tree, and the tree must read back to an equal record. The last test covers how the
 * enabled flag and the stored mode combine into the mode in force.
 */
#include "records/settings.hpp"

#include <gtest/gtest.h>

namespace tr = tsn::records;
using tsn::json::Value;
using tr::NoiseSuppression;
using tr::VoiceEnhancement;

namespace {

// Parses the text into a tree first, so the errors below carry no line or column.
tr::Result<tr::AudioSettingsDto> audio(const char* json) { return tr::audio_settings_from_value(Value::parse(json)); }

TEST(AudioSettings, MinimalObjectTakesDefaults) {
    // These three keys are the required ones; each further field checked below has to come from
    // its default.
    auto r = audio(R"({"master_volume":1,"sample_rate":48000,"buffer_size":480})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->input_device_id);
    EXPECT_FALSE(r->output_device_id);
    EXPECT_FALSE(r->preview_device_id);
    EXPECT_EQ(r->master_volume, 1.0f);
    EXPECT_EQ(r->buffer_size, 480u);
    EXPECT_FALSE(r->mic_monitoring);
    // Defaults are not uniformly off: hotkeys and noise suppression start enabled, so settings
    // without these keys keep both features on.
    EXPECT_TRUE(r->global_hotkeys_enabled);
    EXPECT_EQ(r->mic_volume, 1.0f);
    EXPECT_EQ(r->soundboard_volume, 1.0f);
    EXPECT_EQ(r->monitoring_volume, 1.0f);
    EXPECT_TRUE(r->noise_suppression_enabled);
    // No mode is stored even though the flag above is on. The empty value is kept as it is, and
    // the mode in force is worked out separately.
    EXPECT_FALSE(r->noise_suppression);
    EXPECT_FALSE(r->voice_gate_enabled || r->echo_cancellation || r->low_cut);
    EXPECT_EQ(r->voice_enhancement, VoiceEnhancement::Off);
    EXPECT_EQ(r->ducking_db, 0.0f);
}

TEST(AudioSettings, Failures) {
    struct Case { const char* json; const char* error; };
    // With several keys missing, the first in declared order is named. Camel-case keys count as
    // unknown and are ignored, so they end in the same "missing field" error. Null suits an
    // optional device id but not a plain flag, even one with a default. Five elements stop just
    // short of `buffer_size`, the sixth and last required position, and nineteen are one too many.
    const Case cases[] = {
        {R"({"sample_rate":48000,"buffer_size":1})", "missing field `master_volume`"},
        {R"({"master_volume":1,"buffer_size":1})", "missing field `sample_rate`"},
        {R"({"buffer_size":1})", "missing field `master_volume`"},
        {R"({"masterVolume":1,"sampleRate":48000,"bufferSize":1})", "missing field `master_volume`"},
        {R"({"master_volume":1,"sample_rate":48000.0,"buffer_size":1})",
         "invalid type: floating point `48000.0`, expected u32"},
        {R"({"master_volume":1,"sample_rate":-48000,"buffer_size":1})",
         "invalid value: integer `-48000`, expected u32"},
        {R"({"master_volume":"1","sample_rate":48000,"buffer_size":1})", "invalid type: string \"1\", expected f32"},
        {R"({"master_volume":1,"sample_rate":48000,"buffer_size":1,"mic_monitoring":null})",
         "invalid type: null, expected a boolean"},
        {R"({"master_volume":1,"sample_rate":48000,"buffer_size":1,"mic_monitoring":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"master_volume":1,"sample_rate":48000,"buffer_size":1,"input_device_id":3})",
         "invalid type: integer `3`, expected a string"},
        {R"([null,null,null,1,48000])", "invalid length 5, expected struct AudioSettingsDto with 18 elements"},
        {R"([null,null,null,1,48000,1,false,true,1,1,1,true,null,false,false,false,"off",0,1])",
         "invalid length 19, expected fewer elements in array"},
        {R"(null)", "invalid type: null, expected struct AudioSettingsDto"},
    };
    for (const auto& c : cases) {
        auto r = audio(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

TEST(AudioSettings, LenientModesAndArrayForm) {
    // Wrong case, number, empty map, null and unknown name: each would fail a strict read, but in
    // these two fields it counts as not set. One bad mode therefore does not lose the rest of the
    // settings.
    for (const char* ns : {R"("Strong")", "3", "{}", "null", R"("loud")"}) {
        // The snippet is pasted in as raw JSON, which is why the strings in the list carry their
        // own quotes.
        auto r = audio((std::string(R"({"master_volume":1,"sample_rate":0,"buffer_size":1,"noise_suppression":)") +
                        ns + R"(,"voice_enhancement":)" + ns + "}").c_str());
        ASSERT_TRUE(r) << ns << ": " << r.error();
        EXPECT_FALSE(r->noise_suppression) << ns;
        EXPECT_EQ(r->voice_enhancement, VoiceEnhancement::Off) << ns;
        // Zero passes, so reading checks the type of the sample rate and not whether the rate is
        // usable.
        EXPECT_EQ(r->sample_rate, 0u);
    }
    // Leniency does not bypass the normal forms: the one-key map still selects a mode.
    auto m = audio(R"({"master_volume":1,"sample_rate":1,"buffer_size":1,"noise_suppression":{"maximum":null},"voice_enhancement":"warm"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->noise_suppression, NoiseSuppression::Maximum);
    EXPECT_EQ(m->voice_enhancement, VoiceEnhancement::Warm);

    // Six elements reach through `buffer_size`, and the remaining twelve positions fill from
    // defaults. The stored mode may be missing here although it is optional, because its lenient
    // read also covers absence.
    auto six = audio(R"(["Mic",null,null,0.5,44100,256])");
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->input_device_id, "Mic");
    EXPECT_EQ(six->master_volume, 0.5f);
    EXPECT_TRUE(six->global_hotkeys_enabled);
    EXPECT_FALSE(six->noise_suppression);
}

TEST(AudioSettings, RoutesAndRoundTrip) {
    tr::AppSettingsDto s;
    s.audio.master_volume = 0.8f;
    s.audio.input_device_id = "Mic \"1\"";
    // Cleared explicitly, so the null expected in the text does not depend on what a new record
    // starts with.
    s.audio.noise_suppression.reset();
    const std::string text = tr::app_settings_to_json(s);
    EXPECT_EQ(text,
              R"({"audio":{"input_device_id":"Mic \"1\"","output_device_id":null,"preview_device_id":null,)"
              R"("master_volume":0.8,"sample_rate":48000,"buffer_size":1024,"mic_monitoring":false,)"
              R"("global_hotkeys_enabled":true,"mic_volume":1.0,"soundboard_volume":1.0,"monitoring_volume":1.0,)"
              R"("noise_suppression_enabled":true,"noise_suppression":null,"voice_gate_enabled":false,)"
              R"("echo_cancellation":false,"low_cut":false,"voice_enhancement":"off","ducking_db":0.0},)"
              R"("start_minimized":false,"auto_start_mixing":false})");
    // The tree route sorts keys by byte order, so `buffer_size` comes first inside `audio`, and it
    // widens the volume to double.
    const Value tree = tr::app_settings_to_value(s);
    const std::string stored = tsn::json::write_compact(tree);
    EXPECT_TRUE(stored.starts_with(R"({"audio":{"buffer_size":1024,"ducking_db":0.0,"echo_cancellation":false,"global_hotkeys_enabled":true,"input_device_id":)")) << stored;
    EXPECT_NE(stored.find(R"("master_volume":0.800000011920929)"), std::string::npos);
    auto back = tr::app_settings_from_value(tree);
    ASSERT_TRUE(back) << back.error();
    // Comparing whole records also proves that the widened 0.800000011920929 narrows back to
    // exactly 0.8f.
    EXPECT_EQ(*back, s);

    // Unknown keys are planted at both levels. They must not make the read fail, and they are gone
    // when the record is written again, so the result equals the original tree.
    Value extra = tree;
    extra["audio"]["future_key"] = 1;
    extra["also"] = "x";
    auto with_extra = tr::app_settings_from_value(extra);
    ASSERT_TRUE(with_extra);
    EXPECT_EQ(tr::app_settings_to_value(*with_extra), tree);
}

TEST(AppSettings, MissingKeysInOrder) {
    // Unlike most audio fields, the two start flags have no default, so leaving one out is an
    // error.
    auto r = tr::app_settings_from_value(Value::parse(R"({"audio":{"master_volume":1,"sample_rate":1,"buffer_size":1},"auto_start_mixing":true})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `start_minimized`");
    // Null does not stand for default audio settings; the nested record must really be there.
    auto null_audio = tr::app_settings_from_value(Value::parse(R"({"audio":null,"start_minimized":true,"auto_start_mixing":true})"));
    EXPECT_EQ(null_audio.error(), "invalid type: null, expected struct AudioSettingsDto");
    auto arr = tr::app_settings_from_value(Value::parse(R"([{"master_volume":1,"sample_rate":1,"buffer_size":1},true])"));
    EXPECT_EQ(arr.error(), "invalid length 2, expected struct AppSettingsDto with 3 elements");
}

TEST(VoiceProcessing, RequiresEnhancementKeyButReadsItLeniently) {
    // The key has to be present even though its value is read leniently: a missing preset is an
    // error, while a null one further down becomes Off.
    auto missing = tr::voice_processing_arg(Value::parse(R"({"echo_cancellation":true,"low_cut":false,"ducking_db":3})"));
    EXPECT_EQ(missing.error(), "missing field `voice_enhancement`");
    auto no_ducking = tr::voice_processing_arg(Value::parse(R"({"echo_cancellation":true,"low_cut":false,"voice_enhancement":"warm"})"));
    EXPECT_EQ(no_ducking.error(), "missing field `ducking_db`");
    auto null_preset = tr::voice_processing_arg(
        Value::parse(R"({"echo_cancellation":true,"low_cut":false,"voice_enhancement":null,"ducking_db":3})"));
    ASSERT_TRUE(null_preset) << null_preset.error();
    EXPECT_EQ(null_preset->voice_enhancement, VoiceEnhancement::Off);
    EXPECT_EQ(tr::to_text(*null_preset), R"({"echo_cancellation":true,"low_cut":false,"voice_enhancement":"off","ducking_db":3.0})");
    // The "x" is forgiven as a preset, so the complaint is about the missing fourth element,
    // `ducking_db`.
    auto arr = tr::voice_processing_arg(Value::parse(R"([true,false,"x"])"));
    EXPECT_EQ(arr.error(), "invalid length 3, expected struct VoiceProcessingDto with 4 elements");
}

TEST(Modes, NamesArgumentsAndModeInForce) {
    EXPECT_EQ(tr::from_value<NoiseSuppression>(Value("strong")).value(), NoiseSuppression::Strong);
    // Read on its own, a mode is strict: the same kinds of value that the settings record forgives
    // give an error here.
    EXPECT_EQ(tr::from_value<NoiseSuppression>(Value("STRONG")).error(),
              "unknown variant `STRONG`, expected one of `off`, `standard`, `strong`, `advanced`, `maximum`");
    EXPECT_EQ(tr::from_value<NoiseSuppression>(Value(2)).error(), "invalid type: integer `2`, expected string or map");
    EXPECT_EQ(tr::from_value<NoiseSuppression>(Value::parse(R"({"maximum":true})")).error(),
              "invalid type: boolean `true`, expected unit");
    EXPECT_EQ(tr::from_value<NoiseSuppression>(Value::parse(R"({"a":null,"b":null})")).error(),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(tr::voice_enhancement_from_name("Warm").error(),
              "unknown variant `Warm`, expected one of `off`, `natural`, `warm`, `presence`, `broadcast`");

    using NS = NoiseSuppression;
    struct Case { bool enabled; std::optional<NS> stored; NS in_force; };
    // A disabled flag gives Off even with Maximum stored. When enabled, both no mode and a stored
    // Off become Standard, since the flag asks for some suppression; other modes are kept.
    const Case cases[] = {
        {false, NS::Maximum, NS::Off}, {true, std::nullopt, NS::Standard}, {true, NS::Off, NS::Standard},
        {true, NS::Standard, NS::Standard}, {true, NS::Advanced, NS::Advanced}, {false, std::nullopt, NS::Off},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tr::effective_noise_suppression(c.enabled, c.stored), c.in_force);
        tr::AudioSettings s;
        s.noise_suppression_enabled = c.enabled;
        s.noise_suppression = c.stored;
        // The copy for the front end carries the mode in force in place of the stored one, so an
        // empty value arrives as Standard or Off.
        EXPECT_EQ(tr::front_end_copy(s).noise_suppression, c.in_force);
        EXPECT_EQ(s.noise_suppression, c.stored);  // the in-memory record is unchanged
    }
    // Walking the name table means that a mode added there is checked without touching this test.
    // The first loop goes through the writer and back, the second reads each name directly.
    for (auto [v, n] : tr::Enum<NS>::names) EXPECT_EQ(tr::from_value<NS>(tr::to_value(v)).value(), v);
    for (auto [v, n] : tr::Enum<VoiceEnhancement>::names)
        EXPECT_EQ(tr::from_value<VoiceEnhancement>(Value(std::string(n))).value(), v);
}

}  // namespace
