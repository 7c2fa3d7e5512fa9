# What the Linux scripts share: where the node lives, how they report, and finding, stopping and
# starting what runs. The including script sets root and failed ("Install failed", ...) first.
bin_dir="$root/usr/local/bin"
lib_dir="$root/usr/local/lib/kelvora"
pid_file="$root/run/kelvorad.pid"
unit_file="$root/etc/systemd/system/kelvorad.service"
gui_container="kelvora-gui"

say() { printf '%s\n' "$*"; }

fail() {
  say "$failed: $*"
  exit 1
}

trap 'say "$failed: interrupted"; exit 130' INT TERM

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

# Ends the daemon that runs without systemd, the one the pid file names: TERM, and KILL when it
# is still there ten seconds later. The pid file goes, unless the daemon outlives KILL too: then
# this fails, with the daemon's process in pid. daemon_stopped says whether there was one to end.
stop_background_daemon() {
  daemon_stopped=no
  if [ ! -f "$pid_file" ]; then return 0; fi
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
    if pid_is_daemon "$pid"; then return 1; fi
    # shellcheck disable=SC2034 # only the stop reports it
    daemon_stopped=yes
  fi
  rm -f "$pid_file"
}

# Makes sure the container engine answers, starting it when it is installed but not running.
# start_engine starts it for now only (stop, uninstall): a container skipped now would come back
# with the engine (its restart policy), but reaching our container must not turn the user's
# engine on at boot. The install has systemd start it at boot as well, as the node web interface
# needs it then (start_engine_at_boot).
start_engine() { start_engine_with start; }
start_engine_at_boot() { start_engine_with enable --now; }

# start_engine_with SYSTEMCTL_VERB...: what systemd, where it runs, is told to do with docker.
start_engine_with() {
  if docker info >/dev/null 2>&1; then return 0; fi
  say "Starting the container engine..."
  if systemd_runs && has systemctl; then
    systemctl "$@" docker >/dev/null 2>&1 || return 1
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
