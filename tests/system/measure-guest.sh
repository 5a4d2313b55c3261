# Guest side of tests/system/measure.sh (bash, as root, after guest.sh).
UNIT=quarvel-keys.service

# availability RATE SECONDS: clients that connect once per key, RATE per
# second, over loopback; prints "RATE served refused reset other".
availability() {
    local rate=$1 secs=$2 i n=$(($1 * $2)) gap
    gap=$(awk -v r="$rate" 'BEGIN { printf "%.3f", 1 / r }')
    rm -f "$OUT/avail.$rate"
    for i in $(seq "$n"); do
        "$TOOLS/onekey" >>"$OUT/avail.$rate" &
        sleep "$gap"
    done
    wait
    sleep 3
    printf '| %s/s | %d | %d | %d | %d | %d |\n' "$rate" "$n" "$(grep -cx served "$OUT/avail.$rate")" \
        "$(grep -cx refused "$OUT/avail.$rate")" "$(grep -cx reset "$OUT/avail.$rate")" \
        "$(grep -cvx -e served -e refused -e reset "$OUT/avail.$rate")"
}

# restart_gap UNIT RUNS: per run, from the run's exit to the next listening,
# by the journal's monotonic stamps and a poll of the listening socket.
restart_gap() {
    local unit=$1 runs=$2 i old t_listen
    : >"$OUT/gap.$unit"
    for i in $(seq "$runs"); do
        wait_listener_not none 20
        old=$(listener)
        "$TOOLS/onekey" >/dev/null
        until p=$(listener); [ -n "$p" ] && [ "$p" != "$old" ]; do :; done
        read -r t_listen _ </proc/uptime
        echo "listen $t_listen" >>"$OUT/gap.$unit"
        sleep 0.5
    done
    journalctl -b -o short-monotonic -u "$unit" --no-pager |
        sed -n 's/^\[ *\([0-9.]*\)\] [^ ]* [^ ]*: \(.*\)$/\1 \2/p' >"$OUT/journal.$unit"
    # exit: "Deactivated successfully"; scheduled: "Scheduled restart job";
    # started: "Started"; listening: the poll.
    awk '
        FNR == NR { if ($1 == "listen") L[++nl] = $2; next }
        /Deactivated successfully|Main process exited/ { if (!ex) ex = $1; next }
        /Scheduled restart job/ { sch = $1; next }
        /^[0-9.]+ Started / { if (ex && sch) { E[++n] = ex; S[n] = sch; T[n] = $1 }; ex = 0; sch = 0 }
        END {
            k = 0
            for (i = 1; i <= n; i++) {
                for (j = 1; j <= nl; j++) if (L[j] >= T[i] && L[j] - T[i] < 5) break
                if (j > nl) continue
                a = (S[i] - E[i]) * 1000; b = (T[i] - S[i]) * 1000; c = (L[j] - T[i]) * 1000
                sa += a; sb += b; sc += c; k++
                if (a > ma) ma = a; if (b > mb) mb = b; if (c > mc) mc = c
            }
            if (k) printf "| %d | %.0f (%.0f) | %.0f (%.0f) | %.0f (%.0f) | %.0f |\n", k, sa/k, ma, sb/k, mb, sc/k, mc, (sa+sb+sc)/k
            else print "| 0 | - | - | - | - |"
        }' "$OUT/gap.$unit" "$OUT/journal.$unit"
}

# A copy of the unit without its confinement, for comparison.
plain_unit() {
    systemctl cat $UNIT | sed -n '/^\[Unit\]/,$p' |
        grep -E '^(\[|Description|After|Wants|Type|ExecStart|Restart|RestartSec|StartLimit)' >/etc/systemd/system/quarvel-plain.service
    sed -i 's/^Description=.*/Description=quarvel-keys without confinement/' /etc/systemd/system/quarvel-plain.service
    systemctl daemon-reload
}

