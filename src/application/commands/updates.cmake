tsn_library(tsn_update_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updates.cpp
  PUBLIC_LIBS tsn_app_updater tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_infrastructure fmt::fmt)
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_update_commands|tsn::app_update::register_update_commands|application/commands/updates.hpp")
