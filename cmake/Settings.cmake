# Compiled-in settings. Every value the program needs about the outside world lives here,
# so a build for another environment changes the cache, never the code.

if(WIN32)
  set(_default_variant windows)
elseif(APPLE)
  set(_default_variant macos)
else()
  set(_default_variant linux)
endif()

set(KELVORA_VARIANT "${_default_variant}" CACHE STRING "Lifecycle variant: windows, linux or macos")
set_property(CACHE KELVORA_VARIANT PROPERTY STRINGS windows linux macos)
if(NOT KELVORA_VARIANT MATCHES "^(windows|linux|macos)$")
  message(FATAL_ERROR "KELVORA_VARIANT must be windows, linux or macos, not '${KELVORA_VARIANT}'")
endif()

set(KELVORA_BUNDLE_IDENTIFIER "network.kelvora.installer" CACHE STRING
  "Reverse-domain application identifier; names the per-user data folders")
set(KELVORA_RELEASE_HOST "releases.kelvora.network" CACHE STRING
  "Host of the release files (daemon latest-version text, updater manifest)")
set(KELVORA_REGISTRY_HOST "registry.kelvora.network" CACHE STRING
  "Host of the container registry that holds the node web interface's images")
set(KELVORA_CRASH_REPORTING_DSN
  "https://3f9c2a7e5b1d4c08a6e2f7b9d4c5a1e3@o4508127364519936.ingest.de.sentry.io/4508127391061248"
  CACHE STRING "DSN of the crash-reporting project")
set(KELVORA_CRASH_REPORTING_API_BASE "https://sentry.io" CACHE STRING
  "Scheme and host of the crash-reporting service's API (user feedback)")
set(KELVORA_UPDATER_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjQzRjgyRDI0MTdGODg4RgpSV1NQaUg5QjBvSS9KSG90V1RuZENRNmlHcCtHNUpBT0JZWmRScVBJTlFCUVlDNzU4UTNWY3ZVKwo="
  CACHE STRING "Base64 of the minisign public-key file that signs installer releases")
set(KELVORA_RELEASE_PUBLIC_KEY "${KELVORA_UPDATER_PUBLIC_KEY}" CACHE STRING
  "Base64 of the minisign public-key file that signs the daemon releases the shipped scripts install")
set(KELVORA_DOCUMENTATION_URL "https://docs.kelvora.network" CACHE STRING "Documentation site (Help menu)")
set(KELVORA_HOME_PAGE_URL "https://kelvora.network" CACHE STRING "Product home page (navigation bar)")
set(KELVORA_TRACKER_PAGE_URL "https://tracker.kelvora.network" CACHE STRING "Product tracker page (navigation bar)")
set(KELVORA_WEB_FONT_URL "https://fonts.googleapis.com/css2?family=Manrope:wght@200..800&display=swap"
  CACHE STRING "Style sheet of the web UI's font")
set(KELVORA_WSL_STORE_LINK "https://www.microsoft.com/store/productId/9P9TQF7MRM4R" CACHE STRING
  "WSL page of the Microsoft Store, shown in the WSL hints")
set(KELVORA_WSL_SHARE_ROOT "\\\\wsl.localhost\\Ubuntu-22.04\\" CACHE STRING
  "Root of WSL's file share for the distribution, as seen from Windows")
set(KELVORA_PLACEHOLDER_EMAIL "user@kelvora.net" CACHE STRING "E-mail address sent with every bug report")
set(KELVORA_NODE_GUI_ADDRESS "http://localhost:44004" CACHE STRING "The node's web interface")
set(KELVORA_NODE_VERSION_ADDRESS "http://127.0.0.1:44005/version" CACHE STRING "The node's version endpoint")

# C++ string literals of the values (raw strings keep backslashes as they are).
foreach(_setting IN ITEMS VARIANT BUNDLE_IDENTIFIER RELEASE_HOST REGISTRY_HOST CRASH_REPORTING_DSN
    CRASH_REPORTING_API_BASE UPDATER_PUBLIC_KEY DOCUMENTATION_URL HOME_PAGE_URL TRACKER_PAGE_URL
    WEB_FONT_URL WSL_STORE_LINK WSL_SHARE_ROOT PLACEHOLDER_EMAIL NODE_GUI_ADDRESS NODE_VERSION_ADDRESS)
  if(KELVORA_${_setting} MATCHES "\\)\\\"")
    message(FATAL_ERROR "KELVORA_${_setting} may not contain )\"")
  endif()
  set(KELVORA_${_setting}_LITERAL "R\"(${KELVORA_${_setting}})\"")
endforeach()

set(KELVORA_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/src/config/settings.hpp.in" "${KELVORA_GENERATED_DIR}/kelvora/settings.hpp" @ONLY)

# The build identifier follows the source revision at every build, not only at configure time.
add_custom_target(kelvora_build_id
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${KELVORA_GENERATED_DIR}/kelvora/build_id.hpp
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildId.cmake
  BYPRODUCTS ${KELVORA_GENERATED_DIR}/kelvora/build_id.hpp
  COMMENT "Reading the source revision"
  VERBATIM)
