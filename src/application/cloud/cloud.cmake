find_package(CURL REQUIRED)
tsn_library(tsn_cloud_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client.cpp ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  PUBLIC_LIBS tsn_records Threads::Threads
  PRIVATE_LIBS tsn_infrastructure CURL::libcurl)
