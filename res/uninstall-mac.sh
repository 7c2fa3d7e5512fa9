#!/bin/bash
# Removes the current user's Kelvora node daemon, its launchd agent and the node's web
# interface. The node's data stays, so that nothing of the node is lost; the last line says
# where it is. Removing what is already removed is fine. The build writes the value below.
registry_host="@KELVORA_REGISTRY_HOST@"

set -u

say() { printf '%s\n' "$*"; }

fail() {
  stop_started_engine
  say "Uninstall failed: $*"
  exit 1
}

stop_started_engine() {
  if [ "${started_colima:-no}" = yes ]; then
    started_colima=no
    say "Stopping the container engine again..."
    colima stop >/dev/null 2>&1
  fi
}

trap 'say "Uninstall failed: interrupted"; exit 130' INT TERM

# Everything below lives in the home folder; under set -u a missing HOME would end the script
# without a word.
if [ -z "${HOME:-}" ]; then fail "HOME is not set"; fi

app_dir="$HOME/Library/Application Support/Kelvora"
bin_dir="$app_dir/bin"
data_dir="$app_dir/data"
agent_label="network.kelvora.kelvorad"
agent_file="$HOME/Library/LaunchAgents/$agent_label.plist"
gui_image_file="$app_dir/gui-image"
gui_repository="$registry_host/kelvora-platform/kelvora-public/kelvora-gui"
gui_container="kelvora-gui"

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

remove_image() {
  if docker image inspect "$1" >/dev/null 2>&1; then
    docker rmi "$1" >/dev/null 2>&1 || fail "could not remove the image $1"
  fi
}

case "$registry_host" in *@KELVORA_*) fail "this script was not configured by the build" ;; esac

say "Removing the node web interface..."
if has docker; then
  start_engine ||
    fail "the container engine is not running; the node web interface could not be removed"
  if docker container inspect "$gui_container" >/dev/null 2>&1; then
    docker rm --force "$gui_container" >/dev/null 2>&1 ||
      fail "could not remove the container $gui_container"
  fi
  gui_digest="$(cat "$gui_image_file" 2>/dev/null)"
  case "$gui_digest" in sha256:*) remove_image "$gui_repository@$gui_digest" ;; esac
  # What installs before the image was pinned by digest ran.
  remove_image "$gui_repository:latest"
  stop_started_engine
fi

say "Removing the launchd agent $agent_label..."
domain="gui/$(id -u)"
# A stop disabled the agent; launchd would keep that override for a label that no longer exists.
launchctl enable "$domain/$agent_label" >/dev/null 2>&1
if launchctl print "$domain/$agent_label" >/dev/null 2>&1; then
  launchctl bootout "$domain/$agent_label" >/dev/null 2>&1 ||
    fail "could not stop the launchd agent $agent_label"
fi
rm -f "$agent_file" || fail "could not remove $agent_file"

say "Removing kelvora from $bin_dir..."
rm -f "$bin_dir/kelvora" "$bin_dir/kelvorad" "$gui_image_file" ||
  fail "could not remove the programs in $bin_dir"
rmdir "$bin_dir" >/dev/null 2>&1

if [ -d "$data_dir" ]; then
  say "Uninstall finished. The node's data is kept in $data_dir; delete that folder to remove it too."
else
  say "Uninstall finished."
fi
