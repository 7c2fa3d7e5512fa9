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
lib_dir="$root/usr/local/lib/kelvora"
data_dir="$root/var/lib/kelvorad"
pid_file="$root/run/kelvorad.pid"
unit_file="$root/etc/systemd/system/kelvorad.service"
gui_image_file="$lib_dir/gui-image"
gui_repository="$registry_host/kelvora-platform/kelvora-public/kelvora-gui"
gui_container="kelvora-gui"
# On Windows a hidden WSL session runs this so that WSL does not shut the idle distribution, and
# the node with it, down (install-win.bat starts it).
keepalive="$lib_dir/wsl-keepalive"
# What that session runs at logon where no systemd starts the node (install-linux.sh writes it).
start_helper="$lib_dir/start-node"

say() { printf '%s\n' "$*"; }

fail() {
  say "Uninstall failed: $*"
  exit 1
}

trap 'say "Uninstall failed: interrupted"; exit 130' INT TERM

has() { command -v "$1" >/dev/null 2>&1; }

systemd_runs() { [ -d "$root/run/systemd/system" ]; }

# Whether process $1 is the installed daemon: its first command-line field is the daemon's path,
# or its second after a shell interpreter (a daemon that is a script). A pid file may be stale and
# its number reused, so nothing else is ever signalled.
pid_is_daemon() {
  [ -r "/proc/$1/cmdline" ] || return 1
  argv0="$(tr '\000' '\n' <"/proc/$1/cmdline" | sed -n 1p)"
  if [ "$argv0" = "$bin_dir/kelvorad" ]; then return 0; fi
  case "${argv0##*/}" in sh | dash | bash) ;; *) return 1 ;; esac
  [ "$(tr '\000' '\n' <"/proc/$1/cmdline" | sed -n 2p)" = "$bin_dir/kelvorad" ]
}

# Makes sure the container engine answers, starting it when it is installed but not running: a
# container skipped now would come back with the engine (its restart policy). Started for now
# only, not enabled: reaching our container must not turn the user's engine on at boot.
start_engine() {
  if docker info >/dev/null 2>&1; then return 0; fi
  say "Starting the container engine..."
  if systemd_runs && has systemctl; then
    systemctl start docker >/dev/null 2>&1 || return 1
  elif has service; then
    service docker start >/dev/null 2>&1 || return 1
  else
    return 1
  fi
  tries=0
  until docker info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 30 ]; then return 1; fi
    sleep 1
  done
}

# The keep-alive's command line is exactly the helper's path and "infinity" (see
# install-win.bat); pkill matches the whole line against a pattern, so the path is escaped.
end_keepalive() {
  has pkill || return 0
  pattern="$(printf '%s\n' "$keepalive infinity" | sed 's/[][\\.^$*+?(){}|]/\\&/g')"
  pkill -x -f "$pattern" >/dev/null 2>&1
  return 0
}

remove_image() {
  if docker image inspect "$1" >/dev/null 2>&1; then
    docker rmi "$1" >/dev/null 2>&1 || fail "could not remove the image $1"
  fi
}

case "$registry_host$root" in *@KELVORA_*) fail "this script was not configured by the build" ;; esac
if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi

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
fi

say "Stopping the kelvora daemon..."
if [ -f "$pid_file" ]; then
  pid="$(cat "$pid_file" 2>/dev/null)"
  case "$pid" in '' | *[!0-9]*) pid="" ;; esac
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
  if has systemctl && systemd_runs; then
    systemctl disable --now kelvorad.service >/dev/null 2>&1 ||
      fail "could not stop the kelvorad service"
  fi
  rm -f "$unit_file" || fail "could not remove $unit_file"
  if has systemctl && systemd_runs; then
    systemctl daemon-reload >/dev/null 2>&1
  fi
fi

say "Removing kelvora from $bin_dir..."
end_keepalive
rm -f "$bin_dir/kelvora" "$bin_dir/kelvorad" "$gui_image_file" "$keepalive" "$start_helper" ||
  fail "could not remove the programs in $bin_dir"
rmdir "$lib_dir" >/dev/null 2>&1

if [ -d "$data_dir" ]; then
  say "Uninstall finished. The node's data is kept in $data_dir; delete that folder to remove it too."
else
  say "Uninstall finished."
fi
