# Shared helpers for the project's targets.

# Warnings for the project's own code; third-party headers come in as SYSTEM.
add_library(kavel_warnings INTERFACE)
target_compile_options(kavel_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)

set(KAVEL_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/../tests/lsan.supp)

# kavel_add_gtest(NAME SOURCES a.cpp ... [LIBS lib ...] [TIMEOUT seconds] [LABELS ...])
# One GoogleTest executable registered as one CTest test with a timeout, so no test can hang the run.
function(kavel_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT TARGET GTest::gtest)
    find_package(GTest REQUIRED)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads kavel_warnings)
  target_compile_definitions(${name} PRIVATE KAVEL_BIN_DIR="${KAVEL_OUTPUT_DIR}"
                             KAVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  kavel_test_properties(${name} ${ARG_TIMEOUT} "${ARG_LABELS}")
endfunction()

# kavel_add_script_test(NAME COMMAND cmd args... [TIMEOUT seconds] [LABELS ...])
# A test driven by a shell script (window, sound, multi-process); it gets the build's bin folder
# as KAVEL_BIN_DIR and the source tree as KAVEL_SOURCE_DIR.
function(kavel_add_script_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  kavel_test_properties(${name} ${ARG_TIMEOUT} "${ARG_LABELS}")
endfunction()

function(kavel_test_properties name timeout labels)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "KAVEL_BIN_DIR=${KAVEL_OUTPUT_DIR};KAVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};LSAN_OPTIONS=suppressions=${KAVEL_LSAN_SUPPRESSIONS}:print_suppressions=0;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(WIN32)
    # Under wine, in the test run's own prefix (tests/windows: the fixture wine_prefix).
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${KAVEL_WINE_ENVIRONMENT})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix)
    list(APPEND labels wine)
  endif()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# kavel_add_fuzz(NAME SOURCES a.cpp ... [LIBS lib ...] [SECONDS n])
# A libFuzzer target (clang, KAVEL_FUZZ builds only), registered as a CTest test that runs it for
# a short time over its seed corpus fuzz/corpus/NAME. New inputs go to a copy in the build tree;
# a finding worth keeping is added to the seed corpus by hand.
function(kavel_add_fuzz name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 15)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kavel_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -timeout=10
                   -print_final_stats=1 ${work} ${seeds})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# kavel_install_program(TARGET)
# A program of the install tree: PREFIX/bin/TARGET with its man page packaging/man/TARGET.1.
# One more tool is this one line in its CMakeLists.txt and its page in packaging/man.
function(kavel_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  kavel_install_man_page(${target})
endfunction()

# kavel_install_man_page(NAME)
# Installs packaging/man/NAME.1 compressed (as Debian keeps man pages) under share/man/man1.
function(kavel_install_man_page name)
  set(page ${PROJECT_SOURCE_DIR}/packaging/man/${name}.1)
  if(NOT EXISTS ${page})
    message(WARNING "${name} has no man page: write packaging/man/${name}.1")
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/man/${name}.1.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND sh -c "gzip -9nc '${page}' > '${out}'"
                     DEPENDS ${page} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
