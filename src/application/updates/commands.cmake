tsn_library(tsn_update_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_app_updater tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_infrastructure fmt::fmt)
