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
  if(WIN32)
    frondelle_windows_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} frondelle_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main frondelle_settings frondelle_warnings)
  # The program that describes the process it runs in (tests/support/probe.cpp).
  target_compile_definitions(${name} PRIVATE FRONDELLE_PROBE="$<TARGET_FILE:frondelle_probe>")
  add_dependencies(${name} frondelle_probe)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()

# The Windows build's tests run under Wine (cmake/mingw-w64.cmake names it as the emulator), one
# CTest test per binary, since every start of Wine costs a little; in a Wine prefix of the build's
# own, quiet and asking for no downloads. The binaries and the probe they start
# (tests/support/windows_probe.cpp) sit in one folder, where the tests find it beside themselves.
if(WIN32 AND BUILD_TESTING)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_executable(frondelle_windows_probe ${PROJECT_SOURCE_DIR}/tests/support/windows_probe.cpp)
  target_link_options(frondelle_windows_probe PRIVATE -municode)
  target_link_libraries(frondelle_windows_probe PRIVATE frondelle_settings frondelle_warnings)
endif()

function(frondelle_windows_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main frondelle_settings
                                        frondelle_warnings)
  add_dependencies(${name} frondelle_windows_probe)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT
    "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
endfunction()
