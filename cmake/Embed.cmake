# hub_embed(<target> NAMESPACE <ns> VARIABLE <name> BASE <dir> ROOT <subdir>)
#
# Compiles the folder <dir>/<subdir> into <target> as a read-only file tree:
# the variable <ns>::<name> is a base::EmbeddedTree whose root holds the
# single directory <subdir>. Files are listed at configure time with
# CONFIGURE_DEPENDS, so a file added to the folder is picked up by the next
# build without touching any CMake file.
function(hub_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;VARIABLE;BASE;ROOT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${E_BASE}"
       "${E_BASE}/${E_ROOT}/*")
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAMESPACE}_${E_VARIABLE}.cpp")
  set(abs "")
  foreach(f IN LISTS files)
    list(APPEND abs "${E_BASE}/${f}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}"
            "-DOUT=${out}" "-DBASE=${E_BASE}" "-DROOT=${E_ROOT}"
            "-DFILES=${files_arg}" "-DNAMESPACE=${E_NAMESPACE}"
            "-DVARIABLE=${E_VARIABLE}"
            -P "${HUB_CMAKE_DIR}/EmbedGen.cmake"
    DEPENDS ${abs} "${HUB_CMAKE_DIR}/EmbedGen.cmake"
    COMMENT "Embedding ${E_ROOT}/ as ${E_NAMESPACE}::${E_VARIABLE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
