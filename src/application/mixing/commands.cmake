tsn_library(tsn_mixing_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_app_state tsn_records
  PRIVATE_LIBS tsn_noise_commands tsn_noise_benchmark tsn_infrastructure)
