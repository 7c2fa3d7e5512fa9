#!/bin/sh
# Removes the Kelvora node daemon, its service and the node's web interface. The node's data
# directory stays, so that nothing of the node is lost; the last line says where it is.
# Removing what is already removed is fine.
#
# It runs as root, copied alone into a private temporary directory (desktop Linux) or inside the
# WSL distribution (Windows), so it relies on nothing beside itself. The build writes the values
# below.
registry_host="@KELVORA_REGISTRY_HOST@"
root="@KELVORA_SCRIPT_ROOT@"

set -u

bin_dir="$root/usr/local/bin"
data_dir="$root/var/lib/kelvorad"
pid_file="$root/run/kelvorad.pid"
unit_file="$root/etc/systemd/system/kelvorad.service"
gui_container="kelvora-gui"
gui_image="$registry_host/kelvora-platform/kelvora-public/kelvora-gui:latest"

say() { printf '%s\n' "$*"; }

fail() {
  say "Uninstall failed: $*"
  exit 1
}

has() { command -v "$1" >/dev/null 2>&1; }

pid_is_daemon() {
  [ -r "/proc/$1/cmdline" ] && tr '\000' ' ' <"/proc/$1/cmdline" | grep -q kelvorad
}

case "$registry_host$root" in *@KELVORA_*) fail "this script was not configured by the build" ;; esac
if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi

say "Removing the node web interface..."
if has docker; then
  if docker container inspect "$gui_container" >/dev/null 2>&1; then
    docker rm --force "$gui_container" >/dev/null 2>&1 ||
      fail "could not remove the container $gui_container"
  fi
  if docker image inspect "$gui_image" >/dev/null 2>&1; then
    docker rmi "$gui_image" >/dev/null 2>&1 || fail "could not remove the image $gui_image"
  fi
fi

say "Stopping the kelvora daemon..."
if [ -f "$pid_file" ]; then
  pid="$(cat "$pid_file" 2>/dev/null)"
  case "$pid" in '' | *[!0-9]*) pid="" ;; esac
  # The pid file may be stale and its number reused: only a kelvorad process is signalled.
  if [ -n "$pid" ] && pid_is_daemon "$pid"; then
    kill "$pid" 2>/dev/null
    tries=0
    while pid_is_daemon "$pid" && [ "$tries" -lt 20 ]; do
      sleep 0.5
      tries=$((tries + 1))
    done
    if pid_is_daemon "$pid"; then kill -9 "$pid" 2>/dev/null; fi
    if pid_is_daemon "$pid"; then fail "the kelvora daemon (process $pid) does not stop"; fi
  fi
  rm -f "$pid_file"
fi

if [ -f "$unit_file" ]; then
  say "Removing the kelvorad service..."
  if has systemctl && [ -d "$root/run/systemd/system" ]; then
    systemctl disable --now kelvorad.service >/dev/null 2>&1 ||
      fail "could not stop the kelvorad service"
  fi
  rm -f "$unit_file" || fail "could not remove $unit_file"
  if has systemctl && [ -d "$root/run/systemd/system" ]; then
    systemctl daemon-reload >/dev/null 2>&1
  fi
fi

say "Removing kelvora from $bin_dir..."
rm -f "$bin_dir/kelvora" "$bin_dir/kelvorad" || fail "could not remove the programs in $bin_dir"

if [ -d "$data_dir" ]; then
  say "Uninstall finished. The node's data is kept in $data_dir; delete that folder to remove it too."
else
  say "Uninstall finished."
fi
