# The device watcher thread ("audio-devices-changed").
tsn_library(tsn_device_watcher
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_watcher.cpp
  PUBLIC_LIBS tsn_dispatch
  PRIVATE_LIBS tsn_audio_host tsn_infrastructure)
