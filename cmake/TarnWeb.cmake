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
