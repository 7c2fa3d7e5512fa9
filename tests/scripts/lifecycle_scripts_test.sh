#!/bin/bash
# Runs the test-configured Linux and macOS scripts in a sandbox: a root directory and a home of
# their own, stand-ins for curl, systemctl, launchctl, the container engine, id, uname, apt-get
# and xattr first on a PATH that holds only the real tools the scripts may use, a release channel
# served from files, and a release key made for this run. Each script is copied alone into a
# directory of its own and run from elsewhere, as the program runs the Linux ones.
#
#   lifecycle_scripts_test.sh CASE SCRIPTS_DIR STUBS_DIR
set -u

case_name="$1"
scripts_dir="$(cd "$2" && pwd)"
stubs_dir="$(cd "$3" && pwd)"

sandbox="$(mktemp -d "${TMPDIR:-/tmp}/kelvora-scripts-test.XXXXXX")"
root="$sandbox/root"
server="$sandbox/server"
channel="$server/kelvora-releases/stable/linux"
state="$sandbox/state"
tools="$sandbox/tools"
keys="$sandbox/keys"
failures=0
output=""
status=0

cleanup() {
  # A daemon stand-in left running by a failed case must not outlive the test.
  local pid
  pid="$(cat "$root/run/kelvorad.pid" 2>/dev/null)"
  if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$sandbox"; then
    kill -9 "$pid" 2>/dev/null
  fi
  if [ -n "${stray_pid:-}" ]; then kill -9 "$stray_pid" 2>/dev/null; fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

check() {
  local what="$1"
  shift
  if ! "$@"; then
    echo "FAIL ($case_name): $what"
    failures=$((failures + 1))
  fi
}

show_run() {
  echo "--- output (exit $status) ---"
  printf '%s\n' "$output"
  echo "--- calls ---"
  cat "$state/calls.log" 2>/dev/null
  echo "---"
}

mkdir -p "$root/run" "$root/etc/systemd/system" "$root/usr/local/bin" "$root/var/lib" \
  "$state" "$tools" "$keys" "$channel" "$sandbox/tmp" "$sandbox/home" "$sandbox/cwd"
for tool in sh bash cat rm mkdir mktemp cp mv chmod tr sed grep head tail find tar gzip base64 \
  sleep dirname nohup timeout env touch ln sort; do
  path="$(command -v "$tool")" || { echo "the test needs $tool"; exit 1; }
  ln -s "$path" "$tools/$tool"
done
real_minisign="$(command -v minisign)" || { echo "the test needs minisign"; exit 1; }
ln -s "$real_minisign" "$tools/minisign"

minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >/dev/null </dev/null || exit 1
minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null </dev/null || exit 1
public_key="$(base64 -w0 <"$keys/release.pub")"

# A daemon release: the tool answers like the real one with its daemon down, the daemon runs
# until it is stopped (two minutes at most). Signed with `key` (default: the release key), for
# `platform` (default: linux) and `arch` (default: amd64).
publish() {
  local version="$1" key="${2:-$keys/release.key}" platform="${3:-linux}" arch="${4:-amd64}"
  local dir="$server/kelvora-releases/stable/$platform/$version" pack="$sandbox/pack-$version"
  mkdir -p "$dir" "$pack/kelvora-$version"
  # shellcheck disable=SC2016 # the stand-ins' own variables
  printf '#!/bin/sh\nif [ "${1:-}" = version ]; then echo "CLI version: %s, built for tests"; echo "daemon is not running" >&2; fi\n' \
    "$version" >"$pack/kelvora-$version/kelvora"
  # shellcheck disable=SC2016
  printf '#!/bin/sh\ntrap "exit 0" TERM\ni=0\nwhile [ "$i" -lt 240 ]; do sleep 0.5; i=$((i + 1)); done\n' \
    >"$pack/kelvora-$version/kelvorad"
  chmod +x "$pack/kelvora-$version/kelvora" "$pack/kelvora-$version/kelvorad"
  tar -czf "$dir/kelvora-$version-$platform-$arch.tar.gz" -C "$pack" "kelvora-$version"
  minisign -S -s "$key" -m "$dir/kelvora-$version-$platform-$arch.tar.gz" >/dev/null </dev/null
}

latest() { printf '%s' "$1" >"$channel/latest-version"; }

with_systemd() { mkdir -p "$root/run/systemd/system"; }

# run SCRIPT [SHELL]: runs the test-configured copy of SCRIPT as the program does.
run() {
  local script="$1" shell="${2:-sh}" private="$sandbox/private-$RANDOM"
  mkdir "$private"
  cp "$scripts_dir/$script" "$private/kelvora-script.sh"
  : >"$state/calls.log"
  output="$(cd "$sandbox/cwd" && env -i PATH="$stubs_dir:$tools" HOME="$sandbox/home" \
    TMPDIR="$sandbox/tmp" KELVORA_TEST_ROOT="$root" KELVORA_TEST_PUBLIC_KEY="$public_key" \
    KELVORA_TEST_SERVER="$server" KELVORA_TEST_STATE="$state" KELVORA_TEST_TOOLS="$tools" \
    KELVORA_TEST_MINISIGN="$real_minisign" KELVORA_TEST_UID="${test_uid:-0}" \
    KELVORA_TEST_MACHINE="${test_machine:-x86_64}" \
    timeout 90 "$tools/$shell" "$private/kelvora-script.sh" 2>&1)"
  status=$?
  rm -rf "$private"
}

last_line() { printf '%s\n' "$output" | tail -n 1; }
called() { grep -qxF "$1" "$state/calls.log"; }
called_like() { grep -q "$1" "$state/calls.log"; }
daemon_pid() { cat "$root/run/kelvorad.pid" 2>/dev/null; }
# Running, and not a zombie waiting for a parent that may never reap it.
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null &&
    [ "$(sed 's/^.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}
stopped() { ! alive "$1"; }
nothing_installed() {
  [ ! -e "$root/usr/local/bin/kelvora" ] && [ ! -e "$root/usr/local/bin/kelvorad" ] &&
    [ ! -e "$root/etc/systemd/system/kelvorad.service" ] && ! called_like '^systemctl\|^docker'
}
none_exist() {
  local file
  for file in "$@"; do [ ! -e "$file" ] || return 1; done
}
tmp_is_clean() { [ -z "$(ls -A "$sandbox/tmp")" ]; }

gui_image="registry.invalid/kelvora-platform/kelvora-public/kelvora-gui:latest"

case "$case_name" in
  install_update_systemd)
    # As inside WSL: bash, systemd running. Install, install again, then an update.
    with_systemd
    publish 1.4.0
    latest $' vv1.4.0\n'
    run install-linux.sh bash
    expected="Checking the system...
Checking the latest kelvora version...
Downloading kelvora 1.4.0...
Verifying the signature of kelvora-1.4.0-linux-amd64.tar.gz...
Unpacking kelvora-1.4.0-linux-amd64.tar.gz...
Installing kelvora 1.4.0 into $root/usr/local/bin...
Starting the kelvora daemon as the systemd service kelvorad...
Downloading the node web interface...
Starting the node web interface on 127.0.0.1:44004...
Install finished: kelvora 1.4.0 is running."
    check "install succeeds" [ "$status" -eq 0 ]
    check "one line per step, nothing else" [ "$output" = "$expected" ]
    check "the tool is installed" grep -q "CLI version: 1.4.0," "$root/usr/local/bin/kelvora"
    check "the daemon is installed and executable" [ -x "$root/usr/local/bin/kelvorad" ]
    unit="$root/etc/systemd/system/kelvorad.service"
    check "the unit starts the installed daemon" grep -qxF "ExecStart=$root/usr/local/bin/kelvorad" "$unit"
    check "the unit logs where bug reports read" \
      grep -qxF "StandardOutput=append:$root/var/lib/kelvorad/log/kelvorad.log" "$unit"
    check "the signature was downloaded" \
      called "curl https://release.invalid/kelvora-releases/stable/linux/1.4.0/kelvora-1.4.0-linux-amd64.tar.gz.minisig"
    for call in "systemctl daemon-reload" "systemctl enable kelvorad.service" \
      "systemctl restart kelvorad.service" "docker pull $gui_image"; do
      check "called: $call" called "$call"
    done
    check "the web interface listens on loopback only" \
      called_like "^docker run .*--publish 127.0.0.1:44004:44004 .*$gui_image\$"
    check "no download is left behind" tmp_is_clean
    [ "$failures" -eq 0 ] || show_run

    run install-linux.sh bash
    check "installing again succeeds" [ "$status" -eq 0 ]
    check "installing again says so" grep -qxF "kelvora 1.4.0 is already installed" <<<"$output"
    check "installing again downloads no archive" bash -c "! grep -q 'tar.gz' '$state/calls.log'"
    check "installing again restarts the daemon" called "systemctl restart kelvorad.service"
    check "installing again replaces the web interface's container" called "docker rm -f kelvora-gui"
    [ "$failures" -eq 0 ] || show_run

    publish 1.5.0
    latest "1.5.0"
    run install-linux.sh bash
    check "the update succeeds" [ "$status" -eq 0 ]
    check "the update names both versions" \
      grep -qxF "Updating kelvora 1.4.0 to 1.5.0 in $root/usr/local/bin..." <<<"$output"
    check "the new tool is installed" grep -q "CLI version: 1.5.0," "$root/usr/local/bin/kelvora"
    check "the update restarts the daemon" called "systemctl restart kelvorad.service"
    check "the update ends well" [ "$(last_line)" = "Install finished: kelvora 1.5.0 is running." ]
    [ "$failures" -eq 0 ] || show_run

    # A channel behind the installed version never downgrades it.
    for behind in 1.4.9 1.5.0-rc.1; do
      latest "$behind"
      run install-linux.sh bash
      check "latest $behind: succeeds" [ "$status" -eq 0 ]
      check "latest $behind: says what is installed" \
        grep -qxF "kelvora 1.5.0 is installed, newer than the latest release $behind" <<<"$output"
      check "latest $behind: downloads no archive" bash -c "! grep -q 'tar.gz' '$state/calls.log'"
      check "latest $behind: keeps the newer tool" grep -q "CLI version: 1.5.0," "$root/usr/local/bin/kelvora"
      check "latest $behind: ends well" [ "$(last_line)" = "Install finished: kelvora 1.5.0 is running." ]
    done
    ;;

  background_daemon)
    # No systemd (WSL without it): a background daemon with a pid file.
    publish 1.4.0
    latest 1.4.0
    run install-linux.sh
    pid="$(daemon_pid)"
    check "install succeeds" [ "$status" -eq 0 ]
    check "it says how it starts the daemon" grep -qxF "Starting the kelvora daemon..." <<<"$output"
    check "the daemon runs" alive "$pid"
    check "the daemon logs where bug reports read" [ -f "$root/var/lib/kelvorad/log/kelvorad.log" ]
    check "no unit without systemd" [ ! -e "$root/etc/systemd/system/kelvorad.service" ]
    [ "$failures" -eq 0 ] || show_run

    run stop-linux.sh
    check "stop succeeds" [ "$status" -eq 0 ]
    check "stop prints its steps" [ "$output" = "Stopping the node web interface...
Stopping the kelvora daemon...
Kelvora is stopped." ]
    check "the daemon is stopped" stopped "$pid"
    check "the pid file is gone" [ ! -e "$root/run/kelvorad.pid" ]
    check "the web interface is stopped" called "docker stop kelvora-gui"
    [ "$failures" -eq 0 ] || show_run

    # A stale pid file whose number now belongs to another program: that program is spared.
    sleep 60 &
    stray_pid=$!
    echo "$stray_pid" >"$root/run/kelvorad.pid"
    run stop-linux.sh
    check "stopping a stopped node succeeds" [ "$status" -eq 0 ]
    check "it says the daemon is not running" grep -qxF "The kelvora daemon is not running." <<<"$output"
    check "another program with the stale pid is not killed" alive "$stray_pid"
    check "the stale pid file is removed" [ ! -e "$root/run/kelvorad.pid" ]
    [ "$failures" -eq 0 ] || show_run

    run install-linux.sh
    pid="$(daemon_pid)"
    check "installing again starts the daemon" alive "$pid"
    run uninstall-linux.sh
    check "uninstall succeeds" [ "$status" -eq 0 ]
    check "uninstall stops the daemon" stopped "$pid"
    check "uninstall removes the programs" [ ! -e "$root/usr/local/bin/kelvorad" ]
    ;;

  refuses_bad_downloads)
    # Each row: what the release channel serves wrong, then the expected last line.
    with_systemd
    while IFS='|' read -r fault expected; do
      rm -rf "$channel" "$root/usr/local/bin"
      mkdir -p "$channel" "$root/usr/local/bin"
      latest 1.4.0
      archive="$channel/1.4.0/kelvora-1.4.0-linux-amd64.tar.gz"
      case "$fault" in
        tampered) publish 1.4.0 && printf 'x' >>"$archive" ;;
        other-key) publish 1.4.0 "$keys/other.key" ;;
        no-signature) publish 1.4.0 && rm "$archive.minisig" ;;
        no-archive) ;;
        html-version) latest '<html>Not found</html>' ;;
        short-version) latest '1.4' ;;
        path-version) latest '1.4.0/../../../../x' ;;
        no-channel) rm "$channel/latest-version" ;;
      esac
      run install-linux.sh
      check "$fault: install fails" [ "$status" -ne 0 ]
      check "$fault: last line" [ "$(last_line)" = "${expected//@URL@/https://release.invalid/kelvora-releases/stable/linux}" ]
      check "$fault: nothing is installed or started" nothing_installed
      check "$fault: no download is left behind" tmp_is_clean
      [ "$failures" -eq 0 ] || { show_run; break; }
    done <<'EOF'
