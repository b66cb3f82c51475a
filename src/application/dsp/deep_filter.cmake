# DeepFilterNet3: our runtime, with the model's weights built in from the folder that holds them
# (-DTSN_DEEPFILTER_MODEL_DIR=...; by default ../shared/models/deepfilternet3 beside the source tree).
# A build meant to have them stops when they are not there: only -DTSN_WITHOUT_DEEPFILTER=ON, or an
# empty -DTSN_DEEPFILTER_MODEL_DIR=, builds without, and then the runtime refuses to load. The six
# files must have the digests below, which the folder's SHA256SUMS must list too.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

option(TSN_WITHOUT_DEEPFILTER "Build without the DeepFilterNet3 weights (no Advanced noise suppression)" OFF)
set(_dfn_doc "Folder with the DeepFilterNet3 OpenVINO IR files to build in; empty builds without them")
if(TSN_WITHOUT_DEEPFILTER)
  # Not cached while the option is on, so that turning it off looks for the weights again.
  unset(TSN_DEEPFILTER_MODEL_DIR CACHE)
elseif(NOT DEFINED CACHE{TSN_DEEPFILTER_MODEL_DIR})
  set(_dfn_default ${PROJECT_SOURCE_DIR}/../shared/models/deepfilternet3)
  if(NOT EXISTS ${_dfn_default})
    get_filename_component(_dfn_default ${_dfn_default} ABSOLUTE)
    message(FATAL_ERROR "The DeepFilterNet3 weights are not at ${_dfn_default}: give their folder with "
      "-DTSN_DEEPFILTER_MODEL_DIR=/path/to/deepfilternet3, or build without Advanced noise suppression "
      "with -DTSN_WITHOUT_DEEPFILTER=ON")
  endif()
  get_filename_component(_dfn_default ${_dfn_default} REALPATH)
  set(TSN_DEEPFILTER_MODEL_DIR "${_dfn_default}" CACHE PATH "${_dfn_doc}")
endif()

set(_dfn_files enc.xml enc.bin erb_dec.xml erb_dec.bin df_dec.xml df_dec.bin)
set(_dfn_sha256_enc.xml e7ed0095c493974b79fb030aa9945d6821bdbac090eb95aca7e2de779f1348dd)
set(_dfn_sha256_enc.bin fa1ed5feb4dd234e051188a2cda6c6f6efabefd87404cbae20fe6c9913dc9838)
set(_dfn_sha256_erb_dec.xml b4e1fc737d3c1176a7536202e8e55c7d76fabbccf4a7d96467a08f6b77d5a5f8)
set(_dfn_sha256_erb_dec.bin d5e9dc11c071f72b343d5af5d344a504a903347d455952e8d4027da3ab47e792)
set(_dfn_sha256_df_dec.xml a47990895104c911d602e59220b66b0524d403fdfbafb549b992ea8d9708d195)
set(_dfn_sha256_df_dec.bin 7bd50b92ae1c6175be9ddb3e8cf7f81b65b95223957bcd558cb2c6ef281aa435)

set(_dfn_sources deep_filter_net.cpp kernels.cpp deep_filter_weights.cpp)
set(_dfn_embedded OFF)
if(TSN_DEEPFILTER_MODEL_DIR)
  set(_dir ${TSN_DEEPFILTER_MODEL_DIR})
  if(NOT EXISTS ${_dir}/SHA256SUMS)
    message(FATAL_ERROR "TSN_DEEPFILTER_MODEL_DIR=${_dir} has no SHA256SUMS")
  endif()
  file(STRINGS ${_dir}/SHA256SUMS _sums)
  set(_asm ".section .rodata\n")
  foreach(_f ${_dfn_files})
    if(NOT EXISTS ${_dir}/${_f})
      message(FATAL_ERROR "TSN_DEEPFILTER_MODEL_DIR=${_dir} has no ${_f}")
    endif()
    set(_listed "")
    foreach(_line ${_sums})
      if(_line MATCHES "^([0-9a-f]+) [ *]?(.+)$" AND CMAKE_MATCH_2 STREQUAL _f)
        set(_listed ${CMAKE_MATCH_1})
      endif()
    endforeach()
    file(SHA256 ${_dir}/${_f} _actual)
    if(NOT _listed STREQUAL _dfn_sha256_${_f})
      message(FATAL_ERROR "${_dir}/SHA256SUMS does not list the DeepFilterNet3 ${_f} this build reads")
    endif()
    if(NOT _actual STREQUAL _dfn_sha256_${_f})
      message(FATAL_ERROR "${_dir}/${_f} does not match its SHA-256 (${_actual}, expected ${_dfn_sha256_${_f}})")
    endif()
    string(REPLACE "." "_" _sym tsn_dfn3_${_f})
    string(APPEND _asm "    .balign 64\n    .global ${_sym}\n    .global ${_sym}_end\n${_sym}:\n"
                       "    .incbin \"${_dir}/${_f}\"\n${_sym}_end:\n")
    list(APPEND _dfn_inputs ${_dir}/${_f})
  endforeach()
  string(APPEND _asm "    .section .note.GNU-stack,\"\",@progbits\n")
  # A changed file runs the check again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_dir}/SHA256SUMS ${_dfn_inputs})
  set(_dfn_s ${CMAKE_CURRENT_BINARY_DIR}/deep_filter_weights.S)
  file(WRITE ${_dfn_s}.in "${_asm}")
  configure_file(${_dfn_s}.in ${_dfn_s} COPYONLY)
  set_source_files_properties(${_dfn_s} PROPERTIES OBJECT_DEPENDS "${_dfn_inputs}")
  list(APPEND _dfn_sources ${_dfn_s})
  set(_dfn_embedded ON)
  message(STATUS "DeepFilterNet3 weights built in from ${_dir}")
else()
  message(STATUS "DeepFilterNet3 weights not built in: Advanced noise suppression is not available")
endif()

tsn_library(tsn_deep_filter
  SOURCES ${_dfn_sources}
  PUBLIC_LIBS tsn_records
  PRIVATE_LIBS PkgConfig::EXPAT PkgConfig::KISSFFT)
# The network runs every 10 ms beside the audio: optimised in every build type.
set_source_files_properties(deep_filter_net.cpp kernels.cpp PROPERTIES COMPILE_OPTIONS "-O3")
if(_dfn_embedded)
  target_compile_definitions(tsn_deep_filter PRIVATE TSN_DEEPFILTER_EMBEDDED=1)
endif()
