# What keeps a clean build short on a small machine.
#
# The compiler cache, when ccache is installed. The build sets ccache's
# options itself, through the launcher, so that every clone of the project
# shares one cache whatever the caller's environment says: CI's fresh clone
# in another folder hits what the developer's build stored.
#
# - CCACHE_BASEDIR: paths under the source root enter the cache keys relative
#   to the compiling folder, so the clone's folder name drops out of them.
# - CCACHE_NOHASHDIR: with debug information the compiling folder would
#   otherwise be part of every key. An object taken from another clone's
#   build names that clone's folder in its debug information.
# - CCACHE_SLOPPINESS: what ccache needs to cache sources compiled with a
#   precompiled header (it cannot see the #defines or time macros inside
#   one; the header's contents are hashed all the same). The precompiled
#   header is written just before its users compile, so its fresh time
#   stamps must not turn the cache off for them either.
# - CCACHE_DEPEND: the keys come from the compiler's own dependency list
#   instead of a second preprocessor run on every miss.
# - CCACHE_MAXSIZE: room for the three builds of CI (the program, the
#   sanitizer build, the fuzz targets) without one pushing another out.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND}" -E env
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
      CCACHE_NOHASHDIR=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      CCACHE_DEPEND=1
      CCACHE_MAXSIZE=12G
      "${CCACHE_PROGRAM}")
endif()

# Split debug information: each object's debug sections go to a .dwo file
# beside it and the linker copies only a small skeleton into the program.
# The 100-odd test programs each link the static libraries, so with the
# debug information inside them one build folder grew past 16 GB and linking
# was a large share of a clean build. The debug information itself is as
# full as before (gdb reads the .dwo files); the fuzz build keeps its own.
if(NOT TARN_FUZZ)
  add_compile_options(-gsplit-dwarf)
endif()

# The linker: lld links our programs, heavy with debug information, several
# times faster than the default one. Where it is missing the default serves.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TARN_HAVE_LLD)
if(TARN_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # With split debug information g++ 12 always writes name tables for a
  # debugger's index into every object (-gno-pubnames does not stop it); they
  # were two thirds of every program, and gdb finds its way without them.
  # What debug information stays in a program (addresses and line tables) is
  # compressed as it is written. A test program went from 280 MB to 20 MB.
  if(NOT TARN_FUZZ)
    add_link_options("-Wl,-T,${PROJECT_SOURCE_DIR}/cmake/drop-debug-names.ld" -Wl,--compress-debug-sections=zlib)
  endif()
endif()

# Thin static libraries: an archive names its objects instead of holding a
# second copy of each.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
