tsn_library(tsn_soundboard_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_durable_store tsn_records
  PRIVATE_LIBS tsn_sync_local_changes tsn_sync_requests tsn_infrastructure)
