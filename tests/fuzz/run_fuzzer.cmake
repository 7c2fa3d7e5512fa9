# Runs one fuzz target for SECONDS seconds: from the seed corpus (read only) and a fresh working
# corpus, with a time limit per input so that a hang fails like a crash. Fails on any crash, hang,
# leak or sanitizer report; the input that caused it is kept as WORK/crash-* (or timeout-*).
if(SYMBOLIZER)
  set(ENV{ASAN_SYMBOLIZER_PATH} "${SYMBOLIZER}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=8192
          -print_final_stats=1 "-artifact_prefix=${WORK}/" "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(REGEX MATCH "Done [0-9]+ runs in [0-9]+ second" done "${err}")
if(NOT status EQUAL 0)
  message("${err}")
  message(FATAL_ERROR "${FUZZER} failed (exit status ${status}); see the input kept in ${WORK}")
endif()
string(REGEX MATCH "stat::number_of_executed_units: *[0-9]+" units "${err}")
message(STATUS "${done}(s); ${units}")
