#!/bin/sh
# Stops the Kelvora node daemon and the node's web interface. Stopping what is already stopped
# is fine. The node stays installed; installing again starts it.
#
# It runs as root, copied alone into a private temporary directory (desktop Linux) or inside the
# WSL distribution (Windows), so it relies on nothing beside itself. The build writes the value
# below.
root="@KELVORA_SCRIPT_ROOT@"
failed="Stop failed"
case "$root" in
  *@KELVORA_*) printf '%s\n' "$failed: this script was not configured by the build"; exit 1 ;;
esac

set -u

# @KELVORA_INCLUDE_linux-common@

# @KELVORA_INCLUDE_linux-keepalive@

# @KELVORA_INCLUDE_stop-gui@

if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi

stop_gui "The node web interface is not installed."

say "Stopping the kelvora daemon..."
stopped=no
if [ -f "$unit_file" ] && has systemctl && systemd_runs; then
  # Disabled as well, so that a stopped node stays stopped after a restart; installing again
  # enables it.
  systemctl disable --now kelvorad.service >/dev/null 2>&1 ||
    fail "could not stop the kelvorad service"
  stopped=yes
fi
stop_background_daemon || fail "the kelvora daemon (process $pid) does not stop"
if [ "$daemon_stopped" = yes ]; then stopped=yes; fi
if [ "$stopped" = no ]; then say "The kelvora daemon is not running."; fi

end_keepalive

if [ "$engine_down" = yes ]; then
  fail "the container engine is not running; the node web interface could not be stopped"
fi
say "Kelvora is stopped."
