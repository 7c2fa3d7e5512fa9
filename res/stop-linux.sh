#!/bin/sh
# Stops the Kelvora node daemon and the node's web interface. Stopping what is already stopped
# is fine. The node stays installed; installing again starts it.
#
# It runs as root, copied alone into a private temporary directory (desktop Linux) or inside the
# WSL distribution (Windows), so it relies on nothing beside itself. The build writes the value
# below.
root="@KELVORA_SCRIPT_ROOT@"

set -u

bin_dir="$root/usr/local/bin"
pid_file="$root/run/kelvorad.pid"
unit_file="$root/etc/systemd/system/kelvorad.service"
# On Windows a hidden WSL session runs this so that WSL does not shut the idle distribution, and
# the node with it, down (install-win.bat starts it); a stopped node no longer needs it.
keepalive="$root/usr/local/lib/kelvora/wsl-keepalive"
gui_container="kelvora-gui"

say() { printf '%s\n' "$*"; }

fail() {
  say "Stop failed: $*"
  exit 1
}

trap 'say "Stop failed: interrupted"; exit 130' INT TERM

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

case "$root" in *@KELVORA_*) fail "this script was not configured by the build" ;; esac
if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi

say "Stopping the node web interface..."
# An engine that cannot be started leaves the container as it is, but the daemon is still
# stopped; the stop fails at the end.
engine_down=no
if has docker && ! start_engine; then
  engine_down=yes
elif has docker && docker container inspect "$gui_container" >/dev/null 2>&1; then
  docker stop "$gui_container" >/dev/null 2>&1 || fail "could not stop the container $gui_container"
else
  say "The node web interface is not installed."
fi

say "Stopping the kelvora daemon..."
stopped=no
if [ -f "$unit_file" ] && has systemctl && systemd_runs; then
  # Disabled as well, so that a stopped node stays stopped after a restart; installing again
  # enables it.
  systemctl disable --now kelvorad.service >/dev/null 2>&1 ||
    fail "could not stop the kelvorad service"
  stopped=yes
fi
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
    stopped=yes
  fi
  rm -f "$pid_file"
fi
if [ "$stopped" = no ]; then say "The kelvora daemon is not running."; fi

end_keepalive

if [ "$engine_down" = yes ]; then
  fail "the container engine is not running; the node web interface could not be stopped"
fi
say "Kelvora is stopped."
