tsn_library(tsn_web_preview_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview_commands.cpp
  PUBLIC_LIBS tsn_dispatch tsn_records tsn_web_import
  PRIVATE_LIBS tsn_web_import_commands tsn_web_import_stream tsn_auth tsn_preview_commands tsn_app_state tsn_import_temp
               tsn_infrastructure)
