# Builds the web UI into web/dist: `npm ci` first when its packages are not installed yet
# (a fresh clone that skipped scripts/setup.sh), then `npm run build`.
# Called as: cmake -DWEB_DIR=<web> -DNPM=<npm> -P WebBuild.cmake
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(STATUS "Installing the web UI's npm packages")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${WEB_DIR}"
    COMMAND_ERROR_IS_FATAL ANY)
  # The same stamp as scripts/setup.sh writes, so that it does not install them again.
  file(SHA256 "${WEB_DIR}/package-lock.json" _lock_hash)
  file(WRITE "${WEB_DIR}/node_modules/.setup-stamp" "${_lock_hash}\n")
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" COMMAND_ERROR_IS_FATAL ANY)
