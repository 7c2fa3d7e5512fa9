#!/usr/bin/env bash
# Delay of an install output line from the script's write to the page's listener, in the real
# window under Xvfb: the test-configured program (Windows variant, the cmd and wsl doubles first
# on PATH) starts on a loopback page that listens for "install-output" and calls install_deps; the
# shipped install script is replaced by one that prints RATE lines a second, each with the time
# it was written. Prints the delays' median, p99 and maximum in milliseconds.
#
#   bench/latency.sh [PROGRAM] [RATE] [SECONDS]   (default: build/bench/src/kelvora-installer-e2e, 10000, 3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$(realpath "${1:-$root/build/bench/src/kelvora-installer-e2e}")"
rate="${2:-10000}"
seconds="${3:-3}"
[[ -x "$program" ]] || { echo "no program at $program (build the bench preset first)" >&2; exit 1; }

if [[ -z "${KELVORA_BENCH_XVFB:-}" ]]; then
  export KELVORA_BENCH_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$program" "$rate" "$seconds"
fi

dir="$(mktemp -d)"
server_pid=""
program_pid=""
cleanup() {
  [[ -n "$program_pid" ]] && kill -KILL -- "-$program_pid" 2>/dev/null || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/installer/res" "$dir/wsl" "$dir/page"
# WSL 2 is there for the doubles, so install_deps goes on to the script.
printf 'WSL version: 2.0.9.0\nKernel version: 5.15.133.1-1\n' >"$dir/wsl/version"
ln "$program" "$dir/installer/program" 2>/dev/null || cp "$program" "$dir/installer/program"
# The cmd double runs batch files through sh.
cat >"$dir/installer/res/install-win.bat" <<SCRIPT
exec python3 -c '
import sys, time
rate, total = $rate, $rate * $seconds
start = time.time()
for i in range(total):
    due = start + i / rate
    while time.time() < due:
        pass
    sys.stdout.write("%d line %d\\n" % (time.time_ns() // 1000, i))
    sys.stdout.flush()
'
SCRIPT

cat >"$dir/page/index.html" <<'PAGE'
<!doctype html><meta charset="utf-8"><title>latency</title><script>
const delays = [];
window.__KELVORA__.listen("install-output", (e) => {
  delays.push(Date.now() - Number(e.payload.split(" ")[0]) / 1000);
}).then(() => window.__KELVORA__.invoke("install_deps"))
  .finally(() => fetch("/result", { method: "POST", body: JSON.stringify(delays) }));
</script>
PAGE

cat >"$dir/server.py" <<'SERVER'
import http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(os.path.join(sys.argv[2], "result.json"), "wb") as out:
            out.write(body)
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
os.chdir(os.path.join(sys.argv[2], "page"))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(sys.argv[2], "port"), "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
SERVER
python3 "$dir/server.py" - "$dir" &
server_pid=$!
disown "$server_pid"
for ((k = 0; k < 100; k++)); do [[ -s "$dir/port" ]] && break; sleep 0.05; done
port="$(cat "$dir/port")"

cat >"$dir/config.json" <<CONFIG
{"variant": "windows", "crash_reporting_dsn": "http://public@127.0.0.1:9/1",
 "latest_version_url": "http://127.0.0.1:9/", "registry_tags_url": "http://127.0.0.1:9/",
 "node_gui_address": "http://127.0.0.1:9", "node_version_address": "http://127.0.0.1:9/",
 "updater_endpoint": "http://127.0.0.1:9/latest.json"}
CONFIG

export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled: WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_COLOR=1
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
export KELVORA_WSL_STATE="$dir/wsl" KELVORA_TEST_CONFIG="$dir/config.json"
export KELVORA_TEST_START_URL="http://localhost:$port/index.html"
export PATH="$root/tests/fakes/bin:$PATH"
setsid "$dir/installer/program" >"$dir/out.txt" 2>&1 &
program_pid=$!
disown "$program_pid"  # ended by the clean-up, which needs no job report
for ((k = 0; k < 20 * (seconds + 60); k++)); do
  [[ -s "$dir/result.json" ]] && break
  sleep 0.05
done
[[ -s "$dir/result.json" ]] || { echo "no result; the program said:" >&2; tail -20 "$dir/out.txt" >&2; exit 1; }
python3 - "$dir/result.json" "$((rate * seconds))" <<'PY'
import json, sys
delays = sorted(json.load(open(sys.argv[1])))
expected = int(sys.argv[2])
if not delays:
    sys.exit("no line reached the page")
at = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
print(f"figures: lines={len(delays)}/{expected} p50_ms={at(0.5):.2f} p99_ms={at(0.99):.2f} max_ms={delays[-1]:.2f}")
PY
