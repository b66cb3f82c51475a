tsn_library(tsn_tool_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  PUBLIC_LIBS tsn_records
  PRIVATE_LIBS tsn_platform_process tsn_infrastructure fmt::fmt)
