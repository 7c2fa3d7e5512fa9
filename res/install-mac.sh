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

say() { printf '%s\n' "$*"; }

fail() {
  say "Install failed: $*"
  exit 1
}

# Everything below lives in the home folder; under set -u a missing HOME would end the script
# without a word.
if [ -z "${HOME:-}" ]; then fail "HOME is not set"; fi

app_dir="$HOME/Library/Application Support/Kelvora"
bin_dir="$app_dir/bin"
data_dir="$app_dir/data"
log_dir="$HOME/Library/Logs/Kelvora"
log_file="$log_dir/kelvorad.log"
agent_label="network.kelvora.kelvorad"
agent_file="$HOME/Library/LaunchAgents/$agent_label.plist"
# The web interface's image is the one the signed daemon archive names by digest, kept here
# between installs: a tag could be moved to an image nobody signed.
gui_image_file="$app_dir/gui-image"
gui_repository="$registry_host/kelvora-platform/kelvora-public/kelvora-gui"
gui_container="kelvora-gui"
work_dir=""

cleanup() {
  if [ -n "$work_dir" ]; then rm -rf "$work_dir"; fi
}
trap cleanup EXIT
trap 'say "Install failed: interrupted"; exit 130' INT TERM

show_log() {
  if [ -s "$1" ]; then tail -n 15 "$1"; fi
}

has() { command -v "$1" >/dev/null 2>&1; }

# Apps started from the Finder get a bare PATH; Homebrew's tools live outside it.
for dir in /opt/homebrew/bin /usr/local/bin; do
  case ":$PATH:" in *":$dir:"*) ;; *) if [ -d "$dir" ]; then PATH="$PATH:$dir"; fi ;; esac
done
export PATH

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

# download URL FILE [CURL OPTIONS]: the options bound the transfer.
download() {
  local url="$1" file="$2"
  shift 2
  curl --proto '=https' --tlsv1.2 --fail --silent --show-error --location \
    --retry 3 --connect-timeout 20 "$@" --output "$file" "$url" 2>>"$work_dir/curl.log"
}

# A large download may be slow, but one that stalls (under 1 KiB/s for a minute) is given up.
download_large() { download "$1" "$2" --speed-limit 1024 --speed-time 60; }

brew_install() {
  has brew || return 1
  HOMEBREW_NO_AUTO_UPDATE=1 brew install "$@" >"$work_dir/brew.log" 2>&1 && return 0
  show_log "$work_dir/brew.log"
  return 1
}

installed_version() {
  if [ ! -x "$bin_dir/kelvora" ]; then return 0; fi
  bounded 20 "$bin_dir/kelvora" version 2>/dev/null </dev/null |
    sed -n 's/.*CLI version:[[:space:]]*v*\([^,[:space:]]*\),.*/\1/p' | head -n 1
}

# An image digest as the signed archive names it, "sha256:" and 64 lower-case hex digits.
valid_digest() {
  case "$1" in sha256:*) ;; *) return 1 ;; esac
  hex="${1#sha256:}"
  [ "${#hex}" -eq 64 ] || return 1
  case "$hex" in *[!0-9a-f]*) return 1 ;; esac
}

# A version as the release host names it: semantic versioning's form, nothing else (it goes
# into file names and addresses).
valid_version() {
  case "$1" in *[!0-9A-Za-z.+-]*) return 1 ;; esac
  printf '%s\n' "$1" | grep -Eqx \
    '(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?'
}

# The comparisons below print -1, 0 or 1 as their first argument comes before, equals or comes
# after their second. They run in command substitutions, so their variables stay their own.

# Text in ASCII order.
compare_text() {
  if [ "$1" = "$2" ]; then
    echo 0
  elif [ "$(printf '%s\n%s\n' "$1" "$2" | LC_ALL=C sort | head -n 1)" = "$1" ]; then
    echo -1
  else
    echo 1
  fi
}

# Numbers of any size, without leading zeros: the longer is the larger, and numbers of one length
# compare as text, so no digit count overflows the shell's arithmetic.
compare_numbers() {
  if [ "${#1}" -lt "${#2}" ]; then
    echo -1
  elif [ "${#1}" -gt "${#2}" ]; then
    echo 1
  else
    compare_text "$1" "$2"
  fi
}

# Two pre-releases, identifier by identifier: numbers by value, a number below a word, words in
# ASCII order, and when one list runs out first, it is the lower.
compare_prereleases() {
  a_rest="$1"
  b_rest="$2"
  while :; do
    a_id="${a_rest%%.*}"
    b_id="${b_rest%%.*}"
    case "$a_id" in *[!0-9]*) a_kind=word ;; *) a_kind=number ;; esac
    case "$b_id" in *[!0-9]*) b_kind=word ;; *) b_kind=number ;; esac
    if [ "$a_kind" != "$b_kind" ]; then
      if [ "$a_kind" = number ]; then echo -1; else echo 1; fi
      return
    fi
    if [ "$a_kind" = number ]; then
      order="$(compare_numbers "$a_id" "$b_id")"
    else
      order="$(compare_text "$a_id" "$b_id")"
    fi
    if [ "$order" != 0 ]; then
      echo "$order"
      return
    fi
    case "$a_rest" in *.*) a_rest="${a_rest#*.}" ;; *) a_rest="" ;; esac
    case "$b_rest" in *.*) b_rest="${b_rest#*.}" ;; *) b_rest="" ;; esac
    if [ -z "$a_rest" ] && [ -z "$b_rest" ]; then
      echo 0
      return
    fi
    if [ -z "$a_rest" ]; then
      echo -1
      return
    fi
    if [ -z "$b_rest" ]; then
      echo 1
      return
    fi
  done
}

