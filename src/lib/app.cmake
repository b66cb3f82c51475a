# The back end's state without a window, and the registration of every area's commands
# (command_areas.cpp lists the areas; each brings its library).
tsn_library(tsn_app_core
  SOURCES app_core.cpp command_areas.cpp
  PUBLIC_LIBS tsn_dispatch tsn_durable_store tsn_setup
    tsn_auth_commands
    tsn_shortcuts
    tsn_sync_commands
    tsn_sound_commands
    tsn_web_import_commands
    tsn_soundboard_commands
    tsn_image_commands
    tsn_mixing_commands
    tsn_noise_commands
    tsn_tool_commands
    tsn_update_commands
    tsn_settings_commands
    tsn_virtual_cable_commands
    tsn_device_commands
    tsn_web_preview_commands
    tsn_youtube_commands
    tsn_preview_commands
    tsn_waveform_commands
    tsn_mixer_config_commands
    tsn_onboarding_commands
    tsn_log_commands
  PRIVATE_LIBS tsn_infrastructure tsn_platform_store)
