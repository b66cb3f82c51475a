#pragma once
// Noise-suppression modes and voice presets, and the mode in force.

#include "records/codec.hpp"

#include <optional>

namespace tsn::records {

enum class NoiseSuppression : std::uint8_t { Off, Standard, Strong, Advanced, Maximum };
enum class VoiceEnhancement : std::uint8_t { Off, Natural, Warm, Presence, Broadcast };

template <>
struct Enum<NoiseSuppression> {
    static constexpr std::string_view name = "NoiseSuppression";
    static constexpr std::array<std::pair<NoiseSuppression, std::string_view>, 5> names{{
        {NoiseSuppression::Off, "off"},
        {NoiseSuppression::Standard, "standard"},
        {NoiseSuppression::Strong, "strong"},
        {NoiseSuppression::Advanced, "advanced"},
        {NoiseSuppression::Maximum, "maximum"},
    }};
};

template <>
struct Enum<VoiceEnhancement> {
    static constexpr std::string_view name = "VoiceEnhancement";
    static constexpr std::array<std::pair<VoiceEnhancement, std::string_view>, 5> names{{
        {VoiceEnhancement::Off, "off"},
        {VoiceEnhancement::Natural, "natural"},
        {VoiceEnhancement::Warm, "warm"},
        {VoiceEnhancement::Presence, "presence"},
        {VoiceEnhancement::Broadcast, "broadcast"},
    }};
};

inline std::string_view noise_suppression_name(NoiseSuppression m) { return enum_name(m); }
inline std::string_view voice_enhancement_name(VoiceEnhancement v) { return enum_name(v); }

// Whole, case-sensitive names; anything else fails with the unknown-variant text.
Result<NoiseSuppression> noise_suppression_from_name(std::string_view name);
Result<VoiceEnhancement> voice_enhancement_from_name(std::string_view name);

// The tolerant readers of the settings keys: never fail.
std::optional<NoiseSuppression> noise_suppression_or_none(const json::Value& v);
VoiceEnhancement voice_enhancement_or_off(const json::Value& v);

// Off when disabled; Strong, Advanced and Maximum as stored; otherwise Standard.
NoiseSuppression effective_noise_suppression(bool enabled, std::optional<NoiseSuppression> stored);

}  // namespace tsn::records
