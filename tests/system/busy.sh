# The first key of a run on a guest whose CPUs are all busy, as a slow board
# running a desktop is: sourced by checks.sh, after guest.sh.

# busy_on / busy_off: BUSY_PER_CPU spinning shells per guest CPU, at the
# ordinary priority of the desktop's own programs, in a unit of its own;
# BUSY_WEIGHT, the unit's CPUWeight= (systemd's default 100), a heavier load
# against the other units.
BUSY_PER_CPU=${BUSY_PER_CPU:-4}
busy_on() {
    busy_off
    local spinners=$(($(nproc) * BUSY_PER_CPU))
    systemd-run --quiet --collect --unit=quarvel-busy ${BUSY_WEIGHT:+-p CPUWeight=$BUSY_WEIGHT} sh -c \
        "for i in \$(seq $spinners); do (while :; do :; done) & done; wait"
    local n=0
    until [ "$(systemctl show -p TasksCurrent --value quarvel-busy 2>/dev/null)" -gt $spinners ] 2>/dev/null ||
        [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
}
busy_off() { systemctl stop quarvel-busy 2>/dev/null; }

# The keys of the busy checks, in the order they are sent: every key
# quarvel-send knows that types a letter of its own.
BUSY_KEYS="a d e f g h i j o p q r s t u w y"

# busy_expected N: what libinput reports for the first N keys, cycling
# through BUSY_KEYS: each key pressed and released once, in one line.
busy_expected() {
    local -a keys
    local line=""
    read -ra keys <<<"$BUSY_KEYS"
    for ((i = 0; i < $1; i++)); do
        kn=$(libinput_key_name "${keys[i % ${#keys[@]}]}")
        line="$line${line:+ }$kn+ $kn-"
    done
    echo "$line"
}

# listen_inode: the socket inode of the IPv4 listener on port 8888 (0x22B8),
# from /proc/net/tcp without a fork, or nothing. With every CPU busy under
# emulation, a fork of ss per look made a client's turn take half a minute.
listen_inode() {
    local sl local_address rem st rest inode _
    while read -r sl local_address rem st _ _ _ _ _ inode rest; do
        [ "$st" = 0A ] && [ "${local_address#*:}" = 22B8 ] && { echo "$inode"; return; }
    done </proc/net/tcp
}
# busy_send_one BYTES: one client that connects and sends at once
# (`printf 'a.' | nc -N 127.0.0.1 8888`), once port 8888 listens (60 s at
# most); it returns once the service has written its keys and closed the
# connection that nc waits on. The socket holds the port across runs, and a
# run with its keyboard in the store goes back to accept, so the next client
# may come at once.
busy_send_one() {
    local limit
    limit=$(($(now_us) + 60000000))
    until [ -n "$(listen_inode)" ]; do
        [ "$(now_us)" -le $limit ] || return 1
        sleep 0.05
    done
    printf '%s' "$1" | timeout 60 nc -N 127.0.0.1 8888
}

# busy_clients N: N clients that connect and send one key at once, as
# `printf 'a.' | nc -N HOST 8888` does, one after the other, with every CPU busy.
busy_clients() { # N
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    begin "busy guest: $1 clients that connect and send at once: libinput reports every key once, in order"
    libinput_settled
    mark=$(libinput_mark)
    observe_on busy-clients
    busy_on
    for ((i = 0; i < $1; i++)); do
        busy_send_one "${keys[i % ${#keys[@]}]}." || problem "client $((i + 1)): the service did not come back"
    done
    busy_off
    libinput_settled
    observe_off busy-clients
    busy_expected "$1" >"$OUT/busy-clients.expected"
    libinput_keys "$mark" >"$OUT/busy-clients.seen"
    expect_typed_in_order "keys, in order" "$(cat "$OUT/busy-clients.expected")" "$(cat "$OUT/busy-clients.seen")"
    note "keyboards libinput added: $(libinput_added "$mark")"
    note "whole keys: $(key_pairs "$(cat "$OUT/busy-clients.seen")" | grep -c '^\(KEY_[A-Z]*\)+ \1-$') of $1"
    opens_note busy-clients "$mark"
    finish
}

# busy_send N: N packaged quarvel-send invocations of one key each, one after
# the other, with every CPU busy: each one's key is its run's first key.
busy_send() { # N
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    begin "busy guest: $1 quarvel-send invocations of one key: each exits 0, libinput reports every key once, in order"
    libinput_settled
    mark=$(libinput_mark)
    observe_on busy-send
    busy_on
    local times=""
    for ((i = 0; i < $1; i++)); do
        k=${keys[i % ${#keys[@]}]}
        start=$(now_us)
        /usr/bin/quarvel-send --timeout 60 127.0.0.1 "$k" 2>"$OUT/busy-send.err"
        rc=$?
        times="$times $((($(now_us) - start) / 1000))"
        [ $rc -eq 0 ] || problem "key $k: exit status $rc: $(tail -n 1 "$OUT/busy-send.err")"
    done
    busy_off
    libinput_settled
    observe_off busy-send
    busy_expected "$1" >"$OUT/busy-send.expected"
    libinput_keys "$mark" >"$OUT/busy-send.seen"
    expect_typed_in_order "keys, in order" "$(cat "$OUT/busy-send.expected")" "$(cat "$OUT/busy-send.seen")"
    note "keyboards libinput added: $(libinput_added "$mark")"
    times=$(tr ' ' '\n' <<<"$times" | grep . | sort -n | xargs)
    note "per invocation median $(median_s "$times") s, max $(median_s "${times##* }") s"
    opens_note busy-send "$mark"
    finish
}

# observe_on TAG / observe_off TAG: who opens each new keyboard's event node
# and when (tests/system/opens.c: inotify, and the holder from /proc), into
# $OUT/opens-TAG.log.
observe_on() {
    rm -f "$OUT/opens-$1".*
    systemd-run --quiet --collect --unit="opens-$1" -p StandardOutput="file:$OUT/opens-$1.log" \
        -p StandardError="file:$OUT/opens-$1.err" "$TOOLS/opens" -n "$NAME" ${OPENS_READS:+-r}
    local n=0
    until grep -q watching "$OUT/opens-$1.err" 2>/dev/null || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
}
observe_off() { systemctl stop "opens-$1" 2>/dev/null; }

# opens_figures TAG: figures, not checks: per device, udev's record after the
# node, the record to the node's removal, and each program's first open after
# the record (ms): median, 90th percentile, max, and in how many devices it
# opened at all; opens before the record; then libinput's SYN_DROPPED reports
# since LINE.
opens_figures() { # TAG LIBINPUT_LINE
    awk '
        function stats(list,   n, v, i, j, t) {
            n = split(list, v, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            if (!n) return "-"
            return sprintf("median %.0f, p90 %.0f, max %.0f", v[int((n + 1) / 2)], v[int(n * 0.9 + 0.999)], v[n])
        }
        $1 == "node" { dev++; node[$3] = dev; created[dev] = $2; next }
        $1 == "record" && ($3 in node) { d = node[$3]; if (!(d in rec)) { rec[d] = $2; udev = udev " " ($2 - created[d]) / 1000 } next }
        $1 == "gone" && ($3 in node) { d = node[$3]; if (d in rec) held = held " " ($2 - rec[d]) / 1000; delete node[$3]; next }
        $1 == "open" && ($3 in node) {
            d = node[$3]; who = $5
            if (!(d in rec)) { early[who]++; next }
            if ((d, who) in seen) { again[who]++; next }
            seen[d, who] = 1; progs[who] = 1; count[who]++
            first[who] = first[who] " " ($2 - rec[d]) / 1000
        }
        END {
            printf "devices %d; udev record after the node, ms: %s\n", dev, stats(udev)
            printf "udev record to the node removed (the wait, the burst, the end of the run), ms: %s\n", stats(held)
            for (p in progs) printf "%s: first open after the record, ms: %s; in %d of %d devices; later opens %d\n", p, stats(first[p]), count[p], dev, again[p]
            for (p in early) printf "%s: opens before the record: %d\n", p, early[p]
        }' "$OUT/opens-$1.log"
    echo "libinput SYN_DROPPED reports: $(libinput_since "$2" | grep -c SYN_DROPPED)"
}

# opens_timeline TAG K...: for the Kth new keyboard (from 1), udev's record
# and each open of its node, in ms after the node appeared: what a lost key's
# device went through.
opens_timeline() { # TAG K...
    awk -v want=" ${*:2} " '
        $1 == "node" { dev++; node[$3] = dev; created[dev] = $2; line[dev] = "device " dev " (" $3 "):"; next }
        !($3 in node) { next }
        { d = node[$3]; at = int(($2 - created[d]) / 1000) }
        $1 == "record" { line[d] = line[d] " record@" at; next }
        $1 == "open" { line[d] = line[d] " " $5 "@" at; next }
        $1 == "gone" { line[d] = line[d] " gone@" at; delete node[$3] }
        END { for (d = 1; d <= dev; d++) if (index(want, " " d " ")) print line[d] }' "$OUT/opens-$1.log"
}

# differing_lines A B: the numbers of the lines where files A and B differ.
differing_lines() {
    awk 'NR == FNR { a[FNR] = $0; n = FNR; next } { b[FNR] = $0; if (FNR > n) n = FNR }
        END { for (i = 1; i <= n; i++) if (a[i] != b[i]) printf "%d ", i }' "$1" "$2"
}

# opens_note TAG LINE: opens_figures as the check's notes.
opens_note() {
    local line
    while IFS= read -r line; do note "$line"; done < <(opens_figures "$@")
}

# io_on / io_off: heavy I/O, writes of 64 MiB synced to disk one after the other.
io_on() {
    systemd-run --quiet --collect --unit=quarvel-io sh -c \
        'while :; do dd if=/dev/zero of=/var/tmp/quarvel-io bs=1M count=64 conv=fsync status=none; done'
}
io_off() { systemctl stop quarvel-io 2>/dev/null; rm -f /var/tmp/quarvel-io; }

# opens_measure CONDITION N: figures only (no check): N quarvel-send
# invocations of one key, one after the other, on an idle guest, with every
# CPU busy (cpu) or under heavy I/O (io); or with no consumer at all
# (none: libinput stopped, systemd-logind stopped and masked for the while).
opens_measure() { # idle|cpu|io|none N
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    local times="" mark
    libinput_settled
    mark=$(libinput_mark)
    if [ "$1" = none ]; then
        systemctl stop libinput-events 2>/dev/null
        systemctl mask --runtime --now systemd-logind >/dev/null 2>&1
    fi
    observe_on "measure-$1"
    case $1 in cpu) busy_on ;; io) io_on ;; esac
    for ((i = 0; i < $2; i++)); do
        k=${keys[i % ${#keys[@]}]}
        start=$(now_us)
        /usr/bin/quarvel-send --timeout 60 127.0.0.1 "$k" 2>/dev/null || echo "figures $1: key $k: exit status $?"
        times="$times $((($(now_us) - start) / 1000))"
    done
    case $1 in cpu) busy_off ;; io) io_off ;; esac
    [ "$1" = none ] || libinput_settled
    observe_off "measure-$1"
    times=$(tr ' ' '\n' <<<"$times" | grep . | sort -n | xargs)
    echo "figures $1: $2 quarvel-send invocations, connect to exit: median $(median_s "$times") s, max $(median_s "${times##* }") s (ms: $times)"
    opens_figures "measure-$1" "$mark" | sed "s/^/figures $1: /"
    if [ "$1" = none ]; then
        systemctl unmask --runtime systemd-logind >/dev/null 2>&1
        systemctl start systemd-logind
        start_libinput >/dev/null 2>&1 || echo "figures: libinput did not start again"
    else
        libinput_keys "$mark" | sort | uniq -c | sed "s/^ */figures $1: libinput keys per device: /"
    fi
}
