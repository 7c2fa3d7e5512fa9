#!/bin/sh
# Stops the Kelvora node daemon and the node's web interface. Stopping what is already stopped
# is fine. The node stays installed; installing again starts it.
#
# It runs as root, copied alone into a private temporary directory (desktop Linux) or inside the
# WSL distribution (Windows), so it relies on nothing beside itself. The build writes the value
# below.
root="@KELVORA_SCRIPT_ROOT@"

set -u

pid_file="$root/run/kelvorad.pid"
unit_file="$root/etc/systemd/system/kelvorad.service"
gui_container="kelvora-gui"

say() { printf '%s\n' "$*"; }

fail() {
  say "Stop failed: $*"
  exit 1
}

has() { command -v "$1" >/dev/null 2>&1; }

pid_is_daemon() {
  [ -r "/proc/$1/cmdline" ] && tr '\000' ' ' <"/proc/$1/cmdline" | grep -q kelvorad
}

case "$root" in *@KELVORA_*) fail "this script was not configured by the build" ;; esac
if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi

say "Stopping the node web interface..."
if has docker && docker container inspect "$gui_container" >/dev/null 2>&1; then
  docker stop "$gui_container" >/dev/null 2>&1 || fail "could not stop the container $gui_container"
else
  say "The node web interface is not installed."
fi

say "Stopping the kelvora daemon..."
stopped=no
if [ -f "$unit_file" ] && has systemctl && [ -d "$root/run/systemd/system" ]; then
  # Disabled as well, so that a stopped node stays stopped after a restart; installing again
  # enables it.
  systemctl disable --now kelvorad.service >/dev/null 2>&1 ||
    fail "could not stop the kelvorad service"
  stopped=yes
fi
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
    stopped=yes
  fi
  rm -f "$pid_file"
fi
if [ "$stopped" = no ]; then say "The kelvora daemon is not running."; fi

say "Kelvora is stopped."
