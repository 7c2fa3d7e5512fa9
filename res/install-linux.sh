#!/bin/sh
# Installs the Kelvora node daemon, or updates it to the latest release, and starts it together
# with the node's web interface. Running it again updates and restarts what is there.
#
# It runs as root, either copied alone into a private temporary directory (desktop Linux) or
# inside the WSL distribution (Windows), so it relies on nothing beside itself. The build writes
# the values below.
release_base_url="@KELVORA_RELEASE_BASE_URL@"
registry_host="@KELVORA_REGISTRY_HOST@"
release_public_key="@KELVORA_RELEASE_PUBLIC_KEY@"
root="@KELVORA_SCRIPT_ROOT@"

set -u
umask 022

bin_dir="$root/usr/local/bin"
data_dir="$root/var/lib/kelvorad"
log_file="$data_dir/log/kelvorad.log"
pid_file="$root/run/kelvorad.pid"
unit_file="$root/etc/systemd/system/kelvorad.service"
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

# Shows the last lines of a tool's captured output, so that a failure says why.
show_log() {
  if [ -s "$1" ]; then tail -n 15 "$1"; fi
}

has() { command -v "$1" >/dev/null 2>&1; }

# The installed tool may wait for its daemon; a stuck one must not hold up the install.
bounded() {
  if has timeout; then timeout 20 "$@"; else "$@"; fi
}

apt_install() {
  if ! has apt-get; then return 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get update -q >"$work_dir/apt.log" 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
      >>"$work_dir/apt.log" 2>&1 && return 0
  show_log "$work_dir/apt.log"
  return 1
}

download() {
  curl --proto '=https' --tlsv1.2 --fail --silent --show-error --location \
    --retry 3 --connect-timeout 20 --output "$2" "$1" 2>>"$work_dir/curl.log"
}

systemd_runs() { [ -d "$root/run/systemd/system" ]; }

# The text "1.4.0" out of the tool's "CLI version: 1.4.0, ..." line, or nothing.
installed_version() {
  if [ ! -x "$bin_dir/kelvora" ]; then return 0; fi
  bounded "$bin_dir/kelvora" version 2>/dev/null </dev/null |
    sed -n 's/.*CLI version:[[:space:]]*v*\([^,[:space:]]*\),.*/\1/p' | head -n 1
}

valid_version() {
  printf '%s\n' "$1" |
    grep -Eqx '(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?'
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

pid_is_daemon() {
  [ -r "/proc/$1/cmdline" ] && tr '\000' ' ' <"/proc/$1/cmdline" | grep -q kelvorad
}

stop_background_daemon() {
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
  fi
  rm -f "$pid_file"
}

write_unit() {
  cat >"$unit_file.new" <<EOF
[Unit]
Description=Kelvora node daemon
After=network-online.target
Wants=network-online.target

[Service]
ExecStart=$bin_dir/kelvorad
WorkingDirectory=$data_dir
Environment=HOME=$data_dir
StandardOutput=append:$log_file
StandardError=append:$log_file
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
EOF
  mv -f "$unit_file.new" "$unit_file"
}

case "$release_base_url$registry_host$release_public_key" in
  *@KELVORA_*) fail "this script was not configured by the build" ;;
esac

say "Checking the system..."
if [ "$(id -u)" != 0 ]; then fail "this script must run as root"; fi
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) fail "this machine's architecture $(uname -m) is not supported" ;;
esac
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/kelvora-install.XXXXXX")" ||
  fail "could not create a temporary directory"

if ! has curl; then
  say "Installing curl..."
  apt_install curl ca-certificates || fail "could not install curl"
fi
if ! has minisign; then
  say "Installing minisign..."
  apt_install minisign || fail "could not install minisign, which checks the download's signature"
fi

