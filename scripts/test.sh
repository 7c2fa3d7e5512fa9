#!/usr/bin/env bash
# Sets up the machine, builds everything with the tests, and runs every test through ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
preset="${KELVORA_TEST_PRESET:-debug}"
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"

# The Windows build, cross-compiled, with its tests under Wine. KELVORA_SKIP_WINDOWS=1 leaves it
# out (a quick local run of the POSIX side).
if [ "${KELVORA_SKIP_WINDOWS:-}" != 1 ]; then
  cmake --preset windows-cross
  cmake --build --preset windows-cross
  # Wine's server and services outlive the programs they run; started by one of the tests they
  # would hold ctest's pipes open after it. Started here, they hold nothing of ours (the wrapper
  # does the same before every program).
  build/windows-cross/wine-run.sh cmd /C exit 0 </dev/null >/dev/null 2>&1
  ctest --preset windows-cross
fi
