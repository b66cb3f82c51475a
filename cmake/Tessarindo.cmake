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

# Precompiled headers: the third-party and standard headers that most units include, built once
# by a donor target per kind of unit (libraries are position-independent code, test executables
# are position-independent executables and see GoogleTest) and reused by every target of that
# kind. GCC reports a header it cannot use (-Winvalid-pch) and parses the unit without it; clang
# fails the unit instead, so its builds parse every header.
option(TSN_PRECOMPILED_HEADERS "Reuse precompiled common headers across the libraries and tests (GCC)" ON)
# The test files of one test executable are compiled a few to a unit, which parses their headers
# and instantiates their shared templates once.
option(TSN_UNITY_TESTS "Compile the files of a test executable a few to a unit" ON)
set(TSN_UNITY_TEST_BATCH 8)
# The tests' own units are compiled to check, not to run fast (what they test is in the
# libraries, built as always); a Debug build keeps its own level.
set(TSN_TEST_OPTIMIZATION -Og CACHE STRING "Optimization flag for the test executables' own units")
set(_tsn_test_opt "$<$<NOT:$<CONFIG:Debug>>:${TSN_TEST_OPTIMIZATION}>")

# Defines the donors once GoogleTest is found (tsn_test reuses the tests' donor).
function(tsn_precompiled_header_donors)
  if(NOT TSN_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  add_library(tsn_pch_library OBJECT ${dir}/empty.cpp)
  target_precompile_headers(tsn_pch_library PRIVATE ${dir}/library.hpp)
  if(TARGET GTest::gtest)
    add_library(tsn_pch_tests OBJECT ${dir}/empty.cpp)
    set_target_properties(tsn_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tsn_pch_tests PRIVATE -fPIE ${_tsn_test_opt})
    target_link_libraries(tsn_pch_tests PRIVATE GTest::gtest)
    target_precompile_headers(tsn_pch_tests PRIVATE ${dir}/tests.hpp)
  endif()
endfunction()

# Reuses the precompiled headers of `donor` in the C++ units of `target`.
function(tsn_reuse_precompiled_headers target donor)
  if(TARGET ${donor})
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# tsn_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(tsn_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  # The donor has C++ headers only, which a library with C units cannot reuse.
  list(FILTER L_SOURCES INCLUDE REGEX "\\.c$")
  if(NOT L_SOURCES)
    tsn_reuse_precompiled_headers(${name} tsn_pch_library)
  endif()
endfunction()

# tsn_test(name SOURCES ... LIBS ... LABELS ... [ENVIRONMENT ...] [OWN_UNITS ...])
# A GoogleTest executable whose tests are registered one by one with CTest. OWN_UNITS are sources
# compiled apart from the others (their file-local names clash with another file's).
function(tsn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;OWN_UNITS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tsn_test_overrides GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${_tsn_test_opt})
  tsn_reuse_precompiled_headers(${name} tsn_pch_tests)
  if(TSN_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TSN_UNITY_TEST_BATCH})
    if(T_OWN_UNITS)
      set_source_files_properties(${T_OWN_UNITS} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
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
