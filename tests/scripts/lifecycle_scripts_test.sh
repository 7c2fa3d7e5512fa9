#!/bin/bash
# Runs the test-configured Linux and macOS scripts in a sandbox: a root directory and a home of
# their own, stand-ins for curl, systemctl, launchctl, the container engine, id, uname, apt-get
# and xattr first on a PATH that holds only the real tools the scripts may use, a release channel
# served from files, and a release key made for this run. Each script is copied alone into a
# directory of its own and run from elsewhere, as the program runs the Linux ones. Flag files in
# the state directory make a stand-in fail or hang (see the stand-ins).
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

spawned=()

cleanup() {
  # A daemon stand-in left running by a failed case must not outlive the test.
  local pid
  pid="$(cat "$root/run/kelvorad.pid" 2>/dev/null)"
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$sandbox"; then
    kill -9 "$pid" 2>/dev/null
  fi
  for pid in "${spawned[@]}"; do kill -9 "$pid" 2>/dev/null; done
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
for tool in sh bash cat rm rmdir mkdir mktemp cp mv chmod tr sed grep head tail find tar gzip \
  base64 sleep dirname nohup timeout env touch ln sort pkill date; do
  path="$(command -v "$tool")" || { echo "the test needs $tool"; exit 1; }
  ln -s "$path" "$tools/$tool"
done
real_minisign="$(command -v minisign)" || { echo "the test needs minisign"; exit 1; }
ln -s "$real_minisign" "$tools/minisign"

minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >/dev/null </dev/null || exit 1
minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null </dev/null || exit 1
public_key="$(base64 -w0 <"$keys/release.pub")"

# The web interface's image digest that release $1 names.
digest_of() { printf 'sha256:%s' "$(printf '%s' "$1" | sha256sum | cut -c1-64)"; }
gui_repository="registry.invalid/kelvora-platform/kelvora-public/kelvora-gui"
gui_image_of() { printf '%s@%s' "$gui_repository" "$(digest_of "$1")"; }

# A daemon release: the tool answers like the real one with its daemon down, the daemon runs
# until it is stopped (two minutes at most), and the file gui-image names the web interface's
# image. Signed with `key` (default: the release key), for `platform` (default: linux) and
# `arch` (default: amd64); `gui_image` is that file's content (default: digest_of the version;
# "-": no such file).
publish() {
  local version="$1" key="${2:-$keys/release.key}" platform="${3:-linux}" arch="${4:-amd64}"
  local gui_image="${5:-$(digest_of "$1")}"
  local dir="$server/kelvora-releases/stable/$platform/$version" pack="$sandbox/pack-$version"
  rm -rf "$pack"
  mkdir -p "$dir" "$pack/kelvora-$version"
  if [ "$gui_image" != - ]; then printf '%s\n' "$gui_image" >"$pack/kelvora-$version/gui-image"; fi
  # shellcheck disable=SC2016 # the stand-ins' own variables
  printf '#!/bin/sh\nif [ "${1:-}" = version ]; then echo "CLI version: %s, built for tests"; echo "daemon is not running" >&2; fi\n' \
    "$version" >"$pack/kelvora-$version/kelvora"
  # shellcheck disable=SC2016
  printf '#!/bin/sh\ntrap "exit 0" TERM\ni=0\nwhile [ "$i" -lt 240 ]; do sleep 0.5; i=$((i + 1)); done\n' \
    >"$pack/kelvora-$version/kelvorad"
  chmod +x "$pack/kelvora-$version/kelvora" "$pack/kelvora-$version/kelvorad"
  tar -czf "$dir/kelvora-$version-$platform-$arch.tar.gz" -C "$pack" "kelvora-$version"
  # As the release signing does: the trusted comment names the archive ("file:<name>").
  minisign -S -s "$key" -m "$dir/kelvora-$version-$platform-$arch.tar.gz" >/dev/null </dev/null
}

latest() { printf '%s' "$1" >"$channel/latest-version"; }

with_systemd() { mkdir -p "$root/run/systemd/system"; }

# The environment the program gives a script: only what it sets (no HOME when test_home is
# "unset").
script_env() {
  script_vars=(PATH="$stubs_dir:$tools" TMPDIR="$sandbox/tmp" KELVORA_TEST_ROOT="$root"
    KELVORA_TEST_PUBLIC_KEY="$public_key" KELVORA_TEST_SERVER="$server" KELVORA_TEST_STATE="$state"
    KELVORA_TEST_TOOLS="$tools" KELVORA_TEST_MINISIGN="$real_minisign"
    KELVORA_TEST_UID="${test_uid:-0}" KELVORA_TEST_MACHINE="${test_machine:-x86_64}")
  if [ "${test_home:-}" != unset ]; then script_vars+=(HOME="$sandbox/home"); fi
}

# run SCRIPT [SHELL]: runs the test-configured copy of SCRIPT as the program does.
run() {
  local script="$1" shell="${2:-sh}" private="$sandbox/private-$RANDOM"
  mkdir "$private"
  cp "$scripts_dir/$script" "$private/kelvora-script.sh"
  : >"$state/calls.log"
  script_env
  output="$(cd "$sandbox/cwd" && env -i "${script_vars[@]}" \
    timeout 90 "$tools/$shell" "$private/kelvora-script.sh" 2>&1)"
  status=$?
  rm -rf "$private"
}

# run_interrupted SCRIPT SHELL: runs SCRIPT in a process group of its own until a stand-in
# writes its process id to "hanging", then sends the group SIGTERM, as a terminal's interrupt reaches every
# process of the foreground job.
run_interrupted() {
  local script="$1" shell="$2" private="$sandbox/private-$RANDOM" pid tries=0
  mkdir "$private"
  cp "$scripts_dir/$script" "$private/kelvora-script.sh"
  : >"$state/calls.log"
  rm -f "$state/hanging"
  script_env
  # Not a group leader in this shell (no job control), so setsid(1) makes the script one itself.
  (cd "$sandbox/cwd" && exec env -i "${script_vars[@]}" "$setsid" "$tools/$shell" \
    "$private/kelvora-script.sh") >"$sandbox/interrupted.out" 2>&1 &
  pid=$!
  spawned+=("$pid")
  while [ ! -e "$state/hanging" ] && [ "$tries" -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -TERM -- "-$pid" 2>/dev/null
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid"
  status=$?
  hung_pid="$(cat "$state/hanging" 2>/dev/null)"
  if [ -n "$hung_pid" ]; then spawned+=("$hung_pid"); fi
  output="$(cat "$sandbox/interrupted.out")"
  rm -rf "$private"
}
setsid="$(command -v setsid)" || { echo "the test needs setsid"; exit 1; }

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
    [ ! -e "$root/usr/local/lib/kelvora/gui-image" ] &&
    [ ! -e "$root/etc/systemd/system/kelvorad.service" ] && ! called_like '^systemctl\|^docker'
}
none_exist() {
  local file
  for file in "$@"; do [ ! -e "$file" ] || return 1; done
}
tmp_is_clean() { [ -z "$(ls -A "$sandbox/tmp")" ]; }
# Every port the web interface's container publishes is on loopback, 44004 and 44005 among them.
publishes_on_loopback_only() {
  local run_call published
  run_call="$(grep '^docker run ' "$state/calls.log")" || return 1
  published="$(grep -o -- '--publish [^ ]*' <<<"$run_call" | sort | tr '\n' ' ')"
  [ "$published" = "--publish 127.0.0.1:44004:44004 --publish 127.0.0.1:44005:44005 " ]
}
# spawn_as ARGV0 PROGRAM ARGS...: runs PROGRAM with ARGV0 as its argv[0], until it is killed or
# the test ends.
spawn_as() {
  bash -c 'exec -a "$0" "$@"' "$@" &
  spawned+=("$!")
  last_spawned=$!
}
keepalive="$root/usr/local/lib/kelvora/wsl-keepalive"

# Prints the named shell functions of a script, for the cases that try them alone.
functions_of() {
  local file="$1"
  shift
  local names
  names="$(IFS='|'; echo "$*")"
  awk -v names="^($names)[(][)] [{]" '$0 ~ names { on = 1 } on { print } on && /^}/ { on = 0 }' "$file"
}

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
      "systemctl restart kelvorad.service" "docker pull $(gui_image_of 1.4.0)"; do
      check "called: $call" called "$call"
    done
    check "the web interface runs the image the signed archive names" \
      called_like "^docker run .* $(gui_image_of 1.4.0)\$"
    check "the web interface publishes its ports on loopback only" publishes_on_loopback_only
    check "no download is left behind" tmp_is_clean
    [ "$failures" -eq 0 ] || show_run

    run install-linux.sh bash
    check "installing again succeeds" [ "$status" -eq 0 ]
    check "installing again says so" grep -qxF "kelvora 1.4.0 is already installed" <<<"$output"
    check "installing again downloads no archive" bash -c "! grep -q 'tar.gz' '$state/calls.log'"
    check "installing again restarts the daemon" called "systemctl restart kelvorad.service"
    check "installing again replaces the web interface's container" called "docker rm -f kelvora-gui"
    check "installing again runs the pinned image" called_like "^docker run .* $(gui_image_of 1.4.0)\$"
    [ "$failures" -eq 0 ] || show_run

    publish 1.5.0
    latest "1.5.0"
    run install-linux.sh bash
    check "the update succeeds" [ "$status" -eq 0 ]
    check "the update names both versions" \
      grep -qxF "Updating kelvora 1.4.0 to 1.5.0 in $root/usr/local/bin..." <<<"$output"
    check "the new tool is installed" grep -q "CLI version: 1.5.0," "$root/usr/local/bin/kelvora"
    check "the update restarts the daemon" called "systemctl restart kelvorad.service"
    check "the update runs the new release's image" called_like "^docker run .* $(gui_image_of 1.5.0)\$"
    check "the update removes the replaced image" called "docker rmi $(gui_image_of 1.4.0)"
    check "the update ends well" [ "$(last_line)" = "Install finished: kelvora 1.5.0 is running." ]
    [ "$failures" -eq 0 ] || show_run

    # A channel behind the installed version never downgrades it.
    for behind in 1.4.9 1.5.0-rc.1 1.5.0-rc.10; do
      latest "$behind"
      run install-linux.sh bash
      check "latest $behind: succeeds" [ "$status" -eq 0 ]
      check "latest $behind: says what is installed" \
        grep -qxF "kelvora 1.5.0 is installed, newer than the latest release $behind" <<<"$output"
      check "latest $behind: downloads no archive" bash -c "! grep -q 'tar.gz' '$state/calls.log'"
      check "latest $behind: keeps the newer tool" grep -q "CLI version: 1.5.0," "$root/usr/local/bin/kelvora"
      check "latest $behind: ends well" [ "$(last_line)" = "Install finished: kelvora 1.5.0 is running." ]
    done
    [ "$failures" -eq 0 ] || show_run

    # An install from before the image was pinned has no image reference: its release is
    # fetched again rather than a web interface run unchecked.
    rm "$root/usr/local/lib/kelvora/gui-image"
    run install-linux.sh bash
    check "without the image reference: succeeds" [ "$status" -eq 0 ]
    check "without the image reference: fetches the installed release again" \
      grep -qxF "Downloading kelvora 1.5.0..." <<<"$output"
    check "without the image reference: pins it again" \
      grep -qxF "$(digest_of 1.5.0)" "$root/usr/local/lib/kelvora/gui-image"
    check "without the image reference: runs the pinned image" \
      called_like "^docker run .* $(gui_image_of 1.5.0)\$"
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

    # After a Windows logon only the distribution comes back: the keep-alive runs the start
    # helper, which brings up the engine, the web interface's container and the daemon. Each
    # row: what is left of the node before the helper runs.
    start_helper="$root/usr/local/lib/kelvora/start-node"
    check "the start helper is installed" [ -x "$start_helper" ]
    check "the start helper passes shellcheck" shellcheck -s sh "$start_helper"
    while read -r before; do
      old_pid="$(daemon_pid)"
      case "$before" in
        rebooted) kill -9 "$old_pid"; touch "$state/docker-down"; echo stopped >"$state/docker/containers/kelvora-gui" ;;
        stale-pid) kill -9 "$old_pid"; spawn_as sleep sleep 60; echo "$last_spawned" >"$root/run/kelvorad.pid" ;;
        running) ;;
      esac
      : >"$state/calls.log"
      script_env
      (cd "$sandbox/cwd" && env -i "${script_vars[@]}" timeout 60 "$tools/sh" "$start_helper")
      status=$?
      output="$(cat "$root/var/lib/kelvorad/log/start-node.log")"
      pid="$(daemon_pid)"
      check "$before: the start helper succeeds" [ "$status" -eq 0 ]
      check "$before: the daemon runs" alive "$pid"
      check "$before: the web interface's container runs" grep -qx running "$state/docker/containers/kelvora-gui"
      case "$before" in
        rebooted)
          check "$before: the engine is started" called "service docker start"
          check "$before: the container is started" called "docker start kelvora-gui" ;;
        stale-pid) check "$before: the other program is spared" alive "$last_spawned" ;;
        running)
          check "$before: no second daemon" [ "$pid" = "$old_pid" ]
          check "$before: the log says it runs" grep -q "The kelvora daemon is running.$" <<<"$output" ;;
      esac
      [ "$failures" -eq 0 ] || { show_run; break; }
    done <<'EOF_ROWS'
