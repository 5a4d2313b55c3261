#!/usr/bin/env bash
# Builds the programs and runs, in the foreground until Ctrl-C, the key
# server and the remote in front of it; prints the remote's address with its
# token. As root where systemd runs the machine, the key server runs as the
# package runs it: a socket and a service of systemd's (transient ones, gone
# at Ctrl-C), which keep its one keyboard for every client. Elsewhere a new
# run after each client; a client that comes while a run serves is refused.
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
stop_units() { :; }
# Ctrl-C and a stop are ignored from here on, by systemctl as well: a stop of
# the unit or session this runs in signals every process in it, one that
# starts meanwhile (this systemctl) too, and a systemctl killed before its
# request leaves the key server running. Status 1 when the units stayed.
stop() {
    local rc=0
    trap '' INT TERM
    trap - EXIT
    stop_units || rc=1
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    return $rc
}
trap 'stop; exit $?' INT TERM
trap stop EXIT

unit=quarvel-run-keys
if [ "$(id -u)" -eq 0 ] && [ -d /run/systemd/system ] && command -v systemd-run >/dev/null; then
    # The package's unit, in the settings that keep the keyboard: systemd
    # holds the port and the keyboard, and the next run waits at once.
    systemctl stop "$unit.socket" "$unit.service" 2>/dev/null || true
    systemctl reset-failed "$unit.socket" "$unit.service" 2>/dev/null || true
    since=$(date +%s.%6N)
    systemd-run --quiet --unit="$unit" \
        --socket-property=ListenStream=0.0.0.0:8888 --socket-property=ReusePort=yes \
        --socket-property=Backlog=64 --socket-property=TriggerLimitIntervalSec=0 \
        -p FileDescriptorStoreMax=1 -p NotifyAccess=main -p Restart=always -p RestartSec=0 \
        -p StartLimitIntervalSec=0 "$(pwd)/build/quarvel-keys"
    # Judged by what is left running: a service that never had a client is
    # unloaded with its socket's stop, and its own stop then fails.
    stop_units() {
        local err
        err=$(systemctl stop "$unit.socket" "$unit.service" 2>&1) || true
        systemctl -q is-active "$unit.socket" "$unit.service" || return 0
        [ -z "$err" ] || echo "$err" >&2
        echo "scripts/run.sh: $unit.socket or $unit.service is still running (systemctl stop $unit.socket $unit.service stops them)" >&2
        return 1
    }
    # Its console, as the loop below would print it: from the time before
    # the units, not from the journal's end (-n 0), which systemd 252 skips
    # past a run's lines that come in one write but for the last.
    journalctl --quiet -f -o cat --since "@$since" -u "$unit.service" &
    pids+=($!)
else
    stop_units() { :; }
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
fi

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
