# The key server against the real kernel: runs inside the guest (busybox sh)
# as the test of an initramfs built by initramfs.sh, with /bin/quarvel-keys,
# /bin/evcheck, /bin/keyclient and the modules evdev.ko and uinput.ko.
# Prints "ok - CHECK" or "FAIL - CHECK" with indented details per check.

NAME="Quarvel Joystick"
SERVER=/bin/quarvel-keys
SCRATCH=/tmp/run
# Long enough that the kernel's own auto-repeat never fires within a burst.
REPEAT_DELAY=60000

echo "guest: booted in $(cut -d' ' -f1 /proc/uptime) s, $(nproc) CPUs, kernel $(uname -r)"

now() { cut -d' ' -f1 /proc/uptime; }

# A fresh scratch folder for each run of the server.
fresh() {
    rm -rf "$SCRATCH"
    mkdir -p "$SCRATCH"
}
begin() {
    check=$1
    : >/tmp/problems
    : >/tmp/notes
}
problem() { echo "$*" >>/tmp/problems; }
note() { echo "$*" >>/tmp/notes; }
finish() {
    if [ -s /tmp/problems ]; then
        echo "FAIL - $check"
        sed 's/^/    /' /tmp/problems
    else
        echo "ok - $check"
    fi
    sed 's/^/    /' /tmp/notes
}
expect_eq() { # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || problem "$1: expected $2, got $3"
}
expect_file() { # WHAT EXPECTED_FILE ACTUAL_FILE
    if ! cmp -s "$2" "$3"; then
        problem "$1 differs (- expected, + seen):"
        diff -u "$2" "$3" | tail -n +3 | head -n 40 >>/tmp/problems
    fi
}
# Waits up to 20 s for FILE, which the reader makes; fails at once when the
# reader has ended.
wait_for() {
    n=0
    while [ ! -e "$1" ]; do
        [ ! -e "$SCRATCH/reader.done" ] || return 1
        n=$((n + 1))
        [ $n -le 2000 ] || { problem "gave up waiting for $1"; return 1; }
        usleep 10000
    done
}
device_gone() {
    if grep -q "N: Name=\"$NAME\"" /proc/bus/input/devices; then
        problem "the device is still listed in /proc/bus/input/devices"
    fi
    if evcheck find -t 0 "$NAME" >/dev/null; then
        problem "an event node of the device remains"
    fi
}

# Server start: stdout, stderr to files; $server is its pid. The server and
# the reader share the first CPU, and the reader has real-time priority: each
# report then wakes it ahead of the server's next write, so that its queue of
# 64 events never fills, however the host schedules the virtual CPUs.
start_server() {
    taskset 1 "$SERVER" >"$SCRATCH/out" 2>"$SCRATCH/err" &
    server=$!
}
start_reader() { # extra evcheck options
    (
        evcheck read -n "$NAME" -t 5000 -r $REPEAT_DELAY -f -c 0 -R "$SCRATCH/ready" "$@" \
            >"$SCRATCH/events" 2>"$SCRATCH/reader.err"
        rc=$?
        touch "$SCRATCH/reader.done"
        exit $rc
    ) &
    reader=$!
}
# The client sends once the reader is ready.
start_client() { # keyclient options and bytes
    keyclient -w "$SCRATCH/ready" "$@" &
    client=$!
}
wait_client() {
    { wait $client; } 2>/dev/null
    rc=$?
    [ $rc -eq 0 ] || problem "client ended with status $rc"
}
wait_server() { # EXPECTED_STATUS
    { wait $server; } 2>/dev/null
    expect_eq "exit status" "$1" "$?"
}
wait_reader() {
    wait $reader
    rc=$?
    [ $rc -eq 0 ] || problem "reader ended with status $rc: $(cat "$SCRATCH/reader.err")"
}
# Expected console output: the start-up lines, then the given text.
expect_out() { # PRINTF_FORMAT
    printf 'Socket created\nbind done\nWaiting for incoming connections...\n'"$1" >"$SCRATCH/out.want"
    expect_file "standard output" "$SCRATCH/out.want" "$SCRATCH/out"
}
expect_err() { # PRINTF_FORMAT
    printf "$1" >"$SCRATCH/err.want"
    expect_file "standard error" "$SCRATCH/err.want" "$SCRATCH/err"
}