rebooted
stale-pid
running
EOF_ROWS

    # As on Windows: the hidden session that keeps the distribution up, and a process whose
    # command line only starts like it.
    spawn_as "$keepalive" sleep infinity
    keepalive_pid=$last_spawned
    spawn_as "/copy$keepalive" sleep infinity
    lookalike_pid=$last_spawned
    run stop-linux.sh
    check "stop succeeds" [ "$status" -eq 0 ]
    check "stop prints its steps" [ "$output" = "Stopping the node web interface...
Stopping the kelvora daemon...
Kelvora is stopped." ]
    check "the daemon is stopped" stopped "$pid"
    check "the pid file is gone" [ ! -e "$root/run/kelvorad.pid" ]
    check "the web interface is stopped" called "docker stop kelvora-gui"
    sleep 0.2
    check "the keep-alive is ended" stopped "$keepalive_pid"
    check "a process that only looks like the keep-alive is spared" alive "$lookalike_pid"
    [ "$failures" -eq 0 ] || show_run

    # A stale pid file whose number now belongs to another program: that program is spared,
    # even when its command line holds the daemon's path (here a viewer that shows the daemon's
    # file: not an interpreter running it).
    daemon_file="$root/usr/local/bin/kelvorad"
    for stray in "sleep|sleep 60" "$daemon_file.old|sleep 60" "view|tail $daemon_file -f"; do
      # shellcheck disable=SC2086 # the row's command and its arguments
      spawn_as "${stray%%|*}" ${stray#*|}
      stray_pid=$last_spawned
      stray="${stray%%|*}"
      echo "$stray_pid" >"$root/run/kelvorad.pid"
      run stop-linux.sh
      check "$stray: stopping a stopped node succeeds" [ "$status" -eq 0 ]
      check "$stray: it says the daemon is not running" grep -qxF "The kelvora daemon is not running." <<<"$output"
      check "$stray: another program with the stale pid is not killed" alive "$stray_pid"
      check "$stray: the stale pid file is removed" [ ! -e "$root/run/kelvorad.pid" ]
    done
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
        replayed)
          # An older release, validly signed, served under the latest one's name.
          publish 1.3.0
          mkdir -p "$channel/1.4.0"
          cp "$channel/1.3.0/kelvora-1.3.0-linux-amd64.tar.gz" "$archive"
          cp "$channel/1.3.0/kelvora-1.3.0-linux-amd64.tar.gz.minisig" "$archive.minisig" ;;
        no-gui-image) publish 1.4.0 "" linux amd64 - ;;
        tagged-gui-image) publish 1.4.0 "" linux amd64 latest ;;
        short-gui-image) publish 1.4.0 "" linux amd64 "sha256:0123abcd" ;;
        two-gui-images) publish 1.4.0 "" linux amd64 "$(digest_of 1)"$'\n'"$(digest_of 2)" ;;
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
    done <<'EOF_ROWS'
