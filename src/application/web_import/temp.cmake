tsn_library(tsn_import_temp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/temp.cpp
  PRIVATE_LIBS tsn_infrastructure)
