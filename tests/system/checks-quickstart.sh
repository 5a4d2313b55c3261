# The guest's checks of tests/system/run.sh --quickstart (the host's side:
# tests/system/quickstart.sh), sourced after guest.sh and checks.sh: the
# README's first command as root in a clone, then the program by hand.
QS_TREE=/root/quarvel-keys
# The units that scripts/run.sh makes, which the helpers of checks.sh watch.
UNIT=quarvel-run-keys.service
SOCKET=quarvel-run-keys.socket
LIBINPUT_LOG=$OUT/libinput-quickstart.log
# What the remote itself prints on its first start in the tree.
REMOTE_LINES="quarvel-remote: made a new pairing token in build/remote-state/token
quarvel-remote: serving on 0.0.0.0:8889, keys to 127.0.0.1:8888"

# run_sh_start UNIT: run.sh in the tree as a terminal runs it: its console in
# files, and stopped as Ctrl-C stops it (SIGINT to each of its processes);
# its status in run.status. The first run's address and timing stay.
run_sh_start() {
    rm -f "$OUT"/run.out "$OUT"/run.err "$OUT"/run.status "$OUT"/run.t0
    now_us >"$OUT/run.t0"
    systemd-run --quiet --unit="$1" -p WorkingDirectory="$QS_TREE" -p KillSignal=SIGINT \
        -p StandardOutput="file:$OUT/run.out" -p StandardError="file:$OUT/run.err" \
        /bin/bash -c "bash scripts/run.sh; echo \$? >$OUT/run.status"
}

# run_sh_started TENTHS: until run.sh has printed its last line of the
# start, or ended, or TENTHS of a second have passed.
run_sh_started() {
    local n=0
    until grep -qx 'Ctrl-C stops both.' "$OUT/run.out" 2>/dev/null || [ -e "$OUT/run.status" ] || [ $n -ge "$1" ]; do
        sleep 0.1; n=$((n + 1))
    done
}

# run_sh_stop UNIT: Ctrl-C; then status 0, nothing on standard error (where
# a stop of the units failed: systemctl's error and run.sh's line), the
# units inactive, nothing listening on the ports.
run_sh_stop() {
    local n=0
    systemctl stop "$1"
    until [ -e "$OUT/run.status" ] || [ $n -ge 300 ]; do sleep 0.1; n=$((n + 1)); done
    expect_eq "run.sh's status" 0 "$(cat "$OUT/run.status" 2>&1)"
    expect_eq "standard error" "" "$(cat "$OUT/run.err")"
    expect_eq "is-active $SOCKET $UNIT" "inactive inactive" "$(systemctl is-active $SOCKET $UNIT 2>&1 | xargs)"
    expect_eq "listening on ports 8888 and 8889" "" "$(ss -Hltn '( sport = :8888 or sport = :8889 )' | awk '{ print $4 }' | xargs)"
}

quickstart_start() {
    rm -rf "$QS_TREE" && mkdir -p "$QS_TREE" && tar -xzf /root/tree.tar.gz -C "$QS_TREE" ||
        echo "FAIL - quickstart: the tree unpacked in $QS_TREE"
    start_libinput libinput-quickstart CPUSchedulingPolicy=fifo CPUSchedulingPriority=50 ||
        echo "FAIL - quickstart: libinput debug-events started"
    libinput_mark >"$OUT/quickstart.mark"
    run_sh_start quickstart
}