say "Checking the latest kelvora version..."
download "$release_base_url/linux/latest-version" "$work_dir/latest-version" || {
  show_log "$work_dir/curl.log"
  fail "could not download $release_base_url/linux/latest-version"
}
# The text is trimmed and its leading "v"s dropped, as the installer reads it; it then goes into
# file names and addresses, so anything but a plain version is refused.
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
  archive="kelvora-$version-linux-$arch.tar.gz"
  archive_url="$release_base_url/linux/$version/$archive"
  say "Downloading kelvora $version..."
  if ! download "$archive_url" "$work_dir/$archive" ||
    ! download "$archive_url.minisig" "$work_dir/$archive.minisig"; then
    show_log "$work_dir/curl.log"
    fail "could not download $archive_url"
  fi

  say "Verifying the signature of $archive..."
  printf '%s' "$release_public_key" | base64 -d >"$work_dir/release.pub" 2>/dev/null ||
    fail "the build's release public key is not valid"
  minisign -V -q -p "$work_dir/release.pub" -m "$work_dir/$archive" \
    -x "$work_dir/$archive.minisig" >"$work_dir/minisign.log" 2>&1 || {
    show_log "$work_dir/minisign.log"
    fail "the signature of $archive does not match the release key; nothing was installed"
  }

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
  # A copy beside the target, then a rename: a running daemon keeps its old file, and a failure
  # half-way never leaves a truncated program behind.
  for program in kelvora kelvorad; do
    if [ "$program" = kelvora ]; then source_file="$new_cli"; else source_file="$new_daemon"; fi
    {
      cp "$source_file" "$bin_dir/.$program.new" && chmod 0755 "$bin_dir/.$program.new" &&
        mv -f "$bin_dir/.$program.new" "$bin_dir/$program"
    } || fail "could not install $bin_dir/$program"
  done
fi

mkdir -p "$data_dir/log" || fail "could not create $data_dir"
if systemd_runs && has systemctl; then
  say "Starting the kelvora daemon as the systemd service kelvorad..."
  { mkdir -p "$(dirname "$unit_file")" && write_unit; } || fail "could not write $unit_file"
  stop_background_daemon
  {
    systemctl daemon-reload && systemctl enable kelvorad.service && systemctl restart kelvorad.service
  } >"$work_dir/systemctl.log" 2>&1 || {
    show_log "$work_dir/systemctl.log"
    fail "could not start the kelvorad service"
  }
else
  say "Starting the kelvora daemon..."
  stop_background_daemon
  mkdir -p "$(dirname "$pid_file")" || fail "could not create $(dirname "$pid_file")"
  (
    cd "$data_dir" || exit 1
    HOME="$data_dir" nohup "$bin_dir/kelvorad" </dev/null >>"$log_file" 2>&1 &
    echo "$!" >"$pid_file"
  ) || fail "could not start $bin_dir/kelvorad"
  sleep 1
  pid="$(cat "$pid_file" 2>/dev/null)"
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    rm -f "$pid_file"
    show_log "$log_file"
    fail "the kelvora daemon stopped right after it started (its log: $log_file)"
  fi
fi

if ! has docker; then
  say "Installing the container engine..."
  apt_install docker.io || fail "could not install the container engine (docker.io)"
fi
if ! docker info >/dev/null 2>&1; then
  say "Starting the container engine..."
  if systemd_runs && has systemctl; then
    systemctl enable --now docker >/dev/null 2>&1
  elif has service; then
    service docker start >/dev/null 2>&1
  fi
  tries=0
  until docker info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 30 ]; then fail "the container engine did not start"; fi
    sleep 1
  done
fi

say "Downloading the node web interface..."
docker pull "$gui_image" >"$work_dir/docker.log" 2>&1 || {
  show_log "$work_dir/docker.log"
  fail "could not download the node web interface ($gui_image)"
}

say "Starting the node web interface on 127.0.0.1:44004..."
# A new container every time, so that an update also runs the newly pulled image.
docker rm -f "$gui_container" >/dev/null 2>&1
docker run --detach --name "$gui_container" --restart unless-stopped \
  --publish 127.0.0.1:44004:44004 --publish 127.0.0.1:44005:44005 \
  --add-host host.docker.internal:host-gateway \
  "$gui_image" >"$work_dir/docker.log" 2>&1 || {
  show_log "$work_dir/docker.log"
  fail "could not start the node web interface"
}

say "Install finished: kelvora $version is running."
