# Waveforms of sound files, with their memory and disk caches.
tsn_library(tsn_waveform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/waveform.cpp
  PUBLIC_LIBS tsn_sound_cache tsn_sound_files
  PRIVATE_LIBS tsn_sound_decoder tsn_sound_convert tsn_sound_import tsn_infrastructure fmt::fmt)