# The runs that evcheck prints for one burst of key K with N repeats; the
# input core never delivers key code 0, and drops the reports left empty.
burst_runs() { # K N
    if [ "$1" -eq 0 ]; then
        echo "2x 4:4:32000 0:0:0"
    else
        echo "1x 4:4:32000 1:$1:1 0:0:0"
        echo "$2x 1:$1:2 0:0:0"
        echo "1x 4:4:32000 1:$1:0 0:0:0"
    fi
}
burst_events() { # K N
    if [ "$1" -eq 0 ]; then echo 4; else echo $((2 * $2 + 6)); fi
}

# --- without the uinput module -------------------------------------------

insmod /lib/modules/evdev.ko || echo "guest: evdev.ko did not load"

# refused CHECK PRECONDITION RUNNER...: a client connects and the device
# cannot be made; PRECONDITION is a command that must hold beforehand.
refused() {
    begin "$1"
    fresh
    eval "$2" || problem "not so before the start: $2"
    shift 2
    "$@" >"$SCRATCH/out" 2>"$SCRATCH/err" &
    server=$!
    keyclient -e close || problem "client could not connect"
    wait_server 255
    expect_out 'Connection accepted\nUnable to open /dev/uinput\nUnable to find uinput device\n'
    expect_err ''
    device_gone
    finish
}

refused "no uinput module: console messages and exit status 255" '[ ! -e /dev/uinput ]' "$SERVER"

insmod /lib/modules/uinput.ko || echo "guest: uinput.ko did not load"
begin "uinput module: /dev/uinput appears, writable by root only"
expect_eq "/dev/uinput" "crw------- 10, 223" "$(ls -l /dev/uinput 2>&1 | awk '{ print $1, $5, $6 }')"
finish

refused "user without write access to /dev/uinput: console messages and exit status 255" \
    "[ -e /dev/uinput ] && ! su -s /bin/sh nobody -c 'test -w /dev/uinput'" \
    su -s /bin/sh nobody -c "exec $SERVER"

# --- the device as the kernel sees it --------------------------------------

begin "device identity (EVIOCGNAME, EVIOCGID, EVIOCGBIT, EVIOCGREP)"
fresh
start_server
keyclient -W "$SCRATCH/done" -e close &
client=$!
evcheck identity -n "$NAME" >"$SCRATCH/identity" 2>&1 || problem "no device named \"$NAME\" appeared"
cat >"$SCRATCH/identity.want" <<EOF
name: $NAME
id: bus 3 vendor 0 product 0 version 4
ev: 0 1 2 4 20
key: 1-255
rel: none
abs: none
msc: 4
sw: none
led: none
snd: none
ff: none
prop: none
rep: delay 250 period 33
EOF
expect_file "identity" "$SCRATCH/identity.want" "$SCRATCH/identity"
node=$(evcheck find -t 0 "$NAME")
finish

begin "/proc/bus/input/devices lists the device once"
awk '/^I:/ { block = "" } { block = block $0 "\n" } /^$/ { if (block ~ /N: Name="'"$NAME"'"/) printf "%s", block }' \
    /proc/bus/input/devices >"$SCRATCH/entry"
expect_eq "entries named \"$NAME\"" 1 "$(grep -c '^N: ' "$SCRATCH/entry")"
expect_eq "handlers include ${node#/dev/input/}" yes \
    "$(grep -Eq "^H: Handlers=(.* )?${node#/dev/input/} " "$SCRATCH/entry" && echo yes || echo no)"
sed -e 's/input[0-9]\+/inputN/' -e 's/event[0-9]\+/eventN/' "$SCRATCH/entry" >"$SCRATCH/entry.seen"
# The key bitmap is printed in the kernel's words: 64 or 32 bits.
case $(uname -m) in
    x86_64 | aarch64) key_bits="ffffffffffffffff ffffffffffffffff ffffffffffffffff fffffffffffffffe" ;;
    *) key_bits="ffffffff ffffffff ffffffff ffffffff ffffffff ffffffff ffffffff fffffffe" ;;
esac
cat >"$SCRATCH/entry.want" <<EOF
I: Bus=0003 Vendor=0000 Product=0000 Version=0004
N: Name="$NAME"
P: Phys=
S: Sysfs=/devices/virtual/input/inputN
U: Uniq=
H: Handlers=sysrq kbd eventN 
B: PROP=0
B: EV=100017
B: KEY=$key_bits
B: REL=0
B: MSC=10

