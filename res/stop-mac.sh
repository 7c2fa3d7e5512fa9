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

has() { command -v "$1" >/dev/null 2>&1; }

for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH

say "Stopping the node web interface..."
if has docker && docker container inspect "$gui_container" >/dev/null 2>&1; then
  docker stop "$gui_container" >/dev/null 2>&1 || fail "could not stop the container $gui_container"
else
  say "The node web interface is not running."
fi

say "Stopping the kelvora daemon..."
domain="gui/$(id -u)"
if launchctl print "$domain/$agent_label" >/dev/null 2>&1; then
  # Unloaded, not only killed: the agent would start it again. Installing again loads it.
  launchctl bootout "$domain/$agent_label" >/dev/null 2>&1 ||
    fail "could not stop the launchd agent $agent_label"
else
  say "The kelvora daemon is not running."
fi

say "Kelvora is stopped."
