tsn_library(tsn_youtube_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/youtube.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_web_import_commands tsn_web_import tsn_sound_commands tsn_infrastructure fmt::fmt)
set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
  "tsn_youtube_commands|tsn::web_import::register_youtube_commands|application/commands/youtube.hpp")
