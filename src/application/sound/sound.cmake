# Sound files: loudness, WAV files, conversions, decoding, import, the decoded-sound cache and
# the file descriptions.
pkg_check_modules(TSN_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(TSN_SOXR REQUIRED IMPORTED_TARGET soxr)
find_package(OpenSSL REQUIRED)

set(_sound ${CMAKE_CURRENT_LIST_DIR})

tsn_library(tsn_loudness
  SOURCES ${_sound}/loudness.cpp)

tsn_library(tsn_sound_files
  SOURCES ${_sound}/sound_files.cpp ${_sound}/wav.cpp
  PUBLIC_LIBS tsn_records fmt::fmt)

tsn_library(tsn_sound_convert
  SOURCES ${_sound}/sound_convert.cpp
  PUBLIC_LIBS tsn_sound_files
  PRIVATE_LIBS PkgConfig::TSN_SOXR)

tsn_library(tsn_sound_decoder
  SOURCES ${_sound}/sound_decoder.cpp
  PUBLIC_LIBS tsn_sound_files
  PRIVATE_LIBS tsn_infrastructure PkgConfig::TSN_FFMPEG)

tsn_library(tsn_sound_decode
  SOURCES ${_sound}/sound_decode.cpp
  PUBLIC_LIBS tsn_sound_files
  PRIVATE_LIBS tsn_sound_decoder tsn_sound_convert tsn_loudness tsn_infrastructure)

tsn_library(tsn_sound_import
  SOURCES ${_sound}/sound_import.cpp ${_sound}/sound_info.cpp
  PUBLIC_LIBS tsn_sound_files
  PRIVATE_LIBS tsn_sound_decoder tsn_infrastructure OpenSSL::Crypto)

tsn_library(tsn_sound_cache
  SOURCES ${_sound}/sound_cache.cpp ${_sound}/sound_preloader.cpp
  PUBLIC_LIBS tsn_sound_files Threads::Threads
  PRIVATE_LIBS tsn_sound_decode tsn_sound_decoder tsn_infrastructure)
