/*
 * Derives adjusted or reduced copies of the settings, leaving the source record untouched.
 */
#include "records/settings.hpp"

namespace tsn::records {

AudioSettingsDto front_end_copy(const AudioSettings& s) {
    AudioSettingsDto copy = s;
    copy.noise_suppression = effective_noise_suppression(s.noise_suppression_enabled, s.noise_suppression);
    return copy;
}

AppSettingsDto front_end_copy(const AppSettings& s) {
    return AppSettingsDto{front_end_copy(s.audio), s.start_minimized, s.auto_start_mixing};
}

VoiceProcessingDto voice_processing_of(const AudioSettings& s) {
    // Filled by position: swapping the two leading bools would still compile.
    return VoiceProcessingDto{s.echo_cancellation, s.low_cut, s.voice_enhancement, s.ducking_db};
}

}  // namespace tsn::records
