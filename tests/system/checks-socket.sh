# The installed-system stage's checks of the socket that holds port 8888
# between runs: bursts of waiting clients, stop with clients queued, the
# "connect to accepted" latency, and the upgrade from the package whose
# service listened by itself. Sourced by checks.sh in the guest.
SOCKET=quarvel-keys.socket

# The accept queue of the listening socket on port 8888 (rx_queue of its
# LISTEN line in /proc/net/tcp), or nothing when none listens.
accept_queue() {
    local sl local_addr rem st queues rest
    while read -r sl local_addr rem st queues rest; do
        if [ "$st" = 0A ] && [ "${local_addr#*:}" = 22B8 ]; then
            echo $((16#${queues#*:}))
            return
        fi
    done </proc/net/tcp
}
# CONNS: connections to port 8888 made from this system, in any state past
# SYN-SENT (TIME-WAIT included), which grows by one with each client's
# handshake. A client still in SYN-SENT is not in the listening socket's
# queue yet: one started after it could get there first. Read in bash
# alone: under emulation a fork costs more than a connect.
count_connections() {
    CONNS=0
    local sl local_addr rem st rest
    while read -r sl local_addr rem st rest; do
        [ "${rem#*:}" != 22B8 ] || [ "$st" = 02 ] || CONNS=$((CONNS + 1))
    done </proc/net/tcp
}
# run_serving: a run of the service has a client: its process holds a
# socket past the listening one (fd 3). A run waiting in accept holds none:
# a run serves client after client, so one is waiting nearly always.
run_serving() {
    local pid fd
    pid=$(systemctl show -p MainPID --value $UNIT)
    [ -n "$pid" ] && [ "$pid" != 0 ] || return 1
    for fd in /proc/"$pid"/fd/*; do
        [ "${fd##*/}" -ge 4 ] 2>/dev/null || continue
        case $(readlink "$fd" 2>/dev/null) in socket:*) return 0 ;; esac
    done
    return 1
}
# run_over [SECONDS]: until no run of the service is serving a client.
run_over() {
    local n=0 limit=$((${1:-20} * 50))
    while run_serving; do
        n=$((n + 1)); [ $n -le $limit ] || return 1; sleep 0.02
    done
}
# until_serving [SECONDS]: until a run has accepted a client.
until_serving() {
    local n=0 limit=$((${1:-20} * 50))
    until run_serving; do
        n=$((n + 1)); [ $n -le $limit ] || return 1; sleep 0.02
    done
}
# The runs' own lines (not systemd's about the unit) since a time.
run_lines_since() { journalctl -o cat _SYSTEMD_UNIT=$UNIT --since "@$1"; }

# Every guest CPU busy at the lowest priority, until unload.
load_all_cpus() {
    local i
    for i in $(seq "$(nproc)"); do
        systemd-run --quiet --collect --unit="busy-$i" -p Nice=19 /bin/bash -c 'while :; do :; done'
    done
}
unload_all_cpus() {
    local i
    for i in $(seq "$(nproc)"); do systemctl stop "busy-$i" 2>/dev/null; done
}

# The message of client I: 'a' and a second byte of its own (TAGS[I]), so
# that the log line names the client.
TAGS=0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZbcdefghijklmnopqrstuvwxyz

