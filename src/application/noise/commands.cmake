tsn_library(tsn_noise_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_app_state tsn_noise_benchmark tsn_settings_commands tsn_durable_store tsn_sync_requests
               tsn_infrastructure fmt::fmt)
