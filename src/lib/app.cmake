# The back end's state without a window, and the registration of every area's commands.
#
# An area adds its commands with one line in its own fragment, naming its library, its
# registration function and the header that declares it:
#   set_property(GLOBAL APPEND PROPERTY TSN_COMMAND_GROUPS
#     "tsn_logging|tsn::log::register_log_commands|infrastructure/log_commands.hpp")
# The list is read once the whole tree is configured, so a group may be declared anywhere.
set(_tsn_command_groups_cpp ${CMAKE_CURRENT_BINARY_DIR}/command_groups.cpp)
tsn_library(tsn_app_core
  SOURCES app_core.cpp ${_tsn_command_groups_cpp}
  PUBLIC_LIBS tsn_dispatch tsn_durable_store tsn_setup
  PRIVATE_LIBS tsn_infrastructure tsn_platform_store)

function(tsn_write_command_groups out target)
  get_property(groups GLOBAL PROPERTY TSN_COMMAND_GROUPS)
  set(includes "")
  set(calls "")
  foreach(group ${groups})
    string(REPLACE "|" ";" parts "${group}")
    list(GET parts 0 lib)
    list(GET parts 1 fn)
    list(GET parts 2 header)
    string(APPEND includes "#include \"${header}\"\n")
    string(APPEND calls "    ${fn}(registry);\n")
    target_link_libraries(${target} PUBLIC ${lib})
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated from the TSN_COMMAND_GROUPS of the areas' CMake fragments.
#include \"lib/app_core.hpp\"
@includes@
namespace tsn::lib {

void register_all_commands(Registry& registry) {
@calls@}

}  // namespace tsn::lib
" @ONLY)
endfunction()
# (EVAL fixes the path now: a deferred call's arguments are read when it runs.)
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
  CALL tsn_write_command_groups [[${_tsn_command_groups_cpp}]] tsn_app_core)")
