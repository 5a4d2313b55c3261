#!/usr/bin/env bash
# The remote's page in Debian's Chromium, headless, through WebDriver, in a
# network namespace of its own. Ends with "browser-remote: N passed, N failed".
# Usage: tests/browser/run-remote.sh [BUILD_DIR [SCREENSHOT]]
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-browser-remote}
screenshot=${2:-docs/remote.png}
needs=(build-essential cmake libboost1.81-dev libgtest-dev chromium chromium-driver python3-selenium)
if ! scripts/install-deps.sh "${needs[@]}"; then
    echo "browser-remote: skipped: missing packages (run as root to install: ${needs[*]})"
    exit 77
fi
if ! unshare -n true 2>/dev/null; then
    echo "browser-remote: skipped: cannot make a network namespace here"
    exit 77
fi
if ! { cmake -S . -B "$build" -DBUILD_TESTING=ON -DQUARVEL_BENCH=OFF >"$build.log" 2>&1 &&
       cmake --build "$build" -j4 --target quarvel-keys quarvel-remote fake_uinput >>"$build.log" 2>&1; }; then
    tail -n 30 "$build.log"
    echo "browser-remote: 0 passed, 1 failed"
    exit 1
fi
rm -f "$build.log"
mkdir -p "$(dirname "$screenshot")"
exec unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 tests/browser/remote.py "$1" "$2"' _ "$build" "$screenshot"
