tsn_library(tsn_onboarding_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records
  PRIVATE_LIBS tsn_durable_store tsn_platform_store tsn_infrastructure)
