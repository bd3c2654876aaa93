# Runs core_relay_bench (-DBENCH=<program> -DITERATIONS=<n>) and fails unless
# it ends with status 0 and prints each figure line and both goals.
execute_process(COMMAND "${BENCH}" --iterations "${ITERATIONS}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "core_relay_bench ended with ${status}")
endif()
math(EXPR posts "${ITERATIONS} / 5")
if(posts LESS 1)
  set(posts 1)
endif()
set(ms "[0-9]+\\.[0-9][0-9][0-9] ms")
set(rate "[0-9]+\\.[0-9] MB/s")
foreach(line
    "relay GET x${ITERATIONS}: median ${ms}, p99 ${ms}"
    "plain GET x${ITERATIONS}: median ${ms}, p99 ${ms}"
    "relay POST 1MiB x${posts}: median ${ms}, p99 ${ms}, ${rate}"
    "plain POST 1MiB x${posts}: median ${ms}, p99 ${ms}, ${rate}"
    "goal relay GET median <= 2x plain: [0-9]+\\.[0-9][0-9]x (met|missed)"
    "goal relay POST 1MiB >= 500 MB/s: ${rate} (met|missed)")
  if(NOT out MATCHES "(^|\n)${line}\n")
    message(FATAL_ERROR "missing the line: ${line}")
  endif()
endforeach()
