#!/usr/bin/env bash
# Builds the programs and runs, in the foreground until Ctrl-C, the key
# server (a new run after each client; without the service's socket, a
# client that comes between two runs is refused) and the remote in front of
# it; prints the remote's address with its token.
# Usage: scripts/run.sh [--without-uinput]
#   --without-uinput  start even when /dev/uinput is missing or not writable
#                     (the page works, but no key is typed)
set -euo pipefail
cd "$(dirname "$0")/.."
without_uinput=0
for arg in "$@"; do
    case $arg in
    --without-uinput) without_uinput=1 ;;
    *) echo "usage: scripts/run.sh [--without-uinput]" >&2; exit 2 ;;
    esac
done

# Before anything is installed or started: without the device the key
# server fails only once a client connects, long after this looked ready.
if [ "$(id -u)" -eq 0 ]; then
    [ -e /dev/uinput ] || modprobe uinput 2>/dev/null || true
fi
problem=""
if [ ! -e /dev/uinput ]; then
    problem="no /dev/uinput (this kernel has no uinput, or its module did not load), so no key can be typed here; see \"No /dev/uinput\" in README.md#troubleshooting"
elif [ ! -w /dev/uinput ]; then
    user=$(id -un 2>/dev/null) || user=$(id -u)  # a user without a name
    problem="/dev/uinput is not writable by $user, so no key can be typed here; see \"Permission denied\" in README.md#troubleshooting"
fi
if [ -n "$problem" ]; then
    if [ $without_uinput -eq 0 ]; then
        echo "scripts/run.sh: $problem (or start anyway: --without-uinput)" >&2
        exit 1
    fi
    echo "scripts/run.sh: $problem; starting anyway (--without-uinput)" >&2
fi

if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh build-essential cmake boost-dev
fi
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

state=build/remote-state
mkdir -p "$state"
pids=()
stop() {
    trap - INT TERM EXIT
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# One run serves one client, then the next run starts.
(
    server=""
    trap 'kill $server 2>/dev/null; exit 0' TERM INT
    while true; do
        ./build/quarvel-keys &
        server=$!
        wait $server || true
        sleep 0.1
    done
) &
pids+=($!)

./build/quarvel-remote --state-dir "$state" &
pids+=($!)
for _ in $(seq 50); do [ -s "$state/token" ] && break; sleep 0.1; done
echo
echo "Open on a phone (same network):"
./build/quarvel-remote --url --state-dir "$state" | sed 's/^/    /'
if command -v qrencode >/dev/null; then
    ./build/quarvel-remote --url --state-dir "$state" | head -n 1 | qrencode -t ANSIUTF8
fi
echo "Ctrl-C stops both."
wait
