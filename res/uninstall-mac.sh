#!/bin/bash
# Removes the current user's Kelvora node daemon, its launchd agent and the node's web
# interface. The node's data stays, so that nothing of the node is lost; the last line says
# where it is. Removing what is already removed is fine. The build writes the value below.
registry_host="@KELVORA_REGISTRY_HOST@"

set -u

app_dir="$HOME/Library/Application Support/Kelvora"
bin_dir="$app_dir/bin"
data_dir="$app_dir/data"
agent_label="network.kelvora.kelvorad"
agent_file="$HOME/Library/LaunchAgents/$agent_label.plist"
gui_container="kelvora-gui"
gui_image="$registry_host/kelvora-platform/kelvora-public/kelvora-gui:latest"

say() { printf '%s\n' "$*"; }

fail() {
  say "Uninstall failed: $*"
  exit 1
}

has() { command -v "$1" >/dev/null 2>&1; }

for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH

case "$registry_host" in *@KELVORA_*) fail "this script was not configured by the build" ;; esac

say "Removing the node web interface..."
if has docker && docker info >/dev/null 2>&1; then
  if docker container inspect "$gui_container" >/dev/null 2>&1; then
    docker rm --force "$gui_container" >/dev/null 2>&1 ||
      fail "could not remove the container $gui_container"
  fi
  if docker image inspect "$gui_image" >/dev/null 2>&1; then
    docker rmi "$gui_image" >/dev/null 2>&1 || fail "could not remove the image $gui_image"
  fi
fi

say "Removing the launchd agent $agent_label..."
domain="gui/$(id -u)"
if launchctl print "$domain/$agent_label" >/dev/null 2>&1; then
  launchctl bootout "$domain/$agent_label" >/dev/null 2>&1 ||
    fail "could not stop the launchd agent $agent_label"
fi
rm -f "$agent_file" || fail "could not remove $agent_file"

say "Removing kelvora from $bin_dir..."
rm -f "$bin_dir/kelvora" "$bin_dir/kelvorad" || fail "could not remove the programs in $bin_dir"
rmdir "$bin_dir" >/dev/null 2>&1

if [ -d "$data_dir" ]; then
  say "Uninstall finished. The node's data is kept in $data_dir; delete that folder to remove it too."
else
  say "Uninstall finished."
fi
