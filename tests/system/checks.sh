# The installed-system stage's checks, run in the guest (bash, as root) by
# tests/system/run.sh, one function at a time, after guest.sh.
UNIT=quarvel-keys.service
. "$(dirname "${BASH_SOURCE[0]}")/checks-socket.sh"
. "${BASH_SOURCE%/*}/busy.sh"

# node_is WHAT: /dev/uinput belongs to root:uinput with mode 0660.
node_is_uinput() {
    expect_eq "$1: /dev/uinput owner, group and mode" "root uinput 660" "$(stat -c '%U %G %a' /dev/uinput 2>&1)"
    expect_eq "$1: /dev/uinput is a character device" "character special file" "$(stat -c '%F' /dev/uinput 2>&1)"
}
module_loaded() { grep -q '^uinput ' /proc/modules; }

# The system booted is the one meant: its release, userland, kernel and page size.
system_facts() {
    begin "system: Debian $SYSTEM_RELEASE, userland $SYSTEM_ARCH, kernel $SYSTEM_KVER, $SYSTEM_PAGE_SIZE-byte pages, systemd as PID 1"
    expect_eq "VERSION_CODENAME of /etc/os-release" "$SYSTEM_RELEASE" "$(. /etc/os-release && echo "$VERSION_CODENAME")"
    expect_eq "dpkg --print-architecture" "$SYSTEM_ARCH" "$(dpkg --print-architecture)"
    expect_eq "uname -r" "$SYSTEM_KVER" "$(uname -r)"
    expect_eq "getconf PAGESIZE" "$SYSTEM_PAGE_SIZE" "$(getconf PAGESIZE)"
    expect_eq "PID 1" systemd "$(cat /proc/1/comm)"
    note "uname -m $(uname -m), $(nproc) CPUs, $(systemctl --version | head -n 1)"
    finish
}

install_package() { # DEB
    system_facts
    begin "installation: the package's node and module state before it"
    module_loaded && problem "uinput is loaded before the package is installed"
    expect_eq "before: /dev/uinput (the kernel's static node)" "root root 600" "$(stat -c '%U %G %a' /dev/uinput 2>&1)"
    getent group uinput >/dev/null && problem "a uinput group exists before the package is installed"
    finish

    begin "installation: apt-get install ./${1##*/} in the running system"
    (cd "$(dirname "$1")" && apt-get install -y "./${1##*/}") >"$OUT/apt.log" 2>&1 ||
        { problem "apt-get install failed:"; while read -r l; do problem "  $l"; done < <(tail -n 15 "$OUT/apt.log"); }
    expect_eq "dpkg status" "install ok installed" "$(dpkg-query -W -f='${Status}' quarvel-keys 2>&1)"
    finish

    begin "installation: the uinput group exists (a system group)"
    gid=$(getent group uinput | cut -d: -f3)
    if [ -z "$gid" ]; then problem "no uinput group"; elif [ "$gid" -ge 1000 ]; then problem "gid $gid is not a system gid"; fi
    finish

    begin "installation: the postinst loads uinput; the live rule makes /dev/uinput root:uinput 0660"
    module_loaded || problem "uinput is not loaded after the installation"
    node_is_uinput "after installing"
    finish

    begin "installation: the socket and the service are not enabled or started by installing"
    expect_eq "socket is-enabled" disabled "$(systemctl is-enabled $SOCKET 2>&1)"
    expect_eq "service is-enabled (only through the socket)" indirect "$(systemctl is-enabled $UNIT 2>&1)"
    expect_eq "is-active" "inactive inactive" "$(systemctl is-active $SOCKET $UNIT 2>&1 | xargs)"
    [ -z "$(listener)" ] || problem "something listens on port 8888"
    finish

    begin "socket: systemctl enable --now $SOCKET makes systemd listen on 0.0.0.0:8888, no run until a client comes"
    t0=$(now_us)
    systemctl enable --now $SOCKET >"$OUT/enable.log" 2>&1 || problem "systemctl enable --now failed: $(cat "$OUT/enable.log")"
    wait_listener_not none 20 || problem "nothing listens on port 8888"
    note "listening $((($(now_us) - t0) / 1000)) ms after systemctl enable --now began"
    expect_eq "listening sockets on port 8888" "0.0.0.0:8888" "$(ss -Hltn 'sport = :8888' | awk '{ print $4 }' | tr '\n' ' ' | sed 's/ $//')"
    expect_eq "the listener" 1 "$(listener)"
    expect_eq "socket is-enabled" enabled "$(systemctl is-enabled $SOCKET 2>&1)"
    expect_eq "service is-active" inactive "$(systemctl is-active $UNIT 2>&1)"
    finish
    confinement
    # The test's evdev readers share the service's CPU, where their real-time
    # priority wakes them ahead of its next write: the kernel's queue of
    # each reader then never overflows, however the host runs the guest.
    mkdir -p /etc/systemd/system/$UNIT.d
    printf '[Service]\nCPUAffinity=0\n' >/etc/systemd/system/$UNIT.d/50-test-cpu.conf
    systemctl daemon-reload
}

