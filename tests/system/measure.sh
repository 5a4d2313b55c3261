#!/usr/bin/env bash
# Measurements of the installed service on a booted Debian 12 (the system
# stage's set-up), printed as tables; nothing is asserted. About 15 minutes
# (one boot; most of it the stops and the settle sweep).
#
#   tests/system/measure.sh            the package built from this tree
#   QUARVEL_TREE=DIR tests/system/measure.sh   another tree (e.g. an older commit's)
#   QUARVEL_SETTLES="0 50 100"         settle times of the sweep (ms; default 0 25 50 100 200)
#   QUARVEL_STOPS=N                    stops of each kind (default 20; long presses: N/2)
#   QUARVEL_PARTS="stops settle"       only some parts (default: availability journal gap held stops settle opens firstkey)
#   QUARVEL_PARTS=desktop              part 6 (not a default one), on the image of rootfs.sh --desktop
#   QUARVEL_PARTS="kept sends kill"    parts 8 to 10 (not default ones), the kept keyboard
#   QUARVEL_PARTS=desktop-kept         part 11 (not a default one), desktops on the kept keyboard
#   QUARVEL_HOLDS="100 150"            part 11 again with packages of other key_down_hold_ms (ms)
#   QUARVEL_RELEASE=trixie             on Debian 13 (default bookworm, Debian 12)
#
# 1. Availability between clients that connect once per key (2, 5, 10 per
#    second for 10 s, over the guest's loopback: a refusal and a reset are
#    told apart there, not through qemu's user network).
#    The journal's lines of a run: while its client is connected, and after.
# 2. The restart gap in its parts, for the unit and for a copy without its
#    confinement; a start that fails every time (port held by another
#    program): starts per second, and the service back once the port is free.
# 3. systemctl stop at random moments: a silent client connected, in a
#    stream of ordinary keys, in long presses; time, status, the bursts read
#    back whole at an evdev reader, the device gone.
# 4. The settle sweep: packages built from copies of the tree with other
#    values of consumer_settle_ms, and one without the wait for consumers,
#    installed in turn in the same boot: keys that libinput reports for
#    clients that connect and send at once, the first key of clients that
#    keep their connection, and the time from connect to the first press.
# 5. Who opens each new keyboard's node and when (opens_measure in
#    tests/system/busy.sh): idle, every CPU busy, heavy I/O, no consumer.
# 6. A desktop's input stack (tests/system/desktop.sh): X.Org with the
#    dummy video driver and libinput, systemd-logind running, an X client
#    that logs its keys; X.Org as a plain root server and in a logind
#    session (its devices taken from logind); idle and every CPU busy:
#    quarvel-send invocations and connect-and-send clients, the keys the
#    client was given, who opened each new keyboard and when. Mode sway
#    (QUARVEL_DESKTOP_MODES="root session sway labwc"): sway on wlroots' headless
#    output and libinput input under seatd, wev logging its keys (mode labwc:
#    labwc the same way, on Debian 13's image only); mode
#    sway-keyboard: the same with a keyboard of the seat's own that lives
#    through the measurement. QUARVEL_DESKTOP_TRACE=1: sway's modes traced
#    (sway's debug log, the Wayland messages, the kernel's writes and reads
#    of each key), the trace kept in build-measure/trace-desk-MODE-CONDITION/
#    and read keyboard by keyboard (tests/system/sway_keys.py).
#    QUARVEL_DESKTOP_READS=1: the observer logs each read of the nodes
#    (inotify's IN_ACCESS; opens -r), which sway_keys.py sets beside the trace.
# 7. The first key's wait as a client sees it (first_key_wait in
#    tests/system/measure-guest.sh): clients that keep their connection,
#    from connect to the first press at an evdev reader, libinput running:
#    idle, every CPU busy, heavy I/O (QUARVEL_FIRSTKEY_CLIENTS each, default 10).
#    Each client once the one before is served; a build that keeps its
#    keyboard makes it only in its first run: part 8 tells first and later runs apart.
# 8. The kept keyboard (kept_wait and first_creation in measure-guest.sh):
#    clients that keep their connection, each once a run waits in accept,
#    from the connect to the first press at an evdev reader and at libinput
#    (its lines stamped as they come), idle and every CPU busy
#    (QUARVEL_KEPT_CLIENTS, default 20); and the first run's, after a stop of
#    the socket and the service (QUARVEL_FIRST_RUNS, default 5).
# 9. One key per invocation, side by side: quarvel-send against ydotool
#    with Debian 12's ydotoold (its .debs fetched on the host with
#    apt-get download, static programs that run on Debian 13 too), a
#    second apart and back to back, with libinput and with no consumer
#    (QUARVEL_SIDE_ROUNDS, default 20).
# 10. systemctl kill -s KILL in a long press (kill_one in measure-guest.sh, as
#    the stage's kill check does it; QUARVEL_KILLS times, default 10): the
#    key's time down, the release after the kill, libinput's keys; idle and
#    every CPU busy. QUARVEL_RESTART_SEC=0: the same rounds again with
#    RestartSec=0 in a drop-in (restart.conf), removed afterwards.
# 11. Desktops on the kept keyboard (desktop_kept in desktop.sh), the
#    clients after the first: per run, a third of the keys one quarvel-send
#    invocation each, a third one nc client each, back to back, the rest on
#    kept connections of 10 keys sent at once; the keys the client (wev or
#    X's) was given once, in order; each reader's SYN_DROPPED and presses read
#    (the kernel's trace); the client's start to the press at wev. Modes
#    QUARVEL_DESKTOP_MODES (default "labwc sway root"; labwc on Debian 13
#    only), idle (one run) and every CPU busy (labwc 5 runs of 60 keys,
#    sway one of 80, X.Org one of 60; QUARVEL_DESKTOP_RUNS and
#    QUARVEL_DESKTOP_KEYS set them for every mode; QUARVEL_DESKTOP_CONDITIONS
#    "cpu" leaves out the idle runs; QUARVEL_BUSY_PER_CPU, default 4, the
#    spinning shells per guest CPU; QUARVEL_BUSY_WEIGHT, their unit's
#    CPUWeight=). QUARVEL_HOLDS: the same
#    again with packages built from copies of the tree with other
#    key_down_hold_ms, installed in turn (figures, not a change of the product).
#    The desktop image: QUARVEL_RELEASE=trixie QUARVEL_PARTS=desktop-kept.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here=$root/tests/system
tree=${QUARVEL_TREE:-$root}
settles=${QUARVEL_SETTLES:-0 25 50 100 200}
n_stops=${QUARVEL_STOPS:-20}
parts=" ${QUARVEL_PARTS:-availability journal gap held stops settle opens firstkey} "
part() { [[ $parts == *" $1 "* ]]; }
release=${QUARVEL_RELEASE:-bookworm}
out=$root/build-measure${QUARVEL_RELEASE:+-$release}
mkdir -p "$out/tools"
[ "$(id -u)" -eq 0 ] || { echo "measure: needs root"; exit 77; }
start=$(date +%s)
image_opts=(--release "$release")
{ part desktop || part desktop-kept; } && image_opts+=(--desktop)
eval "$(tests/system/rootfs.sh "${image_opts[@]}")" || exit 1

