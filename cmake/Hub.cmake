# hub_library(<name> SOURCES ... [DEPS ...])
# One static library per namespace; includes are root-relative.
function(hub_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# hub_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest binary per library; every TEST becomes a CTest test.
function(hub_test name)
  if(NOT HUB_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the build (the hub binary) through HUB_BUILD_DIR.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HUB_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
