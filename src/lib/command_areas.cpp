// Every area that answers front-end commands, and the function with which it attaches its
// handlers to the catalogue's names. An area with commands in the catalogue is listed here; the
// dispatch tests fail when a catalogue command is left without a handler.
#include "lib/app_core.hpp"

#include "application/auth_commands.hpp"
#include "application/commands/binaries.hpp"
#include "application/commands/devices.hpp"
#include "application/commands/images.hpp"
#include "application/commands/mixer_config.hpp"
#include "application/commands/mixing.hpp"
#include "application/commands/noise.hpp"
#include "application/commands/onboarding.hpp"
#include "application/commands/preview.hpp"
#include "application/commands/settings.hpp"
#include "application/commands/soundboard.hpp"
#include "application/commands/sounds.hpp"
#include "application/commands/updates.hpp"
#include "application/commands/virtual_cable.hpp"
#include "application/commands/waveform.hpp"
#include "application/commands/web_import.hpp"
#include "application/commands/web_preview.hpp"
#include "application/commands/youtube.hpp"
#include "application/durable_store.hpp"
#include "application/shortcut_commands.hpp"
#include "application/sync/commands.hpp"
#include "lib/log_commands.hpp"

namespace tsn::lib {

void register_all_commands(Registry& registry) {
    tsn::auth::register_auth_commands(registry);
    tsn::application::register_store_commands(registry);
    tsn::shortcuts::register_shortcut_commands(registry);
    tsn::sync::register_sync_commands(registry);
    tsn::sound::register_sound_commands(registry);
    tsn::web_import::register_web_import_commands(registry);
    tsn::soundboard::register_soundboard_commands(registry);
    tsn::images::register_image_commands(registry);
    tsn::mixing::register_mixing_commands(registry);
    tsn::noise::register_noise_commands(registry);
    tsn::tools::register_tool_commands(registry);
    tsn::app_update::register_update_commands(registry);
    tsn::settings::register_settings_commands(registry);
    tsn::vb_cable::register_virtual_cable_commands(registry);
    tsn::application::register_device_commands(registry);
    tsn::web_import::register_web_preview_commands(registry);
    tsn::web_import::register_youtube_commands(registry);
    tsn::preview::register_preview_commands(registry);
    tsn::waveform::register_waveform_commands(registry);
    tsn::mixer::register_mixer_config_commands(registry);
    tsn::onboarding::register_onboarding_commands(registry);
    tsn::lib::register_log_commands(registry);
}

}  // namespace tsn::lib