# held_port SECONDS: the port held by another program: starts per second,
# and whether the service serves once it is free again.
held_port() {
    local secs=$1 before after t0
    systemctl stop $UNIT
    systemd-run --quiet --collect --unit=holder /bin/sh -c 'exec nc -l 0.0.0.0 8888 </dev/null'
    sleep 1
    before=$(journalctl -b -o cat -u $UNIT | grep -c '^Started ')
    systemctl start $UNIT
    sleep "$secs"
    after=$(journalctl -b -o cat -u $UNIT | grep -c '^Started ')
    state=$(systemctl is-active $UNIT)
    systemctl stop holder
    t0=$(now_ms)
    wait_listener_not none 30 && back=$(($(now_ms) - t0)) || back=never
    printf '| %d s | %d | %.1f | %s | %s ms |\n' "$secs" $((after - before)) \
        "$(awk -v a=$((after - before)) -v s="$secs" 'BEGIN { print a / s }')" "$state" "$back"
}

# stats: reads numbers, one a line; prints "n N, min A, median B, 90% C, max D".
stats() {
    sort -n | awk '{ v[++n] = $1 } END {
        if (!n) { print "-"; exit }
        printf "n %d, min %d, median %d, 90%% %d, max %d", n, v[1], v[int((n + 1) / 2)], v[int(n * 0.9 + 0.999)], v[n] }'
}

# The test's evdev readers share the service's CPU, where their real-time
# priority wakes them ahead of its next write (as in the stage's checks).
reader_cpu() {
    mkdir -p /etc/systemd/system/$UNIT.d
    printf '[Service]\nCPUAffinity=0\n' >/etc/systemd/system/$UNIT.d/50-test-cpu.conf
    systemctl daemon-reload
    local old
    old=$(listener)
    systemctl restart $UNIT
    wait_listener_not "$old" 20
}

# stop_one KIND: one systemctl stop at a random moment of a run: "silent"
# (a client connected that sends nothing, 0.1-1 s after it connected: in
# the wait for consumers or in the receive),
# "keys" (100 ordinary keys on one connection) or "long" (three long
# presses), 0-1 s after the reader saw the first press. Prints "MS STATUS
# RESULT BURSTS REST AFTER VERDICT": REST the ms from the call to the last
# release, AFTER from it to the call's return; VERDICT "ok", or what was
# wrong (a burst not whole, a key left down, the device still there).
stop_one() {
    local kind=$1 t0 t1 ms st res bursts verdict="" code reps n rest=- after=- last
    wait_listener_not none 20
    rm -f "$OUT/stop.end"
    [ "$kind" = silent ] || start_reader stop -T -P "$OUT/stop.pressed"
    case $kind in
        silent) "$TOOLS/keyclient" -e hold & sleep "0.$((RANDOM % 900 + 100))" ;;
        keys) "$TOOLS/keyclient" -n 100 -W "$OUT/stop.end" 'a.' & code=30 reps=1000 ;;
        long) "$TOOLS/keyclient" -n 3 -W "$OUT/stop.end" '0.' & code=28 reps=10000 ;;
    esac
    if [ "$kind" != silent ]; then
        wait_file "$OUT/stop.pressed" 20 || verdict="no press seen;"
        sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
    fi
    t0=$(date +%s%N)
    systemctl stop $UNIT
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    st=$(systemctl show -p ExecMainStatus --value $UNIT)
    res=$(systemctl show -p Result --value $UNIT)
    touch "$OUT/stop.end"
    [ "$kind" = silent ] || reader_done stop 30 || verdict="$verdict reader did not end;"
    kill %1 2>/dev/null; wait
    device_listed && verdict="$verdict device left;"
    bursts=0
    if [ "$kind" != silent ]; then
        # The last release's kernel time stamp: the rest of the burst after
        # the call, and from the burst's end to the call's return.
        last=$(grep " 1:$code:0 " "$OUT/stop.events" | tail -n 1 | sed 's/.*\.\.//')
        if [ -n "$last" ]; then
            rest=$(awk -v l="$last" -v t="$t0" 'BEGIN { printf "%d", (l - t / 1e9) * 1000 }')
            after=$(awk -v l="$last" -v t="$t1" 'BEGIN { printf "%d", (t / 1e9 - l) * 1000 }')
        fi
        sed -i 's/ @.*//' "$OUT/stop.events"
        bursts=$(grep -cx "1x 4:4:32000 1:$code:1 0:0:0" "$OUT/stop.events")
        # Each burst: a press and a release packet of 3 events, repeats of 2.
        { for n in $(seq "$bursts"); do burst $code $reps; done
          echo "end gone events $((bursts * (6 + 2 * reps))) dropped 0"; } >"$OUT/stop.expected"
        cmp -s "$OUT/stop.expected" "$OUT/stop.events" ||
            verdict="$verdict not $bursts whole bursts: $(tail -n 3 "$OUT/stop.events" | tr '\n' ' ');"
    fi
    [ "$st" = 0 ] && [ "$res" = success ] || verdict="$verdict status $st result $res;"
    echo "$ms $st $res $bursts $rest $after ${verdict:-ok}"
    systemctl start $UNIT
}

