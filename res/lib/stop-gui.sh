# Stops the node web interface's container, starting the engine for it (start_engine). An engine
# that cannot be started leaves the container as it is and sets engine_down to yes: the daemon is
# still stopped, and the stop fails at the end. $1 is what to say when there is nothing to stop.
stop_gui() {
  say "Stopping the node web interface..."
  engine_down=no
  if has docker && ! start_engine; then
    engine_down=yes
  elif has docker && docker container inspect "$gui_container" >/dev/null 2>&1; then
    docker stop "$gui_container" >/dev/null 2>&1 || fail "could not stop the container $gui_container"
  else
    say "$1"
  fi
}