# The process of a run that serves a client who holds its connection, as
# /proc tells it.
confinement() {
    begin "service: a dynamic user, the uinput group its one extra group, no capabilities, NoNewPrivs, seccomp"
    systemd-run --quiet --collect --unit=confinement-holder /bin/bash -c 'sleep 600 | nc 127.0.0.1 8888'
    until_serving 20 || problem "no run accepted the holder"
    pid=$(systemctl show -p MainPID --value $UNIT)
    # Its fd 3 is the socket systemd listens on.
    expect_eq "the run's fd 3" "socket:[$(ss -Hltne 'sport = :8888' | grep -o 'ino:[0-9]*' | cut -d: -f2)]" \
        "$(readlink /proc/"$pid"/fd/3 2>&1)"
    confined "$pid" quarvel-keys "$(getent group uinput | cut -d: -f3)"
    systemctl stop confinement-holder
    run_over 20 || problem "the run did not end with its client"
    finish
}
# confined PID USER EXTRA_GIDS: a dynamic user of that name, those extra
# groups only, no capabilities, NoNewPrivs, a seccomp filter, this
# system's program.
confined() {
    local pid=$1 st=/proc/$1/status
    if [ "$pid" = 0 ] || [ ! -r "$st" ]; then
        problem "no main process"
    else
        read -r _ ruid euid suid fsuid < <(grep '^Uid:' "$st")
        read -r _ rgid egid sgid fsgid < <(grep '^Gid:' "$st")
        [ "$ruid" = "$euid" ] && [ "$ruid" = "$suid" ] && [ "$ruid" = "$fsuid" ] || problem "uids differ: $ruid $euid $suid $fsuid"
        [ "$ruid" -ge 61184 ] && [ "$ruid" -le 65519 ] || problem "uid $ruid is not in systemd's dynamic range 61184-65519"
        expect_eq "user name" "$2" "$(ps -o user= -p "$pid")"
        expect_eq "gid is the user's own" "$ruid" "$rgid"
        # Groups: lists the user's own group as well.
        expect_eq "extra groups (Groups: less the user's own)" "$3" \
            "$(grep '^Groups:' "$st" | cut -f2 | tr ' ' '\n' | grep -v -x -e '' -e "$rgid" | xargs)"
        for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
            expect_eq "$cap" 0000000000000000 "$(grep "^$cap:" "$st" | cut -f2)"
        done
        expect_eq "NoNewPrivs" 1 "$(grep '^NoNewPrivs:' "$st" | cut -f2)"
        expect_eq "Seccomp (2: a filter)" 2 "$(grep '^Seccomp:' "$st" | cut -f2)"
        # The program the kernel runs: its ELF class (1: 32-bit, 2: 64-bit)
        # and machine, as /proc/PID/exe has them at bytes 4 and 18.
        expect_eq "ELF class and machine of /proc/$pid/exe" "$SYSTEM_ELF" \
            "$(od -An -tx1 -j4 -N1 /proc/$pid/exe | tr -d ' ') $(od -An -tx1 -j18 -N2 /proc/$pid/exe | tr -d ' ')"
        note "uid $ruid, $(grep -E '^(Groups|Seccomp_filters):' "$st" | tr '\t\n' '  ')"
    fi
}

static_node() {
    begin "installation: static node before the module is loaded (module loaders masked): root:uinput 0660"
    module_loaded && problem "uinput is loaded, though nothing should have loaded it"
    node_is_uinput "static node"
    finish
    start_reader static -e 2006
}
static_node_after() {
    begin "installation: the service's first open of the static node loads uinput; the key is typed"
    reader_done static 30 || problem "the reader did not end"
    burst 30 1000 >"$OUT/static.expected"
    echo "end count events 2006 dropped 0" >>"$OUT/static.expected"
    expect_file "events of 'a'" "$OUT/static.expected" "$OUT/static.events"
    module_loaded || problem "uinput is not loaded after the service opened /dev/uinput"
    finish
}

