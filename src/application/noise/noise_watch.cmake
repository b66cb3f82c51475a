# The noise watch over the engine's level history.
tsn_library(tsn_noise_watch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/noise_watch.cpp
  PUBLIC_LIBS tsn_audio_engine
  PRIVATE_LIBS fmt::fmt)
