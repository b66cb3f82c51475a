# The preview commands and "get_waveform".
tsn_library(tsn_preview_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  PUBLIC_LIBS tsn_dispatch tsn_preview_engine tsn_records
  PRIVATE_LIBS tsn_app_state)
tsn_library(tsn_waveform_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/waveform.cpp
  PUBLIC_LIBS tsn_dispatch
  PRIVATE_LIBS tsn_app_state tsn_waveform tsn_infrastructure)
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_preview_commands|tsn::preview::register_preview_commands|application/commands/preview.hpp")
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_waveform_commands|tsn::waveform::register_waveform_commands|application/commands/waveform.hpp")