tampered|Install failed: the signature of kelvora-1.4.0-linux-amd64.tar.gz does not match the release key; nothing was installed
other-key|Install failed: the signature of kelvora-1.4.0-linux-amd64.tar.gz does not match the release key; nothing was installed
no-signature|Install failed: could not download @URL@/1.4.0/kelvora-1.4.0-linux-amd64.tar.gz
no-archive|Install failed: could not download @URL@/1.4.0/kelvora-1.4.0-linux-amd64.tar.gz
replayed|Install failed: the signature of kelvora-1.4.0-linux-amd64.tar.gz was made for another file; nothing was installed
no-gui-image|Install failed: kelvora-1.4.0-linux-amd64.tar.gz names no valid image of the node web interface; nothing was installed
tagged-gui-image|Install failed: kelvora-1.4.0-linux-amd64.tar.gz names no valid image of the node web interface; nothing was installed
short-gui-image|Install failed: kelvora-1.4.0-linux-amd64.tar.gz names no valid image of the node web interface; nothing was installed
two-gui-images|Install failed: kelvora-1.4.0-linux-amd64.tar.gz names no valid image of the node web interface; nothing was installed
html-version|Install failed: the release host did not name a valid version
short-version|Install failed: the release host did not name a valid version
path-version|Install failed: the release host did not name a valid version
no-channel|Install failed: could not download @URL@/latest-version
EOF_ROWS
    ;;

  version_precedence)
    # The install scripts' version rules, tried alone: the Linux one under sh, the macOS one
    # under bash. Each row: two versions and how the first compares with the second.
    rows='1.0.0 2.0.0 -1
