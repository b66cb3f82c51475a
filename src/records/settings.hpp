/*
 * Describes the settings as plain structs and pairs each with a Record specialisation that ties
 * JSON keys to members, so the generic from_value, to_value and to_text can do the conversions.
 * The application settings nest the audio settings, and the voice processing record repeats four
 * of the audio fields on its own. The writers do not call front_end_copy, so working out the noise
 * suppression mode in force is a separate step that callers make first.
 */
#pragma once
// The user's audio and application settings ("settings.json", key `app_settings`).

#include "records/codec.hpp"
#include "records/modes.hpp"

#include <optional>
#include <string>

namespace tsn::records {

// Starting values live here, while the fallbacks for reading live in Record<AudioSettingsDto>. The
// two lists are independent, so a changed default may need an edit in both. Equality compares the
// floats exactly.
struct AudioSettingsDto {
    std::optional<std::string> input_device_id;
    std::optional<std::string> output_device_id;
    std::optional<std::string> preview_device_id;
    float master_volume = 1.0f;
    std::uint32_t sample_rate = 48000;
    std::uint32_t buffer_size = 1024;
    bool mic_monitoring = false;
    bool global_hotkeys_enabled = true;
    float mic_volume = 1.0f;
    float soundboard_volume = 1.0f;
    float monitoring_volume = 1.0f;
    bool noise_suppression_enabled = true;
    // Starts as Standard, yet the fallback used for reading is an empty optional. The mode in
    // force is worked out from this field together with noise_suppression_enabled.
    std::optional<NoiseSuppression> noise_suppression = NoiseSuppression::Standard;
    bool voice_gate_enabled = false;
    bool echo_cancellation = false;
    bool low_cut = false;
    VoiceEnhancement voice_enhancement = VoiceEnhancement::Off;
    float ducking_db = 0.0f;

    bool operator==(const AudioSettingsDto&) const = default;
};

// front_end_copy fills this by position, so a new or moved member must be matched there; the two
// bools could change places without a compile error.
struct AppSettingsDto {
    AudioSettingsDto audio;
    bool start_minimized = false;
    bool auto_start_mixing = false;

    bool operator==(const AppSettingsDto&) const = default;
};

// The in-memory records have the same fields and JSON form; default-constructed they hold the
// initial values of a fresh application state.
using AudioSettings = AudioSettingsDto;
using AppSettings = AppSettingsDto;

struct VoiceProcessingDto {
    bool echo_cancellation = false;
    bool low_cut = false;
    VoiceEnhancement voice_enhancement = VoiceEnhancement::Off;
    float ducking_db = 0.0f;

    bool operator==(const VoiceProcessingDto&) const = default;
};

template <>
struct Record<AudioSettingsDto> {
    static constexpr std::string_view name = "AudioSettingsDto";
    static auto fields() {
        using S = AudioSettingsDto;
        // The strings are the JSON keys, so renaming one cuts off values already saved under it.
        // The master volume, sample rate and buffer size name no fallback; the fields from
        // mic_monitoring on do. The two enum modes name theirs twice, once for with_default and
        // once for lenient, and the pair should stay equal.
        return std::make_tuple(
            optional("input_device_id", &S::input_device_id),
            optional("output_device_id", &S::output_device_id),
            optional("preview_device_id", &S::preview_device_id),
            required("master_volume", &S::master_volume),
            required("sample_rate", &S::sample_rate),
            required("buffer_size", &S::buffer_size),
            with_default("mic_monitoring", &S::mic_monitoring, false),
            with_default("global_hotkeys_enabled", &S::global_hotkeys_enabled, true),
            with_default("mic_volume", &S::mic_volume, 1.0f),
            with_default("soundboard_volume", &S::soundboard_volume, 1.0f),
            with_default("monitoring_volume", &S::monitoring_volume, 1.0f),
            with_default("noise_suppression_enabled", &S::noise_suppression_enabled, true),
            lenient(with_default("noise_suppression", &S::noise_suppression, std::optional<NoiseSuppression>{}),
                    std::optional<NoiseSuppression>{}),
            with_default("voice_gate_enabled", &S::voice_gate_enabled, false),
            with_default("echo_cancellation", &S::echo_cancellation, false),
            with_default("low_cut", &S::low_cut, false),
            lenient(with_default("voice_enhancement", &S::voice_enhancement, VoiceEnhancement::Off),
                    VoiceEnhancement::Off),
            with_default("ducking_db", &S::ducking_db, 0.0f));
    }
};

template <>
struct Record<AppSettingsDto> {
    static constexpr std::string_view name = "AppSettingsDto";
    static auto fields() {
        using S = AppSettingsDto;
        // None of these three names a fallback; those sit inside the nested audio record.
        return std::make_tuple(required("audio", &S::audio), required("start_minimized", &S::start_minimized),
                               required("auto_start_mixing", &S::auto_start_mixing));
    }
};

template <>
struct Record<VoiceProcessingDto> {
    static constexpr std::string_view name = "VoiceProcessingDto";
    static auto fields() {
        using S = VoiceProcessingDto;
        // Stricter than the same fields in the audio record: only voice_enhancement names a
        // fallback here.
        return std::make_tuple(required("echo_cancellation", &S::echo_cancellation),
                               required("low_cut", &S::low_cut),
                               lenient(required("voice_enhancement", &S::voice_enhancement), VoiceEnhancement::Off),
                               required("ducking_db", &S::ducking_db));
    }
};

// Readers.
inline Result<AppSettingsDto> app_settings_from_value(const json::Value& v) { return from_value<AppSettingsDto>(v); }
inline Result<AudioSettingsDto> audio_settings_from_value(const json::Value& v) {
    return from_value<AudioSettingsDto>(v);
}
// Same conversion as app_settings_from_value, so a change to the Record fields reaches both.
inline Result<AppSettingsDto> app_settings_arg(const json::Value& v) { return from_value<AppSettingsDto>(v); }
inline Result<VoiceProcessingDto> voice_processing_arg(const json::Value& v) {
    return from_value<VoiceProcessingDto>(v);
}

// The copy the front end sees: `noise_suppression` always holds the mode in force.
AudioSettingsDto front_end_copy(const AudioSettings& s);
AppSettingsDto front_end_copy(const AppSettings& s);

// Writers.
inline json::Value audio_settings_to_value(const AudioSettingsDto& s) { return to_value(s); }
inline json::Value app_settings_to_value(const AppSettingsDto& s) { return to_value(s); }
// AppSettings is an alias of AppSettingsDto, so this gives the same result as
// app_settings_to_value.
inline json::Value app_state_settings_to_value(const AppSettings& s) { return to_value(s); }
inline std::string app_settings_to_json(const AppSettingsDto& s) { return to_text(s); }

VoiceProcessingDto voice_processing_of(const AudioSettings& s);

}  // namespace tsn::records