main_boot() {
    begin "installation: modules-load.d loads uinput at boot; /dev/uinput root:uinput 0660"
    module_loaded || problem "uinput is not loaded"
    journalctl -b -o cat SYSLOG_IDENTIFIER=systemd-modules-load | grep -q "Inserted module 'uinput'" ||
        problem "systemd-modules-load did not insert uinput"
    node_is_uinput "at boot"
    finish
    begin "socket: enabled, systemd listens on port 8888 from boot; no run before a client"
    expect_eq "socket is-active" active "$(systemctl is-active $SOCKET)"
    wait_listener_not none 20 || problem "nothing listens on port 8888"
    expect_eq "the listener" 1 "$(listener)"
    expect_eq "service is-active" inactive "$(systemctl is-active $UNIT)"
    note "socket listening at $(awk '{ printf "%.1f", $1 / 1e6 }' <<<"$(systemctl show -p ActiveEnterTimestampMonotonic --value $SOCKET)") s of the guest's uptime"
    finish
    confinement
    start_libinput || echo "FAIL - libinput debug-events started"
    libinput_mark >"$OUT/libinput-keys.mark"
    start_reader keys -e 32042
}

# The second guest of a system whose long load checks run apart: the socket
# listening and libinput running, as on the main boot, with nothing counted
# but a failure to get there.
load_boot() {
    wait_listener_not none 60 || echo "FAIL - load guest: something listens on port 8888"
    start_libinput || echo "FAIL - load guest: libinput debug-events started"
}

# While the keys client holds its connection, before it types.
keys_held() {
    node=$("$TOOLS/evcheck" find -t 5000 "$NAME")
    begin "keys: udev marks the device ID_INPUT_KEYBOARD=1"
    udevadm info --query=property "$node" >"$OUT/udev.props" 2>&1
    grep -qx 'ID_INPUT_KEYBOARD=1' "$OUT/udev.props" || problem "no ID_INPUT_KEYBOARD=1 for $node: $(tr '\n' ' ' <"$OUT/udev.props")"
    grep -qx 'ID_INPUT=1' "$OUT/udev.props" || problem "no ID_INPUT=1 for $node"
    note "keys run pid $(systemctl show -p MainPID --value $UNIT)"
    finish
    begin "keys: libinput list-devices lists \"$NAME\" with capability keyboard"
    libinput list-devices >"$OUT/list-devices" 2>&1
    awk -v name="$NAME" '/^Device:/ { dev = substr($0, index($0, $2)) } dev == name && /^Capabilities:/ { print $2 }' \
        "$OUT/list-devices" >"$OUT/caps"
    expect_eq "capabilities of \"$NAME\"" keyboard "$(cat "$OUT/caps")"
    finish
}

keys_after() {
    begin "keys: exact bursts from a host client at evdev ('a', the arrows, 'k', '0')"
    reader_done keys 30 || problem "the reader did not end"
    { burst 30 1000; burst 103 1000; burst 108 1000; burst 106 1000; burst 105 1000; burst 28 1000
      burst 28 10000; echo "end count events 32042 dropped 0"; } >"$OUT/keys.expected"
    expect_file "events" "$OUT/keys.expected" "$OUT/keys.events"
    finish
    begin "keys: libinput debug-events reports each key pressed once and released once"
    # libinput reads the long press's repeats behind evdev's reader: on a
    # loaded emulated guest it was seen still reading after the host's wait.
    # By the clock, not by rounds: a round is slow there.
    n=$((SECONDS + 30))
    until [ "$(libinput_keys "$(cat "$OUT/libinput-keys.mark")" | wc -w)" -ge 14 ] || [ $SECONDS -ge $n ]; do
        sleep 0.1
    done
    libinput_settled
    seen=$(libinput_keys "$(cat "$OUT/libinput-keys.mark")")
    expect_typed_in_order "keys" "KEY_A+ KEY_A- KEY_UP+ KEY_UP- KEY_DOWN+ KEY_DOWN- KEY_RIGHT+ KEY_RIGHT- KEY_LEFT+ KEY_LEFT- KEY_ENTER+ KEY_ENTER- KEY_ENTER+ KEY_ENTER-" "$seen"
    note "libinput: $seen"
    note "libinput SYN_DROPPED reports: $(libinput_since "$(cat "$OUT/libinput-keys.mark")" | grep -c SYN_DROPPED)"
    finish
}

