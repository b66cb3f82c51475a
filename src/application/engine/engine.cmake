# The audio engine side: application state, engine thread, stream session and callbacks, the
# feedback guard, and the preview engine with its live stream.
set(_engine ${CMAKE_CURRENT_LIST_DIR})

tsn_library(tsn_audio_streams
  SOURCES ${_engine}/audio_streams.cpp ${_engine}/capture_filter.cpp ${_engine}/capture_callback.cpp
    ${_engine}/output_callback.cpp ${_engine}/monitoring_callback.cpp ${_engine}/host_streams.cpp
    ${_engine}/sound_slots.cpp
  PUBLIC_LIBS tsn_dsp tsn_noise tsn_audio_host tsn_records
  PRIVATE_LIBS tsn_audio_catalogue tsn_infrastructure fmt::fmt)

tsn_library(tsn_stream_session
  SOURCES ${_engine}/stream_session.cpp
  PUBLIC_LIBS tsn_audio_streams)

tsn_library(tsn_feedback_guard
  SOURCES ${_engine}/feedback_guard.cpp
  PUBLIC_LIBS tsn_dsp)

tsn_library(tsn_audio_engine
  SOURCES ${_engine}/audio_engine.cpp
  PUBLIC_LIBS tsn_stream_session tsn_feedback_guard tsn_records Threads::Threads
  PRIVATE_LIBS tsn_noise tsn_platform_audio tsn_infrastructure fmt::fmt)

tsn_library(tsn_preview_stream
  SOURCES ${_engine}/preview_stream.cpp
  PUBLIC_LIBS tsn_dsp tsn_sound_decoder)

tsn_library(tsn_preview_engine
  SOURCES ${_engine}/preview_engine.cpp
  PUBLIC_LIBS tsn_preview_stream tsn_audio_engine tsn_records Threads::Threads
  PRIVATE_LIBS tsn_sound_convert tsn_loudness tsn_audio_host tsn_infrastructure fmt::fmt)

tsn_library(tsn_app_state
  SOURCES ${_engine}/state.cpp
  PUBLIC_LIBS tsn_audio_engine tsn_preview_engine tsn_sound_cache tsn_waveform tsn_records
  PRIVATE_LIBS tsn_noise_watch tsn_audio_host)