# burst_clients N WHAT [STRICT]: N netcat clients, each connecting and
# sending at once as `printf 'a.' | nc -N 127.0.0.1 8888` does, one right
# after the other's connect (that is their arrival order); then until every
# nc has ended. STRICT 1: each must be served once, in arrival order, none
# refused; 0: only the figures (the unit before the socket).
burst_clients() {
    local n=$1 what=$2 strict=${3:-1} i before since t0 t_all mark rc refused=0 ok=0
    [ "$n" -le ${#TAGS} ] || n=${#TAGS}
    rm -rf "$OUT/burst" && mkdir -p "$OUT/burst"
    mark=$(libinput_mark)
    since=$(date +%s.%N)
    sleep 0.01
    t0=$(now_us)
    local w
    for i in $(seq 0 $((n - 1))); do
        count_connections
        before=$CONNS
        ( printf 'a%s' "${TAGS:i:1}" | nc -v -N 127.0.0.1 8888 >/dev/null 2>"$OUT/burst/$i.err"
          echo $? >"$OUT/burst/$i.rc" ) &
        # The next one once this one's connect is done (or has failed).
        w=0
        while count_connections; [ $CONNS -le $before ] && [ ! -e "$OUT/burst/$i.rc" ] && [ $w -lt 100000 ]; do
            w=$((w + 1))
        done
    done
    local t_connected=$(( ($(now_us) - t0) / 1000 ))
    wait
    t_all=$(( ($(now_us) - t0) / 1000 ))
    # libinput may lag behind the runs on a busy system: until it has
    # reported a key for each client served (or a minute), then until it is quiet.
    local m=0 accepted_now
    accepted_now=$(run_lines_since "$since" | grep -cx 'Connection accepted')
    until [ "$(libinput_keys "$mark" | wc -w)" -ge $((2 * accepted_now)) ] || [ $m -ge 60 ]; do
        m=$((m + 1)); sleep 1
    done
    libinput_settled

    if [ "$strict" = 1 ]; then
        begin "socket: $n netcat clients as fast as they connect ($what): every client served once, in arrival order, none refused"
    else
        begin "socket: $n netcat clients as fast as they connect ($what): the figures"
    fi
    for i in $(seq 0 $((n - 1))); do
        rc=$(cat "$OUT/burst/$i.rc" 2>/dev/null || echo none)
        if grep -q 'refused' "$OUT/burst/$i.err" 2>/dev/null; then refused=$((refused + 1)); fi
        [ "$rc" = 0 ] && ok=$((ok + 1))
    done
    run_lines_since "$since" >"$OUT/burst.journal"
    local accepted served
    accepted=$(grep -cx 'Connection accepted' "$OUT/burst.journal")
    grep '^Received key: a' "$OUT/burst.journal" | sed 's/^Received key: a//' | tr -d '\n' >"$OUT/burst.order"
    local want_order=${TAGS:0:n}
    libinput_keys "$mark" >"$OUT/burst.libinput"
    # Kept per burst, with libinput's own lines, for a look afterwards.
    local slug=${what// /-}
    cp "$OUT/burst.libinput" "$OUT/burst-$slug.libinput"
    cp "$OUT/burst.journal" "$OUT/burst-$slug.journal"
    libinput_since "$mark" >"$OUT/burst-$slug.libinput-log"
    served=$(key_pairs "$(cat "$OUT/burst.libinput")" | grep -cx 'KEY_A+ KEY_A-')
    if [ "$strict" = 1 ]; then
        expect_eq "clients whose nc exited 0" "$n of $n" "$ok of $n"
        expect_eq "clients refused" 0 "$refused"
        expect_eq "\"Connection accepted\" in the journal" "$n" "$accepted"
        expect_eq "the runs' log lines, clients by their second byte (arrival order)" "$want_order" "$(cat "$OUT/burst.order")"
        expect_typed_in_order "the keys libinput reported" "$(repeated "$n" 'KEY_A+ KEY_A-')" "$(cat "$OUT/burst.libinput")"
    fi
    note "figures ($what): $n clients, all connected in $t_connected ms, all ended in $t_all ms;" \
        "nc exit 0: $ok, refused: $refused, accepted (journal): $accepted, keys at libinput: $served" \
        "(keyboards libinput added: $(libinput_added "$mark"))"
    finish
}

# A client held by a run, then clients queued behind it, then the socket and
# the service stopped: the queued clients are closed, and none is ever typed.
queue_at_stop() {
    local since mark i
    mark=$(libinput_mark)
    since=$(date +%s.%N)
    sleep 0.01
    rm -rf "$OUT/queued" && mkdir -p "$OUT/queued"
    # The holder sends nothing and keeps its connection.
    systemd-run --quiet --collect --unit=holder /bin/bash -c 'sleep 600 | nc 127.0.0.1 8888'
    until_serving 20
    for i in 1 2 3; do
        ( printf 'q.' | timeout 60 nc -N 127.0.0.1 8888 >/dev/null 2>"$OUT/queued/$i.err"; echo $? >"$OUT/queued/$i.rc" ) &
    done
    n=0
    until [ "$(accept_queue)" = 3 ] || [ $n -ge 500 ]; do n=$((n + 1)); sleep 0.02; done
    local queued
    queued=$(accept_queue)
    systemctl stop $SOCKET
    wait
    begin "socket: systemctl stop $SOCKET with a client served and three waiting: the port is freed, the waiting ones closed"
    expect_eq "clients waiting in the queue before the stop" 3 "$queued"
    expect_eq "socket is-active" inactive "$(systemctl is-active $SOCKET 2>&1)"
    expect_eq "service is-active (stopped with the socket)" inactive "$(systemctl is-active $UNIT 2>&1)"
    [ -z "$(listener)" ] || problem "something still listens on port 8888: pid $(listener)"
    nc -z 127.0.0.1 8888 2>/dev/null && problem "a connect to port 8888 succeeded after the stop"
    for i in 1 2 3; do
        [ -e "$OUT/queued/$i.rc" ] || problem "queued client $i did not end"
    done
    note "queued clients' nc status: $(cat "$OUT"/queued/*.rc 2>/dev/null | xargs)"
    finish
    systemctl stop holder 2>/dev/null

    systemctl start $SOCKET
    wait_listener_not none 20
    printf 'k.' | nc -N 127.0.0.1 8888
    run_over 20
    libinput_settled
    begin "socket: started again, it serves the next client; nothing of the clients closed at the stop is ever typed"
    run_lines_since "$since" >"$OUT/queued.journal"
    grep -q '^Received key: q' "$OUT/queued.journal" && problem "a queued client's key was received: $(grep -c '^Received key: q' "$OUT/queued.journal") times"
    expect_eq "runs' log lines of keys since the holder came" "Received key: k." "$(grep '^Received key:' "$OUT/queued.journal" | paste -sd'|')"
    # 'k' is Enter; the holder's device had no key.
    expect_eq "the keys libinput reported since the holder came" "KEY_ENTER+ KEY_ENTER-" "$(libinput_keys "$mark")"
    finish
}

# connect_to_accepted RUNS WHAT: for a client that connects while no run is
# there, from its connect to the accept of the run that the socket starts
# (the listening socket's queue empty again); prints the figures.
connect_to_accepted() {
    local runs=$1 what=$2 i t0 t1 q seen list=()
    for i in $(seq "$runs"); do
        run_over 20
        while [ "$(accept_queue)" != 0 ]; do sleep 0.01; done
        t0=$(now_us)
        "$TOOLS/onekey" >"$OUT/latency.$i" &
        seen=0
        while :; do
            q=$(accept_queue)
            [ "$q" = 0 ] || seen=1
            if [ $seen = 1 ] && [ "$q" = 0 ]; then break; fi
            # A run that was quicker than the first look.
            [ $seen = 0 ] && [ -s "$OUT/latency.$i" ] && break
        done
        t1=$(now_us)
        wait
        list+=($(((t1 - t0) / 1000)))
    done
    local sorted
    sorted=$(printf '%s\n' "${list[@]}" | sort -n | xargs)
    begin "socket: connect to accepted for a waiting client, $what"
    grep -qvx served "$OUT"/latency.* && problem "a client was not served: $(cat "$OUT"/latency.* | sort | uniq -c | xargs)"
    note "figures ($what): $runs clients, ms: median $(awk -v s="$sorted" 'BEGIN { n = split(s, v, " "); print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }')," \
        "min ${sorted%% *}, max ${sorted##* }; all: $sorted"
    finish
}

# One guest call each: a burst of N clients idle, then N with every CPU
# busy and the latency beside them, then the latency idle.
socket_burst_idle() { burst_clients "$1" idle; }
socket_burst_loaded() {
    load_all_cpus
    burst_clients "$1" "every CPU busy"
    connect_to_accepted "$2" "every CPU busy"
    unload_all_cpus
}
socket_latency_idle() { connect_to_accepted "$1" idle; }

# The package whose service listened by itself (its unit enabled), then this
# package over it.
old_package() { # OLD_DEB N
    begin "upgrade: the package before the socket, installed, its service enabled and listening"
    (cd "$(dirname "$1")" && apt-get install -y "./${1##*/}") >"$OUT/apt-old.log" 2>&1 ||
        problem "apt-get install of the old package failed: $(tail -n 5 "$OUT/apt-old.log")"
    systemctl enable --now $UNIT >"$OUT/enable-old.log" 2>&1 || problem "systemctl enable --now $UNIT failed: $(cat "$OUT/enable-old.log")"
    wait_listener_not none 20 || problem "nothing listens on port 8888"
    expect_eq "the listener is the service's own run" "$(systemctl show -p MainPID --value $UNIT)" "$(listener)"
    [ -e /usr/lib/systemd/system/$SOCKET ] && problem "the old package has a socket unit"
    # Its example allow-list, as its README said, on the service.
    mkdir -p /etc/systemd/system/$UNIT.d
    cp /usr/share/doc/quarvel-keys/examples/allow-addresses.conf /etc/systemd/system/$UNIT.d/
    grep -qx '\[Service\]' /etc/systemd/system/$UNIT.d/allow-addresses.conf || problem "the old example is not a [Service] drop-in"
    systemctl daemon-reload
    local old
    old=$(listener)
    systemctl restart $UNIT
    wait_listener_not "$old" 20
    finish
    systemctl stop libinput-events 2>/dev/null
    start_libinput || echo "FAIL - upgrade: libinput debug-events started"
    burst_clients "$2" "the service before the socket, idle" 0
}
upgrade_package() { # NEW_DEB
    local since
    begin "upgrade: dpkg -i of this package over it ends with the socket enabled and the port served"
    dpkg -i "$1" >"$OUT/upgrade.log" 2>&1 || problem "dpkg -i failed: $(tail -n 5 "$OUT/upgrade.log")"
    expect_eq "socket is-enabled" enabled "$(systemctl is-enabled $SOCKET 2>&1)"
    expect_eq "socket is-active" active "$(systemctl is-active $SOCKET 2>&1)"
    [ -e /etc/systemd/system/multi-user.target.wants/$UNIT ] && problem "the service's own boot link remains"
    wait_listener_not none 20
    expect_eq "the listener is systemd" 1 "$(listener)"
    expect_eq "listening sockets on port 8888" "0.0.0.0:8888" "$(ss -Hltn 'sport = :8888' | awk '{ print $4 }' | xargs)"
    since=$(date +%s.%N)
    sleep 0.01
    expect_eq "a client after the upgrade: nc's status" 0 "$(printf 'a.' | nc -N 127.0.0.1 8888 >/dev/null 2>&1; echo $?)"
    run_over 20
    # Up to its client's end; the run then waits for the next.
    expect_eq "its run's lines" "Socket created|bind done|Waiting for incoming connections...|Connection accepted|Received key: a.|Client disconnected" \
        "$(run_lines_since "$since" | sed '/^Client disconnected$/q' | paste -sd'|')"
    note "$(grep -v -e '^(Reading' -e '^Preparing' -e '^Unpacking' -e '^Setting up' -e '^Processing' "$OUT/upgrade.log" | paste -sd';')"
    finish
    begin "upgrade: the old service's allow-list now filters the socket too"
    expect_eq "the socket's drop-in" "[Socket]|IPAddressDeny=any|IPAddressAllow=localhost" \
        "$(grep -v '^#' /etc/systemd/system/$SOCKET.d/allow-addresses.conf 2>&1 | paste -sd'|')"
    # A set, which systemd lists in no fixed order (IPv4 or IPv6 first).
    expect_eq "the socket's IPAddressDeny= (sorted)" "0.0.0.0/0 ::/0" \
        "$(systemctl show -p IPAddressDeny --value $SOCKET | tr ' ' '\n' | LC_ALL=C sort | xargs)"
    finish
    rm -rf /etc/systemd/system/$UNIT.d /etc/systemd/system/$SOCKET.d
    systemctl daemon-reload
    burst_clients 50 "after the upgrade, idle"
    systemctl stop libinput-events 2>/dev/null
}

# browsers_then_key N: what a web page with N images from port 8888 does,
# then a key client behind it. N connections, each sending a browser's
# request for an image at once and then waiting for an answer, all queued
# before the key client connects. Each must be refused without a key or a
# keyboard of its own, and the key client typed as soon as its turn comes.
# Run where the service's keyboard is kept, so that none is made here.
browsers_then_key() {
    local n=$1 i fd since mark t0 t_queued t_end rc data n_wait opened=0 nothing=0 open=0 fds=()
    since=$(date +%s.%N)
    sleep 0.01
    mark=$(libinput_mark)
    start_reader browsers -e 2006 -F "$OUT/browsers.times"
    wait_file "$OUT/browsers.ready" 30
    # Each request in one write, as a browser sends it: cat writes what it
    # read at once, where bash's own output is line-buffered and would go
    # out a line at a time. A write after the refusal's reset fails rather
    # than end the shell.
    printf 'GET /x.png HTTP/1.1\r\nHost: 10.0.2.15:8888\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: image/avif,image/webp,image/png,*/*;q=0.8\r\nReferer: http://10.0.2.15/\r\nConnection: keep-alive\r\n\r\n' \
        >"$OUT/browsers.request"
    trap '' PIPE
    t0=$(now_us)
    for ((i = 0; i < n; i++)); do
        exec {fd}<>/dev/tcp/127.0.0.1/8888 || continue
        cat "$OUT/browsers.request" >&"$fd" && opened=$((opened + 1))
        fds+=("$fd")
    done
    t_queued=$(now_us)
    printf 'a.' | timeout 300 nc -N 127.0.0.1 8888 >"$OUT/browsers.nc.out" 2>"$OUT/browsers.nc.err"
    rc=$?
    t_end=$(now_us)
    # What each browser was answered: nothing, then the end of the
    # connection (a close, or a reset for the request left unread).
    for fd in "${fds[@]}"; do
        data=""
        IFS= read -r -d '' -t 10 -u "$fd" data 2>/dev/null
        case $? in
            1) [ -n "$data" ] || nothing=$((nothing + 1)) ;;
            0) ;;
            *) open=$((open + 1)) ;;
        esac
        exec {fd}>&-
    done
    trap - PIPE
    reader_done browsers 30
    n_wait=0
    until libinput_since "$mark" | grep -q 'KEY_A (30) released' || [ $n_wait -ge 300 ]; do sleep 0.1; n_wait=$((n_wait + 1)); done
    libinput_settled
    local refusal='Not a key client (HTTP request); connection closed'
    n_wait=0
    until [ "$(run_lines_since "$since" | grep -cxF "$refusal")" -ge "$n" ] || [ $n_wait -ge 100 ]; do sleep 0.2; n_wait=$((n_wait + 1)); done
    journalctl -o short-unix _SYSTEMD_UNIT=$UNIT --since "@$since" >"$OUT/browsers.journal"

    begin "socket: $n browsers' image requests queued ahead of a key client: each refused, none typed, no keyboard made; the client's key typed once"
    expect_eq "browser connections made, their request sent" "$n of $n" "$opened of $n"
    expect_eq "browser connections ended with nothing sent back" "$n of $n" "$nothing of $n"
    [ "$open" = 0 ] || problem "$open browser connections still open 10 s after the key client's end"
    expect_eq "the key client's nc status" 0 "$rc"
    expect_eq "\"$refusal\" in the journal" "$n" "$(grep -cF ": $refusal" "$OUT/browsers.journal")"
    expect_eq "the runs' received keys in the journal" "Received key: a." \
        "$(sed -n 's/^[0-9.]* [^ ]* [^ ]*: \(Received key: .*\)$/\1/p' "$OUT/browsers.journal" | paste -sd'|')"
    { burst 30 1000; echo "end count events 2006 dropped 0"; } >"$OUT/browsers.expected"
    expect_file "events at evdev" "$OUT/browsers.expected" "$OUT/browsers.events"
    expect_eq "the keys libinput reported" "KEY_A+ KEY_A-" "$(libinput_keys "$mark")"
    expect_eq "keyboards libinput added" 0 "$(libinput_added "$mark")"
    local last_refused pressed
    last_refused=$(grep -F ": $refusal" "$OUT/browsers.journal" | tail -n 1 | cut -d' ' -f1)
    pressed=$(sed -n 's/^press //p' "$OUT/browsers.times")
    note "figures: $n connections queued in $(((t_queued - t0) / 1000)) ms; the key client's nc ended" \
        "$(((t_end - t_queued) / 1000)) ms after it began; from the last refusal (journal) to the key's press (evdev):" \
        "$(awk -v a="$last_refused" -v b="$pressed" 'BEGIN { if (a == "" || b == "") print "?"; else printf "%d", (b - a) * 1000 }') ms"
    finish
}