# Stop and kill in the middle of a long press (the host's client sends '0'):
# a unit of its own acts as soon as the reader sees the press.
long_press() { # stop|kill
    local cmd="systemctl stop $UNIT"
    [ "$1" = stop ] || cmd="systemctl kill -s KILL $UNIT"
    # The stop removes the keyboard; after a kill it stays, its key released.
    if [ "$1" = stop ]; then
        start_reader "$1" -P "$OUT/$1.pressed"
    else
        start_reader "$1" -P "$OUT/$1.pressed" -U "$OUT/$1.released" -i 5000 -T
    fi
    systemctl show -p MainPID --value $UNIT >"$OUT/$1.pid"
    libinput_mark >"$OUT/$1.mark"
    systemd-run --quiet --collect --unit="act-$1" /bin/bash -c \
        "until [ -e $OUT/$1.pressed ]; do sleep 0.005; done
         systemctl show -p NRestarts --value $UNIT >$OUT/$1.restarts
         t=\$(date +%s%N); echo \$t >$OUT/$1.at; $cmd
         echo \$(((\$(date +%s%N) - t) / 1000000)) >$OUT/$1.acted.tmp; mv $OUT/$1.acted.tmp $OUT/$1.acted"
}

stop_in_long_press() {
    begin "stop: systemctl stop in a long press ends the run with status 0, the burst whole, the device gone"
    wait_file "$OUT/stop.acted" 30 || problem "no press seen, or systemctl stop did not return"
    note "systemctl stop took $(cat "$OUT/stop.acted" 2>/dev/null) ms (the rest of the long press)"
    expect_eq "ExecMainStatus" 0 "$(systemctl show -p ExecMainStatus --value $UNIT)"
    expect_eq "Result" success "$(systemctl show -p Result --value $UNIT)"
    reader_done stop 30 || problem "the reader did not end"
    { burst 28 10000; echo "end gone events 20006 dropped 0"; } >"$OUT/stop.expected"
    expect_file "events of '0'" "$OUT/stop.expected" "$OUT/stop.events"
    device_listed && problem "the device is still listed"
    expect_eq "the socket still listens" "active 1" "$(systemctl is-active $SOCKET) $(listener)"
    finish
}

kill_in_long_press() {
    begin "stop: systemctl kill -s KILL in a long press: the next run releases the key at once, the keyboard stays"
    wait_file "$OUT/kill.acted" 30 || problem "no press seen, or systemctl kill did not return"
    reader_done kill 60 || problem "the reader did not end"
    # Each run of packets with its kernel time stamps (-T): " @FIRST..LAST".
    sed 's/ @[0-9.]*\.\.[0-9.]*$//' "$OUT/kill.events" >"$OUT/kill.plain"
    expect_eq "first packet" "1x 4:4:32000 1:28:1 0:0:0" "$(head -n 1 "$OUT/kill.plain")"
    # The next run's release of every key: the kernel passes on the one that
    # is down, and its report. A kill between an auto-repeat and its report
    # leaves that repeat in the same packet.
    local last
    last=$(tail -n 2 "$OUT/kill.plain" | head -n 1)
    [ "$last" = "1x 1:28:2 1:28:0 0:0:0" ] && note "the kill fell between an auto-repeat and its report"
    expect_eq "last packet" "1x 1:28:0 0:0:0" "${last/1:28:2 /}"
    grep -q '^end idle .* dropped 0$' "$OUT/kill.plain" || problem "reader's end: $(tail -n 1 "$OUT/kill.plain")"
    # How long the key stayed down with nothing written: from the killed
    # run's last event to the next run's release, by the kernel's stamps.
    local written released
    written=$(tail -n 3 "$OUT/kill.events" | head -n 1 | sed -n 's/.*\.\.\([0-9]*\.[0-9]*\)$/\1/p')
    released=$(tail -n 2 "$OUT/kill.events" | head -n 1 | sed -n 's/.* @\([0-9]*\.[0-9]*\)\.\..*/\1/p')
    [ -n "$written" ] && [ -n "$released" ] &&
        note "the key stayed down $(awk -v a="$written" -v b="$released" 'BEGIN { printf "%d", (b - a) * 1000 }') ms after the killed run's last event"
    device_listed || problem "the keyboard is gone"
    expect_eq "the socket still listens" "active 1" "$(systemctl is-active $SOCKET) $(listener)"
    expect_eq "NRestarts (Restart=always)" "$(($(cat "$OUT/kill.restarts") + 1))" "$(systemctl show -p NRestarts --value $UNIT)"
    # libinput saw the key up again, and no other key.
    libinput_settled
    expect_eq "the keys libinput reported" "KEY_ENTER+ KEY_ENTER-" "$(libinput_keys "$(cat "$OUT/kill.mark")")"
    if [ -e "$OUT/kill.released" ]; then
        note "the release came $((($(date -r "$OUT/kill.released" +%s%N) - $(cat "$OUT/kill.at")) / 1000000)) ms after the kill began"
    fi
    local l
    while IFS= read -r l; do note "$l"; done <"$OUT/kill.plain"
    finish
}

