#!/usr/bin/env bash
# Builds the programs and runs, in the foreground until Ctrl-C, the key
# server (a new run after each client; without the service's socket, a
# client that comes between two runs is refused) and the remote in front of
# it; prints the remote's address with its token.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh build-essential cmake libboost1.81-dev
    [ -e /dev/uinput ] || modprobe uinput 2>/dev/null || true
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
