# Noise filter: the five noise-suppression modes, the model worker thread and the two neural
# denoisers over their runtime interfaces.
tsn_library(tsn_noise
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/model_status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/realtime_rest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inference.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deep_filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dpdfnet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/noise_filter.cpp
  PUBLIC_LIBS tsn_dsp tsn_deep_filter tsn_rnnoise tsn_silero tsn_voice_gate tsn_echo_canceller tsn_records
  PRIVATE_LIBS tsn_audio_host tsn_infrastructure PkgConfig::KISSFFT)
