#!/bin/bash
# Installs the Kelvora node daemon for the current user, or updates it to the latest release,
# and starts it as a launchd agent together with the node's web interface. Running it again
# updates and restarts what is there. Needs no administrator rights. The build writes the
# values below.
release_base_url="@KELVORA_RELEASE_BASE_URL@"
registry_host="@KELVORA_REGISTRY_HOST@"
release_public_key="@KELVORA_RELEASE_PUBLIC_KEY@"
case "$release_base_url$registry_host$release_public_key" in
  *@KELVORA_*) printf '%s\n' "Install failed: this script was not configured by the build"; exit 1 ;;
esac

set -u
umask 022

# @KELVORA_INCLUDE_mac-common@

fail() {
  say "Install failed: $*"
  exit 1
}

# @KELVORA_INCLUDE_mac-layout@
log_dir="$HOME/Library/Logs/Kelvora"
log_file="$log_dir/kelvorad.log"
work_dir=""

cleanup() {
  if [ -n "$work_dir" ]; then rm -rf "$work_dir"; fi
}
trap cleanup EXIT
trap 'say "Install failed: interrupted"; exit 130' INT TERM

# Runs a command for at most $1 seconds and fails when it is cut off: a stuck tool or a stalled
# download must not hold up the install for ever. macOS has no timeout(1). A command that outlives
# TERM by a few seconds gets KILL. The watchdog keeps none of the command's output open, so a
# command substitution around this ends with the command.
bounded() {
  local limit="$1" pid watchdog status
  shift
  "$@" &
  pid=$!
  (
    sleeper=""
    trap 'if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null; fi; exit 0' TERM
    sleep "$limit" &
    sleeper=$!
    wait "$sleeper"
    kill -TERM "$pid" 2>/dev/null || exit 0
    sleep 5 &
    sleeper=$!
    wait "$sleeper"
    kill -KILL "$pid" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
  watchdog=$!
  wait "$pid"
  status=$?
  kill -TERM "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  return "$status"
}

brew_install() {
  has brew || return 1
  HOMEBREW_NO_AUTO_UPDATE=1 brew install "$@" >"$work_dir/brew.log" 2>&1 && return 0
  show_log "$work_dir/brew.log"
  return 1
}

# @KELVORA_INCLUDE_release@

# @KELVORA_INCLUDE_semver@

xml_escape() {
  local text="$1"
  text="${text//&/&amp;}"
  text="${text//</&lt;}"
  text="${text//>/&gt;}"
  printf '%s' "$text"
}

write_agent() {
  cat >"$agent_file.new" <<EOF_PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>$agent_label</string>
  <key>ProgramArguments</key>
  <array>
    <string>$(xml_escape "$bin_dir/kelvorad")</string>
  </array>
  <key>WorkingDirectory</key>
  <string>$(xml_escape "$data_dir")</string>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <dict>
    <key>SuccessfulExit</key>
    <false/>
  </dict>
  <key>StandardOutPath</key>
  <string>$(xml_escape "$log_file")</string>
  <key>StandardErrorPath</key>
  <string>$(xml_escape "$log_file")</string>
</dict>
</plist>
EOF_PLIST
  mv -f "$agent_file.new" "$agent_file"
}

# Copies $1 to $2 through a file beside the target and a rename, so that a failure half-way never
# leaves a truncated file behind.
install_file() {
  cp "$1" "$2.new" && chmod "$3" "$2.new" && mv -f "$2.new" "$2"
}

# Makes sure the container engine answers, starting colima or Docker Desktop when it is
# installed but not running.
start_engine() {
  if docker info >/dev/null 2>&1; then return 0; fi
  say "Starting the container engine..."
  if has colima; then
    colima start >"$work_dir/colima.log" 2>&1 || {
      show_log "$work_dir/colima.log"
      return 1
    }
  elif has open; then
    open -g -a Docker >/dev/null 2>&1 || return 1
  else
    return 1
  fi
  local tries=0
  until docker info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 90 ]; then return 1; fi
    sleep 1
  done
}

