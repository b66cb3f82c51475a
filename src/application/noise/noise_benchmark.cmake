# Noise-suppression benchmark and its store ("noise-benchmarks.json").
tsn_library(tsn_noise_benchmark
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/noise_benchmark.cpp
  PUBLIC_LIBS tsn_noise tsn_durable_store tsn_records
  PRIVATE_LIBS tsn_audio_host tsn_infrastructure fmt::fmt)
