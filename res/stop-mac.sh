#!/bin/bash
# Stops the Kelvora node daemon and the node's web interface of the current user. Stopping what
# is already stopped is fine. The node stays installed; installing again starts it.

set -u

agent_label="network.kelvora.kelvorad"
gui_container="kelvora-gui"

say() { printf '%s\n' "$*"; }

fail() {
  stop_started_engine
  say "Stop failed: $*"
  exit 1
}

stop_started_engine() {
  if [ "${started_colima:-no}" = yes ]; then
    started_colima=no
    say "Stopping the container engine again..."
    colima stop >/dev/null 2>&1
  fi
}

trap 'say "Stop failed: interrupted"; exit 130' INT TERM

has() { command -v "$1" >/dev/null 2>&1; }

for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH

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
  local tries=0
  until docker info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 90 ]; then return 1; fi
    sleep 1
  done
}

say "Stopping the node web interface..."
# An engine that cannot be started leaves the container as it is, but the daemon is still
# stopped; the stop fails at the end.
engine_down=no
if has docker && ! start_engine; then
  engine_down=yes
elif has docker && docker container inspect "$gui_container" >/dev/null 2>&1; then
  docker stop "$gui_container" >/dev/null 2>&1 || fail "could not stop the container $gui_container"
else
  say "The node web interface is not running."
fi
stop_started_engine

say "Stopping the kelvora daemon..."
domain="gui/$(id -u)"
# Disabled first, so that the agent in ~/Library/LaunchAgents is not loaded again at the next
# login; installing enables it again.
launchctl disable "$domain/$agent_label" >/dev/null 2>&1 ||
  fail "could not disable the launchd agent $agent_label"
if launchctl print "$domain/$agent_label" >/dev/null 2>&1; then
  # Unloaded, not only killed: the agent would start it again.
  launchctl bootout "$domain/$agent_label" >/dev/null 2>&1 ||
    fail "could not stop the launchd agent $agent_label"
else
  say "The kelvora daemon is not running."
fi

if [ "$engine_down" = yes ]; then
  fail "the container engine is not running; the node web interface could not be stopped"
fi
say "Kelvora is stopped."
