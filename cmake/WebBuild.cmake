# Builds the web UI into web/dist and embeds it: `npm ci` first when the installed packages are
# not those of package-lock.json (a fresh clone that skipped scripts/setup.sh, or a pull that
# changed the lock), then `npm run build`, then the embedding tool.
# Called as: cmake -DWEB_DIR=<web> -DNPM=<npm> -DEMBED=<embed_assets> -DOUTPUT=<file.cpp>
#            -DSETTINGS=<web_settings.cmake> -P WebBuild.cmake
# The settings file sets the KELVORA_* values the web UI is built with (see WebAssets.cmake).
#
# Every build tree builds into the same web/dist, so one build at a time holds the lock: two
# presets built at once would otherwise embed each other's half-written files.
file(LOCK "${WEB_DIR}/node_modules.lock" GUARD PROCESS TIMEOUT 900)

set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
file(SHA256 "${WEB_DIR}/package-lock.json" _lock_hash)
set(_stamp "${WEB_DIR}/node_modules/.setup-stamp")
set(_installed "")
if(EXISTS "${_stamp}")
  file(READ "${_stamp}" _installed)
  string(STRIP "${_installed}" _installed)
endif()
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite" OR NOT _installed STREQUAL _lock_hash)
  message(STATUS "Installing the web UI's npm packages")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${WEB_DIR}"
    COMMAND_ERROR_IS_FATAL ANY)
  # The same stamp as scripts/setup.sh writes, so that neither installs them again.
  file(WRITE "${_stamp}" "${_lock_hash}\n")
endif()
# Vite hands the VITE_ variables to the page's code (src/settings.ts); the font's address is read
# by vite.config.ts itself.
include("${SETTINGS}")
set(ENV{VITE_KELVORA_HOME_PAGE_URL} "${KELVORA_HOME_PAGE_URL}")
set(ENV{VITE_KELVORA_TRACKER_PAGE_URL} "${KELVORA_TRACKER_PAGE_URL}")
set(ENV{VITE_KELVORA_NODE_GUI_ADDRESS} "${KELVORA_NODE_GUI_ADDRESS}")
set(ENV{KELVORA_WEB_FONT_URL} "${KELVORA_WEB_FONT_URL}")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${EMBED}" "${WEB_DIR}/dist" "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