# send_one BYTES: one client that connects and sends at once, as
# `printf 'a.' | nc -N HOST 8888` does; nc returns once its run has ended
# the connection.
send_one() {
    printf '%s' "$1" | nc -N 127.0.0.1 8888
}
# libinput_settled: until libinput has printed nothing new for a second.
libinput_settled() {
    local a b=-1 n=0
    a=$(libinput_mark)
    while [ "$a" != "$b" ] && [ $n -lt 30 ]; do b=$a; sleep 1; a=$(libinput_mark); n=$((n + 1)); done
}

libinput_clients() { # N
    begin "libinput: $1 clients that connect and send at once: each key pressed once and released once"
    mark=$(libinput_mark)
    for i in $(seq "$1"); do send_one 'a.' || problem "client $i: the service did not come back"; done
    libinput_settled
    libinput_keys "$mark" >"$OUT/libinput-clients"
    expect_typed_in_order "the keys libinput reported" "$(repeated "$1" 'KEY_A+ KEY_A-')" "$(cat "$OUT/libinput-clients")"
    # The keyboard made before them (at the kill's run) served them all.
    expect_eq "keyboards libinput added for them" 0 "$(libinput_added "$mark")"
    note "libinput: $(cat "$OUT/libinput-clients")"
    finish

    begin "libinput: the first key of a client that keeps its connection"
    mark=$(libinput_mark)
    rm -f "$OUT/keep.end"
    "$TOOLS/keyclient" -W "$OUT/keep.end" 'x.' &
    n=0
    until libinput_since "$mark" | grep -q 'KEY_RIGHT (106) released' || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
    expect_eq "keys libinput reported" "KEY_RIGHT+ KEY_RIGHT-" "$(libinput_keys "$mark")"
    touch "$OUT/keep.end"
    wait
    run_over 20
    finish
}

journal() {
    begin "journal: journalctl -u holds a run's lines, its keys client's among them"
    # The run serves client after client: its start, then the lines of the
    # keys client among them (from its accept to its end).
    journalctl -b -o cat -u $UNIT _PID="$1" >"$OUT/journal.run" 2>&1
    { head -n 3 "$OUT/journal.run"
      awk '/^Connection accepted$/ { block = $0; next } { block = block "\n" $0 }
           /^Client disconnected$/ && block ~ /\nReceived key: a\.\n/ { print block; exit }' "$OUT/journal.run"
    } >"$OUT/journal.keys"
    { echo "Socket created"; echo "bind done"; echo "Waiting for incoming connections..."; echo "Connection accepted"
      for k in a c v x z k 0; do echo "Received key: $k."; done; echo "Client disconnected"; } >"$OUT/journal.expected"
    expect_file "lines of the keys run (pid $1)" "$OUT/journal.expected" "$OUT/journal.keys"
    served=$(journalctl -b -o cat -u $UNIT | grep -c '^Client disconnected$')
    [ "$served" -ge "$2" ] || problem "\"Client disconnected\" $served times, fewer than the $2 clients that ended their stream"
    note "runs that ended their client's stream: $served"
    finish
}