2.1.0 2.0.9 1
1.10.0 1.9.0 1
1.2.3 1.2.3 0
1.0.0-alpha 1.0.0 -1
1.0.0 1.0.0-rc.1 1
1.0.0-alpha 1.0.0-alpha.1 -1
1.0.0-alpha.1 1.0.0-alpha.beta -1
1.0.0-alpha.beta 1.0.0-beta -1
1.0.0-beta.2 1.0.0-beta.11 -1
1.0.0-beta.11 1.0.0-rc.1 -1
1.5.0-rc.9 1.5.0-rc.10 -1
1.5.0-rc.10 1.5.0-rc.9 1
1.0.0-rc.1 1.0.0-1 1
1.0.0-Z 1.0.0-a -1
1.0.0-x 1.0.0-x-y -1
1.0.0+build.1 1.0.0+build.2 0
1.0.0-rc.1+a 1.0.0-rc.1 0
99999999999999999999.0.0 100000000000000000000.0.0 -1
1.0.0-18446744073709551617 1.0.0-18446744073709551616 1'
    valid='1.0.0 1.0.0-rc.1 1.0.0-0.3.7 1.0.0-x-y.0a 1.0.0+build.7 1.0.0-rc.1+b-2'
    invalid='01.0.0 1.0 1.0.0- 1.0.0-rc..1 1.0.0-01 1.0.0+ 1.0.0+a..b 1.4.0/../x v1.0.0'
    # shellcheck disable=SC2016 # expanded by the shell under test
    driver='while read -r a b want; do
  got="$(compare_versions "$a" "$b")"
  [ "$got" = "$want" ] || echo "compare_versions $a $b: $got, not $want"
