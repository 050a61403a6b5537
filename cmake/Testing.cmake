if(BUILD_TESTING)
  enable_testing()
  include(GoogleTest)
endif()

# frondelle_test(<name> SOURCES ... LIBS ...): one GoogleTest binary, each test registered with
# CTest under the binary's name, so `ctest -R config` runs one subsystem. Nothing without
# BUILD_TESTING.
function(frondelle_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} frondelle_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main frondelle_settings frondelle_warnings)
  # The program that describes the process it runs in (tests/support/probe.cpp).
  target_compile_definitions(${name} PRIVATE FRONDELLE_PROBE="$<TARGET_FILE:frondelle_probe>")
  add_dependencies(${name} frondelle_probe)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()
