#!/usr/bin/env bash
# The remote's page in Debian's Chromium, headless, through WebDriver, in a
# network namespace and a UTS namespace (its own host name) of its own.
# Ends with "browser-remote: N passed, N failed".
# Usage: tests/browser/run-remote.sh [--built] [BUILD_DIR [SCREENSHOT]]
# It builds the key server, the remote and the stand-in in BUILD_DIR first;
# --built takes them from there as they are (the test command's own build).
# SCREENSHOT is the ready page; beside it, NAME-outage.png during an outage.
set -uo pipefail
cd "$(dirname "$0")/../.."
built=0
[ "${1:-}" = --built ] && { built=1; shift; }
build=${1:-build-browser-remote}
screenshot=${2:-docs/remote.png}
needs=(build-essential cmake boost-dev libgtest-dev chromium chromium-driver python3-selenium)
if ! scripts/install-deps.sh "${needs[@]}"; then
    echo "browser-remote: skipped: missing packages (run as root to install: ${needs[*]})"
    exit 77
fi
if ! unshare -n -u true 2>/dev/null; then
    echo "browser-remote: skipped: cannot make a network and a UTS namespace here"
    exit 77
fi
if [ $built -eq 1 ]; then
    for f in quarvel-keys quarvel-remote tests/fake_uinput.so; do
        [ -f "$build/$f" ] || { echo "browser-remote: no $f in $build"; echo "browser-remote: 0 passed, 1 failed"; exit 1; }
    done
elif ! { cmake -S . -B "$build" -DBUILD_TESTING=ON -DQUARVEL_BENCH=OFF >"$build.log" 2>&1 &&
         cmake --build "$build" -j"${QUARVEL_JOBS:-4}" --target quarvel-keys quarvel-remote fake_uinput >>"$build.log" 2>&1; }; then
    tail -n 30 "$build.log"
    echo "browser-remote: 0 passed, 1 failed"
    exit 1
else
    rm -f "$build.log"
fi
mkdir -p "$(dirname "$screenshot")"
exec unshare -n -u bash -c 'ip link set lo up && exec /usr/bin/python3 tests/browser/remote.py "$1" "$2"' _ "$build" "$screenshot"
