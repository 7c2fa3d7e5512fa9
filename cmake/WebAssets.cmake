# The web UI and the window icon, compiled into the static library `kelvora_assets`, which
# implements shell/assets.hpp and shell/window_icon.hpp.
#
#   web/ --npm run build--> web/dist --embed_assets--> web_assets.cpp (Brotli + perfect hash)
#   icons/32x32.png --convert--> window_icon.rgba --EmbedBytes.cmake--> window_icon.cpp
#
# KELVORA_DEV_SERVER=ON makes `KELVORA_DEV_SERVER_URL` visible to everything that links the
# library, and the window then loads the Vite development server (`npm run dev` in web/)
# instead of the embedded page. Release builds refuse it.

option(KELVORA_DEV_SERVER "Load the web UI from the Vite development server on port 5173" OFF)
if(KELVORA_DEV_SERVER AND CMAKE_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR "KELVORA_DEV_SERVER is for development builds; the release loads the embedded web UI")
endif()

find_program(KELVORA_NPM npm REQUIRED)
find_program(KELVORA_CONVERT convert REQUIRED)

set(_web_dir "${PROJECT_SOURCE_DIR}/web")
set(_assets_dir "${CMAKE_BINARY_DIR}/generated/assets")
file(GLOB_RECURSE _web_inputs CONFIGURE_DEPENDS "${_web_dir}/src/*" "${_web_dir}/public/*")
list(APPEND _web_inputs
  "${_web_dir}/index.html" "${_web_dir}/package.json" "${_web_dir}/package-lock.json"
  "${_web_dir}/.npmrc"
  "${_web_dir}/vite.config.ts" "${_web_dir}/tsconfig.json" "${_web_dir}/tsconfig.app.json"
  "${_web_dir}/tsconfig.node.json" "${PROJECT_SOURCE_DIR}/cmake/WebBuild.cmake")

# The settings the web UI is built with. The file changes only when one of them does, and then
# the web UI is built again.
set(_web_settings "${_assets_dir}/web_settings.cmake")
set(_web_settings_content "")
foreach(_setting IN ITEMS HOME_PAGE_URL TRACKER_PAGE_URL NODE_GUI_ADDRESS WEB_FONT_URL)
  # The value goes into a bracket argument, which "]==" could end early.
  if(KELVORA_${_setting} MATCHES "]==")
    message(FATAL_ERROR "KELVORA_${_setting} may not contain ]==")
  endif()
  string(APPEND _web_settings_content "set(KELVORA_${_setting} [==[${KELVORA_${_setting}}]==])\n")
endforeach()
# Written as it is (no @VAR@ or ${VAR} substitution, as the program's own copy of the settings
# keeps them), and only when it changes, so that an unchanged configuration builds nothing again.
set(_web_settings_old "")
if(EXISTS "${_web_settings}")
  file(READ "${_web_settings}" _web_settings_old)
endif()
if(NOT _web_settings_old STREQUAL _web_settings_content)
  file(WRITE "${_web_settings}" "${_web_settings_content}")
endif()

add_custom_command(
  OUTPUT "${_assets_dir}/web_assets.cpp"
  COMMAND "${CMAKE_COMMAND}" -DWEB_DIR=${_web_dir} -DNPM=${KELVORA_NPM}
          -DEMBED=$<TARGET_FILE:embed_assets> -DOUTPUT=${_assets_dir}/web_assets.cpp
          -DSETTINGS=${_web_settings}
          -P "${PROJECT_SOURCE_DIR}/cmake/WebBuild.cmake"
  DEPENDS ${_web_inputs} "${_web_settings}" embed_assets
  COMMENT "Building the web UI and embedding web/dist"
  VERBATIM)

add_custom_command(
  OUTPUT "${_assets_dir}/window_icon.cpp"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_assets_dir}"
  COMMAND "${KELVORA_CONVERT}" "${PROJECT_SOURCE_DIR}/icons/32x32.png" -depth 8
          "rgba:${_assets_dir}/window_icon.rgba"
  COMMAND "${CMAKE_COMMAND}" -DINPUT=${_assets_dir}/window_icon.rgba
          -DOUTPUT=${_assets_dir}/window_icon.cpp -DSIZE=4096
          -P "${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/icons/32x32.png" "${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake"
  COMMENT "Embedding the window icon"
  VERBATIM)

file(MAKE_DIRECTORY "${_assets_dir}")
file(GLOB _assets_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/shell/assets/*.cpp")
add_library(kelvora_assets STATIC ${_assets_sources} "${_assets_dir}/web_assets.cpp"
  "${_assets_dir}/window_icon.cpp")
target_include_directories(kelvora_assets PUBLIC "${KELVORA_SHELL_INCLUDE_DIR}")
target_link_libraries(kelvora_assets PRIVATE PkgConfig::BROTLI kelvora_warnings)
if(KELVORA_DEV_SERVER)
  target_compile_definitions(kelvora_assets PUBLIC KELVORA_DEV_SERVER_URL="http://localhost:5173/")
endif()
