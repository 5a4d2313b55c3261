#!/usr/bin/env bash
# Builds the server and runs it in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh build-essential cmake
    [ -e /dev/uinput ] || modprobe uinput 2>/dev/null || true
fi
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
exec ./build/quarvel-keys