done <<ROWS
$1
ROWS
for v in $2; do valid_version "$v" || echo "$v is refused"; done
for v in $3; do ! valid_version "$v" || echo "$v is taken"; done
valid_version "1.0.0
2.0.0" && echo "two lines are taken"'
    for pair in "sh install-linux.sh" "bash install-mac.sh"; do
      shell="${pair% *}"
      script="${pair#* }"
      code="$(functions_of "$scripts_dir/$script" valid_version compare_text compare_numbers \
        compare_prereleases compare_versions)"
      complaints="$(env -i PATH="$tools" timeout 60 "$tools/$shell" -c "$code
$driver" _ "$rows" "$valid" "$invalid" 2>&1)"
      check "$script under $shell: $complaints" [ -z "$complaints" ]
    done
    ;;

  mac_bounded_wait)
    # macOS has no timeout(1): the install's own watchdog cuts a stuck command off, and keeps
    # nothing open that would hold up the command substitution around a quick one.
    code="$(functions_of "$scripts_dir/install-mac.sh" bounded)"
    # shellcheck disable=SC2016 # expanded by the shell under test
    result="$(timeout 20 "$tools/bash" -c "$code"'
bounded 1 sleep 60
echo "stuck: $?"
bounded 1 bash -c "trap \"\" TERM; exec sleep 60"
echo "deaf: $?"
echo "quick: $(bounded 60 echo out)"' 2>&1)"
    check "a stuck command is cut off and fails (got: $result)" grep -qE '^stuck: [1-9]' <<<"$result"
    check "a command that ignores TERM is killed (got: $result)" grep -qx 'deaf: 137' <<<"$result"
    check "a quick command's output comes at once (got: $result)" grep -qx 'quick: out' <<<"$result"
    ;;

  stop_uninstall_failures)
    with_systemd
    publish 1.4.0
    latest 1.4.0
    run install-linux.sh
    check "install succeeds" [ "$status" -eq 0 ]
    run stop-linux.sh
    check "stop with systemd succeeds" [ "$status" -eq 0 ]
    check "stop disables and stops the service" called "systemctl disable --now kelvorad.service"
    check "stop stops the web interface" called "docker stop kelvora-gui"
    check "stop ends well" [ "$(last_line)" = "Kelvora is stopped." ]
    [ "$failures" -eq 0 ] || show_run

    # A container engine that is installed but down is started, or its container would come back
    # with it.
    for script in stop-linux.sh uninstall-linux.sh; do
      run install-linux.sh
      touch "$state/docker-down"
      run "$script"
      check "$script with the engine down: succeeds" [ "$status" -eq 0 ]
      check "$script with the engine down: says it starts it" \
        grep -qxF "Starting the container engine..." <<<"$output"
      check "$script with the engine down: starts it" called "systemctl start docker"
      check "$script with the engine down: does not turn it on at boot" \
        bash -c "! grep -q '^systemctl enable.*docker' '$state/calls.log'"
      check "$script with the engine down: reaches the container" called_like '^docker \(stop\|rm\) .*kelvora-gui'
    done
    [ "$failures" -eq 0 ] || show_run

    # Each row: the script, the stand-ins' failure flags, the expected last line, and a call the
    # script still makes ("-": none; a stop still stops the daemon when the engine cannot start).
    # Every failure exits with 1 and leaves the programs in place.
    while IFS='|' read -r script flags expected still_called; do
      rm -f "$state"/fail-* "$state/docker-down"
      run install-linux.sh
      for flag in $flags; do touch "$state/$flag"; done
      case "$script" in *-mac.sh) run "$script" bash ;; *) run "$script" ;; esac
      check "$script, $flags: exits with 1" [ "$status" -eq 1 ]
      check "$script, $flags: last line" [ "$(last_line)" = "$expected" ]
      check "$script, $flags: the programs stay" [ -x "$root/usr/local/bin/kelvorad" ]
      if [ "$still_called" != - ]; then
        check "$script, $flags: still called $still_called" called "$still_called"
      fi
      [ "$failures" -eq 0 ] || { show_run; break; }
    done <<'EOF_ROWS'