tampered|Install failed: the signature of kelvora-1.4.0-linux-amd64.tar.gz does not match the release key; nothing was installed
other-key|Install failed: the signature of kelvora-1.4.0-linux-amd64.tar.gz does not match the release key; nothing was installed
no-signature|Install failed: could not download @URL@/1.4.0/kelvora-1.4.0-linux-amd64.tar.gz
no-archive|Install failed: could not download @URL@/1.4.0/kelvora-1.4.0-linux-amd64.tar.gz
html-version|Install failed: the release host did not name a valid version
short-version|Install failed: the release host did not name a valid version
path-version|Install failed: the release host did not name a valid version
no-channel|Install failed: could not download @URL@/latest-version
EOF
    ;;

  installs_minisign)
    publish 1.4.0
    latest 1.4.0
    rm "$tools/minisign"
    touch "$state/apt-fails"
    run install-linux.sh
    check "without minisign and its package the install fails" [ "$status" -ne 0 ]
    check "it says why" [ "$(last_line)" = "Install failed: could not install minisign, which checks the download's signature" ]
    check "it shows the package tool's complaint" grep -q "Unable to locate package" <<<"$output"
    check "nothing is downloaded unchecked" bash -c "! grep -q '^curl' '$state/calls.log'"
    [ "$failures" -eq 0 ] || show_run

    rm "$state/apt-fails"
    run install-linux.sh
    check "with the package the install succeeds" [ "$status" -eq 0 ]
    check "it says it installs minisign" grep -qxF "Installing minisign..." <<<"$output"
    check "through apt-get" called_like "^apt-get install .*minisign"
    check "the package tool's own output stays out" bash -c "! grep -q 'Setting up' <<<\"\$1\"" _ "$output"
    ;;

  refuses_non_root)
    test_uid=1000
    for script in install-linux.sh stop-linux.sh uninstall-linux.sh; do
      verb="$(sed 's/-linux.sh//; s/^./\U&/' <<<"$script")"
      run "$script"
      check "$script fails" [ "$status" -ne 0 ]
      check "$script says why" [ "$(last_line)" = "$verb failed: this script must run as root" ]
    done
    ;;

  uninstall_keeps_data)
    with_systemd
    publish 1.4.0
    latest 1.4.0
    run install-linux.sh
    check "install succeeds" [ "$status" -eq 0 ]
    echo "blocks" >"$root/var/lib/kelvorad/chain.db"
    for round in first second; do
      run uninstall-linux.sh
      check "$round uninstall succeeds" [ "$status" -eq 0 ]
      check "$round uninstall says where the data is" [ "$(last_line)" = \
        "Uninstall finished. The node's data is kept in $root/var/lib/kelvorad; delete that folder to remove it too." ]
      check "$round uninstall keeps the data" grep -qx blocks "$root/var/lib/kelvorad/chain.db"
      check "$round uninstall keeps the daemon's log folder" [ -d "$root/var/lib/kelvorad/log" ]
      check "$round: the programs are gone" [ ! -e "$root/usr/local/bin/kelvora" ]
      check "$round: the daemon is gone" [ ! -e "$root/usr/local/bin/kelvorad" ]
      check "$round: the unit is gone" [ ! -e "$root/etc/systemd/system/kelvorad.service" ]
      [ "$failures" -eq 0 ] || show_run
      if [ "$round" = first ]; then
        check "the service is stopped and disabled" called "systemctl disable --now kelvorad.service"
        check "systemd forgets the unit" called "systemctl daemon-reload"
        check "the container is removed" called "docker rm --force kelvora-gui"
        check "the image is removed" called "docker rmi $gui_image"
      fi
    done
    ;;

  mac_user_install)
    # As the user, no root: the daemon below the home folder, a launchd agent.
    test_uid=501
    test_machine=arm64
    app="$sandbox/home/Library/Application Support/Kelvora"
    agent="$sandbox/home/Library/LaunchAgents/network.kelvora.kelvorad.plist"
    latest 1.4.0
    publish 1.4.0 "$keys/other.key" darwin arm64
    run install-mac.sh bash
    check "a bad signature is refused" [ "$(last_line)" = \
      "Install failed: the signature of kelvora-1.4.0-darwin-arm64.tar.gz does not match the release key; nothing was installed" ]
    check "a bad signature installs nothing" none_exist "$app/bin/kelvorad" "$agent"
    [ "$failures" -eq 0 ] || show_run

    publish 1.4.0 "" darwin arm64
    run install-mac.sh bash
    expected="Checking the system...
