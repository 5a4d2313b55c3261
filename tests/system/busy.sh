# The first key of a run on a guest whose CPUs are all busy, as a slow board
# running a desktop is: sourced by checks.sh, after guest.sh.

# busy_on / busy_off: one spinning shell per guest CPU, at the ordinary
# priority of the desktop's own programs, in a unit of its own.
busy_on() {
    systemd-run --quiet --collect --unit=quarvel-busy sh -c \
        'for i in $(seq "$(nproc)"); do (while :; do :; done) & done; wait'
    local n=0
    until [ "$(systemctl show -p TasksCurrent --value quarvel-busy 2>/dev/null)" -gt "$(nproc)" ] 2>/dev/null ||
        [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
}
busy_off() { systemctl stop quarvel-busy 2>/dev/null; }

# The keys of the busy checks, in the order they are sent: every key
# quarvel-send knows that types a letter of its own.
BUSY_KEYS="a d e f g h i j o p q r s t u w y"

# busy_expected N: what libinput reports for the first N keys, cycling
# through BUSY_KEYS: one line per device, each key pressed and released once.
busy_expected() {
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    for ((i = 0; i < $1; i++)); do
        kn=$(libinput_key_name "${keys[i % ${#keys[@]}]}")
        echo "$kn+ $kn-"
    done
}

# busy_clients N: N clients that connect and send one key at once, as
# `printf 'a.' | nc -N HOST 8888` does, one after the other, with every CPU busy.
busy_clients() { # N
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    begin "busy guest: $1 clients that connect and send at once: libinput reports every key once, in order"
    libinput_settled
    mark=$(libinput_mark)
    busy_on
    for ((i = 0; i < $1; i++)); do
        send_one "${keys[i % ${#keys[@]}]}." || problem "client $((i + 1)): the service did not come back"
    done
    busy_off
    libinput_settled
    busy_expected "$1" >"$OUT/busy-clients.expected"
    libinput_keys "$mark" >"$OUT/busy-clients.seen"
    expect_file "keys per device, in order" "$OUT/busy-clients.expected" "$OUT/busy-clients.seen"
    note "whole keys: $(grep -c '^\(KEY_[A-Z]*\)+ \1-$' "$OUT/busy-clients.seen") of $1"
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
    busy_expected "$1" >"$OUT/busy-send.expected"
    libinput_keys "$mark" >"$OUT/busy-send.seen"
    expect_file "keys per device, in order" "$OUT/busy-send.expected" "$OUT/busy-send.seen"
    times=$(tr ' ' '\n' <<<"$times" | grep . | sort -n | xargs)
    note "per invocation median $(median_s "$times") s, max $(median_s "${times##* }") s"
    finish
}
