# The files that ship beside the program in its resource folder "res": the node's lifecycle
# scripts, with the build's settings written into them, and the icon. A build tree gets them in
# "res" next to the program (its resource directory there); an install puts them in
# <prefix>/lib/Kelvora/res, where the installed program looks.

set(KELVORA_SCRIPTS
  install-win.bat stop-win.bat uninstall-win.bat
  install-linux.sh stop-linux.sh uninstall-linux.sh
  install-mac.sh stop-mac.sh uninstall-mac.sh)

# Writes the scripts into `out_dir` with the given values for their placeholders:
#   RELEASE_BASE_URL  the release channel, e.g. https://<release host>/kelvora-releases/stable
#   REGISTRY_HOST     the container registry that holds the node web interface's image
#   RELEASE_PUBLIC_KEY base64 of the minisign public-key file the daemon archives are signed with
#   SCRIPT_ROOT       the file-system root the Linux scripts install below (empty: /)
# The values land inside double-quoted shell assignments.
function(kelvora_configure_scripts out_dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RELEASE_BASE_URL;REGISTRY_HOST;RELEASE_PUBLIC_KEY;SCRIPT_ROOT" "")
  set(KELVORA_RELEASE_BASE_URL "${arg_RELEASE_BASE_URL}")
  set(KELVORA_REGISTRY_HOST "${arg_REGISTRY_HOST}")
  set(KELVORA_RELEASE_PUBLIC_KEY "${arg_RELEASE_PUBLIC_KEY}")
  set(KELVORA_SCRIPT_ROOT "${arg_SCRIPT_ROOT}")
  foreach(name IN LISTS KELVORA_SCRIPTS)
    if(name MATCHES "\\.bat$")
      set(newlines CRLF)
    else()
      set(newlines UNIX)
    endif()
    if(name MATCHES "\\.sh$")
      _kelvora_configure_shell_script("${PROJECT_SOURCE_DIR}/res/${name}" "${out_dir}/${name}")
    else()
      configure_file("${PROJECT_SOURCE_DIR}/res/${name}" "${out_dir}/${name}" @ONLY NEWLINE_STYLE ${newlines})
    endif()
  endforeach()
endfunction()

# The shell scripts share pieces kept once in res/lib: a line "# @KELVORA_INCLUDE_<name>@" in a
# script (a comment, so the template stays valid shell) becomes the text of res/lib/<name>.sh, so
# each shipped script is still one file that needs nothing beside it. A piece's text goes in as
# it is: configuring does not look into what it put in, so "@...@" in a piece is left alone.
function(_kelvora_configure_shell_script template output)
  file(READ "${template}" text)
  string(REGEX MATCHALL "# @KELVORA_INCLUDE_[A-Za-z0-9_-]+@" includes "${text}")
  list(REMOVE_DUPLICATES includes)
  set(depends "${template}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^# @KELVORA_INCLUDE_(.*)@$" "\\1" piece "${include}")
    set(piece_file "${PROJECT_SOURCE_DIR}/res/lib/${piece}.sh")
    if(NOT EXISTS "${piece_file}")
      message(FATAL_ERROR "${template} includes ${piece}, but there is no ${piece_file}")
    endif()
    file(READ "${piece_file}" "KELVORA_INCLUDE_${piece}")
    string(REGEX REPLACE "\n$" "" "KELVORA_INCLUDE_${piece}" "${KELVORA_INCLUDE_${piece}}")
    list(APPEND depends "${piece_file}")
  endforeach()
  string(REPLACE "# @KELVORA_INCLUDE_" "@KELVORA_INCLUDE_" text "${text}")
  string(CONFIGURE "${text}" text @ONLY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${depends})
  # Staged and copied only when it changed, so that an unchanged script keeps its time stamp.
  string(MD5 key "${output}")
  set(staged "${CMAKE_BINARY_DIR}/CMakeFiles/kelvora-scripts/${key}")
  file(WRITE "${staged}" "${text}")
  file(COPY_FILE "${staged}" "${output}" ONLY_IF_DIFFERENT)
  file(CHMOD "${output}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endfunction()

# Nothing in a product setting may break out of its shell quotes.
foreach(_setting IN ITEMS RELEASE_HOST REGISTRY_HOST)
  if(NOT KELVORA_${_setting} MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "KELVORA_${_setting} must be a host name, optionally with :port")
  endif()
endforeach()
if(NOT KELVORA_RELEASE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "KELVORA_RELEASE_PUBLIC_KEY must be base64")
endif()

get_target_property(_kelvora_program_dir kelvora-installer BINARY_DIR)
set(KELVORA_RESOURCE_BUILD_DIR "${_kelvora_program_dir}/res")
kelvora_configure_scripts("${KELVORA_RESOURCE_BUILD_DIR}"
  RELEASE_BASE_URL "https://${KELVORA_RELEASE_HOST}/kelvora-releases/stable"
  REGISTRY_HOST "${KELVORA_REGISTRY_HOST}"
  RELEASE_PUBLIC_KEY "${KELVORA_RELEASE_PUBLIC_KEY}"
  SCRIPT_ROOT "")
configure_file("${PROJECT_SOURCE_DIR}/res/icon.png" "${KELVORA_RESOURCE_BUILD_DIR}/icon.png" COPYONLY)

set(_kelvora_shipped_scripts "")
set(_kelvora_shipped_files "${KELVORA_RESOURCE_BUILD_DIR}/icon.png")
foreach(name IN LISTS KELVORA_SCRIPTS)
  if(name MATCHES "\\.sh$")
    list(APPEND _kelvora_shipped_scripts "${KELVORA_RESOURCE_BUILD_DIR}/${name}")
  else()
    list(APPEND _kelvora_shipped_files "${KELVORA_RESOURCE_BUILD_DIR}/${name}")
  endif()
endforeach()
install(PROGRAMS ${_kelvora_shipped_scripts} DESTINATION lib/Kelvora/res)
install(FILES ${_kelvora_shipped_files} DESTINATION lib/Kelvora/res)
