#!/usr/bin/env bash
# Test stage: a web page in Debian's Chromium (headless) makes the requests
# that any page can make to port 8888; the key server, with the stand-in for
# /dev/uinput, must type none of them. Ends with "browser: N passed, N failed".
#
#   tests/browser/run.sh             # builds build-browser/build first
#   tests/browser/run.sh --measure   # prints what each request typed instead
#   QUARVEL_SERVER=... QUARVEL_STAND_IN=... tests/browser/run.sh
#
# As root it installs chromium, chromium-driver and python3-selenium;
# otherwise, where one is missing, it says so and skips (exit status 77).
set -uo pipefail
cd "$(dirname "$0")/../.."
out=$(pwd)/build-browser
mkdir -p "$out"

skip() {
    echo "browser: skipped: $1"
    exit 77
}
broken() {
    echo "browser: $1"
    echo "browser: 0 passed, 1 failed"
    exit 1
}

packages=(chromium chromium-driver python3-selenium)
needed=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || needed+=("$p")
done
if [ ${#needed[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || skip "${needed[*]} not installed (run as root to install)"
    scripts/install-deps.sh "${needed[@]}" || broken "could not install ${needed[*]}"
fi
command -v unshare >/dev/null && command -v ip >/dev/null || skip "unshare or ip is missing"

server=${QUARVEL_SERVER:-}
stand_in=${QUARVEL_STAND_IN:-}
if [ -z "$server" ] || [ -z "$stand_in" ]; then
    if ! { cmake -S . -B "$out/build" -DQUARVEL_STAGES=OFF &&
           cmake --build "$out/build" -j"${QUARVEL_JOBS:-$(nproc)}" --target quarvel-keys fake_uinput; } >"$out/build.log" 2>&1; then
        cat "$out/build.log"
        broken "the server did not build"
    fi
    server=${server:-$out/build/quarvel-keys}
    stand_in=${stand_in:-$out/build/tests/fake_uinput.so}
fi
[ -x "$server" ] || broken "no server at $server"
[ -f "$stand_in" ] || broken "no stand-in at $stand_in"

# Port 8888 and the page's address exist only in a network namespace of our own.
unshare -n -- bash -c 'ip link set lo up && exec /usr/bin/python3 tests/browser/refusal.py "$@"' \
    refusal "$@" "$(realpath "$server")" "$(realpath "$stand_in")"
rc=$?
[ $rc -eq 0 ] || [ "${1:-}" = --measure ] || exit 1
exit $rc
