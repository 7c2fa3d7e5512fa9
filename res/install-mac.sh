#!/bin/bash
# Installs the Kelvora node daemon for the current user, or updates it to the latest release,
# and starts it as a launchd agent together with the node's web interface. Running it again
# updates and restarts what is there. Needs no administrator rights. The build writes the
# values below.
release_base_url="@KELVORA_RELEASE_BASE_URL@"
registry_host="@KELVORA_REGISTRY_HOST@"
release_public_key="@KELVORA_RELEASE_PUBLIC_KEY@"

set -u
umask 022

app_dir="$HOME/Library/Application Support/Kelvora"
bin_dir="$app_dir/bin"
data_dir="$app_dir/data"
log_dir="$HOME/Library/Logs/Kelvora"
log_file="$log_dir/kelvorad.log"
agent_label="network.kelvora.kelvorad"
agent_file="$HOME/Library/LaunchAgents/$agent_label.plist"
gui_container="kelvora-gui"
gui_image="$registry_host/kelvora-platform/kelvora-public/kelvora-gui:latest"
work_dir=""

say() { printf '%s\n' "$*"; }

fail() {
  say "Install failed: $*"
  exit 1
}

cleanup() {
  if [ -n "$work_dir" ]; then rm -rf "$work_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

show_log() {
  if [ -s "$1" ]; then tail -n 15 "$1"; fi
}

has() { command -v "$1" >/dev/null 2>&1; }

# Apps started from the Finder get a bare PATH; Homebrew's tools live outside it.
for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH

download() {
  curl --proto '=https' --tlsv1.2 --fail --silent --show-error --location \
    --retry 3 --connect-timeout 20 --output "$2" "$1" 2>>"$work_dir/curl.log"
}

brew_install() {
  has brew || return 1
  HOMEBREW_NO_AUTO_UPDATE=1 brew install "$@" >"$work_dir/brew.log" 2>&1 && return 0
  show_log "$work_dir/brew.log"
  return 1
}

installed_version() {
  if [ ! -x "$bin_dir/kelvora" ]; then return 0; fi
  "$bin_dir/kelvora" version 2>/dev/null </dev/null |
    sed -n 's/.*CLI version:[[:space:]]*v*\([^,[:space:]]*\),.*/\1/p' | head -n 1
}

valid_version() {
  [[ "$1" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]]
}

# True when version $1 is older than $2: major, minor and patch by number, then a pre-release
# below its release. Two pre-releases of one version go by text (rc.1 before rc.2).
version_older() {
  a_core="${1%%[-+]*}"
  b_core="${2%%[-+]*}"
  a_pre="${1#"$a_core"}"
  a_pre="${a_pre%%+*}"
  b_pre="${2#"$b_core"}"
  b_pre="${b_pre%%+*}"
  a_major="${a_core%%.*}" a_rest="${a_core#*.}"
  b_major="${b_core%%.*}" b_rest="${b_core#*.}"
  a_minor="${a_rest%%.*}" a_patch="${a_rest#*.}"
  b_minor="${b_rest%%.*}" b_patch="${b_rest#*.}"
  if [ "$a_major" -ne "$b_major" ]; then [ "$a_major" -lt "$b_major" ]; return; fi
  if [ "$a_minor" -ne "$b_minor" ]; then [ "$a_minor" -lt "$b_minor" ]; return; fi
  if [ "$a_patch" -ne "$b_patch" ]; then [ "$a_patch" -lt "$b_patch" ]; return; fi
  if [ "$a_pre" = "$b_pre" ] || [ -z "$a_pre" ]; then return 1; fi
  if [ -z "$b_pre" ]; then return 0; fi
  [ "$(printf '%s\n%s\n' "$a_pre" "$b_pre" | LC_ALL=C sort | head -n 1)" = "$a_pre" ]
}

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

case "$release_base_url$registry_host$release_public_key" in
  *@KELVORA_*) fail "this script was not configured by the build" ;;
esac

say "Checking the system..."
if [ -z "${HOME:-}" ]; then fail "HOME is not set"; fi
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
# The same release channel that the installer compares the installed daemon with.
if ! download "$release_base_url/linux/latest-version" "$work_dir/latest-version"; then
  show_log "$work_dir/curl.log"
  fail "could not download $release_base_url/linux/latest-version"
