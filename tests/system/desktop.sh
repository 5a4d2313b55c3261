# Guest side of the desktop part of tests/system/measure.sh (bash, as root,
# after guest.sh, checks.sh and busy.sh), on the image of
# `tests/system/rootfs.sh --desktop`: X.Org with its dummy video driver and
# libinput input driver, systemd-logind running, and an X client that logs
# the keys X gives it (xinput test-xi2 on the root window); and sway
# (wlroots) with its headless output and libinput input under seatd, with
# wev as the Wayland client that logs its keys, its seat with no keyboard of
# its own (mode sway) or with one that lives through the measurement
# (sway-keyboard: tests/system/seatkbd.c); and labwc (wlroots too) the same
# way as sway, with wev as its one window. DESKTOP_TRACE=1 adds sway's and
# seatd's debug logs, both ends' Wayland messages and the kernel's view of
# each key (desktop_trace_on). Figures only.

XORG_LOG=$OUT/xorg.log
XKEYS_LOG=$OUT/xkeys.log
SWAY_LOG=$OUT/sway.log
LABWC_LOG=$OUT/labwc.log
WEV_LOG=$OUT/wev.log
WAYLAND_DIR=/run/quarvel-wayland

# X's key code of each key that quarvel-send types: the kernel's code + 8.
desktop_xcode() {
    case $1 in
        q) echo 24 ;; w) echo 25 ;; e) echo 26 ;; r) echo 27 ;; t) echo 28 ;; y) echo 29 ;;
        u) echo 30 ;; i) echo 31 ;; o) echo 32 ;; p) echo 33 ;; a) echo 38 ;; s) echo 39 ;;
        d) echo 40 ;; f) echo 41 ;; g) echo 42 ;; h) echo 43 ;; j) echo 44 ;; *) echo "?$1" ;;
    esac
}

xorg_conf() {
    mkdir -p /etc/X11
    cat >/etc/X11/xorg.conf <<'CONF'
Section "ServerFlags"
    Option "AutoAddGPU" "off"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 16384
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1024x768"
    EndSubSection
EndSection
CONF
}

# xorg_start root|session: X.Org as a unit of its own on VT 7, then the key
# logger. root: a plain root server, which opens input devices itself;
# session: the same server in a logind session of its own (PAM's login
# stack, pam_systemd, the VT as its terminal, -keeptty; systemd opens no
# PAM session for a unit without User=), which takes its input devices
# from logind.
xorg_start() {
    systemctl stop xkeys xorg 2>/dev/null
    rm -f "$XORG_LOG" "$XKEYS_LOG" /tmp/.X0-lock /tmp/.X11-unix/X0
    xorg_conf
    local args=(/usr/lib/xorg/Xorg :0 -noreset -nolisten tcp -logfile "$XORG_LOG" vt7)
    case $1 in
        root) systemd-run --quiet --collect --unit=xorg "${args[@]}" ;;
        session) systemd-run --quiet --collect --unit=xorg -p User=root -p PAMName=login -p TTYPath=/dev/tty7 \
            -p StandardInput=tty-force -p StandardOutput=journal -p StandardError=journal \
            -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user "${args[@]}" -keeptty ;;
    esac
    local n=0
    until DISPLAY=:0 xinput list >/dev/null 2>&1; do
        n=$((n + 1))
        [ $n -le 300 ] || { echo "xorg: not up"; tail -n 20 "$XORG_LOG"; journalctl -u xorg --no-pager | tail -n 10; return 1; }
        sleep 0.2
    done
    # logind hands out devices that are not paused only to the foreground
    # session: the server's VT brought to the front, as a greeter's login is.
    if [ "$1" = session ]; then
        local s
        s=$(loginctl list-sessions --no-legend | awk '$5 == "tty7" { s = $1 } END { print s }')
        loginctl activate "$s"
        n=0
        until [ "$(loginctl show-session "$s" -p Active --value 2>/dev/null)" = yes ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
        echo "xorg session: logind session $s, active: $(loginctl show-session "$s" -p Active --value), foreground VT $(cat /sys/class/tty/tty0/active)"
    fi
    systemd-run --quiet --collect --unit=xkeys -p StandardOutput="file:$XKEYS_LOG" -p StandardError="file:$XKEYS_LOG.err" \
        -E DISPLAY=:0 stdbuf -oL xinput test-xi2 --root
    sleep 2
    echo "xorg $1: $(grep -m1 -o 'systemd-logind: [^(]*' "$XORG_LOG" || echo 'no logind line'); core keyboard id $(DISPLAY=:0 xinput list --id-only 'Virtual core keyboard')"
}
xorg_stop() { systemctl stop xkeys xorg 2>/dev/null; }