# The packages: the tree's, and the sweep's variants, built side by side.
settle_line='^static constexpr int consumer_settle_ms = [0-9]*;'
grep -q "$settle_line" "$tree/src/keyboard/pacing.cpp" || { echo "measure: no consumer_settle_ms in the tree"; exit 1; }
variant() { # NAME SED-EXPRESSION FILE
    local dir=$out/variant-$1
    rm -rf "$dir"
    mkdir -p "$dir"
    scripts/patched-tree.sh "$tree" "$dir/tree" "$3" "$2" ||
        { echo "measure: variant $1 changes nothing"; return 1; }
    (cd "$dir/tree" && scripts/build-deb.sh "$dir/deb") >"$dir/build-deb.log" 2>&1 ||
        { echo "measure: variant $1 did not build"; tail -n 5 "$dir/build-deb.log"; }
}
(cd "$tree" && scripts/build-deb.sh "$out/deb") >"$out/build-deb.log" 2>&1 || { tail "$out/build-deb.log"; exit 1; }
labels=()
part settle || settles="" 
for s in $settles; do
    variant "settle-$s" "s/$settle_line/static constexpr int consumer_settle_ms = $s;/" src/keyboard/pacing.cpp &
    labels+=("settle-$s")
done
if part settle; then
    variant no-wait '/^[[:space:]]*wait_for_consumers();/d' src/server/main.cpp &
    labels+=(no-wait)
