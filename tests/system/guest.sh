# Helpers for the guest side of the installed-system stage: sourced by the
# scripts that the host sends through the control channel (bash, as root).
# A check prints "ok - NAME" or "FAIL - NAME" with its details indented.
NAME="Quarvel Joystick"
OUT=/root/out
TOOLS=/root/bin
mkdir -p "$OUT"
# What the checks expect of this system (userland, kernel, page size, the
# program's ELF class and machine), written by the host.
if [ -r "$TOOLS/system.conf" ]; then . "$TOOLS/system.conf"; fi

begin() { check=$1; problems=(); notes=(); }
problem() { problems+=("$*"); }
note() { notes+=("$*"); }
finish() {
    local line
    if [ ${#problems[@]} -gt 0 ]; then
        echo "FAIL - $check"
        for line in "${problems[@]}"; do echo "    $line"; done
    else
        echo "ok - $check"
    fi
    for line in ${notes[@]+"${notes[@]}"}; do echo "    $line"; done
}
expect_eq() { # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || problem "$1: expected '$2', got '$3'"
}
expect_file() { # WHAT EXPECTED_FILE ACTUAL_FILE
    if ! cmp -s "$2" "$3"; then
        problem "$1 differs (- expected, + seen):"
        while IFS= read -r line; do problems+=("  $line"); done < <(diff -u "$2" "$3" | tail -n +3 | head -n 30)
    fi
}
# wait_file FILE [SECONDS]: 0 once FILE exists, 1 when the time ran out.
wait_file() {
    local n=0 limit=$((${2:-20} * 50))
    while [ ! -e "$1" ]; do
        n=$((n + 1))
        [ $n -le $limit ] || return 1
        sleep 0.02
    done
}
# Microseconds by bash's own clock, without a fork.
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t)); }
now_ms() { local t; read -r t _ </proc/uptime; echo $((${t%.*} * 1000 + 10#${t#*.} * 10)); }

# The pid that has port 8888 open for listening, or nothing.
listener() {
    # systemd (1) where it holds the port: a run waiting in accept holds it too.
    ss -Hltnp 'sport = :8888' 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -n | head -n 1
}
# wait_listener_not PID [SECONDS]: until a process other than PID listens.
wait_listener_not() {
    local n=0 limit=$((${2:-20} * 50)) p
    while :; do
        p=$(listener)
        [ -n "$p" ] && [ "$p" != "$1" ] && return 0
        n=$((n + 1))
        [ $n -le $limit ] || return 1
        sleep 0.02
    done
}
device_listed() { grep -q "N: Name=\"$NAME\"" /proc/bus/input/devices; }

# start_reader TAG [evcheck read options]: an evdev reader of the device as
# a unit of its own, real-time, so that the kernel's queue never fills;
# $OUT/TAG.events holds what it read, $OUT/TAG.ready shows once it reads.
start_reader() {
    local tag=$1
    shift
    rm -f "$OUT/$tag".*
    systemd-run --quiet --collect --unit="reader-$tag" -p StandardOutput="file:$OUT/$tag.events" \
        -p StandardError="file:$OUT/$tag.err" -p CPUSchedulingPolicy=fifo -p CPUSchedulingPriority=50 \
        -p ExecStopPost="/bin/touch $OUT/$tag.done" \
        "$TOOLS/evcheck" read -n "$NAME" -t 30000 -r 60000 -c 0 -R "$OUT/$tag.ready" "$@"
}
# reader_done TAG [SECONDS]: waits for the reader to end.
reader_done() { wait_file "$OUT/$1.done" "${2:-30}"; }

# One run of key bursts, as evcheck prints them: burst CODE REPEATS.
burst() {
    echo "1x 4:4:32000 1:$1:1 0:0:0"
    echo "$2x 1:$1:2 0:0:0"
    echo "1x 4:4:32000 1:$1:0 0:0:0"
}

# libinput debug-events as a desktop's input stack runs it: its own unit,
# writing $LIBINPUT_LOG; start_libinput [UNIT [PROPERTY=VALUE...]].
LIBINPUT_LOG=$OUT/libinput.log
start_libinput() {
    local unit=${1:-libinput-events} p props=()
    [ $# -eq 0 ] || shift
    for p in "$@"; do props+=(-p "$p"); done
    rm -f "$LIBINPUT_LOG"
    systemd-run --quiet --collect --unit="$unit" -p StandardOutput="file:$LIBINPUT_LOG" \
        -p StandardError="file:$LIBINPUT_LOG.err" ${props[@]+"${props[@]}"} stdbuf -oL libinput debug-events --show-keycodes
    wait_file "$LIBINPUT_LOG" 20
    local n=0
    until grep -q DEVICE_ADDED "$LIBINPUT_LOG" 2>/dev/null; do
        n=$((n + 1)); [ $n -le 1000 ] || return 1; sleep 0.02
    done
}
libinput_mark() { wc -l <"$LIBINPUT_LOG"; }
# libinput_since LINE: what libinput printed after line LINE.
libinput_since() { tail -n +$(($1 + 1)) "$LIBINPUT_LOG"; }
# libinput_wait_added LINE [SECONDS]: until libinput has added our device.
libinput_wait_added() {
    local n=0 limit=$((${2:-20} * 50))
    until libinput_since "$1" | grep -q "DEVICE_ADDED.*$NAME"; do
        n=$((n + 1)); [ $n -le $limit ] || return 1; sleep 0.02
    done
}
# libinput_keys LINE: the keys libinput reported after line LINE, in one
# line: "KEY_A+ KEY_A-" (+ pressed, - released). The keyboard is kept
# between runs, so they are one device's, or one per stop of the service.
libinput_keys() {
    libinput_since "$1" | awk '
        /KEYBOARD_KEY/ {
            for (i = 1; i <= NF; i++) if ($i ~ /^KEY_/) k = $i
            s = ($NF == "pressed") ? "+" : "-"
            line = line (line == "" ? "" : " ") k s
        }
        END { print line }'
}
# libinput_added LINE: how many times libinput added our keyboard after LINE.
libinput_added() { libinput_since "$1" | grep -c "DEVICE_ADDED.*$NAME"; }
# libinput_has_device: libinput has our keyboard now (added, not removed since).
libinput_has_device() {
    awk -v name="$NAME" 'index($0, name) && /DEVICE_ADDED/ { n++ } index($0, name) && /DEVICE_REMOVED/ { n-- }
        END { exit !(n > 0) }' "$LIBINPUT_LOG" 2>/dev/null
}
# repeated N WORDS: WORDS N times, in one line.
repeated() { local i out=""; for ((i = 0; i < $1; i++)); do out="$out${out:+ }$2"; done; echo "$out"; }
# key_pairs LINE: each press followed at once by its release as one line,
# anything else a line of its own, sorted: the keys typed, whatever order
# the runs came in.
key_pairs() {
    awk '{ for (i = 1; i <= NF; i++) {
            k = substr($i, 1, length($i) - 1)
            if ($i ~ /[+]$/ && i < NF && $(i + 1) == k "-") { print $i " " $(i + 1); i++ } else print $i
        } }' <<<"$1" | LC_ALL=C sort
}

# expect_typed_in_order WHAT EXPECTED SEEN: the keys of a libinput_keys line,
# each pressed once and released once, the presses in the expected order,
# nothing else. A release may come after the next key's press: a reader whose
# queue overflowed in a burst has libevdev resynchronise it from the device's
# state, which reports the changes of one moment in key-code order.
expect_typed_in_order() { # WHAT EXPECTED SEEN
    local why
    why=$(awk -v want="$2" -v seen="$3" 'BEGIN {
        nw = split(want, w, " "); ns = split(seen, s, " "); next_press = 1
        for (i = 1; i <= nw; i++) if (w[i] ~ /[+]$/) presses[++np] = substr(w[i], 1, length(w[i]) - 1)
        for (i = 1; i <= ns; i++) {
            k = substr(s[i], 1, length(s[i]) - 1)
            if (s[i] ~ /[+]$/) {
                if (k in held) { print "pressed again while held: " k; exit }
                if (next_press > np || presses[next_press] != k) { print "press " i ": " k ", expected " (next_press > np ? "none" : presses[next_press]); exit }
                held[k] = 1; next_press++
            } else {
                if (!(k in held)) { print "released without a press: " k; exit }
                delete held[k]
            }
        }
        if (next_press <= np) { print "missing presses from " presses[next_press]; exit }
        for (k in held) { print "never released: " k; exit }
    }')
    [ -z "$why" ] || problem "$1: expected '$2', got '$3' ($why)"
}

# The keys quarvel-send knows by name that are typed as a key of their own,
# in the order a check sends them, and libinput's name of each.
SEND_KEYS="a d e f g h i j o p q r s t u w y up down left right enter space"
libinput_key_name() { echo "KEY_${1^^}"; }
# median_s MS...: the median of the sorted milliseconds, in seconds.
median_s() {
    awk -v s="$*" 'BEGIN { n = split(s, v, " "); if (!n) { print "-"; exit }
        m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2; printf "%.2f", m / 1000 }'
}
