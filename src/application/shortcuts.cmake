tsn_library(tsn_shortcuts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shortcut_commands.cpp
  PUBLIC_LIBS tsn_platform_shortcuts tsn_dispatch tsn_records tsn_infrastructure)
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_shortcuts|tsn::shortcuts::register_shortcut_commands|application/shortcut_commands.hpp")
