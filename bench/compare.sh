#!/usr/bin/env bash
# Builds the benchmarks with their reference programs (preset "bench": a release build) and runs
# each of ours beside its reference, interleaved round by round, so that a loaded machine slows
# both alike. Prints one row per figure: the ratio ours / reference as median, min and max over
# the rounds (or the figure itself where the target is absolute), and the target.
#
#   bench/compare.sh [ROUNDS]     (default 5; the start-up rounds need Xvfb, as bench/startup.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-5}"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelvora-installer bench_log_bench bench_stream_bench \
  bench_ref_spdlog_writer bench_ref_popen_reader bench_ref_webview_probe kelvora-installer-e2e \
  >/dev/null
b="$root/build/bench"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

# One Google Benchmark figure: real time per iteration (ns), or a counter.
gbench() {
  local program="$1" filter="$2" field="${3:-real_time}"
  "$program" --benchmark_filter="^${filter}\$" --benchmark_format=json \
    --benchmark_time_unit=ns 2>/dev/null |
    python3 -c 'import json, sys
d = json.load(sys.stdin)["benchmarks"][0]
print(d[sys.argv[1]])' "$field"
}

for ((r = 1; r <= rounds; r++)); do
  echo "round $r of $rounds" >&2
  # Alternate which side runs first.
  for side in $( ((r % 2)) && echo "ours ref" || echo "ref ours"); do
    if [[ $side == ours ]]; then
      echo "log_record ours $(gbench "$b/bench/bench_log_bench" BM_WrittenInfo)"
      echo "formatter ours $(gbench "$b/bench/bench_log_bench" BM_FormatOnly)"
      echo "stream_logged ours $(gbench "$b/bench/bench_stream_bench" BM_Stream1MLines/logged:1/real_time lines/s)"
      echo "stream_plain ours $(gbench "$b/bench/bench_stream_bench" BM_Stream1MLines/logged:0/real_time)"
      p99="$(bash bench/latency.sh "$b/src/kelvora-installer-e2e" 10000 3 | grep '^figures:')"
      echo "latency ours $(sed -E 's/.*p99_ms=([0-9.]+).*/\1/' <<<"$p99")"
      line="$(bash bench/startup.sh "$b/src/kelvora-installer" 1 | grep '^figures:')"
    else
      echo "log_record ref $(gbench "$b/bench/bench_ref_spdlog_writer" BM_SpdlogConsoleAndFile)"
      echo "formatter ref $(gbench "$b/bench/bench_ref_spdlog_writer" BM_SpdlogFormatOnly)"
      echo "stream_plain ref $(gbench "$b/bench/bench_ref_popen_reader" BM_PopenReader1MLines/real_time)"
      line="$(bash bench/startup.sh "$b/bench/bench_ref_webview_probe" 1 | grep '^figures:')"
    fi
    load="$(sed -E 's/.*load_ms=([0-9]+).*/\1/' <<<"$line")"
    rss="$(sed -E 's/.*rss_kb=([0-9]+).*/\1/' <<<"$line")"
    echo "startup $side $load"
    echo "memory $side $rss"
  done >>"$results"
done

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, side, value = line.split()
    rows.setdefault(name, {}).setdefault(side, []).append(float(value))

def ratio_row(label, name, target):
    ours, ref = rows[name]["ours"], rows[name]["ref"]
    ratios = [o / f for o, f in zip(ours, ref)]
    print(f"| {label} | {statistics.median(ratios):.2f}x | {min(ratios):.2f}x | {max(ratios):.2f}x | {target} |")

print("| figure | median | min | max | target |")
print("|---|---|---|---|---|")
ratio_row("log record (console + file) vs spdlog", "log_record", "<= 1.00x")
ratio_row("line formatter vs spdlog's", "formatter", "<= 1.00x")
logged = rows["stream_logged"]["ours"]
print(f"| streamed lines/s with the full log stack | {statistics.median(logged)/1e3:.0f}k | "
      f"{min(logged)/1e3:.0f}k | {max(logged)/1e3:.0f}k | >= 500k |")
ratio_row("streaming runner (no log) vs popen reader", "stream_plain", "<= 2.00x")
ratio_row("start to first page load vs bare web view", "startup", "<= 1.03x")
ours, ref = rows["memory"]["ours"], rows["memory"]["ref"]
extra = [(o - f) / 1024 for o, f in zip(ours, ref)]
latency = rows["latency"]["ours"]
print(f"| install output line, script to page listener, p99 at 10k lines/s (ms) | "
      f"{statistics.median(latency):.1f} | {min(latency):.1f} | {max(latency):.1f} | <= 5 |")
print(f"| resident memory after load, minus the bare web view's (MB) | {statistics.median(extra):+.0f} | "
      f"{min(extra):+.0f} | {max(extra):+.0f} | <= +8 |")
PY
