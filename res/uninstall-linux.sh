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
failed="Uninstall failed"
case "$registry_host$root" in
  *@KELVORA_*) printf '%s\n' "$failed: this script was not configured by the build"; exit 1 ;;
esac

set -u

# @KELVORA_INCLUDE_linux-common@

data_dir="$root/var/lib/kelvorad"
gui_image_file="$lib_dir/gui-image"
gui_repository="$registry_host/kelvora-platform/kelvora-public/kelvora-gui"

# @KELVORA_INCLUDE_linux-keepalive@
# What that session runs at logon where no systemd starts the node (install-linux.sh writes it).
start_helper="$lib_dir/start-node"

# @KELVORA_INCLUDE_remove-gui@

if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi

say "Removing the node web interface..."
if has docker; then remove_gui; fi

say "Stopping the kelvora daemon..."
stop_background_daemon || fail "the kelvora daemon (process $pid) does not stop"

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
