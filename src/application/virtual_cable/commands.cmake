tsn_library(tsn_virtual_cable_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_tool_process tsn_audio_catalogue tsn_infrastructure fmt::fmt)
