# Lays out the stand-in runtime for the tarnagent_standin program and writes
# the trust that program is built with.
#   -DPYTHON=... -DFIXTURES=<tests/core/fixtures> -DRUNTIME=<...>/lib/tarnagent/runtime -DHEADER=<header>
# The runtime gets the stand-in core as tarnagentd/tarnagentd (with
# standins.py beside it) and is sealed;
# the header holds the seal's digest and the building user's uid.
file(REMOVE_RECURSE "${RUNTIME}")
file(MAKE_DIRECTORY "${RUNTIME}/tarnagentd")
file(COPY_FILE "${FIXTURES}/tarnagentd.py" "${RUNTIME}/tarnagentd/tarnagentd")
# Its stand-ins mode, imported only when a scenario asks for it.
file(COPY_FILE "${FIXTURES}/standins.py" "${RUNTIME}/tarnagentd/standins.py")
file(CHMOD "${RUNTIME}/tarnagentd/tarnagentd" PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The runtime check refuses folders that others may write to.
get_filename_component(lib_dir "${RUNTIME}" DIRECTORY)
get_filename_component(lib_parent "${lib_dir}" DIRECTORY)
get_filename_component(standin_dir "${lib_parent}" DIRECTORY)
foreach(dir "${RUNTIME}" "${RUNTIME}/tarnagentd" "${lib_dir}" "${lib_parent}" "${standin_dir}")
  file(CHMOD "${dir}" PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
execute_process(COMMAND "${PYTHON}" "${FIXTURES}/seal_runtime.py" "${RUNTIME}"
                OUTPUT_VARIABLE digest OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE sealed)
if(NOT sealed EQUAL 0 OR NOT digest MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "sealing the stand-in runtime failed: ${sealed}")
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE asked)
if(NOT asked EQUAL 0 OR NOT uid MATCHES "^[0-9]+$")
  message(FATAL_ERROR "cannot read the building user's id")
endif()
file(WRITE "${HEADER}.tmp" "// Generated: the stand-in runtime laid out beside the tarnagent_standin program.
#pragma once
#include <string_view>
#include <sys/types.h>
namespace tarn::standin {
inline constexpr std::string_view kSealSha256 = \"${digest}\";
inline constexpr uid_t kOwnerUid = ${uid};
}  // namespace tarn::standin
")
file(RENAME "${HEADER}.tmp" "${HEADER}")
