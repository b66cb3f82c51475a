tsn_library(tsn_tool_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/binaries.cpp
  PUBLIC_LIBS tsn_dispatch
  PRIVATE_LIBS tsn_binary_manager)
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_tool_commands|tsn::tools::register_tool_commands|application/commands/binaries.hpp")