# wayland_start sway|labwc [keyboard]: the compositor on wlroots' headless output (the pixman renderer, no GPU)
# and its libinput input, the devices opened by seatd (Debian's unit), then wev as its one
# window, which has the keyboard focus. sway refuses to run as root: both
# run as a user of their own, in the group of seatd's socket. keyboard: a
# keyboard of the seat's own (seatkbd) made before sway starts, so that the
# seat has a keyboard whether or not a "Quarvel Joystick" exists; made anew
# once sway is up when sway has not taken it: sway 1.7 took the devices
# that existed at its start only when the next device came or went. labwc
# runs with no configuration of its own (its defaults: a new window takes
# the keyboard focus). wev's lines are stamped as they come (bash's
# EPOCHREALTIME, the clock of the clients' stamps).
wayland_start() {
    local comp=$1 log=$SWAY_LOG
    shift
    [ "$comp" = labwc ] && log=$LABWC_LOG
    wayland_stop
    rm -rf "$log" "$WEV_LOG" "$WAYLAND_DIR" /run/systemd/system/seatd.service.d/50-quarvel-debug.conf
    id quarvel-desk >/dev/null 2>&1 || useradd --system --no-create-home quarvel-desk || return 1
    mkdir -m 0700 "$WAYLAND_DIR"
    chown quarvel-desk: "$WAYLAND_DIR"
    printf 'xwayland disable\noutput HEADLESS-1 resolution 1024x768\n' >"$WAYLAND_DIR/config"
    local sway_debug=() wev_debug=() cmd=(sway -c "$WAYLAND_DIR/config")
    if [ "${DESKTOP_TRACE:-0}" = 1 ]; then
        mkdir -p /run/systemd/system/seatd.service.d
        printf '[Service]\nEnvironment=SEATD_LOGLEVEL=debug\n' >/run/systemd/system/seatd.service.d/50-quarvel-debug.conf
        sway_debug=(-E WAYLAND_DEBUG=server) wev_debug=(-E WAYLAND_DEBUG=1)
        cmd+=(-d)
    fi
    [ "$comp" = labwc ] && cmd=(labwc ${sway_debug[@]+-d})
    systemctl daemon-reload
    systemctl start seatd
    local n=0
    until [ -S /run/seatd.sock ]; do
        n=$((n + 1))
        [ $n -le 100 ] || { echo "seatd: not up"; systemctl status seatd --no-pager | tail -n 10; return 1; }
        sleep 0.1
    done
    [ "${1:-}" = keyboard ] && { seatkbd_start || return 1; }
    local as=(-p User=quarvel-desk -p SupplementaryGroups="$(stat -c %G /run/seatd.sock)")
    systemd-run --quiet --collect --unit="$comp" "${as[@]}" -p StandardOutput="file:$log.out" -p StandardError="file:$log" \
        -E XDG_RUNTIME_DIR="$WAYLAND_DIR" -E LIBSEAT_BACKEND=seatd -E WLR_BACKENDS=headless,libinput \
        -E WLR_LIBINPUT_NO_DEVICES=1 -E WLR_RENDERER=pixman ${sway_debug[@]+"${sway_debug[@]}"} "${cmd[@]}"
    local socket=""
    n=0
    until [ -n "$socket" ]; do
        n=$((n + 1))
        [ $n -le 300 ] || { echo "$comp: not up"; tail -n 20 "$log"; journalctl -u "$comp" --no-pager | tail -n 10; return 1; }
        sleep 0.2
        systemctl is-active --quiet "$comp" || n=300
        socket=$(cd "$WAYLAND_DIR" && ls wayland-* 2>/dev/null | grep -v lock | head -n 1)
    done
    systemd-run --quiet --collect --unit=wev "${as[@]}" -p StandardOutput="file:$WEV_LOG" -p StandardError="file:$WEV_LOG.err" \
        -E XDG_RUNTIME_DIR="$WAYLAND_DIR" -E WAYLAND_DISPLAY="$socket" ${wev_debug[@]+"${wev_debug[@]}"} /bin/bash -c \
        'stdbuf -oL wev | while IFS= read -r l; do echo "$EPOCHREALTIME $l"; done'
    sleep 3
    systemctl is-active --quiet wev || { echo "wev: not up"; tail -n 10 "$WEV_LOG.err"; return 1; }
    if [ "$comp" = labwc ]; then
        echo "labwc: the kernel's input devices: $(sed -n 's/^N: Name=//p' /proc/bus/input/devices | paste -sd, -)"
        echo "labwc: $(labwc --version 2>&1 | head -n 1), socket $socket; wev $(systemctl is-active wev), its keyboard focus: $(grep -c 'wl_keyboard\] enter' "$WEV_LOG") enter events; seatd: $(systemctl is-active seatd)"
        return 0
    fi
    local inputs
    inputs=$(sway_inputs)
    if [ "${1:-}" = keyboard ] && [[ ,$inputs, != *,"$SEAT_KBD",* ]]; then
        echo "sway: input devices at its start: ${inputs:-none}; the seat's keyboard made anew"
        systemctl stop seatkbd
        seatkbd_start || return 1
        sleep 3
        inputs=$(sway_inputs)
    fi
    echo "sway: the kernel's input devices: $(sed -n 's/^N: Name=//p' /proc/bus/input/devices | paste -sd, -)"
    echo "sway: $(sway --version), socket $socket, input devices: ${inputs:-none}; wev $(systemctl is-active wev), its keyboard focus: $(grep -c 'wl_keyboard] enter' "$WEV_LOG") enter events; seatd: $(systemctl is-active seatd)"
}
# The input devices that sway lists, by name, comma-separated (swaymsg
# writes JSON when its output is no terminal).
sway_inputs() {
    runuser -u quarvel-desk -- env SWAYSOCK="$(ls "$WAYLAND_DIR"/sway-ipc.*.sock | head -n 1)" swaymsg -t get_inputs 2>&1 |
        grep -o -e '"name": "[^"]*"' -e '.*rror.*' | sed 's/^"name": "\(.*\)"$/\1/' | paste -sd, -
}
# seatkbd_start: the seat's own keyboard, as a unit, once its node is there.
SEAT_KBD="Seat Keyboard"
seatkbd_start() {
    systemd-run --quiet --collect --unit=seatkbd -p StandardOutput="file:$OUT/seatkbd.log" -p StandardError="file:$OUT/seatkbd.log" \
        "$TOOLS/seatkbd" -n "$SEAT_KBD"
    local n=0
    until grep -q created "$OUT/seatkbd.log" 2>/dev/null && udevadm settle -t 5; do
        n=$((n + 1))
        [ $n -le 100 ] || { echo "seatkbd: not up"; cat "$OUT/seatkbd.log"; return 1; }
        sleep 0.1
    done
}
wayland_stop() { systemctl stop wev sway labwc seatkbd seatd 2>/dev/null; }

