# Makes sure the container engine answers, starting colima or Docker Desktop when it is
# installed but not running: a container skipped now would come back with the engine (its
# restart policy). The engine is started only to reach our container, so a colima started here
# is stopped again once the container is dealt with (stop_started_engine); Docker Desktop, an app
# the user runs, is left open.
started_colima=no
start_engine() {
  if docker info >/dev/null 2>&1; then return 0; fi
  say "Starting the container engine to reach the node web interface..."
  if has colima; then
    started_colima=yes
    colima start >/dev/null 2>&1 || return 1
  elif has open; then
    open -g -a Docker >/dev/null 2>&1 || return 1
  else
    return 1
  fi
  tries=0
  until docker info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 90 ]; then return 1; fi
    sleep 1
  done
}

stop_started_engine() {
  if [ "${started_colima:-no}" = yes ]; then
    started_colima=no
    say "Stopping the container engine again..."
    colima stop >/dev/null 2>&1
  fi
}
