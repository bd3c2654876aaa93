# cmake -DWEB_DIR=<web> -P CheckWebPackages.cmake: stops the build with a
# clear message when the interface's npm packages are not installed.
if(NOT EXISTS "${WEB_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR "The interface's packages are missing (${WEB_DIR}/node_modules): run ./scripts/setup first, "
                      "or configure with -DTARN_WEB_DIST=<folder> to embed a prebuilt interface.")
endif()