desktop_start() {
    case $1 in
        sway | labwc) wayland_start "$1" ;;
        sway-keyboard) wayland_start sway keyboard ;;
        *) xorg_start "$1" ;;
    esac
}
desktop_stop() { wayland_stop; xorg_stop; }
desktop_wayland() { [[ $1 == sway* || $1 == labwc ]]; }
# desktop_log MODE: the display server's log.
desktop_log() { case $1 in sway*) echo "$SWAY_LOG" ;; labwc) echo "$LABWC_LOG" ;; *) echo "$XORG_LOG" ;; esac; }

# wev_lines LINE: the keys that wev was given after line LINE of its log, a
# line per press as xkeys_lines gives them (wev prints X's key codes).
wev_lines() {
    tail -n +$(($1 + 1)) "$WEV_LOG" | awk '
        /wl_keyboard\] key:/ && match($0, /key: [0-9]+; state: [0-9]/) {
            split(substr($0, RSTART, RLENGTH), f, /[: ;]+/)
            if (f[4] == 1) { if (line != "") print line; line = f[2] "+" } else line = line " " f[2] "-"
        }
        END { if (line != "") print line }'
}

# xkeys_lines LINE: the keys that the X client was given after line LINE of
# its log, from the core keyboard: a line per press, "38+ 38-" (+ pressed,
# - released, * an autorepeat press).
xkeys_lines() {
    local core
    core=$(DISPLAY=:0 xinput list --id-only 'Virtual core keyboard')
    tail -n +$(($1 + 1)) "$XKEYS_LOG" | awk -v core="$core" '
        function flush() {
            if (type == "KeyPress" && dev == core) { if (rep) line = line " " code "*"; else { if (line != "") print line; line = code "+" } }
            if (type == "KeyRelease" && dev == core) line = line " " code "-"
            type = ""
        }
        /^EVENT type/ { flush(); type = $4; gsub(/[()]/, "", type); dev = ""; code = ""; rep = 0; next }
        /^ *device:/ { dev = $2; next }
        /^ *detail:/ { code = $2; next }
        /^ *flags:/ && /repeat/ { rep = 1; next }
        END { flush(); if (line != "") print line }'
}

