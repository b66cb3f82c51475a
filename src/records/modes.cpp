/*
 * Reads mode names and settles which noise suppression is in force. The from_name functions report
 * an unknown name as a failure, while the readers of stored values turn any failure into nothing
 * or Off.
 */
#include "records/modes.hpp"

namespace tsn::records {

Result<NoiseSuppression> noise_suppression_from_name(std::string_view name) {
    if (auto v = enum_from_name<NoiseSuppression>(name)) return *v;
    return Result<NoiseSuppression>::failure(unknown_variant<NoiseSuppression>(name));
}

Result<VoiceEnhancement> voice_enhancement_from_name(std::string_view name) {
    if (auto v = enum_from_name<VoiceEnhancement>(name)) return *v;
    return Result<VoiceEnhancement>::failure(unknown_variant<VoiceEnhancement>(name));
}

std::optional<NoiseSuppression> noise_suppression_or_none(const json::Value& v) {
    auto r = from_value<NoiseSuppression>(v);
    if (!r) return std::nullopt;
    return *r;
}

VoiceEnhancement voice_enhancement_or_off(const json::Value& v) {
    auto r = from_value<VoiceEnhancement>(v);
    return r ? *r : VoiceEnhancement::Off;
}

NoiseSuppression effective_noise_suppression(bool enabled, std::optional<NoiseSuppression> stored) {
    if (!enabled) return NoiseSuppression::Off;
    // Relies on the enumerator order. When enabled, a stored Off or Standard and a missing value
    // all end as Standard.
    if (stored && *stored >= NoiseSuppression::Strong) return *stored;
    return NoiseSuppression::Standard;
}

}  // namespace tsn::records
