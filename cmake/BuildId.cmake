# Writes build_id.hpp: seven hex digits of the source revision, "-dirty" when the tracked files
# differ from it. The file is only rewritten when the text changes, so nothing rebuilds needlessly.
find_package(Git QUIET)
set(_id "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_rev}" 0 7 _id)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} update-index -q --refresh
      RESULT_VARIABLE _ignored OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} diff-index --quiet HEAD --
      RESULT_VARIABLE _dirty OUTPUT_QUIET ERROR_QUIET)
    if(NOT _dirty EQUAL 0)
      string(APPEND _id "-dirty")
    endif()
  endif()
endif()
set(_content "#pragma once\n// Generated at build time from the source revision.\n#define KELVORA_BUILD_ID \"${_id}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _content)
  file(WRITE "${OUTPUT}" "${_content}")
endif()
