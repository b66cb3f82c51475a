find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
tsn_library(tsn_web_import
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/urls.cpp ${CMAKE_CURRENT_LIST_DIR}/download.cpp
          ${CMAKE_CURRENT_LIST_DIR}/downloads.cpp ${CMAKE_CURRENT_LIST_DIR}/resolver.cpp ${CMAKE_CURRENT_LIST_DIR}/search.cpp ${CMAKE_CURRENT_LIST_DIR}/tools.cpp ${CMAKE_CURRENT_LIST_DIR}/ytdlp.cpp
  PUBLIC_LIBS tsn_records Threads::Threads
  PRIVATE_LIBS tsn_binary_manager tsn_tool_process tsn_sound_import tsn_infrastructure CURL::libcurl OpenSSL::Crypto fmt::fmt)

tsn_library(tsn_web_import_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_fetch.cpp
  PUBLIC_LIBS tsn_web_import tsn_preview_stream)
