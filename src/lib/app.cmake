# The back end's state without a window, and the registration of every area's commands.

# Every area that answers front-end commands: its library, the header that declares its
# registration function, and that function, which attaches the area's handlers to the
# catalogue's names. tsn_app_core links each library and register_all_commands calls each
# function, in this order. An area with commands in the catalogue is listed here; the dispatch
# tests fail when a catalogue command is left without a handler.
set(TSN_COMMAND_AREAS
  tsn_auth_commands           application/auth/commands.hpp                tsn::auth::register_auth_commands
  tsn_durable_store           application/stores/durable_store.hpp         tsn::stores::register_store_commands
  tsn_shortcuts               application/shortcuts/commands.hpp           tsn::shortcuts::register_shortcut_commands
  tsn_sync_commands           application/sync/commands.hpp                tsn::sync::register_sync_commands
  tsn_sound_commands          application/sound/commands.hpp               tsn::sound::register_sound_commands
  tsn_web_import_commands     application/web_import/commands.hpp          tsn::web_import::register_web_import_commands
  tsn_soundboard_commands     application/soundboard/commands.hpp          tsn::soundboard::register_soundboard_commands
  tsn_image_commands          application/images/commands.hpp              tsn::images::register_image_commands
  tsn_mixing_commands         application/mixing/commands.hpp              tsn::mixing::register_mixing_commands
  tsn_noise_commands          application/noise/commands.hpp               tsn::noise::register_noise_commands
  tsn_tool_commands           application/tools/commands.hpp               tsn::tools::register_tool_commands
  tsn_update_commands         application/updates/commands.hpp             tsn::updates::register_update_commands
  tsn_settings_commands       application/settings/commands.hpp            tsn::settings::register_settings_commands
  tsn_virtual_cable_commands  application/virtual_cable/commands.hpp       tsn::virtual_cable::register_virtual_cable_commands
  tsn_device_commands         application/devices/commands.hpp             tsn::devices::register_device_commands
  tsn_web_preview_commands    application/web_import/preview_commands.hpp  tsn::web_import::register_web_preview_commands
  tsn_youtube_commands        application/web_import/youtube_commands.hpp  tsn::web_import::register_youtube_commands
  tsn_preview_commands        application/preview/commands.hpp             tsn::preview::register_preview_commands
  tsn_waveform_commands       application/preview/waveform_commands.hpp    tsn::preview::register_waveform_commands
  tsn_mixer_config_commands   application/mixer/commands.hpp               tsn::mixer::register_mixer_config_commands
  tsn_onboarding_commands     application/onboarding/commands.hpp          tsn::onboarding::register_onboarding_commands
  tsn_log_commands            lib/log_commands.hpp                         tsn::lib::register_log_commands)

# Writes the registration table of the listed areas to `output` (only when it changes, so a new
# configure does not rebuild the registration) and their libraries to `libraries_var`.
function(tsn_command_area_table output libraries_var)
  list(LENGTH TSN_COMMAND_AREAS count)
  math(EXPR rest "${count} % 3")
  if(NOT rest EQUAL 0)
    message(FATAL_ERROR "TSN_COMMAND_AREAS: each area takes three entries (library, header, function)")
  endif()
  set(libraries "")
  set(includes "")
  set(functions "")
  while(TSN_COMMAND_AREAS)
    list(POP_FRONT TSN_COMMAND_AREAS library header function)
    list(APPEND libraries ${library})
    string(APPEND includes "#include \"${header}\"\n")
    string(APPEND functions "    &${function},\n")
  endwhile()
  file(CONFIGURE OUTPUT ${output} CONTENT
"// The command areas listed in src/lib/app.cmake, in their order.
@includes@
namespace tsn::lib {

inline constexpr void (*command_areas[])(Registry&) = {
@functions@};

}  // namespace tsn::lib
" @ONLY)
  set(${libraries_var} ${libraries} PARENT_SCOPE)
endfunction()

tsn_command_area_table(${CMAKE_CURRENT_BINARY_DIR}/generated/lib/command_areas.inc _tsn_command_area_libraries)

tsn_library(tsn_app_core
  SOURCES app_core.cpp command_areas.cpp
  PUBLIC_LIBS tsn_dispatch tsn_setup ${_tsn_command_area_libraries}
  PRIVATE_LIBS tsn_infrastructure tsn_platform_store)
target_include_directories(tsn_app_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
