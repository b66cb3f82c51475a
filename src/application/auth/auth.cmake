# Account sign-in: the stored session, the sign-in flow and token refresh, and their commands.
find_package(CURL REQUIRED)
pkg_check_modules(TSN_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
tsn_library(tsn_token_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_store.cpp
  PUBLIC_LIBS tsn_records
  PRIVATE_LIBS tsn_platform_credentials tsn_platform_store tsn_infrastructure)
tsn_library(tsn_auth
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth.cpp
  PUBLIC_LIBS tsn_token_store tsn_cloud_client tsn_dispatch Threads::Threads
  PRIVATE_LIBS tsn_infrastructure PkgConfig::TSN_HTTPLIB)
tsn_library(tsn_auth_command_handlers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_auth tsn_dispatch)
tsn_library(tsn_auth_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_sync.cpp
  PUBLIC_LIBS tsn_auth_command_handlers
  PRIVATE_LIBS tsn_sync_commands)