# stops KIND COUNT: COUNT stops of one kind; a table row and the raw figures.
stops() {
    local kind=$1 count=$2 i
    : >"$OUT/stops.$kind"
    for i in $(seq "$count"); do stop_one "$kind" >>"$OUT/stops.$kind"; done
    printf '| %s | %d | %s | %s | %s | %d | %d | %d | %s |\n' "$kind" "$count" \
        "$(cut -d' ' -f1 "$OUT/stops.$kind" | stats)" \
        "$(cut -d' ' -f5 "$OUT/stops.$kind" | grep -vx -e - | stats | sed 's/^n [0-9]*, //')" \
        "$(cut -d' ' -f6 "$OUT/stops.$kind" | grep -vx -e - | stats | sed 's/^n [0-9]*, //')" \
        "$(awk '$1 > 1000' "$OUT/stops.$kind" | wc -l)" \
        "$(awk '$2 == 0 && $3 == "success"' "$OUT/stops.$kind" | wc -l)" \
        "$(awk '$7 == "ok"' "$OUT/stops.$kind" | wc -l)" \
        "$(awk '{ s += $4 } END { print s + 0 }' "$OUT/stops.$kind")"
}
stops_raw() {
    local kind
    for kind in "$@"; do
        echo "    $kind (ms): $(cut -d' ' -f1 "$OUT/stops.$kind" | tr '\n' ' ')"
        grep -v ' ok$' "$OUT/stops.$kind" | sed "s/^/    $kind not ok: /"
    done
}

# keep_one FILE: one client that keeps its connection and sends x. (keyclient
# stamps the send), an evdev reader that stamps the first press; appends the
# time from connect to the first press (ms) to FILE; true when libinput
# reported the key, pressed once and released once.
keep_one() {
    local mark sent press tries seen=1
    start_reader lat -F "$OUT/lat.stamps"
    wait_file "$OUT/lat.stamps" 10
    mark=$(libinput_mark)
    rm -f "$OUT/lat.end"
    "$TOOLS/keyclient" -T -W "$OUT/lat.end" 'x.' >"$OUT/lat.sent" &
    tries=0
    until libinput_since "$mark" | grep -q 'KEY_RIGHT (106) released' || [ $tries -ge 50 ]; do sleep 0.1; tries=$((tries + 1)); done
    [ "$(libinput_keys "$mark")" = "KEY_RIGHT+ KEY_RIGHT-" ] || seen=0
    touch "$OUT/lat.end"
    wait
    reader_done lat 20
    # The socket listens all along (systemd's). Until the client is done: a
    # run per connection ends after its hold, a run on the kept keyboard
    # goes back to accept and never ends.
    run_over 20
    sent=$(awk '$1 == "sent" { print $2; exit }' "$OUT/lat.sent")
    press=$(awk '$1 == "press" { print $2; exit }' "$OUT/lat.stamps")
    [ -n "$sent" ] && [ -n "$press" ] && awk -v s="$sent" -v p="$press" 'BEGIN { printf "%d\n", (p - s) * 1000 }' >>"$1"
    [ $seen = 1 ]
}

# first_key_wait CONDITION N: the first key's wait as a client sees it, for the
# installed package: N clients that keep their connection (keep_one), libinput
# running, on an idle guest, with every CPU busy (cpu) or under heavy I/O (io).
first_key_wait() { # idle|cpu|io N
    local i firsts=0
    : >"$OUT/wait.$1"
    libinput_settled
    case $1 in cpu) busy_on ;; io) io_on ;; esac
    for i in $(seq "$2"); do
        keep_one "$OUT/wait.$1" && firsts=$((firsts + 1))
    done
    case $1 in cpu) busy_off ;; io) io_off ;; esac
    printf '| %s | %d of %d | %s |\n' "$1" "$firsts" "$2" "$(stats <"$OUT/wait.$1")"
}

