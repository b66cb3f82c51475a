tsn_library(tsn_sync_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/requests.cpp
  PUBLIC_LIBS Threads::Threads)