Checking the latest kelvora version...
Downloading kelvora 1.4.0...
Verifying the signature of kelvora-1.4.0-darwin-arm64.tar.gz...
Unpacking kelvora-1.4.0-darwin-arm64.tar.gz...
Installing kelvora 1.4.0 into $app/bin...
Starting the kelvora daemon as the launchd agent network.kelvora.kelvorad...
Downloading the node web interface...
Starting the node web interface on 127.0.0.1:44004...
Install finished: kelvora 1.4.0 is running."
    check "install succeeds" [ "$status" -eq 0 ]
    check "one line per step, nothing else" [ "$output" = "$expected" ]
    check "the tool is installed" grep -q "CLI version: 1.4.0," "$app/bin/kelvora"
    check "the agent runs the installed daemon" grep -qF "<string>$app/bin/kelvorad</string>" "$agent"
    check "the agent is loaded for the user" called "launchctl bootstrap gui/501 $agent"
    check "the web interface listens on loopback only" \
      called_like "^docker run .*--publish 127.0.0.1:44004:44004 .*$gui_image\$"
    check "no download is left behind" tmp_is_clean
    [ "$failures" -eq 0 ] || show_run

    run stop-mac.sh bash
    check "stop succeeds" [ "$status" -eq 0 ]
    check "stop unloads the agent" called "launchctl bootout gui/501/network.kelvora.kelvorad"
    check "stop stops the web interface" called "docker stop kelvora-gui"
    run stop-mac.sh bash
    check "stopping again succeeds" [ "$status" -eq 0 ]
    check "stopping again says so" grep -qxF "The kelvora daemon is not running." <<<"$output"
    [ "$failures" -eq 0 ] || show_run

    run install-mac.sh bash
    echo "blocks" >"$app/data/chain.db"
    run uninstall-mac.sh bash
    check "uninstall succeeds" [ "$status" -eq 0 ]
    check "uninstall unloads the agent" called "launchctl bootout gui/501/network.kelvora.kelvorad"
    check "the agent is gone" [ ! -e "$agent" ]
    check "the programs are gone" none_exist "$app/bin/kelvora" "$app/bin/kelvorad"
    check "the image is removed" called "docker rmi $gui_image"
    check "the data stays" grep -qx blocks "$app/data/chain.db"
    check "uninstall says where the data is" [ "$(last_line)" = \
      "Uninstall finished. The node's data is kept in $app/data; delete that folder to remove it too." ]
    ;;

  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  show_run
  exit 1
fi
echo "ok ($case_name)"
