tsn_library(tsn_shortcuts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_platform_shortcuts tsn_dispatch tsn_records tsn_infrastructure
  PRIVATE_LIBS tsn_platform_store)
