#!/bin/bash
# Stops the Kelvora node daemon and the node's web interface of the current user. Stopping what
# is already stopped is fine. The node stays installed; installing again starts it.

set -u

agent_label="network.kelvora.kelvorad"
gui_container="kelvora-gui"

say() { printf '%s\n' "$*"; }

fail() {
  say "Stop failed: $*"
  exit 1
}

trap 'say "Stop failed: interrupted"; exit 130' INT TERM

has() { command -v "$1" >/dev/null 2>&1; }

for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH

# Makes sure the container engine answers, starting colima or Docker Desktop when it is
# installed but not running: a container skipped now would come back with the engine (its
# restart policy).
start_engine() {
  if docker info >/dev/null 2>&1; then return 0; fi
  say "Starting the container engine..."
  if has colima; then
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
if has docker; then
  start_engine ||
    fail "the container engine is not running; the node web interface could not be stopped"
fi
if has docker && docker container inspect "$gui_container" >/dev/null 2>&1; then
  docker stop "$gui_container" >/dev/null 2>&1 || fail "could not stop the container $gui_container"
else
  say "The node web interface is not running."
fi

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

say "Kelvora is stopped."