stop-linux.sh|fail-systemctl-disable|Stop failed: could not stop the kelvorad service|-
stop-linux.sh|fail-docker-stop|Stop failed: could not stop the container kelvora-gui|-
stop-linux.sh|docker-down fail-systemctl-start|Stop failed: the container engine is not running; the node web interface could not be stopped|systemctl disable --now kelvorad.service
uninstall-linux.sh|fail-systemctl-disable|Uninstall failed: could not stop the kelvorad service|-
uninstall-linux.sh|fail-docker-rm|Uninstall failed: could not remove the container kelvora-gui|-
uninstall-linux.sh|docker-down fail-systemctl-start|Uninstall failed: the container engine is not running; the node web interface could not be removed|-
stop-mac.sh|docker-down fail-colima-start|Stop failed: the container engine is not running; the node web interface could not be stopped|launchctl disable gui/0/network.kelvora.kelvorad
uninstall-mac.sh|docker-down fail-colima-start|Uninstall failed: the container engine is not running; the node web interface could not be removed|-
EOF_ROWS
    ;;

  interrupted)
    # Each row: the script, its shell, the stand-in that hangs, the expected last line. A hanging
    # docker pull runs bounded by timeout(1), which must not keep the interrupt from the command.
    publish 1.4.0
    publish 1.4.0 "" darwin amd64
    latest 1.4.0
    while IFS='|' read -r script shell hang expected; do
      rm -f "$state"/hang-*
      touch "$state/$hang"
      run_interrupted "$script" "$shell"
      check "$script: exits with 130" [ "$status" -eq 130 ]
      check "$script: last line" [ "$(last_line)" = "$expected" ]
      check "$script: no download is left behind" tmp_is_clean
      sleep 0.2
      check "$script: the hanging command is ended with it" stopped "$hung_pid"
      [ "$failures" -eq 0 ] || { show_run; break; }
    done <<'EOF_ROWS'
