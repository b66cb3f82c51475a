# The device commands over the device catalogue.
tsn_library(tsn_device_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_audio_catalogue tsn_infrastructure)
