# Script mode: writes a C++ file that defines one base::EmbeddedTree.
# Inputs: OUT, BASE, ROOT, FILES ("|"-separated paths relative to BASE),
# NAMESPACE, VARIABLE. Entries are sorted by path in byte order and every
# directory on the way to a file is an entry too.
string(REPLACE "|" ";" files "${FILES}")
set(entries "")
set(dirs "${ROOT}")
foreach(f IN LISTS files)
  get_filename_component(d "${f}" DIRECTORY)
  while(NOT d STREQUAL "" AND NOT d STREQUAL ".")
    list(APPEND dirs "${d}")
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES dirs)
set(all ${dirs} ${files})
list(SORT all)
set(body "")
set(data "")
set(i 0)
foreach(p IN LISTS all)
  list(FIND dirs "${p}" is_dir)
  if(is_dir GREATER -1)
    string(APPEND body "    {\"${p}\", true, {}},\n")
  else()
    file(READ "${BASE}/${p}" hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR n "${n} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
    string(APPEND data "alignas(8) constexpr char d${i}[] = {${chars} 0};\n")
    string(APPEND body "    {\"${p}\", false, {d${i}, ${n}}},\n")
    math(EXPR i "${i} + 1")
  endif()
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${ROOT}/ by EmbedGen.cmake. Do not edit.
#include \"platform/base/fs.h\"

namespace {
${data}
constexpr base::EmbeddedEntry kEntries[] = {
${body}};
}  // namespace

namespace ${NAMESPACE} {
// Declared extern first: a const variable at namespace scope is otherwise
// local to this file.
extern const base::EmbeddedTree ${VARIABLE};
constinit const base::EmbeddedTree ${VARIABLE}{kEntries};
}  // namespace ${NAMESPACE}
")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
