tsn_library(tsn_sync_local_changes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_changes.cpp
  PUBLIC_LIBS tsn_records Threads::Threads)
