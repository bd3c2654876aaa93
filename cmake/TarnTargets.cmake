# Helpers that give every target of ours the same warnings and layout.

set(TARN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# tarn_library(<name> SOURCES ... [DEPS ...])
function(tarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tarn_test(<name> LABEL <label> SOURCES ... [DEPS ...] [RESOURCE_LOCK ...])
# One GoogleTest binary; every test case in it carries the area label.
function(tarn_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(props LABELS ${ARG_LABEL})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
