# Shared build helpers.

# Adds each listed directory that has a CMakeLists.txt.
macro(tsn_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# Adds every child directory of `parent` that has a CMakeLists.txt, in name order.
# tsn_add_children(parent [BINARY_SUFFIX suffix]): with a suffix, a child builds in
# <build>/<parent>/<child><suffix>, which leaves <build>/<parent>/<child> free for its executable.
macro(tsn_add_children parent)
  cmake_parse_arguments(_tsn_children "" "BINARY_SUFFIX" "" ${ARGN})
  file(GLOB _tsn_children RELATIVE ${PROJECT_SOURCE_DIR}/${parent} ${PROJECT_SOURCE_DIR}/${parent}/*)
  list(SORT _tsn_children)
  foreach(child ${_tsn_children})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt)
      add_subdirectory(${parent}/${child} ${PROJECT_BINARY_DIR}/${parent}/${child}${_tsn_children_BINARY_SUFFIX})
    endif()
  endforeach()
endmacro()

# tsn_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(tsn_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# tsn_test(name SOURCES ... LIBS ... LABELS ... [ENVIRONMENT ...])
# A GoogleTest executable whose tests are registered one by one with CTest.
function(tsn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tsn_test_overrides GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels and environment are lists, which the discovery's own PROPERTIES would flatten; set them
  # on the discovered tests from an include file that runs after the discovery's.
  set(_env "TSN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${T_ENVIRONMENT})
  set(_props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${_props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\" ENVIRONMENT \"${_env}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_props})
endfunction()