# One packaged quarvel-send per key, a new one every 200 ms (5 keys a
# second), over loopback: what a script or a home-automation hook does. Each
# waits its turn in the socket's queue; the time limit covers the queue of
# clients behind them.
send_per_key() { # N TIMEOUT
    local n=$1 limit=$2 i k t0 wait_us start end rc
    local -a keys
    read -ra keys <<<"$SEND_KEYS"
    [ "$n" -le ${#keys[@]} ] || n=${#keys[@]}
    keys=("${keys[@]:0:n}")
    rm -rf "$OUT/send"
    mkdir -p "$OUT/send"
    mark=$(libinput_mark)
    t0=$(now_us)
    for i in "${!keys[@]}"; do
        # Against the first start, so that the rate holds however long a fork takes.
        wait_us=$((t0 + i * 200000 - $(now_us)))
        [ $wait_us -le 0 ] || sleep "$((wait_us / 1000000)).$(printf '%06d' $((wait_us % 1000000)))"
        ( start=$(now_us)
          /usr/bin/quarvel-send -v --timeout "$limit" 127.0.0.1 "${keys[i]}" 2>"$OUT/send/$i.err"
          rc=$?
          end=$(now_us)
          echo "$rc ${keys[i]} $(((start - t0) / 1000)) $(((end - start) / 1000))" >"$OUT/send/$i.result" ) &
    done
    wait
    total=$((($(now_us) - t0) / 1000))
    libinput_settled
    libinput_keys "$mark" >"$OUT/send.libinput"

    begin "quarvel-send in the guest: ${#keys[@]} keys, one connection each, 5 a second: each reported typed"
    typed=0
    : >"$OUT/send.expected"
    for i in "${!keys[@]}"; do
        read -r rc k _ _ <"$OUT/send/$i.result" 2>/dev/null || { rc=none; k=${keys[i]}; }
        if [ "$rc" = 0 ]; then
            typed=$((typed + 1))
            echo "$(libinput_key_name "$k")+" >>"$OUT/send.expected"
        else
            problem "$k: exit status $rc: $(grep -v ': attempt [0-9]*:' "$OUT/send/$i.err" | tail -n 1)"
        fi
    done
    expect_eq "clients that exited 0 (keys reported typed)" "${#keys[@]} of ${#keys[@]}" "$typed of ${#keys[@]}"
    finish

    begin "quarvel-send in the guest: libinput reports each key reported typed pressed once and released once, nothing else"
    # A press for each key reported typed, and none for a client that
    # failed; each pressed once and released once, in the order the queue
    # served them (expect_typed_in_order: a release may come after the next
    # key's press, as the next client is served at once).
    LC_ALL=C sort "$OUT/send.expected" -o "$OUT/send.expected"
    grep -o 'KEY_[A-Z0-9_]*+' "$OUT/send.libinput" >"$OUT/send.presses"
    LC_ALL=C sort "$OUT/send.presses" >"$OUT/send.seen"
    expect_file "presses, sorted" "$OUT/send.expected" "$OUT/send.seen"
    expect_typed_in_order "keys in the order pressed" \
        "$(sed 's/+$//; s/.*/&+ &-/' "$OUT/send.presses" | xargs)" "$(cat "$OUT/send.libinput")"
    seen=0
    for k in "${keys[@]}"; do
        kn=$(libinput_key_name "$k")
        [ "$(grep -o "${kn}[+-]" "$OUT/send.libinput" | sort | xargs)" = "$kn+ $kn-" ] && seen=$((seen + 1))
    done
    # -v: "quarvel-send: attempt N: HOST:PORT: WHAT; again in MS ms" per retry.
    cat "$OUT"/send/*.err | sed -n 's/^quarvel-send: attempt [0-9]*: [^ ]*: \(.*\); again in [0-9]* ms$/\1/p' >"$OUT/send.retries"
    times=$(awk '{ print $4 }' "$OUT"/send/*.result | sort -n | xargs)
    note "figures: keys sent ${#keys[@]}, reported typed $typed, typed according to libinput $seen," \
        "retries $(grep -c . "$OUT/send.retries") ($(sort "$OUT/send.retries" | uniq -c | sed 's/^ *//' | paste -sd, | sed 's/,/, /g'))," \
        "total $(awk -v ms=$total 'BEGIN { printf "%.1f", ms / 1000 }') s," \
        "per key median $(median_s "$times") s, max $(median_s "${times##* }") s;" \
        "keyboards libinput added $(libinput_added "$mark"), SYN_DROPPED reports $(libinput_since "$mark" | grep -c SYN_DROPPED)"
    note "per key (key@start ms=status:ms): $(sort -k3,3n "$OUT"/send/*.result | awk '{ printf "%s@%s=%s:%s ", $2, $3, $1, $4 }')"
    finish
}

allow_list_on() {
    mkdir -p /etc/systemd/system/$SOCKET.d
    cp /usr/share/doc/quarvel-keys/examples/allow-addresses.conf /etc/systemd/system/$SOCKET.d/
    systemctl daemon-reload
    systemctl restart $SOCKET
    wait_listener_not none 20
    date +%s.%N >"$OUT/allow.since"
}
allow_list_check() {
    begin "allow list: the example drop-in on the socket keeps the host's client (from qemu's gateway) out"
    # Judged in the guest: its packets were dropped, so nothing was queued,
    # no run was started and none accepted it.
    expect_eq "the socket's accept queue" 0 "$(accept_queue)"
    expect_eq "runs' lines since the drop-in" "" "$(run_lines_since "$(cat "$OUT/allow.since")")"
    run_serving && problem "a run is serving a client"
    finish
    begin "allow list: the example drop-in lets a guest-local client in"
    start_reader local -e 2006
    "$TOOLS/keyclient" -w "$OUT/local.ready" 'a.'
    reader_done local 30 || problem "the reader did not end"
    { burst 30 1000; echo "end count events 2006 dropped 0"; } >"$OUT/local.expected"
    expect_file "events of 'a'" "$OUT/local.expected" "$OUT/local.events"
    finish
}

# The phone's remote in front of the key server: enabled as its manual
# says, its token and its confinement; then, while a browser on the host
# taps its page, an observer of libinput of its own.
REMOTE_UNIT=quarvel-remote.service
REMOTE_STATE=/var/lib/private/quarvel-remote
remote_listener() {
    ss -Hltnp 'sport = :8889' 2>/dev/null | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2
}
remote_on() {
    begin "remote: not enabled or started by installing"
    expect_eq "is-enabled" disabled "$(systemctl is-enabled $REMOTE_UNIT 2>&1)"
    expect_eq "is-active" inactive "$(systemctl is-active $REMOTE_UNIT 2>&1)"
    [ -z "$(remote_listener)" ] || problem "something listens on port 8889"
    finish

    # The phone reaches the page through qemu's forward, as through a
    # router's: its Host (127.0.0.1:PORT, the host's side) is not the
    # address the connection came in on, so it is allowed by name, as the
    # manual has users do.
    mkdir -p /etc/systemd/system/$REMOTE_UNIT.d
    printf '[Service]\nExecStart=\nExecStart=/usr/bin/quarvel-remote --allow-host 127.0.0.1\n' \
        >/etc/systemd/system/$REMOTE_UNIT.d/50-test-allow-host.conf
    systemctl daemon-reload
    begin "remote: systemctl enable --now $SOCKET $REMOTE_UNIT makes the page listen on 0.0.0.0:8889"
    systemctl enable --now $SOCKET $REMOTE_UNIT >"$OUT/remote-enable.log" 2>&1 ||
        problem "systemctl enable --now failed: $(cat "$OUT/remote-enable.log")"
    n=0
    until [ -n "$(remote_listener)" ] || [ $n -ge 1000 ]; do sleep 0.02; n=$((n + 1)); done
    expect_eq "listening sockets on port 8889" "0.0.0.0:8889" "$(ss -Hltn 'sport = :8889' | awk '{ print $4 }' | xargs)"
    pid=$(systemctl show -p MainPID --value $REMOTE_UNIT)
    expect_eq "the listener is the unit's main process" "$pid" "$(remote_listener)"
    expect_eq "is-enabled" enabled "$(systemctl is-enabled $REMOTE_UNIT 2>&1)"
    finish

    begin "remote: the token in $REMOTE_STATE/token: 128 bits as hex, mode 0600, the unit's user its owner"
    uid=$(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status 2>/dev/null)
    # The owner as the service sees it, in its own mount namespace: from
    # systemd 256 a dynamic user's state folder is owned by nobody on disk
    # and mounted id-mapped to the user.
    expect_eq "state folder, as the service sees it: owner uid, mode" "${uid:-?} 700" \
        "$(nsenter -t "${pid:-0}" -m stat -L -c '%u %a' /var/lib/quarvel-remote 2>&1)"
    expect_eq "token file, as the service sees it: owner uid, group gid, mode" "${uid:-?} ${uid:-?} 600" \
        "$(nsenter -t "${pid:-0}" -m stat -c '%u %g %a' /var/lib/quarvel-remote/token 2>&1)"
    expect_eq "state folder and token on disk: modes" "700 600" "$(stat -c '%a' $REMOTE_STATE $REMOTE_STATE/token 2>&1 | xargs)"
    note "on disk: state folder and token owned by uid $(stat -c '%u' $REMOTE_STATE $REMOTE_STATE/token 2>&1 | xargs)"
    grep -Eqx '[0-9a-f]{32,64}' $REMOTE_STATE/token 2>/dev/null || problem "the token file holds no token of 32 hex digits or more"
    expect_eq "/var/lib/quarvel-remote, systemd's link to it" "$REMOTE_STATE" "$(readlink -f /var/lib/quarvel-remote)"
    finish

    begin "remote: a dynamic user in no extra group (no uinput), no capabilities, NoNewPrivs, seccomp"
    confined "$pid" quarvel-remote ""
    finish

    LIBINPUT_LOG=$OUT/libinput-remote.log
    start_libinput libinput-remote CPUSchedulingPolicy=fifo CPUSchedulingPriority=50 ||
        echo "FAIL - remote: libinput debug-events started"
    libinput_mark >"$OUT/libinput-remote.mark"
}

# After the browser's taps of KEY... (the page's names of the controls;
# NAME:COUNT: that many quick taps of it, after the others).
remote_after() { # KEY...
    local k want=() kn i quick=() taps=()
    LIBINPUT_LOG=$OUT/libinput-remote.log
    for k in "$@"; do [[ $k == *:* ]] && quick+=("$k") || taps+=("$k"); done
    for k in ${taps[@]+"${taps[@]}"}; do kn=$(libinput_key_name "$k"); want+=("$kn+" "$kn-"); done
    for k in ${quick[@]+"${quick[@]}"}; do
        kn=$(libinput_key_name "${k%:*}")
        for ((i = 0; i < ${k#*:}; i++)); do want+=("$kn+" "$kn-"); done
    done
    begin "remote: libinput reports each tap pressed once and released once, the presses in the order tapped (${taps[*]}${quick[*]:+, then ${quick[*]/:/ tapped } times})"
    mark=$(cat "$OUT/libinput-remote.mark")
    n=0
    until [ "$(libinput_keys "$mark" | wc -w)" -ge ${#want[@]} ] || [ $n -ge 300 ]; do sleep 0.1; n=$((n + 1)); done
    libinput_settled
    # The keyboard kept since the first run: one connection per batch of taps.
    seen=$(libinput_keys "$mark")
    expect_typed_in_order "keys per device libinput added" "${want[*]}" "$seen"
    note "libinput: $seen"
    for k in ${quick[@]+"${quick[@]}"}; do
        kn=$(libinput_key_name "${k%:*}")
        note "figures: the last ${k#*:} presses of $kn, ms after the first of them (libinput's time stamps):" \
            "$(libinput_since "$mark" | awk -v key="$kn" '/KEYBOARD_KEY/ && $NF == "pressed" {
                    t = ""; hit = 0
                    for (i = 1; i <= NF; i++) { if ($i ~ /^[+][0-9.]+s$/) t = substr($i, 2, length($i) - 2); if ($i == key) hit = 1 }
                    if (hit && t != "") print t }' | tail -n "${k#*:}" |
               awk 'NR == 1 { f = $1 } { printf "%s%d", (NR > 1 ? " " : ""), ($1 - f) * 1000 }')"
    done
    finish
    systemctl stop libinput-remote

    begin "remote: systemctl stop $REMOTE_UNIT gives the key server back to other clients"
    systemctl stop $REMOTE_UNIT
    # The remote holds no connection between taps; the socket listens on.
    run_over 20 || problem "the key server's run did not end after the remote stopped"
    expect_eq "the socket listens" "active 1" "$(systemctl is-active $SOCKET) $(listener)"
    expect_eq "remote is-active" inactive "$(systemctl is-active $REMOTE_UNIT 2>&1)"
    finish
}

purge() {
    rm -rf /etc/systemd/system/$UNIT.d /etc/systemd/system/$SOCKET.d
    systemctl daemon-reload
    begin "dpkg --purge stops the socket and the service and removes their files"
    dpkg --purge quarvel-keys >"$OUT/purge.log" 2>&1 || problem "dpkg --purge failed: $(tail -n 5 "$OUT/purge.log")"
    expect_eq "is-active" inactive "$(systemctl is-active $UNIT 2>&1)"
    expect_eq "socket is-active" inactive "$(systemctl is-active $SOCKET 2>&1)"
    pgrep -x quarvel-keys >/dev/null && problem "a quarvel-keys process remains"
    [ -z "$(listener)" ] || problem "something still listens on port 8888"
    for f in /usr/bin/quarvel-keys /lib/systemd/system/$UNIT /lib/udev/rules.d/60-quarvel-keys-uinput.rules \
        /lib/modules-load.d/quarvel-keys.conf /lib/sysusers.d/quarvel-keys.conf /usr/share/doc/quarvel-keys \
        /usr/share/man/man8/quarvel-keys.8.gz /usr/bin/quarvel-send /usr/share/man/man1/quarvel-send.1.gz \
        /etc/systemd/system/multi-user.target.wants/$UNIT /lib/systemd/system/$SOCKET \
        /etc/systemd/system/sockets.target.wants/$SOCKET; do
        [ ! -e "$f" ] || problem "$f remains"
    done
    dpkg-query -W -f='${Status}' quarvel-keys 2>/dev/null | grep -q 'ok installed' && problem "dpkg still lists it installed"
    finish
}
