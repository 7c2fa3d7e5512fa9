#!/usr/bin/env bash
# Sets up the machine, builds the release program and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release
exec ./build/release/src/kelvora-installer "$@"
