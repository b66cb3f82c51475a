#pragma once
// The onboarding chime, the install record and the privacy choices.

#include "infrastructure/log/flags.hpp"
#include "records/codec.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tsn::lib {
class Registry;
class Emitter;
class ManagedStates;
}  // namespace tsn::lib

namespace tsn::onboarding {

// Process-wide flags read by logging and crash reporting; false at start.
using ::tsn::log::DEBUG_MODE_ENABLED;
using ::tsn::log::ERROR_REPORTS_ENABLED;

inline constexpr const char* kChimeFileName = "onboarding-chime.wav";

// The three-note chime: 57,600 interleaved stereo frames at 48 kHz, peak 0.5, faded out.
std::vector<float> synthesize_chime();
// Writes 16-bit stereo PCM at 48 kHz; the error's text on failure.
std::optional<std::string> encode_chime_wav(const std::filesystem::path& path, const std::vector<float>& samples);
// Writes the chime into `folder` unless it is there already; its path or the error's text.
records::Result<std::filesystem::path> write_onboarding_chime(const std::filesystem::path& folder);

struct PrivacyChoices {
    std::optional<bool> error_reports;
    std::uint64_t welcome_version = 0;
    std::uint64_t onboarding_version = 0;
};

// Whether the user already has a sound library; decides the onboarding state of an update.
using LibraryProbe = std::function<bool()>;

// `debug_mode` of "debug.json" when it holds a boolean.
std::optional<bool> stored_debug_mode();
// The stored choice, else the DEBUG_MODE environment variable ("1" or "true" in any case).
bool get_debug_mode();
std::optional<std::string> set_debug_mode(bool enabled, lib::Emitter* emitter);
std::optional<std::string> set_error_reports(bool enabled, lib::Emitter* emitter);
std::optional<std::string> acknowledge_welcome(std::uint64_t version);
std::optional<std::string> complete_onboarding(std::uint64_t version);
PrivacyChoices get_privacy_choices(const LibraryProbe& library_has_content);
std::optional<std::string> get_install_id();

// The menu item `toggle_debug`.
void toggle_debug_from_menu(lib::Emitter* emitter);

// Whether "soundboard.json" holds pads or folders; true while there are no stores, and for a
// damaged store or data in an unexpected form.
bool library_has_content(const lib::ManagedStates& states);

// "onboarding_chime_path", the debug commands and the install and privacy commands.
void register_onboarding_commands(lib::Registry& registry);

}  // namespace tsn::onboarding

template <>
struct tsn::records::Record<tsn::onboarding::PrivacyChoices> {
    static constexpr std::string_view name = "PrivacyChoices";
    static auto fields() {
        using P = tsn::onboarding::PrivacyChoices;
        return std::make_tuple(optional("error_reports", &P::error_reports),
                               required("welcome_version", &P::welcome_version),
                               required("onboarding_version", &P::onboarding_version));
    }
};