fi
hold_line='^constexpr int key_down_hold_ms = [0-9]*;'
holds=()
part desktop-kept || QUARVEL_HOLDS=""
for h in ${QUARVEL_HOLDS:-}; do
    variant "hold-$h" "s/$hold_line/constexpr int key_down_hold_ms = $h;/" src/keyboard/keys.h &
    holds+=("hold-$h")
done
wait
deb=$(ls "$out"/deb/quarvel-keys_*_amd64.deb | head -n 1)
. "$here/lib.sh"
# Debian 13's kernel on one host thread for both CPUs, as the stage boots it (run.sh).
if [ "$release" = trixie ]; then
    SYS_QEMU="$SYS_QEMU -accel tcg,thread=single"
    SYS_BOOT_LIMIT=${SYS_BOOT_LIMIT:-300}
fi
sys_tools "$out/tools" tests/vm/evcheck.c tests/vm/keyclient.c tests/system/onekey.c tests/system/opens.c \
    tests/system/seatkbd.c || exit 1
trap 'sys_kill' EXIT
sys_boot_with "$out" "$out"/tools/* "$here/guest.sh" "$here/checks.sh" "$here/checks-socket.sh" "$here/busy.sh" \
    "$here/measure-guest.sh" "$here/desktop.sh" || exit 1
sys_put "$deb" /root/q.deb >/dev/null
for l in ${labels[@]+"${labels[@]}"} ${holds[@]+"${holds[@]}"}; do
    v=$(ls "$out/variant-$l"/deb/quarvel-keys_*_amd64.deb 2>/dev/null | head -n 1)
    [ -n "$v" ] && sys_put "$v" "/root/variants/$l.deb" >/dev/null
done
g() { printf '. /root/bin/guest.sh; . /root/bin/checks.sh; . /root/bin/measure-guest.sh; . /root/bin/desktop.sh; %s\n' "$*" | SYS_CTL_LIMIT=1800 sys_ctl; }
g 'apt-get install -y /root/q.deb >/dev/null 2>&1; systemctl enable --now quarvel-keys >/dev/null 2>&1; wait_listener_not none 20'
if part sends; then
    mkdir -p "$out/ydotool"
    (cd "$out/ydotool" && apt-get download ydotool ydotoold) >"$out/ydotool/download.log" 2>&1
    for f in "$out"/ydotool/*.deb; do sys_put "$f" "/root/ydotool/${f##*/}" >/dev/null; done
    g 'dpkg -i /root/ydotool/*.deb >/dev/null 2>&1 || echo "measure: ydotool did not install"'
fi
settle=$(sed -n "s/$settle_line/&/p" "$tree/src/keyboard/pacing.cpp" | grep -o '[0-9]*')
echo "measure: $(g 'systemctl show -p RestartUSec quarvel-keys'), consumer_settle_ms=$settle, on $release ($(g '. /etc/os-release; echo "$PRETTY_NAME, systemd $(systemctl --version | head -n 1 | cut -d" " -f2), kernel $(uname -r)"')) under qemu (software emulation, 2 CPUs)"
if part availability; then
echo
echo "Availability, clients connecting once per key for 10 s over the guest's loopback:"
echo
echo "| rate | clients | served | refused | reset unserved | other |"
echo "|---|---|---|---|---|---|"
for rate in 2 5 10; do g "availability $rate 10"; done
fi
if part journal; then
echo
echo "The journal's lines of one run (a client that sent 'a.' and stays connected 3 s):"
echo
echo "| while its client is connected | once the run has ended |"
echo "|---|---|"
g 'journal_blocks'
fi
if part gap; then
echo
echo "Restart gap, ms: mean (max) of each part over 10 runs:"
echo
echo "| unit | runs | exit → scheduled restart | scheduled → started | started → listening | total |"
echo "|---|---|---|---|---|---|"
echo "| quarvel-keys $(g 'restart_gap quarvel-keys.service 10')"
echo "| without confinement $(g 'plain_unit; systemctl stop quarvel-keys; systemctl start quarvel-plain; restart_gap quarvel-plain.service 10; systemctl stop quarvel-plain; systemctl start quarvel-keys')"
fi
if part held; then
echo
echo "A start that fails every time (port 8888 held by another program):"
echo
echo "| held for | starts | starts per second | state while held | listening after release |"
echo "|---|---|---|---|---|"
g 'held_port 10'
g 'held_port 30'
fi
if part stops; then
echo
echo "systemctl stop at random moments (ms from the call to its return; rest of the burst: from"
echo "the call to the burst's release; after it: from the release to the call's return; whole:"
echo "every burst read back whole at an evdev reader, no key left down, the device gone, status 0):"
echo
echo "| during | stops | time to complete, ms | rest of the burst, ms | after the release, ms | over 1 s | status 0 | whole | bursts typed |"
echo "|---|---|---|---|---|---|---|---|---|"
g 'reader_cpu'
g "stops silent $n_stops"
g "stops keys $n_stops"
g "stops long $(((n_stops + 1) / 2))"
g 'stops_raw silent keys long'
fi
if part settle; then
echo
echo "Settle sweep: packages with other consumer_settle_ms (and one without the wait), each"
echo "installed with dpkg -i in turn, libinput debug-events running as its own unit:"
echo
echo "| build | connect-and-send clients: key pressed and released once at libinput | devices libinput added | keep-connection clients: first key at libinput | connect → first press at evdev, ms |"
echo "|---|---|---|---|---|"
g 'start_libinput || echo "libinput did not start"' 
for l in "${labels[@]}"; do
    [ -e "$out/variant-$l/deb" ] || continue
    g "settle_variant $l /root/variants/$l.deb ${QUARVEL_SETTLE_CLIENTS:-20} ${QUARVEL_SETTLE_KEEP:-5}"
