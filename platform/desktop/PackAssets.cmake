# tsn_pack_assets(<target> FOLDER <dir> [DEPENDS <targets>...])
# A static library holding every file of <dir>, Brotli-packed and pulled in with .incbin. It
# defines `const tsn::desktop::PackedTable& <target>_table()`. The pack reruns when a file of the
# folder changes, appears or goes (depfile), or when one of DEPENDS is rebuilt.
function(tsn_pack_assets target)
  cmake_parse_arguments(P "" "FOLDER" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.pack)
  set(symbol ${target})
  add_custom_command(
    OUTPUT ${out}/${symbol}_table.cpp ${out}/${symbol}.S ${out}/${symbol}.bin
    COMMAND tsn-pack-assets ${P_FOLDER} ${out} ${symbol}
    DEPENDS tsn-pack-assets ${P_DEPENDS}
    DEPFILE ${out}/${symbol}.d
    COMMENT "Packing ${P_FOLDER}"
    VERBATIM)
  set_source_files_properties(${out}/${symbol}.S PROPERTIES OBJECT_DEPENDS ${out}/${symbol}.bin)
  add_library(${target} STATIC ${out}/${symbol}_table.cpp ${out}/${symbol}.S)
  target_link_libraries(${target} PUBLIC tsn_desktop_core)
endfunction()
