# The log and crash-report commands.
tsn_library(tsn_log_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_infrastructure tsn_records)
