# Where the install puts the node, for the current user, and where the uninstall finds it. The
# including script sets registry_host and fail first.

# Everything below lives in the home folder; under set -u a missing HOME would end the script
# without a word.
if [ -z "${HOME:-}" ]; then fail "HOME is not set"; fi

app_dir="$HOME/Library/Application Support/Kelvora"
bin_dir="$app_dir/bin"
data_dir="$app_dir/data"
agent_label="network.kelvora.kelvorad"
agent_file="$HOME/Library/LaunchAgents/$agent_label.plist"
# The web interface's image is the one the signed daemon archive names by digest, kept here
# between installs: a tag could be moved to an image nobody signed.
gui_image_file="$app_dir/gui-image"
gui_repository="$registry_host/kelvora-platform/kelvora-public/kelvora-gui"
gui_container="kelvora-gui"
