#!/bin/bash
# Removes the current user's Kelvora node daemon, its launchd agent and the node's web
# interface. The node's data stays, so that nothing of the node is lost; the last line says
# where it is. Removing what is already removed is fine. The build writes the value below.
registry_host="@KELVORA_REGISTRY_HOST@"
case "$registry_host" in
  *@KELVORA_*) printf '%s\n' "Uninstall failed: this script was not configured by the build"; exit 1 ;;
esac

set -u

# @KELVORA_INCLUDE_mac-common@

# @KELVORA_INCLUDE_mac-engine@

fail() {
  stop_started_engine
  say "Uninstall failed: $*"
  exit 1
}

trap 'say "Uninstall failed: interrupted"; exit 130' INT TERM

# @KELVORA_INCLUDE_mac-layout@

# @KELVORA_INCLUDE_remove-gui@

say "Removing the node web interface..."
if has docker; then
  remove_gui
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
