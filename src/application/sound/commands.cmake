tsn_library(tsn_sound_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_app_state tsn_settings_commands tsn_durable_store tsn_sync_requests tsn_sound_import
               tsn_sound_decode tsn_sound_files tsn_sound_cache tsn_platform_store tsn_infrastructure fmt::fmt)
