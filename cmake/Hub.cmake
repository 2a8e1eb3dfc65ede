# hub_library(<name> SOURCES ... [DEPS ...])
# One static library per namespace; includes are root-relative.
#
# A library's headers are reachable only from itself and from what links
# it: each library exports an include directory of its own in the build
# tree, build/include/<name>, which holds a link for each header of the
# folders of its sources, under the header's root-relative path
# (build/include/httpd/platform/http/form.h -> platform/http/form.h). A
# file that includes a header of a library it does not depend on, directly
# or through its dependencies, does not compile. Headers are listed with
# CONFIGURE_DEPENDS, so a new header is linked by the next build.
function(hub_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  set(include_dir "${PROJECT_BINARY_DIR}/include/${name}")
  file(REMOVE_RECURSE "${include_dir}")
  set(folders "")
  foreach(src IN LISTS L_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(GET abs PARENT_PATH folder)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    file(GLOB headers CONFIGURE_DEPENDS "${folder}/*.h")
    foreach(header IN LISTS headers)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${header}")
      cmake_path(GET rel PARENT_PATH rel_dir)
      file(MAKE_DIRECTORY "${include_dir}/${rel_dir}")
      file(CREATE_LINK "${header}" "${include_dir}/${rel}" SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${name} PUBLIC "${include_dir}")
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# hub_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest binary per library; every TEST becomes a CTest test.
function(hub_test name)
  if(NOT HUB_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SERIAL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the build (the hub binary) through HUB_BUILD_DIR.
  if(T_SERIAL)
    # SERIAL <gtest filter>: the tests it names measure what the hub keeps
    # up with while it has the CPUs to itself (a bound that a machine full
    # of other tests would break, not the hub); CTest runs them alone.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_SERIAL}"
      PROPERTIES ENVIRONMENT "HUB_BUILD_DIR=${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_SERIAL}"
      PROPERTIES ENVIRONMENT "HUB_BUILD_DIR=${PROJECT_BINARY_DIR}" RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "HUB_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# hub_warnings_as_errors(<dir> EXCLUDE <folder>...)
# Adds -Werror to every target that compiles code, defined in <dir> or
# below it, except in the excluded folders (root-relative). Third-party
# headers come in through imported targets, as system headers, so only
# the project's own code is held to it.
function(hub_warnings_as_errors dir)
  cmake_parse_arguments(W "" "" "EXCLUDE" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  foreach(excluded IN LISTS W_EXCLUDE)
    if(rel STREQUAL excluded OR rel MATCHES "^${excluded}/")
      return()
    endif()
  endforeach()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    hub_warnings_as_errors("${sub}" EXCLUDE ${W_EXCLUDE})
  endforeach()
endfunction()
