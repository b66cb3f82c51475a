# The preview commands and "get_waveform".
tsn_library(tsn_preview_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_preview_engine tsn_records
  PRIVATE_LIBS tsn_app_state)
tsn_library(tsn_waveform_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/waveform_commands.cpp
  PUBLIC_LIBS tsn_dispatch
  PRIVATE_LIBS tsn_app_state tsn_waveform tsn_infrastructure)
