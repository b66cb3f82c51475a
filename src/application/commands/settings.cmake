tsn_library(tsn_settings_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  PUBLIC_LIBS tsn_dispatch tsn_app_state
  PRIVATE_LIBS tsn_durable_store tsn_sync_requests tsn_records tsn_infrastructure)
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_settings_commands|tsn::settings::register_settings_commands|application/commands/settings.hpp")