# settle_variant LABEL DEB CLIENTS KEEP: installs DEB over the running
# package, then: CLIENTS clients that connect and send 'a.' at once, and
# how many of their keys libinput reported pressed once and released once;
# KEEP clients that keep their connection and send 'x.': whether libinput
# reported the first key, and the time from connect (the client's send
# right after it) to the press at an evdev reader that was already looking.
settle_variant() {
    local label=$1 deb=$2 n=$3 keep=$4 old mark i whole added firsts=0
    dpkg -i "$deb" >"$OUT/dpkg.$label" 2>&1 || { echo "| $label | dpkg -i failed: $(tail -n 1 "$OUT/dpkg.$label") |"; return; }
    old=$(listener)
    systemctl restart $UNIT
    wait_listener_not "$old" 20
    mark=$(libinput_mark)
    for i in $(seq "$n"); do send_one 'a.'; done
    libinput_settled
    libinput_keys "$mark" >"$OUT/settle.$label"
    whole=$(grep -cx 'KEY_A+ KEY_A-' "$OUT/settle.$label")
    added=$(wc -l <"$OUT/settle.$label")
    : >"$OUT/latency.$label"
    for i in $(seq "$keep"); do
        keep_one "$OUT/latency.$label" && firsts=$((firsts + 1))
    done
    printf '| %s | %d of %d | %d | %d of %d | %s |\n' "$label" "$whole" "$n" "$added" "$firsts" "$keep" \
        "$(stats <"$OUT/latency.$label")"
}

# journal_blocks: the journal's lines of a run while its client is still
# connected (after its key was typed), and once the run has ended.
journal_blocks() {
    local pid during after old
    wait_listener_not none 20
    old=$(listener)
    rm -f "$OUT/blocks.end"
    "$TOOLS/keyclient" -W "$OUT/blocks.end" 'a.' &
    sleep 3
    pid=$(systemctl show -p MainPID --value $UNIT)
    during=$(journalctl -b -o cat -u $UNIT _PID="$pid" | wc -l)
    touch "$OUT/blocks.end"
    wait
    wait_listener_not "$old" 20
    sleep 1
    after=$(journalctl -b -o cat -u $UNIT _PID="$pid" | wc -l)
    echo "| $during | $after |"
}

# The kept keyboard (parts kept, sends and kill of measure.sh): every run
# after the first takes the keyboard from systemd's store and waits in
# accept; a connection is typed at once.

