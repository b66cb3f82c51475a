tsn_library(tsn_sync_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine.cpp ${CMAKE_CURRENT_LIST_DIR}/profiles.cpp
  PUBLIC_LIBS tsn_records Threads::Threads
  PRIVATE_LIBS tsn_infrastructure)
tsn_library(tsn_sync_scheduler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
  PUBLIC_LIBS tsn_sync_requests Threads::Threads)
tsn_library(tsn_sync_local
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local.cpp
  PUBLIC_LIBS tsn_sync_engine tsn_sync_local_changes tsn_dispatch
  PRIVATE_LIBS tsn_durable_store tsn_platform_store tsn_app_state tsn_shortcuts tsn_onboarding_commands tsn_infrastructure)
find_package(OpenSSL REQUIRED)
tsn_library(tsn_sync_cycle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cycle.cpp ${CMAKE_CURRENT_LIST_DIR}/local_files.cpp
  PUBLIC_LIBS tsn_sync_engine tsn_cloud_client
  PRIVATE_LIBS tsn_sound_files tsn_picture_check tsn_infrastructure OpenSSL::Crypto)
tsn_library(tsn_sync_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  PUBLIC_LIBS tsn_sync_engine tsn_sync_cycle tsn_sync_scheduler tsn_sync_local_changes tsn_dispatch
  PRIVATE_LIBS tsn_sync_local tsn_sync_requests tsn_auth tsn_durable_store tsn_platform_store tsn_infrastructure)