EOF
expect_file "entry" "$SCRATCH/entry.want" "$SCRATCH/entry.seen"
finish

begin "client that closes at once: exit status 0, device gone"
touch "$SCRATCH/done"
wait $client
wait_server 0
expect_out 'Connection accepted\nClient disconnected\n'
expect_err ''
device_gone
finish

# --- bursts as evdev delivers them -----------------------------------------

# burst CHECK MESSAGE LOG K N [K N]...: sends MESSAGE (keyclient escapes,
# which printf shares), expects its log lines LOG and the bursts K/N.
burst() {
    begin "$1"
    fresh
    message=$2 log=$3
    shift 3
    : >"$SCRATCH/events.want"
    total=0
    while [ $# -gt 1 ]; do
        burst_runs "$1" "$2" >>"$SCRATCH/events.want"
        total=$((total + $(burst_events "$1" "$2")))
        shift 2
    done
    echo "end gone events $total dropped 0" >>"$SCRATCH/events.want"
    start_server
    start_reader
    t0=$(now)
    start_client "$message"
    wait_for "$SCRATCH/ready" || kill $client
    wait_client
    wait_server 0
    wait_reader
    t1=$(now)
    expect_file "events" "$SCRATCH/events.want" "$SCRATCH/events"
    expect_out "Connection accepted\n$log""Client disconnected\n"
    expect_err ''
    device_gone
    note "$(tail -n 1 "$SCRATCH/events"), $(echo "$t0 $t1" | awk '{ printf "%.2f", $2 - $1 }') s"
    finish
}

burst "burst 'a': KEY_A, 1000 repeats" 'a.' 'Received key: a.\n' 30 1000
burst "burst 'k': KEY_ENTER, 1000 repeats" 'k\n' 'Received key: k\n\n' 28 1000
burst "burst '0': KEY_ENTER, 10000 repeats (long press)" '00' 'Received key: 00\n' 28 10000
burst "burst 'l': KEY_SPACE" 'l ' 'Received key: l \n' 57 1000
burst "bursts 'c' 'v' 'x' 'z': the arrow keys, in order" 'c.v.x.z.' \
    'Received key: c.\nReceived key: v.\nReceived key: x.\nReceived key: z.\n' 103 1000 108 1000 106 1000 105 1000
burst "bursts 'q' 'e' 't': second bytes play no part, in order" 'qwerty' \
    'Received key: qw\nReceived key: er\nReceived key: ty\n' 16 1000 18 1000 20 1000
burst "burst 'b': key code 0, only scan events and reports" 'b.' 'Received key: b.\n' 0 1000
burst "burst 'A': key code 0 (no folding to 'a')" 'A.' 'Received key: A.\n' 0 1000
burst "burst 0xff: key code 0" '\xff\xff' 'Received key: \xff\xff\n' 0 1000

# --- the wait for consumers -------------------------------------------------

# The figures as the server's source states them (put in /test by the stage).
figure() { sed -n "s/^static constexpr int $1 = \([0-9]*\);.*/\1/p" /test/pacing.cpp 2>/dev/null; }
settle=$(figure consumer_settle_ms)
limit=$(figure udev_wait_limit_ms)

# No udev runs here: the first burst waits for the settle alone, and a
# reader that finds the node by itself (it looks every 5 ms from before the
# start) has it open before the burst.
begin "first burst of a client that sends at once: whole to a reader that finds the node itself, within the bound"
fresh
[ -n "$settle" ] && [ -n "$limit" ] || problem "no consumer_settle_ms or udev_wait_limit_ms in /test/pacing.cpp"
start_reader -F "$SCRATCH/stamps"
wait_for "$SCRATCH/stamps"
start_server
keyclient -T 'a.' >"$SCRATCH/sent" &
client=$!
wait_client
wait_server 0
wait_reader
{ burst_runs 30 1000; echo "end gone events 2006 dropped 0"; } >"$SCRATCH/events.want"
expect_file "events" "$SCRATCH/events.want" "$SCRATCH/events"
expect_out 'Connection accepted\nReceived key: a.\nClient disconnected\n'
expect_err ''
device_gone
delay=$(awk '$1 == "found" { f = $2 } $1 == "press" { p = $2 } END { if (f != "" && p != "") printf "%d", (p - f) * 1000 }' \
    "$SCRATCH/stamps" 2>/dev/null)
if [ -z "$delay" ]; then
    problem "the reader stamped no node and no press: $(cat "$SCRATCH/stamps" 2>/dev/null)"
elif [ -n "$limit" ] && [ "$delay" -ge "$limit" ]; then
    problem "the first press came $delay ms after the node appeared: a wait for udev where none runs (bound $limit ms)"
fi
sent=$(awk '$1 == "sent" { print $2; exit }' "$SCRATCH/sent")
latency=$(awk -v s="$sent" '$1 == "press" && s != "" { printf "%d", ($2 - s) * 1000 }' "$SCRATCH/stamps" 2>/dev/null)
note "first press $delay ms after the reader found the node, $latency ms after the client sent (settle $settle ms, no udev; bound $limit ms)"
finish

# --- the end of a run -------------------------------------------------------

begin "connection reset: recv failed, exit status 0, device gone"
fresh
start_server
start_reader -U "$SCRATCH/released"
start_client -W "$SCRATCH/released" -e reset 'a.'
wait_for "$SCRATCH/released" || kill $client
wait_client
wait_server 0
wait_reader
{ burst_runs 30 1000; echo "end gone events 2006 dropped 0"; } >"$SCRATCH/events.want"
expect_file "events" "$SCRATCH/events.want" "$SCRATCH/events"
expect_out 'Connection accepted\nReceived key: a.\n'
expect_err 'recv failed: Connection reset by peer\n'
device_gone
finish

begin "SIGTERM while serving: exit status 0, no end message, device gone"
fresh
start_server
start_reader -U "$SCRATCH/released"
start_client -e hold 'a.'
if wait_for "$SCRATCH/released"; then kill -TERM $server; else kill $client; fi
wait_server 0
wait_client
wait_reader
{ burst_runs 30 1000; echo "end gone events 2006 dropped 0"; } >"$SCRATCH/events.want"
expect_file "events" "$SCRATCH/events.want" "$SCRATCH/events"
expect_out 'Connection accepted\nReceived key: a.\n'
expect_err ''
device_gone
finish

begin "SIGTERM in a long press: the burst ends whole, exit status 0, device gone"
fresh
start_server
start_reader -P "$SCRATCH/pressed"
start_client -e hold '00'
if wait_for "$SCRATCH/pressed"; then usleep 300000; kill -TERM $server; else kill $client; fi
wait_server 0
wait_client
wait_reader
{ burst_runs 28 10000; echo "end gone events 20006 dropped 0"; } >"$SCRATCH/events.want"
expect_file "events" "$SCRATCH/events.want" "$SCRATCH/events"
expect_out 'Connection accepted\nReceived key: 00\n'
expect_err ''
device_gone
finish

begin "SIGKILL in a long press: device gone, Enter released"
fresh
start_server
start_reader -P "$SCRATCH/pressed"
start_client -e hold '00'
if wait_for "$SCRATCH/pressed"; then usleep 300000; kill -KILL $server; else kill $client; fi
wait_server 137
wait_client
wait_reader
# The kill may fall between a repeat and its report: the input core then
# sends that repeat with the release.
awk '
    NR <= 3 { total += $1 * (NF - 1) }
    NR == 1 { if ($0 != "1x 4:4:32000 1:28:1 0:0:0") bad = 1 }
    NR == 2 { n = $1 + 0; if ($0 != n "x 1:28:2 0:0:0" || n < 1 || n >= 10000) bad = 1 }
    NR == 3 { if ($0 != "1x 1:28:0 0:0:1" && $0 != "1x 1:28:2 1:28:0 0:0:1") bad = 1 }
    NR == 4 { if ($0 != "end gone events " total " dropped 0") bad = 1 }
    END { if (bad || NR != 4) print "bad" }
' "$SCRATCH/events" >"$SCRATCH/events.bad"
if [ -s "$SCRATCH/events.bad" ]; then
    problem "events not as expected:"
    sed 's/^/  /' "$SCRATCH/events" >>/tmp/problems
fi
device_gone
note "$(sed -n 2p "$SCRATCH/events" | cut -d' ' -f1 | tr -d x) repeats before the kill, then: $(sed -n 3p "$SCRATCH/events")"
finish

echo "guest: checks done at $(now) s"
