tsn_library(tsn_app_updater
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_updater.cpp
  PUBLIC_LIBS tsn_records
  PRIVATE_LIBS tsn_platform_process tsn_binary_manager tsn_app_context tsn_infrastructure PkgConfig::TSN_TOOLS_DEPS)