# Until run.sh has printed its last line of the start, or ended (1400 s: the
# host's limit for this call is 1500 s).
quickstart_address() {
    local t token url
    begin "quickstart: bash scripts/run.sh as root in the tree, with uinput: builds, starts, prints the page's address with its token"
    run_sh_started 14000
    t=$((($(now_us) - $(cat "$OUT/run.t0")) / 1000000))
    echo "run.sh printed its address $t s after it started (the build in the guest)" >"$OUT/run.timing"
    note "$(cat "$OUT/run.timing")"
    [ ! -e "$OUT/run.status" ] || problem "run.sh ended with status $(cat "$OUT/run.status")"
    token=$(cat "$QS_TREE/build/remote-state/token" 2>/dev/null)
    [ -n "$token" ] || problem "no token in $QS_TREE/build/remote-state/token"
    url="http://10.0.2.15:8889/?token=$token"
    printf '\nOpen on a phone (same network):\n    %s\nCtrl-C stops both.\n' "$url" >"$OUT/run.expected"
    # The remote's own lines come as it starts, among run.sh's.
    grep -v '^quarvel-remote: ' "$OUT/run.out" >"$OUT/run.seen"
    expect_file "standard output, less the remote's lines" "$OUT/run.expected" "$OUT/run.seen"
    expect_eq "the remote's lines on standard output" "$REMOTE_LINES" "$(grep '^quarvel-remote: ' "$OUT/run.out")"
    expect_eq "standard error" "" "$(cat "$OUT/run.err")"
    # The later checks take the address as the user would.
    ! grep -qx -F "    $url" "$OUT/run.out" || echo "$url" >"$OUT/run.url"
    finish
}

quickstart_units() {
    local remote
    begin "quickstart: systemd listens on 0.0.0.0:8888 for run.sh's transient $SOCKET; the remote of the tree's build on 0.0.0.0:8889"
    expect_eq "socket is-active" active "$(systemctl is-active $SOCKET 2>&1)"
    expect_eq "listening sockets on port 8888" "0.0.0.0:8888" "$(ss -Hltn 'sport = :8888' | awk '{ print $4 }' | xargs)"
    expect_eq "the listener on port 8888" 1 "$(listener)"
    expect_eq "listening sockets on port 8889" "0.0.0.0:8889" "$(ss -Hltn 'sport = :8889' | awk '{ print $4 }' | xargs)"
    remote=$(remote_listener)
    expect_eq "the program listening on port 8889" "$QS_TREE/build/quarvel-remote" "$(readlink /proc/"${remote:-0}"/exe 2>&1)"
    finish
}

# until_keys LINE WORDS [SECONDS]: until libinput reported WORDS key
# events after LINE (or the time ran out), then until it is quiet.
until_keys() {
    local n=$((SECONDS + ${3:-60}))
    until [ "$(libinput_keys "$1" | wc -w)" -ge "$2" ] || [ $SECONDS -ge $n ]; do sleep 0.1; done
    libinput_settled
}

quickstart_key() {
    local mark rc
    begin "quickstart: a key from a client (printf 'a.' | nc -N 127.0.0.1 8888): nc exits 0, libinput reports KEY_A once, run.sh shows the server's lines"
    mark=$(libinput_mark)
    send_one 'a.'
    rc=$?
    expect_eq "nc's status" 0 "$rc"
    until_keys "$mark" 2
    expect_typed_in_order "keys libinput reported" "KEY_A+ KEY_A-" "$(libinput_keys "$mark")"
    wait_file_line "$OUT/run.out" 'Received key: a.' 10 || problem "no \"Received key: a.\" on run.sh's standard output"
    note "libinput: $(libinput_keys "$mark")"
    finish
}
# wait_file_line FILE LINE SECONDS: until FILE holds LINE.
wait_file_line() {
    local n=$((SECONDS + $3))
    until grep -qx -F "$2" "$1" 2>/dev/null; do [ $SECONDS -lt $n ] || return 1; sleep 0.1; done
}

# quickstart_pairs WHAT ROUNDS: two clients one right after the other, as
# `printf 'a.' | nc -N 127.0.0.1 8888; printf 'c.' | nc -N 127.0.0.1 8888`:
# the first, to a server that listens, exits 0 and is typed (KEY_A); the
# second is typed (KEY_UP) or refused, never reported sent and lost: the
# keys at libinput are exactly those of the clients that exited 0.
quickstart_pairs() {
    local what=$1 i mark s1 s2 want seen outcomes=()
    begin "quickstart: $what: two nc clients one right after the other, $2 times: each that exits 0 typed once, none typed that did not"
    for i in $(seq "$2"); do
        wait_listener_not none 30 || problem "round $i: nothing listens on port 8888"
        mark=$(libinput_mark)
        printf 'a.' | nc -N 127.0.0.1 8888
        s1=$?
        printf 'c.' | nc -N 127.0.0.1 8888
        s2=$?
        want=""
        [ $s1 -ne 0 ] || want="KEY_A+ KEY_A-"
        [ $s2 -ne 0 ] || want="$want${want:+ }KEY_UP+ KEY_UP-"
        until_keys "$mark" "$(wc -w <<<"$want")"
        seen=$(libinput_keys "$mark")
        expect_eq "round $i: the first nc's status" 0 "$s1"
        expect_typed_in_order "round $i: keys at libinput for nc statuses $s1 $s2" "$want" "$seen"
        if [ $s2 -eq 0 ]; then outcomes+=("status 0"); else outcomes+=("refused (status $s2)"); fi
    done
    note "the second nc of each round: ${outcomes[*]}"
    finish
}

