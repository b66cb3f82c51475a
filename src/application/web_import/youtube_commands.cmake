tsn_library(tsn_youtube_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/youtube_commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_web_import_commands tsn_web_import tsn_sound_commands tsn_infrastructure fmt::fmt)