done
g 'dpkg -i /root/q.deb >/dev/null 2>&1'
fi
if part opens; then
echo
echo "Who opens each new keyboard's event node, and when (tests/system/opens.c), for 20 quarvel-send"
echo "invocations of one key, one after the other: idle, every CPU busy, heavy I/O, no consumer:"
echo
g 'start_libinput || echo "libinput did not start"'
for condition in idle cpu io none; do g "opens_measure $condition ${QUARVEL_OPENS_SENDS:-20}"; done
fi
if part firstkey; then
echo
echo "The first key's wait: ${QUARVEL_FIRSTKEY_CLIENTS:-10} clients that keep their connection and send one key, one"
echo "after the other, libinput debug-events running; from connect to the first press at an evdev reader:"
echo
echo "| condition | first key at libinput | connect → first press at evdev, ms |"
echo "|---|---|---|"
g 'systemctl is-active -q libinput-events || start_libinput || echo "libinput did not start"'
for condition in idle cpu io; do g "first_key_wait $condition ${QUARVEL_FIRSTKEY_CLIENTS:-10}"; done
fi
if part kept; then
echo
echo "The kept keyboard: clients that keep their connection and send x., one after the other, each once a"
echo "run waits in accept; from the connect to the first press at an evdev reader and at libinput, ms:"
echo
echo "| condition | connect → press at evdev | connect → press at libinput | key once at libinput |"
echo "|---|---|---|---|"
g 'start_libinput_stamped || echo "libinput did not start"'
for condition in idle cpu; do g "kept_wait $condition ${QUARVEL_KEPT_CLIENTS:-20}"; done
for condition in idle cpu; do g "first_creation $condition ${QUARVEL_FIRST_RUNS:-5}"; done
fi
if part sends; then
echo
echo "One key per invocation, side by side: quarvel-send 127.0.0.1 a and ydotool key a (ydotoold running),"
echo "${QUARVEL_SIDE_ROUNDS:-20} each, a second apart (alternating) and back to back; idle; ms:"
echo
echo "| tool, consumer | series | presses read | wall time | start → press | press → next press |"
echo "|---|---|---|---|---|---|"
g "ydotool key --help 2>&1 | head -n 3 | sed 's/^/    /'"
for consumer in libinput none; do g "side_by_side $consumer ${QUARVEL_SIDE_ROUNDS:-20}"; done
g 'systemctl stop ydotoold; systemctl is-active -q libinput-events || start_libinput_stamped'
fi
if part kill; then
echo
echo "systemctl kill -s KILL in a long press, as the stage's kill check does it: the key down after the"
echo "killed run's last event, the release after the kill began (ms), libinput's keys, the reader's drops:"
echo
echo "| condition | kills | key down after the last event | release after the kill | libinput: KEY_ENTER pressed once, released once | SYN_DROPPED at the reader |"
echo "|---|---|---|---|---|---|"
g 'systemctl is-active -q libinput-events || start_libinput_stamped || echo "libinput did not start"'
for condition in idle cpu; do g "kill_rounds $condition ${QUARVEL_KILLS:-10}"; done
# The same rounds with another RestartSec= in a drop-in (a figure to compare, not the unit's).
if [ -n "${QUARVEL_RESTART_SEC:-}" ]; then
    echo
    echo "The same with a drop-in restart.conf, RestartSec=$QUARVEL_RESTART_SEC:"
    echo
    g "mkdir -p /etc/systemd/system/quarvel-keys.service.d; printf '[Service]\\nRestartSec=%s\\n' $QUARVEL_RESTART_SEC >/etc/systemd/system/quarvel-keys.service.d/restart.conf; systemctl daemon-reload; echo \"    \$(systemctl show -p RestartUSec \$UNIT)\""
    for condition in idle cpu; do g "kill_rounds $condition ${QUARVEL_KILLS:-10}"; done
    g 'rm -r /etc/systemd/system/quarvel-keys.service.d; systemctl daemon-reload'
