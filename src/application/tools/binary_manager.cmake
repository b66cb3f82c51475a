find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TSN_TOOLS_DEPS REQUIRED IMPORTED_TARGET libarchive libsodium)
tsn_library(tsn_binary_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/binary_manager.cpp ${CMAKE_CURRENT_LIST_DIR}/ytdlp_install.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  PUBLIC_LIBS tsn_records tsn_dispatch
  PRIVATE_LIBS tsn_infrastructure tsn_platform_store CURL::libcurl PkgConfig::TSN_TOOLS_DEPS fmt::fmt)
