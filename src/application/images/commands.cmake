tsn_library(tsn_image_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_soundboard_commands tsn_durable_store tsn_sound_import tsn_sound_files tsn_infrastructure
               tsn_platform_store tsn_picture_check)
