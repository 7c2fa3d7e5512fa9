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
failed="Install failed"
case "$release_base_url$registry_host$release_public_key" in
  *@KELVORA_*) printf '%s\n' "$failed: this script was not configured by the build"; exit 1 ;;
esac

set -u
umask 022

# @KELVORA_INCLUDE_linux-common@

data_dir="$root/var/lib/kelvorad"
log_file="$data_dir/log/kelvorad.log"
# Where no systemd starts the node at boot (WSL without it), the hidden session that keeps the
# WSL distribution running (see install-win.bat) runs this helper at logon.
start_helper="$lib_dir/start-node"
# The web interface's image is the one the signed daemon archive names by digest, kept here
# between installs: a tag could be moved to an image nobody signed.
gui_image_file="$lib_dir/gui-image"
gui_repository="$registry_host/kelvora-platform/kelvora-public/kelvora-gui"
work_dir=""

cleanup() {
  if [ -n "$work_dir" ]; then rm -rf "$work_dir"; fi
}
trap cleanup EXIT

# Runs a command for at most $1 seconds where timeout(1) is there: a stuck tool or a stalled
# download must not hold up the install for ever. --foreground keeps timeout and the command in
# our process group: without it timeout moves into a group of its own, an interrupt sent to our
# group (the program stops a script that way) misses the command, and the shell only runs its
# trap once the command ends by itself. A timeout without --foreground (BusyBox) is not used:
# an unbounded command can still be interrupted.
bounded() {
  limit="$1"
  shift
  if has timeout && timeout --foreground --kill-after=10 10 sh -c : >/dev/null 2>&1; then
    timeout --foreground --kill-after=10 "$limit" "$@"
  else
    "$@"
  fi
}

apt_install() {
  if ! has apt-get; then return 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get update -q >"$work_dir/apt.log" 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
      >>"$work_dir/apt.log" 2>&1 && return 0
  show_log "$work_dir/apt.log"
  return 1
}

# @KELVORA_INCLUDE_release@

# @KELVORA_INCLUDE_semver@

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

# $1 in single quotes, for a shell to read back as it is.
shell_quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The helper starts what the install starts without systemd: the engine as start_engine does, the
# web interface's container (kept by the engine) and the daemon with its pid file. It writes
# what it does to a log beside the daemon's, as no one sees its output.
write_start_helper() {
  {
    echo '#!/bin/sh'
    echo '# Starts the Kelvora node where no systemd does (WSL without it): the container engine,'
    echo '# the node web interface and the daemon. Written by the install; safe to run again.'
    echo "bin_dir=$(shell_quote "$bin_dir")"
    echo "data_dir=$(shell_quote "$data_dir")"
    echo "log_file=$(shell_quote "$log_file")"
    echo "pid_file=$(shell_quote "$pid_file")"
    echo "gui_container=$(shell_quote "$gui_container")"
    cat <<'EOF_HELPER'

set -u
mkdir -p "$data_dir/log" && exec >>"$data_dir/log/start-node.log" 2>&1
say() { printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*"; }
has() { command -v "$1" >/dev/null 2>&1; }

# The pid file may be stale and its number reused: only the installed daemon counts.
daemon_runs() {
  pid="$(cat "$pid_file" 2>/dev/null)"
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  [ -r "/proc/$pid/cmdline" ] || return 1
  argv0="$(tr '\000' '\n' <"/proc/$pid/cmdline" | sed -n 1p)"
  if [ "$argv0" = "$bin_dir/kelvorad" ]; then return 0; fi
  case "${argv0##*/}" in sh | dash | bash) ;; *) return 1 ;; esac
  [ "$(tr '\000' '\n' <"/proc/$pid/cmdline" | sed -n 2p)" = "$bin_dir/kelvorad" ]
}

status=0
if has docker; then
  if ! docker info >/dev/null 2>&1; then
    say "Starting the container engine..."
    if has service; then service docker start >/dev/null 2>&1; fi
    tries=0
    until docker info >/dev/null 2>&1; do
      tries=$((tries + 1))
      if [ "$tries" -ge 30 ]; then break; fi
      sleep 1
    done
  fi
  if docker container inspect "$gui_container" >/dev/null 2>&1; then
    say "Starting the node web interface..."
    docker start "$gui_container" >/dev/null 2>&1 || {
      say "The node web interface did not start: the container engine does not answer"
      status=1
    }
  fi
fi

if daemon_runs; then
  say "The kelvora daemon is running."
elif [ -x "$bin_dir/kelvorad" ]; then
  say "Starting the kelvora daemon..."
  mkdir -p "$(dirname "$pid_file")"
  (
    cd "$data_dir" || exit 1
    HOME="$data_dir" nohup "$bin_dir/kelvorad" </dev/null >>"$log_file" 2>&1 &
    echo "$!" >"$pid_file"
  ) || status=1
fi
exit "$status"
EOF_HELPER
  } >"$start_helper.new" && chmod 0755 "$start_helper.new" &&
    mv -f "$start_helper.new" "$start_helper"
}

