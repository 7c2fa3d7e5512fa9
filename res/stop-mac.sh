#!/bin/bash
# Stops the Kelvora node daemon and the node's web interface of the current user. Stopping what
# is already stopped is fine. The node stays installed; installing again starts it.

set -u

agent_label="network.kelvora.kelvorad"
gui_container="kelvora-gui"

# @KELVORA_INCLUDE_mac-common@

# @KELVORA_INCLUDE_mac-engine@

# @KELVORA_INCLUDE_stop-gui@

fail() {
  stop_started_engine
  say "Stop failed: $*"
  exit 1
}

trap 'say "Stop failed: interrupted"; exit 130' INT TERM

stop_gui "The node web interface is not running."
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
