tsn_library(tsn_mixer_config_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_app_state
  PRIVATE_LIBS tsn_mixer_config tsn_settings_commands tsn_durable_store tsn_records tsn_infrastructure)
