#!/usr/bin/env bash
# Start-up figures of the program under Xvfb: time from process start to the first finished page
# load, and resident memory after the load (the program and its web processes), as the median
# of several runs.
#
#   bench/startup.sh [PROGRAM] [RUNS]     (default: build/release/src/kelvora-installer, 5)
#
# Every run gets a fresh home folder and ends the program's whole process group.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$(realpath "${1:-$root/build/release/src/kelvora-installer}")"
runs="${2:-5}"
[[ -x "$program" ]] || { echo "no program at $program (build it first)" >&2; exit 1; }

if [[ -z "${KELVORA_BENCH_XVFB:-}" ]]; then
  export KELVORA_BENCH_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$program" "$runs"
fi

export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled: WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_COLOR=1
# The page checks the node at every load. The daemon's tool is the tests' double, which finds no
# daemon running, so a run calls no real tool and its check ends in "start" without an error
# (and so without a crash report).
export PATH="$root/tests/fakes/bin:$PATH"

# Resident and proportional set size (kB) of one process.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() {
  local child
  # The file holds the child ids separated by blanks.
  # shellcheck disable=SC2013
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

times=() ui=() web=() net=() total=() pss=()
for ((i = 1; i <= runs; i++)); do
  dir="$(mktemp -d)"
  export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
  export KELVORA_WSL_STATE="$dir/wsl"
  mkdir -p "$KELVORA_WSL_STATE"
  start_ns="$(date +%s%N)"
  setsid "$program" >"$dir/out.txt" 2>&1 &
  pid=$!
  for ((k = 0; k < 300; k++)); do
    grep -q "page loaded: " "$dir/out.txt" && break
    sleep 0.05
  done
  line="$(grep -m1 "page loaded: " "$dir/out.txt" || true)"
  if [[ -z "$line" ]]; then
    echo "run $i: no page load within 15 s" >&2
    cat "$dir/out.txt" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -rf "$dir"
    exit 1
  fi
  # The record's own time stamp says when the load finished, independent of this polling loop.
  loaded_ns="$(date -d "${line%% *}" +%s%N)"
  times+=("$(( (loaded_ns - start_ns) / 1000000 ))")

  sleep 2  # let the page settle before reading memory
  u="$(rss_kb "$pid")" w=0 n=0 p="$(pss_kb "$pid")"
  for child in $(descendants "$pid"); do
    name="$(cat /proc/"$child"/comm 2>/dev/null || true)"
    case "$name" in
      WebKitWebProces*) w=$((w + $(rss_kb "$child"))) ;;
      WebKitNetworkPr*) n=$((n + $(rss_kb "$child"))) ;;
    esac
    p=$((p + $(pss_kb "$child")))
  done
  ui+=("$u") web+=("$w") net+=("$n") total+=("$((u + w + n))") pss+=("$p")
  echo "figures: load_ms=${times[-1]} rss_kb=$((u + w + n)) pss_kb=$p"
  echo "run $i: first page load after ${times[-1]} ms; RSS program $((u / 1024)) MB," \
    "web $((w / 1024)) MB, network $((n / 1024)) MB; PSS of all $((p / 1024)) MB"

  kill -TERM -- "-$pid" 2>/dev/null || true
  for ((k = 0; k < 60; k++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
done

mb() { echo "$(( $1 / 1024 ))"; }
echo "median of $runs: first page load $(printf '%s\n' "${times[@]}" | median) ms;" \
  "RSS program $(mb "$(printf '%s\n' "${ui[@]}" | median)") MB," \
  "web process $(mb "$(printf '%s\n' "${web[@]}" | median)") MB," \
  "network process $(mb "$(printf '%s\n' "${net[@]}" | median)") MB," \
  "together $(mb "$(printf '%s\n' "${total[@]}" | median)") MB;" \
  "PSS together $(mb "$(printf '%s\n' "${pss[@]}" | median)") MB"
