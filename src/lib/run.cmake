# The packed front end, the compiled-in application context, the run function and the
# `tessarindo` executable (written to the top of the build folder, where scripts/run looks).

set(TSN_WEB_FOLDER "" CACHE PATH "Built web folder packed into the program; empty: the front end's build when present, else the self-test page")
set(TSN_WEB_FOLDER_DEPENDS "" CACHE STRING "Targets that build the packed web folder")
if(TSN_FRONTEND_DIST)
  set(_tsn_frontend_dist ${TSN_FRONTEND_DIST})
else()
  set(_tsn_frontend_dist ${PROJECT_SOURCE_DIR}/frontend/dist/tessarindo/browser)
endif()
set(_tsn_web_depends ${TSN_WEB_FOLDER_DEPENDS})
if(TSN_WEB_FOLDER)
  set(_tsn_web ${TSN_WEB_FOLDER})
elseif(TARGET tsn_frontend)
  set(_tsn_web ${_tsn_frontend_dist})
  list(APPEND _tsn_web_depends tsn_frontend ${TSN_FRONTEND_STAMP})
elseif(EXISTS ${_tsn_frontend_dist}/index.html)
  set(_tsn_web ${_tsn_frontend_dist})
else()
  set(_tsn_web ${PROJECT_SOURCE_DIR}/platform/desktop/selftest)
endif()
message(STATUS "Packed web folder: ${_tsn_web}")
tsn_pack_assets(tsn_web_assets FOLDER ${_tsn_web} DEPENDS ${_tsn_web_depends})

set(TSN_UPDATE_ENDPOINT "https://tessarindo.app/updates/latest.json" CACHE STRING "Update manifest address")
set(TSN_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzk2RURCMTA3MkZDRDRERQpSV1RlMVB4eUVOdHVlZkFTWW1FVDEzYUgxVFVZeUEyd0tXU1o2dWlqMTB2RE9leER1aXQ4NUNOOAo="
  CACHE STRING "Public key of signed updates (Base64 of a minisign public-key file)")

tsn_library(tsn_app_context
  SOURCES app_context.cpp
  PUBLIC_LIBS tsn_desktop_core
  PRIVATE_LIBS tsn_web_assets)
target_compile_definitions(tsn_app_context PRIVATE
  TSN_UPDATE_ENDPOINT="${TSN_UPDATE_ENDPOINT}" TSN_UPDATER_PUBKEY="${TSN_UPDATER_PUBKEY}")

tsn_library(tsn_run
  SOURCES run.cpp
  PUBLIC_LIBS tsn_app_context tsn_desktop_core
  PRIVATE_LIBS tsn_infrastructure)

add_executable(tessarindo main.cpp)
target_link_libraries(tessarindo PRIVATE tsn_run tsn_app_core tsn_onboarding_commands tsn_device_watcher tsn_desktop_gtk tsn_infrastructure
  tsn_app_updater)
set_target_properties(tessarindo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