# Two valid versions by semantic-versioning precedence: major, minor and patch by value, then a
# pre-release below its release; build metadata does not count.
compare_versions() {
  a="${1%%+*}"
  b="${2%%+*}"
  a_core="${a%%-*}."
  b_core="${b%%-*}."
  a_pre="${a#"${a_core%.}"}"
  a_pre="${a_pre#-}"
  b_pre="${b#"${b_core%.}"}"
  b_pre="${b_pre#-}"
  while [ -n "$a_core" ]; do
    order="$(compare_numbers "${a_core%%.*}" "${b_core%%.*}")"
    if [ "$order" != 0 ]; then
      echo "$order"
      return
    fi
    a_core="${a_core#*.}"
    b_core="${b_core#*.}"
  done
  if [ -z "$a_pre" ] && [ -z "$b_pre" ]; then
    echo 0
  elif [ -z "$a_pre" ]; then
    echo 1
  elif [ -z "$b_pre" ]; then
    echo -1
  else
    compare_prereleases "$a_pre" "$b_pre"
  fi
}

version_older() { [ "$(compare_versions "$1" "$2")" = -1 ]; }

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

case "$release_base_url$registry_host$release_public_key" in
  *@KELVORA_*) fail "this script was not configured by the build" ;;
esac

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
# The same release channel that the installer compares the installed daemon with.
if ! download "$release_base_url/linux/latest-version" "$work_dir/latest-version" --max-time 60; then
  show_log "$work_dir/curl.log"
  fail "could not download $release_base_url/linux/latest-version"
fi
version="$(tr -d ' \t\r\n' <"$work_dir/latest-version" | sed 's/^v*//')"
valid_version "$version" || fail "the release host did not name a valid version"

current="$(installed_version)"
if [ -n "$current" ] && ! valid_version "$current"; then current=""; fi
installed_digest="$(cat "$gui_image_file" 2>/dev/null)"
if ! valid_digest "$installed_digest"; then installed_digest=""; fi
gui_digest="$installed_digest"
if [ -n "$current" ] && [ -x "$bin_dir/kelvorad" ] && [ -n "$gui_digest" ] &&
  ! version_older "$current" "$version"; then
  # Never a downgrade: an installed version newer than the channel's counts as up to date.
  if [ "$(compare_versions "$current" "$version")" = 0 ]; then
    say "kelvora $version is already installed"
  else
    say "kelvora $current is installed, newer than the latest release $version"
  fi
  version="$current"
else
  # An install that lacks the web interface's image reference is fetched again, from the newer
  # of the installed and the latest release.
  if [ -n "$current" ] && version_older "$version" "$current"; then version="$current"; fi
  archive="kelvora-$version-darwin-$arch.tar.gz"
  archive_url="$release_base_url/darwin/$version/$archive"
  say "Downloading kelvora $version..."
  if ! download_large "$archive_url" "$work_dir/$archive" ||
    ! download_large "$archive_url.minisig" "$work_dir/$archive.minisig"; then
    show_log "$work_dir/curl.log"
    fail "could not download $archive_url"
  fi

  say "Verifying the signature of $archive..."
  printf '%s' "$release_public_key" | base64 --decode >"$work_dir/release.pub" 2>/dev/null ||
    fail "the build's release public key is not valid"
  # The trusted comment is signed too; it must name this very archive, so that a validly signed
  # older release cannot be served under a newer name.
  if ! trusted_comment="$(minisign -V -Q -p "$work_dir/release.pub" -m "$work_dir/$archive" \
    -x "$work_dir/$archive.minisig" 2>"$work_dir/minisign.log")"; then
    show_log "$work_dir/minisign.log"
    fail "the signature of $archive does not match the release key; nothing was installed"
  fi
  case " $trusted_comment " in
    *[[:space:]]"file:$archive"[[:space:]]*) ;;
    *) fail "the signature of $archive was made for another file; nothing was installed" ;;
  esac

  say "Unpacking $archive..."
  { mkdir "$work_dir/unpack" && tar -xzf "$work_dir/$archive" -C "$work_dir/unpack"; } ||
    fail "could not unpack $archive"
  new_cli="$(find "$work_dir/unpack" -type f -name kelvora | head -n 1)"
  new_daemon="$(find "$work_dir/unpack" -type f -name kelvorad | head -n 1)"
  new_gui_image="$(find "$work_dir/unpack" -type f -name gui-image | head -n 1)"
  if [ -z "$new_cli" ] || [ -z "$new_daemon" ]; then
    fail "$archive holds no kelvora and kelvorad programs"
  fi
  gui_digest=""
  if [ -n "$new_gui_image" ]; then gui_digest="$(cat "$new_gui_image")"; fi
  valid_digest "$gui_digest" ||
    fail "$archive names no valid image of the node web interface; nothing was installed"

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
