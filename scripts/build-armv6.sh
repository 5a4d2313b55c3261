#!/usr/bin/env bash
# Builds the static ARMv6 programs for a Raspberry Pi Zero or Pi 1 (any
# 32-bit ARM board) into build-armv6/ (quarvel-keys, quarvel-send,
# quarvel-remote). As root it first installs
# Debian's cross compiler and the remote's Boost headers. Extra arguments go to cmake, for example
# -DQUARVEL_TIME64=ON for a 64-bit time_t.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh g++-arm-linux-gnueabi cmake make boost-dev
fi
cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build build-armv6 -j"${QUARVEL_JOBS:-$(nproc)}" >/dev/null
echo "build-armv6/quarvel-keys"
