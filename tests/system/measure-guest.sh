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

# stops_silent COUNT: systemctl stop with a silent client connected, each
# at a random moment after the connection; prints each stop's time.
stops_silent() {
    local i t0 ms
    for i in $(seq "$1"); do
        wait_listener_not none 20
        "$TOOLS/keyclient" -e hold &
        sleep "0.$((RANDOM % 900 + 100))"
        t0=$(now_ms)
        systemctl stop $UNIT
        ms=$(($(now_ms) - t0))
        echo "$ms $(systemctl show -p ExecMainStatus --value $UNIT)"
        kill %1 2>/dev/null; wait
        device_listed && echo "device left"
        systemctl start $UNIT
    done
}