quickstart_page_before() { libinput_mark >"$OUT/page.mark"; }
quickstart_page_after() { # KEY...
    local k want=() mark
    for k in "$@"; do k=$(libinput_key_name "$k"); want+=("$k+" "$k-"); done
    mark=$(cat "$OUT/page.mark")
    begin "quickstart: the page's taps ($*): libinput reports each tapped key once, in the order tapped"
    until_keys "$mark" ${#want[@]} 30
    expect_typed_in_order "keys libinput reported" "${want[*]}" "$(libinput_keys "$mark")"
    note "libinput: $(libinput_keys "$mark")"
    finish
}

quickstart_one_keyboard() {
    begin "quickstart: one keyboard for every client of run.sh: libinput added \"$NAME\" once, and has it still"
    expect_eq "keyboards libinput added since run.sh started" 1 "$(libinput_added "$(cat "$OUT/quickstart.mark")")"
    libinput_has_device || problem "libinput has no \"$NAME\" now"
    finish
}

quickstart_stop() {
    local n=0
    begin "quickstart: Ctrl-C (SIGINT to run.sh's processes) stops both: status 0, the units, the keyboard and the ports gone"
    run_sh_stop quickstart
    # One name each: Debian 12's pgrep matches no name pattern longer than 15 characters.
    expect_eq "processes of the tree's programs" "" "$(pgrep -a -x quarvel-keys; pgrep -a -x quarvel-remote)"
    while device_listed && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
    device_listed && problem "\"$NAME\" is still in /proc/bus/input/devices"
    finish
}

# run.sh again in the built tree, stopped before any client: its service
# never ran (systemd unloads it with the socket's stop).
quickstart_stop_idle() {
    begin "quickstart: run.sh again, Ctrl-C before any client: status 0, nothing on standard error, the units and the ports gone"
    run_sh_start quickstart-idle
    run_sh_started 2400
    expect_eq "the socket once run.sh printed its address" active "$(systemctl is-active $SOCKET 2>&1)"
    run_sh_stop quickstart-idle
    finish
}

# The program by hand, as root, no systemd: started again after each run, as
# a user's loop in a terminal does, with a terminal's environment and
# nothing on its standard input.
quickstart_by_hand() { # ROUNDS
    local loop mark
    mark=$(libinput_mark)
    : >"$OUT/hand.out"
    (
        server=""
        trap 'kill $server 2>/dev/null; wait $server; exit 0' TERM
        while :; do
            env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$QS_TREE/build/quarvel-keys" </dev/null >>"$OUT/hand.out" 2>&1 3<&- &
            server=$!
            wait $server
            sleep 0.1
        done
    ) </dev/null >/dev/null 2>&1 &
    loop=$!
    quickstart_pairs "the program by hand, in a loop" "$1"
    kill $loop
    wait $loop
    begin "quickstart: the program by hand: a keyboard of its own for each client it served, removed at its end"
    device_listed && problem "\"$NAME\" is still in /proc/bus/input/devices"
    expect_eq "keyboards libinput added, for the runs that served a client" \
        "$(grep -c -x 'Client disconnected' "$OUT/hand.out")" "$(libinput_added "$mark")"
    note "console of the runs: $(grep -c -x 'Connection accepted' "$OUT/hand.out") accepted, $(grep -c -x 'Client disconnected' "$OUT/hand.out") ended their stream"
    finish
}