# xkeys_settled [LOG]: until the key log has not grown for two seconds.
xkeys_settled() {
    local a b=-1 n=0 log=${1:-$XKEYS_LOG}
    a=$(wc -c <"$log")
    while [ "$a" != "$b" ] && [ $n -lt 30 ]; do b=$a; sleep 2; a=$(wc -c <"$log"); n=$((n + 1)); done
}

# opens_gaps TAG: per new keyboard, the longest time between udev's record
# or an open after it and the next open (a consumer later than the server's
# quiet time after the one before it misses the first key); the most over
# all keyboards, how many had one over 250 ms, and the opens per keyboard.
opens_gaps() {
    awk '
        $1 == "node" { dev++; node[$3] = dev; next }
        !($3 in node) { next }
        { d = node[$3] }
        $1 == "record" { if (!(d in prev)) prev[d] = $2; next }
        $1 == "open" && (d in prev) { g = ($2 - prev[d]) / 1000; if (g > gap[d]) gap[d] = g; prev[d] = $2; n[d]++; next }
        $1 == "gone" { delete node[$3] }
        END {
            for (i = 1; i <= dev; i++) { if (gap[i] > most) most = gap[i]; if (gap[i] > 250) over++; per[n[i] + 0]++ }
            printf "the longest gap between opens after the record, ms: %.0f; over 250 ms in %d of %d; opens after the record per device:", most, over, dev
            for (k in per) printf " %d in %d", k, per[k]
            printf "\n"
        }' "$OUT/opens-$1.log"
}

