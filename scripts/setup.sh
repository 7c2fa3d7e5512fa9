#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine.
# Safe to run again: it only installs what is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  # toolchain
  cmake ninja-build g++ pkg-config git ca-certificates
  # libraries of the native side
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev libre2-dev gperf
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libcpp-httplib-dev
  xvfb xauth xdotool imagemagick minisign shellcheck chromium webkit2gtk-driver dbus
  # the fuzz targets: clang with its libFuzzer and sanitizer run-times (Debian 12's default
  # clang 14 cannot use the standard library's std::expected)
  clang-19 libclang-rt-19-dev
  # a window manager for the end-to-end tests' display, and xprop to read what it did
  openbox x11-utils
  # icons/make-icons.sh renders the source drawing
  librsvg2-bin
  # the web UI's build (some images ship a nodejs package that carries npm itself)
  nodejs
  # the Windows build (preset windows-cross): mingw-w64 with posix threads, googletest's sources
  # for it, Wine to run its tests, and pefile to read the program's resources back
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 python3-pefile
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: Debian packages present"
fi

# The web UI's own dependencies, exactly as locked.
if [ -f "$root/web/package-lock.json" ]; then
  lock_hash="$(sha256sum "$root/web/package-lock.json" | cut -d' ' -f1)"
  stamp="$root/web/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
    echo "setup: installing the web UI's npm packages"
    (cd "$root/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    echo "$lock_hash" >"$stamp"
  else
    echo "setup: npm packages present"
  fi
fi