# libinput debug-events as start_libinput runs it, each line stamped as it
# arrives (CLOCK_REALTIME, the clock of the readers' and clients' stamps):
# the time at libinput is when it reported the key, not the kernel's stamp
# that it prints. libinput_keys reads the stamped lines as they are.
start_libinput_stamped() {
    systemctl stop libinput-events 2>/dev/null
    rm -f "$LIBINPUT_LOG"
    systemd-run --quiet --collect --unit=libinput-events -p StandardOutput="file:$LIBINPUT_LOG" \
        -p StandardError="file:$LIBINPUT_LOG.err" /bin/bash -c \
        'stdbuf -oL libinput debug-events --show-keycodes | while IFS= read -r l; do echo "$EPOCHREALTIME $l"; done'
    local n=0
    until grep -q DEVICE_ADDED "$LIBINPUT_LOG" 2>/dev/null; do
        n=$((n + 1)); [ $n -le 1000 ] || return 1; sleep 0.02
    done
}
# libinput_press_at LINE KEY: the stamp of libinput's first report of KEY
# pressed after line LINE, or nothing.
libinput_press_at() {
    libinput_since "$1" | awk -v k="$2" 'index($0, k) && $NF == "pressed" { print $1; exit }'
}
# run_waiting [SECONDS]: until a run of the service is blocked in accept
# with no client (the kept keyboard's runs wait there between clients).
run_waiting() {
    local n=0 limit=$((${1:-20} * 50)) pid
    while :; do
        pid=$(systemctl show -p MainPID --value $UNIT)
        if [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$(cat /proc/"$pid"/wchan 2>/dev/null)" = inet_csk_accept ] &&
            ! run_serving; then return 0; fi
        n=$((n + 1)); [ $n -le $limit ] || return 1; sleep 0.02
    done
}
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") exit; printf "%d\n", (b - a) * 1000 }'; }

# kept_one WAIT: a client that keeps its connection and sends x. (KEY_RIGHT,
# 2006 events), an evdev reader (it ends a second after the key) that was already looking, libinput running;
# WAIT "waiting": only once a run waits in accept. Appends to $OUT/kept.cur
# "EVDEV_MS LIBINPUT_MS SEEN": from the client's connect to the press at the
# reader and at libinput; SEEN 1 when libinput reported the key pressed once
# and released once, and nothing else.
kept_one() {
    local mark sent press lpress tries=0 seen=0 ready
    run_over 20
    [ "$1" != waiting ] || run_waiting 30
    # A reader of a keyboard still to be made is ready once it looks for it.
    if device_listed; then ready=lat.ready; else ready=lat.stamps; fi
    systemctl stop reader-lat 2>/dev/null
    start_reader lat -F "$OUT/lat.stamps" -T -i 1000 -l 60000
    wait_file "$OUT/$ready" 30
    mark=$(libinput_mark)
    rm -f "$OUT/lat.end"
    "$TOOLS/keyclient" -T -W "$OUT/lat.end" 'x.' >"$OUT/lat.sent" &
    until libinput_since "$mark" | grep -q 'KEY_RIGHT (106) released' || [ $tries -ge 300 ]; do sleep 0.1; tries=$((tries + 1)); done
    [ "$(libinput_keys "$mark")" = "KEY_RIGHT+ KEY_RIGHT-" ] && seen=1
    touch "$OUT/lat.end"
    wait
    reader_done lat 30
    # From the connect: the write's own stamp may come after the press.
    sent=$(awk '$1 == "connect" { print $2; exit }' "$OUT/lat.sent")
    # The first packet's kernel stamp: the press, or the report after a
    # SYN_DROPPED where the reader's queue overflowed at the press.
    press=$(head -n 1 "$OUT/lat.events" | sed -n 's/.* @\([0-9.]*\)\.\..*/\1/p')
    lpress=$(libinput_press_at "$mark" KEY_RIGHT)
    echo "$(ms_between "$sent" "$press") $(ms_between "$sent" "$lpress") $seen" >>"$OUT/kept.cur"
}
# kept_row LABEL FILE: a table row of kept_one's figures.
kept_row() {
    printf '| %s | %s | %s | %d of %d |\n' "$1" "$(cut -d' ' -f1 "$2" | grep . | stats)" \
        "$(cut -d' ' -f2 "$2" | grep . | stats | sed 's/^n [0-9]*, //')" \
        "$(awk '$NF == 1' "$2" | wc -l)" "$(wc -l <"$2")"
}
# kept_wait CONDITION N: N clients one after the other on the kept keyboard
# (a first one makes it if there is none), idle or with every CPU busy (cpu).
kept_wait() { # idle|cpu N
    local i
    libinput_settled
    device_listed || { : >"$OUT/kept.cur"; kept_one; }
    : >"$OUT/kept.cur"
    [ "$1" = cpu ] && busy_on
    for i in $(seq "$2"); do kept_one waiting; done
    [ "$1" = cpu ] && busy_off
    cp "$OUT/kept.cur" "$OUT/kept.$1"
    kept_row "$1, kept keyboard" "$OUT/kept.$1"
}
# first_creation CONDITION N: N first runs, each after a stop of the socket
# and the service (which removes the kept keyboard): the client's send to the
# press at evdev and at libinput, the creation and the wait for consumers
# included; and one quarvel-send invocation after each, on the kept keyboard.
first_creation() { # idle|cpu N
    local i t0 t1
    : >"$OUT/kept.cur"
    : >"$OUT/first.send"
    [ "$1" = cpu ] && busy_on
    for i in $(seq "$2"); do
        systemctl stop $SOCKET $UNIT
        systemctl start $SOCKET
        libinput_settled
        kept_one
        run_over 20
        run_waiting 30
        t0=$(now_us); quarvel-send 127.0.0.1 a >/dev/null; t1=$(now_us)
        echo $(((t1 - t0) / 1000)) >>"$OUT/first.send"
    done
    [ "$1" = cpu ] && busy_off
    cp "$OUT/kept.cur" "$OUT/first.$1"
    kept_row "$1, first run (makes the keyboard)" "$OUT/first.$1"
    echo "    $1: quarvel-send right after, on the kept keyboard, wall ms: $(stats <"$OUT/first.send")"
}

# Side by side with ydotool (Debian's ydotool and ydotoold 0.1.8): one key
# per invocation, `quarvel-send 127.0.0.1 a` and `ydotool key a`, each
# device read by an evdev reader of its own (-T: kernel stamps).
YDO_NAME="ydotoold virtual device"
ydotool_on() {
    systemctl is-active -q ydotoold && return 0
    systemd-run --quiet --collect --unit=ydotoold /usr/bin/ydotoold
    local n=0
    until grep -q "N: Name=\"$YDO_NAME\"" /proc/bus/input/devices && [ -S /tmp/.ydotool_socket ]; do
        n=$((n + 1)); [ $n -le 500 ] || return 1; sleep 0.02
    done
}
# side_series TAG GAP N: N invocations of each, alternating when GAP is a
# time in seconds between invocations ("1"), or each tool's N back to back
# (GAP 0); $OUT/side.TAG.{q,y}: "START END" per invocation (CLOCK_REALTIME).
side_series() {
    local tag=$1 gap=$2 n=$3 i t0 t1 tool
    : >"$OUT/side.$tag.q"; : >"$OUT/side.$tag.y"
    run_over 20; run_waiting 30
    one() { # q|y
        t0=$EPOCHREALTIME
        if [ "$1" = q ]; then quarvel-send 127.0.0.1 a >/dev/null; else ydotool key a >/dev/null 2>&1; fi
        t1=$EPOCHREALTIME
        echo "$t0 $t1" >>"$OUT/side.$tag.$1"
    }
    if [ "$gap" != 0 ]; then
        side_reader "$tag" q; side_reader "$tag" y
        for i in $(seq "$n"); do
            one q; sleep "$gap"; one y; sleep "$gap"
        done
        side_readers_done
    else
        # Each tool's readers of its own: one ends 8 s after its last event.
        for tool in q y; do
            side_reader "$tag" $tool
            for i in $(seq "$n"); do one $tool; done
            side_readers_done
        done
    fi
}
# side_reader TAG q|y: the device's reader, ending 8 s after its last event.
side_reader() {
    local name=$NAME rep=(-r 60000)
    [ "$2" = q ] || { name=$YDO_NAME; rep=(); }
    rm -f "$OUT/side.$1.$2.ready"
    systemd-run --quiet --collect --unit="reader-side-$2" -p StandardOutput="file:$OUT/side.$1.$2.events" \
        -p CPUSchedulingPolicy=fifo -p CPUSchedulingPriority=50 \
        "$TOOLS/evcheck" read -n "$name" -t 30000 ${rep[@]+"${rep[@]}"} -c 0 -T -i 8000 -l 900000 -R "$OUT/side.$1.$2.ready"
    wait_file "$OUT/side.$1.$2.ready" 30
}
side_readers_done() { while systemctl is-active -q reader-side-q reader-side-y; do sleep 0.2; done; }
# side_row TAG TOOL LABEL: wall time, start to press, and press to the next
# press, ms, from the invocations' stamps and the reader's press packets.
side_row() {
    local tag=$1 t=$2
    # Each burst's first packet: its press, or where the reader's queue
    # overflowed at the press (SYN_DROPPED, then the key's state), the
    # report that follows the drop.
    awk '/ 1:30:0 / { down = 0; next }
        / 1:30:[12] / && !down { down = 1; sub(/.* @/, ""); sub(/\.\..*/, ""); print }' \
        "$OUT/side.$tag.$t.events" >"$OUT/side.$tag.$t.press"
    grep -h '^end' "$OUT/side.$tag.$t.events" | sed "s/^/    $3, $tag: reader's /" >"$OUT/side.$tag.$t.end"
    printf '| %s | %s | %d of %d | %s | %s | %s |\n' "$3" "$tag" "$(wc -l <"$OUT/side.$tag.$t.press")" \
        "$(wc -l <"$OUT/side.$tag.$t")" \
        "$(awk '{ printf "%d\n", ($2 - $1) * 1000 }' "$OUT/side.$tag.$t" | stats)" \
        "$(paste -d' ' "$OUT/side.$tag.$t" "$OUT/side.$tag.$t.press" | awk 'NF == 3 { printf "%d\n", ($3 - $1) * 1000 }' | stats | sed 's/^n [0-9]*, //')" \
        "$(awk 'NR > 1 { printf "%d\n", ($1 - p) * 1000 } { p = $1 }' "$OUT/side.$tag.$t.press" | stats | sed 's/^n [0-9]*, //')"
    cat "$OUT/side.$tag.$t.end"
}
# side_by_side CONSUMER N: libinput running (libinput) or stopped (none);
# invocations a second apart, alternating, and back to back.
side_by_side() { # libinput|none N
    local tag
    if [ "$1" = none ]; then systemctl stop libinput-events; else systemctl is-active -q libinput-events || start_libinput_stamped; fi
    ydotool_on || { echo "| ydotoold did not start |"; return; }
    # The kept keyboard made first, as after any earlier client.
    device_listed || { quarvel-send 127.0.0.1 a >/dev/null; run_over 20; }
    for tag in apart back-to-back; do
        side_series "$1-$tag" "$([ $tag = apart ] && echo 1 || echo 0)" "$2"
        side_row "$1-$tag" q "quarvel-send, $1"
        side_row "$1-$tag" y "ydotool, $1"
    done
}

# kill_one: systemctl kill -s KILL as soon as an evdev reader sees the press
# of a long press ('0', KEY_ENTER) from a client of this guest's own, as the
# stage's kill check does. Prints "DOWN AFTER KEYS DROPPED": DOWN the ms from
# the killed run's last event to the next run's release (kernel stamps);
# AFTER from the kill's start to the reader's sight of the release; KEYS
# "once" when libinput reported KEY_ENTER pressed once and released once,
# else what it reported; DROPPED the reader's SYN_DROPPED count.
kill_one() {
    local mark t0 written released keys client
    run_over 20; run_waiting 60
    systemctl stop reader-kill 2>/dev/null
    start_reader kill -P "$OUT/kill.pressed" -U "$OUT/kill.released" -i 5000 -T
    wait_file "$OUT/kill.ready" 30
    mark=$(libinput_mark)
    # Waited for by its pid: a bare wait hung here now and then.
    timeout 120 "$TOOLS/keyclient" '0.' >/dev/null 2>&1 &
    client=$!
    wait_file "$OUT/kill.pressed" 60 || { echo "- - no-press -"; kill $client 2>/dev/null; wait $client; return; }
    t0=$(date +%s%N)
    systemctl kill -s KILL $UNIT
    wait $client
    reader_done kill 60
    written=$(tail -n 3 "$OUT/kill.events" | head -n 1 | sed -n 's/.*\.\.\([0-9]*\.[0-9]*\)$/\1/p')
    released=$(tail -n 2 "$OUT/kill.events" | head -n 1 | sed -n 's/.* @\([0-9]*\.[0-9]*\)\.\..*/\1/p')
    libinput_settled
    keys=$(libinput_keys "$mark")
    [ "$keys" = "KEY_ENTER+ KEY_ENTER-" ] && keys=once || keys=${keys// /,}
    echo "$(ms_between "$written" "$released" | grep . || echo -)" \
        "$([ -e "$OUT/kill.released" ] && echo $((($(date -r "$OUT/kill.released" +%s%N) - t0) / 1000000)) || echo -)" \
        "${keys:-none}" "$(sed -n 's/^end .* dropped \([0-9]*\)$/\1/p' "$OUT/kill.events")"
}
# kill_rounds CONDITION N: N kills, idle or with every CPU busy (cpu).
kill_rounds() { # idle|cpu N
    local i
    : >"$OUT/kills.$1"
    device_listed || { quarvel-send 127.0.0.1 a >/dev/null; run_over 20; }
    [ "$1" = cpu ] && busy_on
    for i in $(seq "$2"); do kill_one >>"$OUT/kills.$1"; done
    [ "$1" = cpu ] && busy_off
    printf '| %s | %d | %s | %s | %d of %d | %s |\n' "$1" "$2" \
        "$(awk '$1 != "-" { print $1 }' "$OUT/kills.$1" | stats)" \
        "$(awk '$2 != "-" { print $2 }' "$OUT/kills.$1" | stats | sed 's/^n [0-9]*, //')" \
        "$(awk '$3 == "once"' "$OUT/kills.$1" | wc -l)" "$2" \
        "$(awk '{ s += $4 } END { print s + 0 }' "$OUT/kills.$1")"
    awk '$3 != "once" { print "    not once: " $0 }' "$OUT/kills.$1"
}