# desktop_trace_on: the kernel's view of each key, in its trace buffer on
# CLOCK_MONOTONIC (kprobes): every key press and release that a program
# writes into a "Quarvel Joystick" (input_event, with the writer's name),
# and every press, release and SYN_DROPPED that a reader takes from an
# event node (input_event_to_user, called by evdev's read for each event,
# with the reader's name); and the wall clock beside it in the buffer, to
# place the Wayland messages, which libwayland stamps with it.
TRACE_DIR=/sys/kernel/tracing
desktop_trace_on() {
    [ -e $TRACE_DIR/kprobe_events ] || mount -t tracefs tracefs $TRACE_DIR 2>/dev/null
    echo 0 >$TRACE_DIR/tracing_on
    echo 0 >$TRACE_DIR/events/enable
    [ -d $TRACE_DIR/events/quarvel ] && { echo 0 >$TRACE_DIR/events/quarvel/enable; echo >$TRACE_DIR/kprobe_events; }
    echo mono >$TRACE_DIR/trace_clock
    echo 4096 >$TRACE_DIR/buffer_size_kb
    echo >$TRACE_DIR/trace
    # struct input_dev begins with its name; struct input_event's type,
    # code and value follow its 16 bytes of time on a 64-bit kernel.
    echo 'p:quarvel/kwrite input_event name=+0(+0($arg1)):string type=$arg2:u32 code=$arg3:u32 value=$arg4:s32' >>$TRACE_DIR/kprobe_events &&
        echo 'p:quarvel/kread input_event_to_user type=+16($arg2):u16 code=+18($arg2):u16 value=+20($arg2):s32' >>$TRACE_DIR/kprobe_events ||
        { echo "trace: no kprobes"; return 1; }
    echo "type == 1 && value != 2 && name == \"$NAME\"" >$TRACE_DIR/events/quarvel/kwrite/filter 2>/dev/null ||
        echo 'type == 1 && value != 2' >$TRACE_DIR/events/quarvel/kwrite/filter
    echo '(type == 1 && value != 2) || (type == 0 && code == 3)' >$TRACE_DIR/events/quarvel/kread/filter
    echo 1 >$TRACE_DIR/events/quarvel/enable
    echo 1 >$TRACE_DIR/tracing_on
    desktop_trace_clock
}
desktop_trace_clock() {
    local i
    for i in 1 2 3 4 5; do echo "quarvel-realtime $EPOCHREALTIME" >$TRACE_DIR/trace_marker; done
}
# desktop_trace_save TAG: the trace and the logs of the measurement, for
# tests/system/sway_keys.py, in $OUT/trace-TAG.
desktop_trace_save() {
    local dir=$OUT/trace-$1
    desktop_trace_clock
    echo 0 >$TRACE_DIR/tracing_on
    rm -rf "$dir"
    mkdir -p "$dir"
    cp $TRACE_DIR/trace "$dir/trace"
    echo 0 >$TRACE_DIR/events/quarvel/enable
    cp "$OUT/opens-$1.log" "$dir/opens.log"
    cp "$SWAY_LOG" "$dir/sway.log"
    cp "$WEV_LOG" "$dir/wev.log"
    cp "$WEV_LOG.err" "$dir/wev.err"
    journalctl -b -o short-monotonic --no-pager -u quarvel-keys >"$dir/keys.journal"
    journalctl -b -o short-monotonic --no-pager -u seatd >"$dir/seatd.journal"
    journalctl -b -o short-monotonic --no-pager -u systemd-logind >"$dir/logind.journal"
    echo "$(cut -d' ' -f22 /proc/"$(systemctl show -p MainPID --value sway)"/stat) $(getconf CLK_TCK)" >"$dir/sway.start"
    grep -c . "$dir/trace" | sed "s/^/trace $1: lines /"
}