say "Checking the system..."
case "$(uname -m)" in
  x86_64) arch=amd64 ;;
  arm64) arch=arm64 ;;
  *) fail "this machine's architecture $(uname -m) is not supported" ;;
esac
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/kelvora-install.XXXXXX")" ||
  fail "could not create a temporary directory"

if ! has minisign; then
  say "Installing minisign with Homebrew..."
  brew_install minisign ||
    fail "minisign, which checks the download's signature, is missing; install it with Homebrew (brew install minisign) and try again"
fi

say "Checking the latest kelvora version..."
read_latest_version

if ! installed_release_stays; then
  archive="kelvora-$version-darwin-$arch.tar.gz"
  say "Downloading kelvora $version..."
  download_release "$archive" "$release_base_url/darwin/$version/$archive"

  say "Verifying the signature of $archive..."
  printf '%s' "$release_public_key" | base64 --decode >"$work_dir/release.pub" 2>/dev/null ||
    fail "the build's release public key is not valid"
  verify_archive "$archive"

  say "Unpacking $archive..."
  unpack_archive "$archive"

  if [ -n "$current" ] && [ "$current" != "$version" ]; then
    say "Updating kelvora $current to $version in $bin_dir..."
  else
    say "Installing kelvora $version into $bin_dir..."
  fi
  mkdir -p "$bin_dir" || fail "could not create $bin_dir"
  for program in kelvora kelvorad; do
    if [ "$program" = kelvora ]; then source_file="$new_cli"; else source_file="$new_daemon"; fi
    install_file "$source_file" "$bin_dir/$program" 0755 || fail "could not install $bin_dir/$program"
    # The download's quarantine mark would stop launchd from starting an unsigned program;
    # its signature has been checked above.
    xattr -d com.apple.quarantine "$bin_dir/$program" >/dev/null 2>&1
  done
  install_file "$new_gui_image" "$gui_image_file" 0644 || fail "could not install $gui_image_file"
fi
gui_image="$gui_repository@$gui_digest"

say "Starting the kelvora daemon as the launchd agent $agent_label..."
{ mkdir -p "$data_dir" "$log_dir" "$(dirname "$agent_file")" && write_agent; } ||
  fail "could not write $agent_file"
domain="gui/$(id -u)"
launchctl bootout "$domain/$agent_label" >/dev/null 2>&1
# Stop disables the agent so that it stays stopped at the next login; installing enables it.
launchctl enable "$domain/$agent_label" >/dev/null 2>&1
# launchd may still be tearing the old agent down for a moment after bootout.
tries=0
until launchctl bootstrap "$domain" "$agent_file" >"$work_dir/launchctl.log" 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 5 ]; then
    show_log "$work_dir/launchctl.log"
    fail "could not start the launchd agent $agent_label"
  fi
  sleep 1
done

if ! has docker; then
  say "Installing the container engine with Homebrew (colima)..."
  brew_install colima docker ||
    fail "the node's web interface needs a container engine; install Docker Desktop or colima and try again"
fi
start_engine || fail "the container engine did not start"

say "Downloading the node web interface..."
# In a subshell: an interrupt's trap must not run while our own output still goes to the log.
if ! (bounded 1200 docker pull "$gui_image") >"$work_dir/docker.log" 2>&1; then
  show_log "$work_dir/docker.log"
  fail "could not download the node web interface ($gui_image)"
fi

say "Starting the node web interface on 127.0.0.1:44004..."
docker rm -f "$gui_container" >/dev/null 2>&1
if ! docker run --detach --name "$gui_container" --restart unless-stopped \
  --publish 127.0.0.1:44004:44004 --publish 127.0.0.1:44005:44005 \
  "$gui_image" >"$work_dir/docker.log" 2>&1; then
  show_log "$work_dir/docker.log"
  fail "could not start the node web interface"
fi
# The image an update replaced only takes up room now.
if [ -n "$installed_digest" ] && [ "$installed_digest" != "$gui_digest" ]; then
  docker rmi "$gui_repository@$installed_digest" >/dev/null 2>&1
fi

say "Install finished: kelvora $version is running."
