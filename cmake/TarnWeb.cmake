# The interface's build pipeline: contracts and web/dist turned into C++.
# Node runs the generators (built-in modules only); npm packages are needed
# only to build web/ itself, which `./scripts/setup` installs.

find_program(TARN_NODE node REQUIRED)
set(TARN_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(TARN_WEB_DIR "${PROJECT_SOURCE_DIR}/web")

# tarn_asset_table(<target> NAME <name> DIST <dir> DEPENDS <files...>)
# A static library defining tarn::app::generated::<name>(), the asset table of
# the built interface in <dir>; its header is "<name>.hpp".
function(tarn_asset_table target)
  cmake_parse_arguments(ARG "" "NAME;DIST" "DEPENDS" ${ARGN})
  set(out "${TARN_GENERATED_DIR}/assets")
  add_custom_command(
    OUTPUT "${out}/${ARG_NAME}.cpp" "${out}/${ARG_NAME}.hpp"
    COMMAND "${TARN_NODE}" "${TARN_WEB_DIR}/scripts/gen-assets.mjs"
            --dist "${ARG_DIST}" --out "${out}" --name "${ARG_NAME}"
    DEPENDS ${ARG_DEPENDS} "${TARN_WEB_DIR}/scripts/gen-assets.mjs" "${TARN_WEB_DIR}/scripts/assets-lib.mjs"
    COMMENT "Embedding ${ARG_DIST} as ${ARG_NAME}"
    VERBATIM)
  add_library(${target} STATIC "${out}/${ARG_NAME}.cpp")
  target_compile_options(${target} PRIVATE ${TARN_WARNINGS})
  target_include_directories(${target} PUBLIC "${out}")
  target_link_libraries(${target} PUBLIC tarn_context)
endfunction()

# tarn_web_tests(LABEL <label> [VITEST <files...>] [VITEST_TZ <files...>] [BROWSER <file> [TIMEOUT <s>]])
# Registers an interface issue's web tests as CTest entries under <label>:
# one entry per Vitest file (paths relative to web/); VITEST_TZ files run
# twice, with TZ=UTC and with TZ=America/Los_Angeles; the browser file runs
# with `node --test` against the interface this build embeds, saving its
# screenshots to <build>/web-shots/<label>/ unless TARN_WEB_SHOTS says
# otherwise; TIMEOUT (600 s unless given) bounds the browser file. The
# interface's packages come from `./scripts/setup`.
function(tarn_web_tests)
  cmake_parse_arguments(ARG "" "LABEL;BROWSER;TIMEOUT" "VITEST;VITEST_TZ" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(vitest "${TARN_WEB_DIR}/node_modules/.bin/vitest")
  # The generated TypeScript tables first: cheap, and rewritten only on change.
  set(contracts "${TARN_NODE}" "${TARN_WEB_DIR}/scripts/gen-contracts.mjs" --ts "${TARN_WEB_DIR}/src/generated")
  function(tarn_web_vitest name file tz)
    add_test(NAME ${name}
      COMMAND sh -c "\"$0\" \"$1\" \"$2\" \"$3\" && exec \"$4\" run --reporter=default \"$5\""
              ${contracts} "${vitest}" "${file}"
      WORKING_DIRECTORY "${TARN_WEB_DIR}")
    set(env "NO_COLOR=1")
    if(tz)
      list(APPEND env "TZ=${tz}")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" ENVIRONMENT "${env}" TIMEOUT 300)
  endfunction()
  foreach(file IN LISTS ARG_VITEST)
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" id "${file}")
    tarn_web_vitest("vitest_${id}" "${file}" "")
  endforeach()
  foreach(file IN LISTS ARG_VITEST_TZ)
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" id "${file}")
    tarn_web_vitest("vitest_${id}_utc" "${file}" "UTC")
    tarn_web_vitest("vitest_${id}_los_angeles" "${file}" "America/Los_Angeles")
  endforeach()
  if(ARG_BROWSER)
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" id "${ARG_BROWSER}")
    add_test(NAME "browser_${id}"
      COMMAND "${TARN_NODE}" --test --test-concurrency=1 --test-reporter=spec "${ARG_BROWSER}"
      WORKING_DIRECTORY "${TARN_WEB_DIR}")
    set(shots "$ENV{TARN_WEB_SHOTS}")
    if(NOT shots)
      set(shots "${CMAKE_BINARY_DIR}/web-shots/${ARG_LABEL}")
    endif()
    set_tests_properties("browser_${id}" PROPERTIES
      LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK chromium
      ENVIRONMENT "TARN_WEB_DIST=${TARN_WEB_DIST_DIR};TARN_WEB_SHOTS=${shots};NO_COLOR=1")
  endif()
endfunction()
