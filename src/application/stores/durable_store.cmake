# Crash-safe JSON stores and their two commands.
tsn_library(tsn_durable_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/durable_store.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_platform_store tsn_infrastructure)
