tsn_library(tsn_tool_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch
  PRIVATE_LIBS tsn_binary_manager)