fi
version="$(tr -d ' \t\r\n' <"$work_dir/latest-version" | sed 's/^v*//')"
valid_version "$version" || fail "the release host did not name a valid version"

current="$(installed_version)"
if [ -n "$current" ] && ! valid_version "$current"; then current=""; fi
if [ -n "$current" ] && [ -x "$bin_dir/kelvorad" ] && ! version_older "$current" "$version"; then
  # Never a downgrade: an installed version newer than the channel's counts as up to date.
  if [ "$current" = "$version" ]; then
    say "kelvora $version is already installed"
  else
    say "kelvora $current is installed, newer than the latest release $version"
  fi
  version="$current"
else
  archive="kelvora-$version-darwin-$arch.tar.gz"
  archive_url="$release_base_url/darwin/$version/$archive"
  say "Downloading kelvora $version..."
  if ! download "$archive_url" "$work_dir/$archive" ||
    ! download "$archive_url.minisig" "$work_dir/$archive.minisig"; then
    show_log "$work_dir/curl.log"
    fail "could not download $archive_url"
  fi

  say "Verifying the signature of $archive..."
  printf '%s' "$release_public_key" | base64 --decode >"$work_dir/release.pub" 2>/dev/null ||
    fail "the build's release public key is not valid"
  if ! minisign -V -q -p "$work_dir/release.pub" -m "$work_dir/$archive" \
    -x "$work_dir/$archive.minisig" >"$work_dir/minisign.log" 2>&1; then
    show_log "$work_dir/minisign.log"
    fail "the signature of $archive does not match the release key; nothing was installed"
  fi

  say "Unpacking $archive..."
  { mkdir "$work_dir/unpack" && tar -xzf "$work_dir/$archive" -C "$work_dir/unpack"; } ||
    fail "could not unpack $archive"
  new_cli="$(find "$work_dir/unpack" -type f -name kelvora | head -n 1)"
  new_daemon="$(find "$work_dir/unpack" -type f -name kelvorad | head -n 1)"
  if [ -z "$new_cli" ] || [ -z "$new_daemon" ]; then
    fail "$archive holds no kelvora and kelvorad programs"
  fi

  if [ -n "$current" ]; then
    say "Updating kelvora $current to $version in $bin_dir..."
  else
    say "Installing kelvora $version into $bin_dir..."
  fi
  mkdir -p "$bin_dir" || fail "could not create $bin_dir"
  for program in kelvora kelvorad; do
    if [ "$program" = kelvora ]; then source_file="$new_cli"; else source_file="$new_daemon"; fi
    {
      cp "$source_file" "$bin_dir/.$program.new" && chmod 0755 "$bin_dir/.$program.new" &&
        mv -f "$bin_dir/.$program.new" "$bin_dir/$program"
    } || fail "could not install $bin_dir/$program"
    # The download's quarantine mark would stop launchd from starting an unsigned program;
    # its signature has been checked above.
    xattr -d com.apple.quarantine "$bin_dir/$program" >/dev/null 2>&1
  done
fi

say "Starting the kelvora daemon as the launchd agent $agent_label..."
{ mkdir -p "$data_dir" "$log_dir" "$(dirname "$agent_file")" && write_agent; } ||
  fail "could not write $agent_file"
domain="gui/$(id -u)"
launchctl bootout "$domain/$agent_label" >/dev/null 2>&1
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
if ! docker info >/dev/null 2>&1; then
  say "Starting the container engine..."
  if has colima; then
    colima start >"$work_dir/colima.log" 2>&1 || {
      show_log "$work_dir/colima.log"
      fail "could not start the container engine (colima)"
    }
  else
    open -g -a Docker >/dev/null 2>&1
  fi
  tries=0
  until docker info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 90 ]; then fail "the container engine did not start"; fi
    sleep 1
  done
fi

say "Downloading the node web interface..."
if ! docker pull "$gui_image" >"$work_dir/docker.log" 2>&1; then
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

say "Install finished: kelvora $version is running."
