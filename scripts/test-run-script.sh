#!/usr/bin/env bash
# The run-script stage: what scripts/run.sh does about /dev/uinput before it
# installs, builds or starts anything. Each case runs the real script, copied
# alone into a tree of its own (so that nothing can be built), in a mount
# namespace whose /dev holds only null and the case's uinput node, with
# stand-ins for modprobe, cmake and scripts/install-deps.sh that write down
# how they were called and stop the run (status 3). It asserts the exact
# standard error, the exit status and those calls.
#   scripts/test-run-script.sh
# Ends with "run-script: N passed, N failed"; needs root (skipped otherwise).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "run-script: skipped: needs root (a private /dev, another user)"
    exit 77
fi
if ! unshare -m true 2>/dev/null || ! command -v setpriv >/dev/null; then
    echo "run-script: skipped: cannot make a mount namespace, or no setpriv"
    exit 77
fi

work=$(mktemp -d /tmp/quarvel-run-script.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$here/scripts/run.sh" "$work/tree/scripts/run.sh"
calls=$work/calls
stub() {  # stub NAME [COMMAND...]: writes its call down, runs COMMAND, stops
    printf '#!/bin/sh\necho "%s $*" >>%s\n%s\nexit 3\n' "$1" "$calls" "${2:-}" >"$3"
    chmod 755 "$3"
}
stub install-deps "" "$work/tree/scripts/install-deps.sh"
stub cmake "" "$work/bin/cmake"
# The module "loads" where the case's modprobe says so: it makes the node.
stub modprobe "if [ -e $work/loads ]; then mknod -m 600 /dev/uinput c 10 223; exit 0; fi" \
    "$work/bin/modprobe"
chmod -R a+rX "$work"

missing='scripts/run.sh: no /dev/uinput (this kernel has no uinput, or its module did not load), so no key can be typed here; see "No /dev/uinput" in README.md#troubleshooting'
unwritable() { echo "scripts/run.sh: /dev/uinput is not writable by $1, so no key can be typed here; see \"Permission denied\" in README.md#troubleshooting"; }
refused=' (or start anyway: --without-uinput)'
anyway='; starting anyway (--without-uinput)'
deps='install-deps build-essential cmake boost-dev'
configure='cmake -S . -B build -DBUILD_TESTING=OFF'

# name | user id (65534: nobody) | the node before the run: none, or its mode | modprobe loads it (yes/no)
#      | arguments | status | standard error | calls, "/" between lines
cases=(
    "no node, the module does not load|0|none|no||1|$missing$refused|modprobe uinput"
    "no node, the module loads and makes it|0|none|yes||3||modprobe uinput/$deps"
    "a node as root: no modprobe, on to the packages|0|600|no||3||$deps"
    "a node the user may read but not write|65534|644|no||1|$(unwritable nobody)$refused|"
    "a user without a name: its number|4242|644|no||1|$(unwritable 4242)$refused|"
    "a node the user may write: on to the build|65534|666|no||3||$configure"
    "no node, asked to go on anyway|0|none|no|--without-uinput|3|$missing$anyway|modprobe uinput/$deps"
    "not writable, asked to go on anyway|65534|600|no|--without-uinput|3|$(unwritable nobody)$anyway|$configure"
    "an unknown option: nothing runs|0|600|no|--with-uinput|2|usage: scripts/run.sh [--without-uinput]|"
)

passed=0 failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name user node loads args want_status want_err want_calls <<<"$c"
    : >"$calls"
    rm -f "$work/loads"
    [ "$loads" = yes ] && touch "$work/loads"
    chmod 666 "$calls"
    as=()
    [ "$user" != 0 ] && as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
    # shellcheck disable=SC2016
    unshare -m bash -c '
        set -e
        mount -t tmpfs -o mode=755 tmpfs /dev
        mknod -m 666 /dev/null c 1 3
        [ "$1" = none ] || mknod -m "$1" /dev/uinput c 10 223
        shift
        exec "$@"' _ "$node" \
        "${as[@]}" env PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
        bash "$work/tree/scripts/run.sh" $args >"$work/out" 2>"$work/err"
    status=$?
    got_calls=$(paste -sd/ "$calls")
    want_err_bytes=${want_err:+$want_err$'\n'}
    if [ "$status" = "$want_status" ] && [ "$(cat "$work/err"; echo .)" = "$want_err_bytes." ] &&
       [ ! -s "$work/out" ] && [ "$got_calls" = "$want_calls" ]; then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failed=$((failed + 1))
        echo "FAIL $name"
        echo "     status $status (want $want_status); calls: ${got_calls:-none} (want ${want_calls:-none})"
        echo "     standard error: $(cat "$work/err")"
        [ -s "$work/out" ] && echo "     standard output: $(cat "$work/out")"
    fi
done
echo
echo "run-script: $passed passed, $failed failed"
[ $failed -eq 0 ]