# desktop_measure MODE CONDITION SENDS CLIENTS: SENDS quarvel-send
# invocations of one key, then CLIENTS clients that connect and send one key
# at once (nc), one after the other, idle or with every CPU busy (cpu):
# whether the client (X's or wev) was given each key once, in order; who
# opened each new keyboard and when; what the display server's log says of
# lost events.
desktop_measure() { # root|session|sway idle|cpu SENDS CLIENTS
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    local tag=desk-$1-$2 times="" xmark kmark i k start total=$(($3 + $4)) lines
    local dlog klog=$XKEYS_LOG seen=xkeys_lines who="X.Org's log"
    dlog=$(desktop_log "$1")
    desktop_wayland "$1" && { klog=$WEV_LOG seen=wev_lines who="${1%-keyboard}'s log"; }
    xkeys_settled "$klog"
    xmark=$(wc -l <"$dlog")
    kmark=$(wc -l <"$klog")
    # DESKTOP_READS=1: the observer logs every read of the nodes too.
    OPENS_READS=$([ "${DESKTOP_READS:-0}" = 1 ] && echo 1) observe_on "$tag"
    [ "${DESKTOP_TRACE:-0}" = 1 ] && desktop_trace_on
    [ "$2" = cpu ] && busy_on
    for ((i = 0; i < total; i++)); do
        k=${keys[i % ${#keys[@]}]}
        if [ $i -lt "$3" ]; then
            start=$(now_us)
            /usr/bin/quarvel-send --timeout 60 127.0.0.1 "$k" 2>/dev/null || echo "figures $tag: key $k: exit status $?"
            times="$times $((($(now_us) - start) / 1000))"
        else
            busy_send_one "$k." >/dev/null || echo "figures $tag: client $((i + 1)): the service did not come back"
        fi
    done
    [ "$2" = cpu ] && busy_off
    xkeys_settled "$klog"
    sleep 2
    observe_off "$tag"
    [ "${DESKTOP_TRACE:-0}" = 1 ] && desktop_trace_save "$tag"
    for ((i = 0; i < total; i++)); do
        k=$(desktop_xcode "${keys[i % ${#keys[@]}]}")
        echo "$k+ $k-"
    done >"$OUT/$tag.expected"
    $seen "$kmark" >"$OUT/$tag.seen"
    times=$(tr ' ' '\n' <<<"$times" | grep . | sort -n | xargs)
    echo "figures $tag: $3 quarvel-send invocations, connect to exit: median $(median_s "$times") s, max $(median_s "${times##* }") s (ms: $times)"
    echo "figures $tag: keys the client was given once (pressed, released), in line with the keys sent: $(paste -d'|' "$OUT/$tag.expected" "$OUT/$tag.seen" | awk -F'|' '$1 == $2' | wc -l) of $total; lines seen $(wc -l <"$OUT/$tag.seen")"
    # A lost key shifts the lines after it: the keys given, in order all the
    # same, are the seen keys' codes as a subsequence of the sent ones.
    echo "figures $tag: keys given once, wherever they are: $(grep -vc '\*' "$OUT/$tag.seen"); the keys given are in the order sent: $(awk 'NR == FNR { want[++n] = $1; next } { while (i < n && want[++i] != $1) {} if (want[i] != $1) bad = 1 } END { print bad ? "no" : "yes" }' "$OUT/$tag.expected" "$OUT/$tag.seen")"
    echo "figures $tag: keys not given at all: $((total - $(wc -l <"$OUT/$tag.seen"))); keys given with X's own autorepeat presses: $(grep -c '\*' "$OUT/$tag.seen") (repeat presses in all: $(grep -o '\*' "$OUT/$tag.seen" | wc -l))"
    lines=$(differing_lines "$OUT/$tag.expected" "$OUT/$tag.seen")
    if [ -n "$lines" ]; then
        echo "figures $tag: differing keys at lines: $lines"
        diff "$OUT/$tag.expected" "$OUT/$tag.seen" | head -n 20 | sed "s/^/figures $tag:   /"
        opens_timeline "$tag" $lines | head -n 10 | sed "s/^/figures $tag: timeline: /"
    fi
    echo "figures $tag: $(opens_gaps "$tag")"
    # Reads as inotify reports them (IN_ACCESS), beside the opens and closes,
    # and the observer's control: a regular file's read and a character
    # device's, on this kernel.
    [ "${DESKTOP_READS:-0}" = 1 ] && echo "figures $tag: $(awk '
        $1 == "node" { node[$3] = 1; nodes++; next }
        $1 == "check" { check = $3 " " $4; next }
        !($3 in node) { next }
        $1 == "read" || $1 == "open" || $1 == "close" { n[$1]++ }
        $1 == "gone" { delete node[$3] }
        END { printf "of %d new nodes, inotify reported reads %d, opens %d, closes %d; its control read: %s", nodes, n["read"], n["open"], n["close"], check }' "$OUT/opens-$tag.log")"
    LIBINPUT_LOG=$dlog opens_figures "$tag" "$xmark" | sed -e "s/^libinput SYN_DROPPED/$who: SYN_DROPPED/" -e "s/^/figures $tag: /"
    if desktop_wayland "$1"; then
        echo "figures $tag: $who: lost or lagging events $(tail -n +$((xmark + 1)) "$dlog" | grep -ci -e 'lost' -e 'lagging'), lines $(tail -n +$((xmark + 1)) "$dlog" | wc -l)"
        # When sway's seat has no other keyboard, wev's seat gains and loses
        # the keyboard with each new one, and wev is given the focus again (an
        # enter) each time.
        echo "figures $tag: wev: keyboard focus given (enter) $(tail -n +$((kmark + 1)) "$WEV_LOG" | grep -c 'wl_keyboard\] enter'), taken (leave) $(tail -n +$((kmark + 1)) "$WEV_LOG" | grep -c 'wl_keyboard\] leave')"
    else
        echo "figures $tag: $who: devices taken from logind $(tail -n +$((xmark + 1)) "$dlog" | grep -c 'systemd-logind: got fd'), lost or lagging events $(tail -n +$((xmark + 1)) "$dlog" | grep -ci -e 'lost' -e 'lagging'), added $(tail -n +$((xmark + 1)) "$dlog" | grep -c 'Adding input device Quarvel Joystick'), removed $(tail -n +$((xmark + 1)) "$dlog" | grep -c 'UnloadModule: "libinput"')"
    fi
    cp "$OUT/opens-$tag.log" "$OUT/$tag.opens"
}

# wev_press_stamps LINE: the stamp of each press that wev_lines gives, in
# the same order.
wev_press_stamps() {
    tail -n +$(($1 + 1)) "$WEV_LOG" | awk '/wl_keyboard\] key:/ && /key: [0-9]+; state: 1/ { print $1 }'
}

# wev_held LINE: for each key that wev was given after line LINE, from its
# press to its release as wev read them (ms), a line each: a Wayland client
# repeats a key itself once it is held past the repeat delay.
wev_held() {
    tail -n +$(($1 + 1)) "$WEV_LOG" | awk '
        /wl_keyboard\] key:/ && match($0, /key: [0-9]+; state: [0-9]/) {
            split(substr($0, RSTART, RLENGTH), f, /[: ;]+/)
            if (f[4] == 1) down[f[2]] = $1; else if (f[2] in down) { print int(($1 - down[f[2]]) * 1000); delete down[f[2]] }
        }'
}

# desktop_reads: per reader of an event node, from the kernel's trace
# (desktop_trace_on): the SYN_DROPPED reports it read (its queue
# overflowed), and the key presses it read itself; the rest of the presses
# it could only see by taking the device's state again.
desktop_reads() {
    awk '/ kread: / {
            who = $1; sub(/-[0-9]+$/, "", who); seen[who] = 1
            if (/type=0 code=3 /) drop[who]++; else if (/value=1$/) press[who]++
        }
        END { for (w in seen) printf "%s%s: SYN_DROPPED %d, presses read %d", (n++ ? "; " : ""), w, drop[w], press[w]; print "" }' \
        $TRACE_DIR/trace
}

# desktop_kept MODE CONDITION RUNS KEYS [QUEUE]: the kept keyboard's later
# clients (a first key makes the keyboard if there is none, not counted), idle
# or with every CPU busy (cpu). Each run sends KEYS keys: a third one
# quarvel-send invocation each, a third one nc client each
# (`printf 'a.' | nc -N`), back to back, and the rest on kept connections of
# QUEUE keys sent at once (`printf 'a.d.e.' | nc -N`), queued behind each
# other in the run. Per run: the keys the client was given once, in order,
# per way of sending; keys lost, given with more (X's repeats) and extra;
# each event node reader's SYN_DROPPED and presses read; and, at wev, the
# client's start to the press (a key per connection, the first of a kept
# connection), one queued key's press to the next, and each key's press to
# its release.
desktop_kept() { # MODE idle|cpu RUNS KEYS [QUEUE]
    local mode=$1 cond=$2 runs=$3 n=$4 queue=${5:-10}
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    local klog=$XKEYS_LOG seen=xkeys_lines r i j k t batch tag kmark third=$(($4 / 3))
    desktop_wayland "$mode" && { klog=$WEV_LOG seen=wev_lines; }
    device_listed || /usr/bin/quarvel-send --timeout 60 127.0.0.1 a >/dev/null 2>&1
    for ((r = 1; r <= runs; r++)); do
        tag=kept-$mode-$cond-$r
        xkeys_settled "$klog"
        kmark=$(wc -l <"$klog")
        : >"$OUT/$tag.sent"
        desktop_trace_on >/dev/null || echo "figures $tag: no trace"
        [ "$cond" = cpu ] && busy_on
        for ((i = 0; i < n;)); do
            k=${keys[i % ${#keys[@]}]}
            t=$(now_us)
            if [ $i -lt $third ]; then
                echo "$(desktop_xcode "$k") send $t" >>"$OUT/$tag.sent"
                /usr/bin/quarvel-send --timeout 60 127.0.0.1 "$k" 2>/dev/null || echo "figures $tag: key $k: exit status $?"
                i=$((i + 1))
            elif [ $i -lt $((2 * third)) ]; then
                echo "$(desktop_xcode "$k") nc $t" >>"$OUT/$tag.sent"
                busy_send_one "$k." >/dev/null || echo "figures $tag: key $((i + 1)): the service did not come back"
                i=$((i + 1))
            else
                batch=""
                for ((j = 0; j < queue && i < n; j++, i++)); do
                    k=${keys[i % ${#keys[@]}]}
                    batch=$batch$k.
                    echo "$(desktop_xcode "$k") queued $t" >>"$OUT/$tag.sent"
                done
                busy_send_one "$batch" >/dev/null || echo "figures $tag: keys up to $i: the service did not come back"
            fi
        done
        [ "$cond" = cpu ] && busy_off
        xkeys_settled "$klog"
        echo 0 >$TRACE_DIR/tracing_on
        if [ "$klog" = "$WEV_LOG" ]; then
            paste -d'|' <(wev_press_stamps "$kmark") <(wev_lines "$kmark")
        else
            $seen "$kmark" | sed 's/^/|/'
        fi >"$OUT/$tag.seen"
        cp $TRACE_DIR/trace "$OUT/$tag.trace"
        [ "$klog" = "$WEV_LOG" ] && wev_held "$kmark" >"$OUT/$tag.held"
        echo "figures $tag: $(desktop_kept_counts "$OUT/$tag.sent" "$OUT/$tag.seen" "$OUT/$tag")"
        echo "figures $tag: readers: $(desktop_reads)"
        for t in send nc first gap held; do
            [ -s "$OUT/$tag.$t" ] && echo "figures $tag: at the client, ms, $t: $(stats <"$OUT/$tag.$t")"
        done
    done
    echo 0 >$TRACE_DIR/events/quarvel/enable
}

# desktop_kept_counts SENT SEEN PREFIX: SENT's keys ("CODE WAY START_US"
# a line) against SEEN's ("STAMP|CODE+ CODE- ..." a line per press, the
# stamp maybe empty), aligned in order: a press of a key further on stands
# for the keys before it lost, one of no key near is extra. A key is given
# once when the next event of its code after the press is its release (no
# repeat, no second press), wherever the release falls: after a reader's
# resync the next key's press may come before it (overlapping). Writes the
# times (ms) to PREFIX.send, .nc, .first (a kept connection's first key)
# and .gap (a queued key's press to the next's).
desktop_kept_counts() {
    rm -f "$3".send "$3".nc "$3".first "$3".gap
    awk -v out="$3" '
        NR == FNR { code[++n] = $1; way[n] = $2; t0[n] = $3; next }
        {
            i = index($0, "|"); st[++m] = substr($0, 1, i - 1)
            k = split(substr($0, i + 1), tok, " ")
            for (i = 1; i <= k; i++) { ev[++e] = tok[i]; if (i == 1) at[m] = e }
            pc[m] = substr(tok[1], 1, length(tok[1]) - 1)
        }
        function fate(j,   c, x, y, over) {
            c = pc[j]; over = 0
            for (x = at[j] + 1; x <= e; x++) {
                y = ev[x]
                if (substr(y, 1, length(y) - 1) != c) { if (y ~ /[+]$/) over = 1; continue }
                if (y == c "-") return over ? "overlap" : "once"
                return "more"
            }
            return "more"
        }
        END {
            j = 1
            for (i = 1; i <= n; i++) {
                while (j <= m) {
                    near = 0
                    for (d = 0; d < 5 && i + d <= n; d++) if (code[i + d] == pc[j]) near = 1
                    if (near) break
                    extra++; j++
                }
                w = way[i]; total[w]++
                if (j <= m && pc[j] == code[i]) {
                    f = fate(j)
                    if (f == "more") { more[w]++; morel = morel " " i } else { once[w]++; if (f == "overlap") overlap[w]++ }
                    if (st[j] != "") {
                        ms = (st[j] * 1e6 - t0[i]) / 1000
                        if (w != "queued") print ms >(out "." w)
                        else if (i == 1 || t0[i - 1] != t0[i]) print ms >(out ".first")
                        else if (prev != "") print (st[j] - prev) * 1000 >(out ".gap")
                        prev = st[j]
                    }
                    j++
                } else { lost[w]++; lostl = lostl " " i; prev = "" }
            }
            extra += m - j + 1
            printf "given once, in order: %d of %d (", once["send"] + once["nc"] + once["queued"], n
            printf "quarvel-send %d of %d, nc %d of %d, queued %d of %d", once["send"], total["send"], once["nc"], total["nc"], once["queued"], total["queued"]
            printf "; the next key pressed before its release %d)", overlap["send"] + overlap["nc"] + overlap["queued"]
            printf "; lost %d%s; repeated or pressed twice %d%s; extra %d\n", lost["send"] + lost["nc"] + lost["queued"], lostl ? " (keys" lostl ")" : "",
                more["send"] + more["nc"] + more["queued"], morel ? " (keys" morel ")" : "", extra
        }' "$1" "$2"
}