fi
fi
if part desktop; then
echo
echo "A desktop's input stack: X.Org (dummy video, libinput input), systemd-logind running, xinput"
echo "test-xi2 on the root window logging its keys; ${QUARVEL_DESKTOP_SENDS:-20} quarvel-send invocations, then"
echo "${QUARVEL_DESKTOP_CLIENTS:-20} connect-and-send clients, one key each, one after the other:"
echo
echo "systemd-logind: $(g 'systemctl is-active systemd-logind dbus | xargs')"
trace="DESKTOP_TRACE=${QUARVEL_DESKTOP_TRACE:-0} DESKTOP_READS=${QUARVEL_DESKTOP_READS:-0}"
for mode in ${QUARVEL_DESKTOP_MODES:-root session}; do
    g "$trace; desktop_start $mode" || continue
    for condition in idle cpu; do
        g "$trace; desktop_measure $mode $condition ${QUARVEL_DESKTOP_SENDS:-20} ${QUARVEL_DESKTOP_CLIENTS:-20}"
        # Each run's trace and logs, kept on the host and read keyboard by keyboard.
        if [ "${QUARVEL_DESKTOP_TRACE:-0}" = 1 ] && [[ $mode == sway* ]]; then
            tag=desk-$mode-$condition
            rm -rf "$out/trace-$tag"
            g "tar -C /root/out -cz trace-$tag | base64 -w0; echo" | base64 -d | tar -C "$out" -xz &&
                python3 tests/system/sway_keys.py "$out/trace-$tag"
        fi
    done
    g 'desktop_stop'
done
fi
if part desktop-kept; then
echo
echo "Desktops on the kept keyboard, the clients after the first: a third of the keys one quarvel-send"
echo "invocation each, a third one nc client each, the rest on kept connections of 10 keys at once:"
hold=$(sed -n "s/$hold_line/&/p" "$tree/src/keyboard/keys.h" | grep -o '[0-9]*')
for build in tree ${holds[@]+"${holds[@]}"}; do
    if [ "$build" != tree ]; then
        [ -e "$out/variant-$build/deb" ] || continue
        g "dpkg -i /root/variants/$build.deb >/dev/null 2>&1 && systemctl restart quarvel-keys.socket; wait_listener_not none 20" ||
            { echo "measure: $build did not install"; continue; }
        hold=${build#hold-}
    fi
    for mode in ${QUARVEL_DESKTOP_MODES:-labwc sway root}; do
        echo
        echo "key_down_hold_ms=$hold ($build), $mode:"
        g "desktop_start $mode" || continue
        for condition in ${QUARVEL_DESKTOP_CONDITIONS:-idle cpu}; do
            runs=1 keys=60
            [ "$mode" = sway ] && keys=80
            [ "$condition" = cpu ] && [ "$mode" = labwc ] && runs=5
            g "BUSY_PER_CPU=${QUARVEL_BUSY_PER_CPU:-4} BUSY_WEIGHT=${QUARVEL_BUSY_WEIGHT:-}; desktop_kept $mode $condition ${QUARVEL_DESKTOP_RUNS:-$runs} ${QUARVEL_DESKTOP_KEYS:-$keys}"
        done
        g 'desktop_stop'
    done
done
fi
echo
echo "measure: took $(($(date +%s) - start)) s"
sys_shutdown