install-linux.sh|sh|hang-curl|Install failed: interrupted
install-linux.sh|sh|hang-docker-pull|Install failed: interrupted
stop-linux.sh|sh|hang-docker-info|Stop failed: interrupted
uninstall-linux.sh|sh|hang-docker-info|Uninstall failed: interrupted
install-mac.sh|bash|hang-curl|Install failed: interrupted
install-mac.sh|bash|hang-docker-pull|Install failed: interrupted
stop-mac.sh|bash|hang-docker-info|Stop failed: interrupted
uninstall-mac.sh|bash|hang-docker-info|Uninstall failed: interrupted
EOF_ROWS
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

  unconfigured)
    # Run on the templates themselves: a script the build did not write refuses before it calls
    # anything, even though the pieces it shares with the others are not in it yet.
    for pair in "install-linux.sh sh Install" "stop-linux.sh sh Stop" "uninstall-linux.sh sh Uninstall" \
      "install-mac.sh bash Install" "uninstall-mac.sh bash Uninstall"; do
      read -r script shell verb <<<"$pair"
      run "$script" "$shell"
      check "$script fails" [ "$status" -eq 1 ]
      check "$script says why" [ "$output" = "$verb failed: this script was not configured by the build" ]
      check "$script calls no tool" [ ! -s "$state/calls.log" ]
    done
    ;;

  uninstall_keeps_data)
    with_systemd
    publish 1.4.0
    latest 1.4.0
    run install-linux.sh
    check "install succeeds" [ "$status" -eq 0 ]
    echo "blocks" >"$root/var/lib/kelvorad/chain.db"
    # What an install before the image was pinned pulled, and the Windows keep-alive's helper.
    : >"$state/docker/images/${gui_repository//\//_}_latest"
    echo "exec -a $keepalive sleep infinity" >"$keepalive"
    spawn_as "$keepalive" sleep infinity
    keepalive_pid=$last_spawned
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
      check "$round: the image reference and the keep-alive's helper are gone" \
        [ ! -e "$root/usr/local/lib/kelvora" ]
      [ "$failures" -eq 0 ] || show_run
      if [ "$round" = first ]; then
        check "the service is stopped and disabled" called "systemctl disable --now kelvorad.service"
        check "systemd forgets the unit" called "systemctl daemon-reload"
        check "the container is removed" called "docker rm --force kelvora-gui"
        check "the pinned image is removed" called "docker rmi $(gui_image_of 1.4.0)"
        check "an image of an older install is removed" called "docker rmi $gui_repository:latest"
        sleep 0.2
        check "the keep-alive is ended" stopped "$keepalive_pid"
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
    check "a bad signature installs nothing" none_exist "$app/bin/kelvorad" "$agent" "$app/gui-image"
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
    check "the web interface runs the image the signed archive names" \
      called_like "^docker run .* $(gui_image_of 1.4.0)\$"
    check "the web interface publishes its ports on loopback only" publishes_on_loopback_only
    check "no download is left behind" tmp_is_clean
    [ "$failures" -eq 0 ] || show_run

    run stop-mac.sh bash
    check "stop succeeds" [ "$status" -eq 0 ]
    check "stop disables the agent, so that the next login leaves it stopped" \
      called "launchctl disable gui/501/network.kelvora.kelvorad"
    check "stop unloads the agent" called "launchctl bootout gui/501/network.kelvora.kelvorad"
    check "stop disables before it unloads" [ "$(grep -n '^launchctl \(disable\|bootout\)' "$state/calls.log" |
      cut -d' ' -f2 | tr '\n' ' ')" = "disable bootout " ]
    check "stop stops the web interface" called "docker stop kelvora-gui"
    run stop-mac.sh bash
    check "stopping again succeeds" [ "$status" -eq 0 ]
    check "stopping again says so" grep -qxF "The kelvora daemon is not running." <<<"$output"
    [ "$failures" -eq 0 ] || show_run

    run install-mac.sh bash
    check "installing after a stop loads the disabled agent again" [ "$status" -eq 0 ]
    check "installing after a stop runs the agent" called "launchctl bootstrap gui/501 $agent"
    echo "blocks" >"$app/data/chain.db"
    run uninstall-mac.sh bash
    check "uninstall succeeds" [ "$status" -eq 0 ]
    check "uninstall unloads the agent" called "launchctl bootout gui/501/network.kelvora.kelvorad"
    check "the agent is gone" [ ! -e "$agent" ]
    check "the programs are gone" none_exist "$app/bin/kelvora" "$app/bin/kelvorad" "$app/gui-image"
    check "the image is removed" called "docker rmi $(gui_image_of 1.4.0)"
    check "the data stays" grep -qx blocks "$app/data/chain.db"
    check "uninstall says where the data is" [ "$(last_line)" = \
      "Uninstall finished. The node's data is kept in $app/data; delete that folder to remove it too." ]
    [ "$failures" -eq 0 ] || show_run

    run install-mac.sh bash
    run stop-mac.sh bash
    run uninstall-mac.sh bash
    check "uninstalling a stopped node succeeds" [ "$status" -eq 0 ]
    check "uninstalling a stopped node leaves no disabled agent behind" \
      none_exist "$state/launchd/disabled-network.kelvora.kelvorad"
    [ "$failures" -eq 0 ] || show_run

    # An engine that is down is started only to reach the container; a colima started so is
    # stopped again.
    for script in stop-mac.sh uninstall-mac.sh; do
      run install-mac.sh bash
      touch "$state/docker-down"
      run "$script" bash
      check "$script with colima down: succeeds" [ "$status" -eq 0 ]
      check "$script with colima down: says why it starts it" \
        grep -qxF "Starting the container engine to reach the node web interface..." <<<"$output"
      check "$script with colima down: reaches the container" called_like '^docker \(stop\|rm\) .*kelvora-gui'
      check "$script with colima down: stops colima again" called "colima stop"
      check "$script with colima down: leaves the engine down" [ -e "$state/docker-down" ]
      rm -f "$state/docker-down"
      [ "$failures" -eq 0 ] || { show_run; break; }
    done

    # Without HOME nothing below it can be found: a clear line, not the shell's complaint.
    test_home="unset"
    for pair in "install-mac.sh Install" "uninstall-mac.sh Uninstall"; do
      run "${pair% *}" bash
      check "${pair% *} without HOME fails" [ "$status" -eq 1 ]
      check "${pair% *} without HOME says so" [ "$(last_line)" = "${pair#* } failed: HOME is not set" ]
    done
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
