tsn_library(tsn_web_import_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records tsn_web_import
  PRIVATE_LIBS tsn_import_temp tsn_auth tsn_cloud_client tsn_infrastructure)
