# Runs core_relay_bench --quick (-DBENCH=<program>) and fails unless it ends
# with status 0 and prints every cell of the quick run and the goals. (A
# semicolon would split a CMake list, so the patterns match it with ".".)
execute_process(COMMAND "${BENCH}" --quick
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "core_relay_bench ended with ${status}")
endif()
set(spread "ratio min [0-9]+\\.[0-9][0-9] median [0-9]+\\.[0-9][0-9] max [0-9]+\\.[0-9][0-9]")
set(slowest "slowest relay [0-9]+\\.[0-9][0-9][0-9] ms, plain [0-9]+\\.[0-9][0-9][0-9] ms")
set(lines)
foreach(n 1 8)
  list(APPEND lines "small GET x${n}: relay [0-9]+ req/s, plain [0-9]+ req/s. ${spread}. ${slowest}")
  foreach(kind upload answer)
    foreach(size 1KiB 64KiB)
      list(APPEND lines "${kind} ${size} x${n}: relay [0-9]+\\.[0-9] MB/s, plain [0-9]+\\.[0-9] MB/s. ${spread}. ${slowest}")
    endforeach()
  endforeach()
endforeach()
list(APPEND lines
    "goal small GET at 1 in flight <= 1\\.6x plain time: [0-9]+\\.[0-9][0-9]x (met|missed)"
    "goal slowest small GET at 1 in flight <= 5 ms: [0-9]+\\.[0-9][0-9] ms (met|missed)"
    "goal small GET at 8 in flight >= 0\\.5x plain req/s: [0-9]+\\.[0-9][0-9]x (met|missed)")
foreach(line IN LISTS lines)
  if(NOT out MATCHES "(^|\n)${line}\n")
    message(FATAL_ERROR "missing the line: ${line}")
  endif()
endforeach()
