# System libraries, all from Debian 12 packages (see scripts/debian-packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0>=2.74 gio-2.0 gobject-2.0)
# The window shell: script message replies need WebKitGTK 2.40; response
# headers of the app scheme go through libsoup 3.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1>=2.40 libsoup-3.0)
# GModule's flags ask for every symbol of the program in its dynamic table
# (for GtkBuilder's signal lookup by name). Nothing here looks a symbol of the
# program up at run time, and thousands of exported names only slow loading.
get_target_property(_tarn_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(_tarn_webkit_link_options)
  list(REMOVE_ITEM _tarn_webkit_link_options "-Wl,--export-dynamic" "-rdynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${_tarn_webkit_link_options}")
endif()
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# The log scrubbers' patterns: matching time linear in the text.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The Secret Service client (libsecret 0.20, Debian 12).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1>=0.20)

# Standalone asio is header-only; it has no CMake package of its own.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tarn_asio INTERFACE)
target_include_directories(tarn_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
# asio picks aligned_alloc or operator new for its recycled memory by whether
# the standard library's configuration was seen before its own; files that
# include asio first would free with the other family than files that do not.
# One choice for every file.
target_compile_definitions(tarn_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(tarn_asio INTERFACE Threads::Threads)

find_package(GTest REQUIRED)
include(GoogleTest)

# The update artifact's archive walk (gzip and tar only).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
