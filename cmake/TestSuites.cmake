# CTest entries for a GoogleTest program: one entry per test suite, each
# running all the suite's tests in one process, instead of one process per
# test. Process starts (above all under the sanitizers, which map their
# shadow memory in every process) were a large part of a test run.
#
# The suites are listed after each build of the program (it is run with
# --gtest_list_tests) into <target>_suites.cmake, which CTest includes. Each
# entry writes its results as JSON into TOLVANE_TEST_RESULTS, from which
# scripts/test.sh counts the tests that ran.
#
# tolvane_test_suites(<target> [ALONE <Suite.Test>...] [NORMAL_ONLY <pattern>...]
#                     [TIMEOUT <s>]):
# ALONE names tests that need a process of their own (each says why where it
# is listed); they run as entries of their own, and their suite runs without
# them. NORMAL_ONLY names tests (gtest filter patterns) that the sanitizer
# build leaves out: tests whose point is a real peer or reference tool, whose
# code paths other tests run under the sanitizers (docs/build.md says which).

set(TOLVANE_TEST_RESULTS ${CMAKE_BINARY_DIR}/test-results)

function(tolvane_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIMEOUT" "ALONE;NORMAL_ONLY")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  string(REPLACE ";" ":" _alone "${ARG_ALONE}")
  set(_skip "")
  if(TOLVANE_SANITIZE)
    string(REPLACE ";" ":" _skip "${ARG_NORMAL_ONLY}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
            -D PROGRAM=$<TARGET_FILE:${target}>
            -D TARGET=${target}
            -D OUT=${_file}
            -D RESULTS=${TOLVANE_TEST_RESULTS}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -D TIMEOUT=${ARG_TIMEOUT}
            -D "ALONE=${_alone}"
            -D "SKIP=${_skip}"
            -P ${CMAKE_SOURCE_DIR}/cmake/ListTestSuites.cmake
    BYPRODUCTS ${_file}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()
