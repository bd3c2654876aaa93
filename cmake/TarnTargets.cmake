# Helpers that give every target of ours the same warnings and layout.

set(TARN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# The fuzz build (clang) keeps plain includes; -DTARN_TEST_PCH=OFF checks that
# test sources include what they use.
option(TARN_TEST_PCH "Precompile GoogleTest and GMock for the test binaries" ON)
if(TARN_FUZZ)
  set(TARN_TEST_PCH OFF)
endif()

# tarn_library(<name> SOURCES ... [DEPS ...])
function(tarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tarn_test(<name> LABEL <label> SOURCES ... [DEPS ...] [RESOURCE_LOCK ...]
#           [TIMEOUT seconds] [ONE_PROCESS] [LAUNCHER program])
# One GoogleTest binary; every test case in it carries the area label.
# ONE_PROCESS registers the binary as a single CTest test instead of one per
# case, for suites whose fixture is expensive to start (a web engine).
# LAUNCHER runs the binary through a wrapper (listing its tests too), e.g.
# scripts/with-keyring for a private Secret Service. LABEL may name several
# labels together with ONE_PROCESS.
function(tarn_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "TIMEOUT;LAUNCHER" "LABEL;SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")  # shared helpers in tests/support
  # Every test binary answers broker_api() with its loopback fake (tests/support).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarn_test_broker_api GTest::gmock GTest::gtest_main)
  tarn_test_precompile(${name})
  foreach(label IN LISTS ARG_LABEL)
    set_property(GLOBAL APPEND PROPERTY TARN_LABEL_TARGETS_${label} ${name})
    set_property(GLOBAL APPEND PROPERTY TARN_TEST_LABELS ${label})
  endforeach()
  set(props "")
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" ${props})
  else()
    # Listing runs at build time, through the launcher when there is one: a
    # private keyring session on a loaded machine took longer than a minute.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES LABELS ${ARG_LABEL} ${props})
    tarn_label_security_suites(${name} "${ARG_LABEL}")
  endif()
endfunction()

# tarn_label_security_suites(<name> <label>)
# Cases of a discovered binary whose suite name ends in "Security"
# (ThumbnailSecurity.ScanBombIsRefused, also under a parameter prefix) carry the label "security" beside the
# binary's own. The discovered names are known only when CTest reads the
# discovery's output, so a file included after it sets the labels then.
function(tarn_label_security_suites name label)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_security_labels.cmake")
  file(WRITE "${script}"
       "foreach(case IN LISTS ${name}_TESTS)\n"
       "  if(case MATCHES \"^([A-Za-z0-9_]+/)?[A-Za-z0-9_]*Security\\\\.\")\n"
       "    set_tests_properties(\"\${case}\" PROPERTIES LABELS \"${label};security\")\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# tarn_test_precompile(<name>)
# GoogleTest and GMock, which every test source includes, precompiled once for
# all test binaries: the first test binary builds the header and the others
# reuse it. Reuse needs the macros the header looks at defined alike; -pthread
# (defining _REENTRANT) comes with GLib's flags to only some tests, so every
# test compiles with it. A mismatch fails the build (-Winvalid-pch under
# -Werror) rather than parse the headers again unseen.
# Only these two: on this compiler (GCC 12) loading a precompiled header costs
# about as much as parsing it did for the standard library, nlohmann-json,
# asio, GTK and WebKit, measured per source; the test headers gain.
function(tarn_test_precompile name)
  if(NOT TARN_TEST_PCH)
    return()
  endif()
  target_compile_options(${name} PRIVATE -pthread)
  get_property(owner GLOBAL PROPERTY TARN_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${name} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY TARN_TEST_PCH_OWNER ${name})
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# tarn_fuzzer(<name> SOURCES ... CORPUS <folder> [DEPS ...])
# A libFuzzer executable; only defined when TARN_FUZZ is on. It is also a
# CTest test (label "fuzz") that runs the target for TARN_FUZZ_SECONDS from
# the committed seed corpus through scripts/run-fuzzer, which prints the
# input of any finding in hexadecimal.
set(TARN_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz target runs as a test")
function(tarn_fuzzer name)
  if(NOT TARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "tarn_fuzzer(${name}) needs a seed CORPUS folder")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}
           COMMAND "${PROJECT_SOURCE_DIR}/scripts/run-fuzzer" $<TARGET_FILE:${name}> "${ARG_CORPUS}" ${TARN_FUZZ_SECONDS})
  math(EXPR limit "${TARN_FUZZ_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

# tarn_label_targets()
# One target a label, tests_<label>, that builds the test programs carrying
# it (and what they depend on), so that a step running a few labels builds
# only those: ninja -C build tests_util tests_url. Called once, after every
# test is declared.
function(tarn_label_targets)
  get_property(labels GLOBAL PROPERTY TARN_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY TARN_LABEL_TARGETS_${label})
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${targets})
  endforeach()
endfunction()
