# The setup step and the engine-event forwarder.
tsn_library(tsn_setup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup.cpp ${CMAKE_CURRENT_LIST_DIR}/event_forwarder.cpp
  PUBLIC_LIBS tsn_dispatch tsn_audio_engine
  PRIVATE_LIBS tsn_app_state tsn_durable_store tsn_shortcuts tsn_onboarding_commands tsn_device_watcher
               tsn_noise_benchmark tsn_virtual_cable_commands tsn_import_temp tsn_binary_manager tsn_web_import_commands tsn_sync_commands tsn_platform_store tsn_infrastructure)