# Copies $1 to $2 through a file beside the target and a rename: a running daemon keeps its old
# file, and a failure half-way never leaves a truncated file behind.
install_file() {
  cp "$1" "$2.new" && chmod "$3" "$2.new" && mv -f "$2.new" "$2"
}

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
read_latest_version

if ! installed_release_stays; then
  archive="kelvora-$version-linux-$arch.tar.gz"
  say "Downloading kelvora $version..."
  download_release "$archive" "$release_base_url/linux/$version/$archive"

  say "Verifying the signature of $archive..."
  printf '%s' "$release_public_key" | base64 -d >"$work_dir/release.pub" 2>/dev/null ||
    fail "the build's release public key is not valid"
  verify_archive "$archive"

  say "Unpacking $archive..."
  unpack_archive "$archive"

  if [ -n "$current" ] && [ "$current" != "$version" ]; then
    say "Updating kelvora $current to $version in $bin_dir..."
  else
    say "Installing kelvora $version into $bin_dir..."
  fi
  mkdir -p "$bin_dir" "$lib_dir" || fail "could not create $bin_dir"
  install_file "$new_cli" "$bin_dir/kelvora" 0755 || fail "could not install $bin_dir/kelvora"
  install_file "$new_daemon" "$bin_dir/kelvorad" 0755 || fail "could not install $bin_dir/kelvorad"
  install_file "$new_gui_image" "$gui_image_file" 0644 || fail "could not install $gui_image_file"
fi
gui_image="$gui_repository@$gui_digest"

mkdir -p "$data_dir/log" || fail "could not create $data_dir"
{ mkdir -p "$lib_dir" && write_start_helper; } || fail "could not write $start_helper"
if systemd_runs && has systemctl; then
  say "Starting the kelvora daemon as the systemd service kelvorad..."
  { mkdir -p "$(dirname "$unit_file")" && write_unit; } || fail "could not write $unit_file"
  stop_background_daemon || rm -f "$pid_file"
  {
    systemctl daemon-reload && systemctl enable kelvorad.service && systemctl restart kelvorad.service
  } >"$work_dir/systemctl.log" 2>&1 || {
    show_log "$work_dir/systemctl.log"
    fail "could not start the kelvorad service"
  }
else
  say "Starting the kelvora daemon..."
  stop_background_daemon || rm -f "$pid_file"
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
start_engine_at_boot || fail "the container engine did not start"

say "Downloading the node web interface..."
# In a subshell: an interrupt's trap must not run while our own output still goes to the log.
(bounded 1200 docker pull "$gui_image") >"$work_dir/docker.log" 2>&1 || {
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
# The image an update replaced only takes up room now.
if [ -n "$installed_digest" ] && [ "$installed_digest" != "$gui_digest" ]; then
  docker rmi "$gui_repository@$installed_digest" >/dev/null 2>&1
fi

say "Install finished: kelvora $version is running."
