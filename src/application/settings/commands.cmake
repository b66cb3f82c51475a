tsn_library(tsn_settings_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_app_state
  PRIVATE_LIBS tsn_durable_store tsn_sync_requests tsn_records tsn_infrastructure)
