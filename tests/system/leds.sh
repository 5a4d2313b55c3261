# Guest side of tests/system/measure-leds.sh (bash, as root, after guest.sh,
# checks.sh, busy.sh and desktop.sh): new keyboards that declare LEDs
# (tests/system/ledkbd.c), one after the other, with the kernel's trace of
# who writes an LED to them and who reads their keys; the files go to
# $OUT/leds-TAG/ for tests/system/leds.py. Figures only.

# leds_trace_on: kprobes on CLOCK_MONOTONIC: every EV_LED injected through
# an input handle (evdev's write for a program, the console's keyboard
# handler "kbd"), with the handle's name and the device's; every EV_LED that
# a device itself reports (uinput's write); every press, release and
# SYN_DROPPED that a reader takes from an event node.
leds_trace_on() {
    [ -e $TRACE_DIR/kprobe_events ] || mount -t tracefs tracefs $TRACE_DIR 2>/dev/null
    echo 0 >$TRACE_DIR/tracing_on
    [ -d $TRACE_DIR/events/qleds ] && { echo 0 >$TRACE_DIR/events/qleds/enable; echo >$TRACE_DIR/kprobe_events; }
    echo mono >$TRACE_DIR/trace_clock
    echo 4096 >$TRACE_DIR/buffer_size_kb
    echo >$TRACE_DIR/trace
    # struct input_handle: private, open, name, dev (64-bit); struct
    # input_dev begins with its name; struct input_event's type, code and
    # value follow its 16 bytes of time.
    echo 'p:qleds/inject input_inject_event handle=+0(+16($arg1)):string dev=+0(+0(+24($arg1))):string type=$arg2:u32 code=$arg3:u32 value=$arg4:s32' >>$TRACE_DIR/kprobe_events &&
        echo 'p:qleds/report input_event dev=+0(+0($arg1)):string type=$arg2:u32 code=$arg3:u32 value=$arg4:s32' >>$TRACE_DIR/kprobe_events &&
        echo 'p:qleds/kread input_event_to_user type=+16($arg2):u16 code=+18($arg2):u16 value=+20($arg2):s32' >>$TRACE_DIR/kprobe_events ||
        { echo "trace: no kprobes"; return 1; }
    echo 'type == 17' >$TRACE_DIR/events/qleds/inject/filter
    echo 'type == 17' >$TRACE_DIR/events/qleds/report/filter
    echo '(type == 1 && value != 2) || (type == 0 && code == 3)' >$TRACE_DIR/events/qleds/kread/filter
    echo 1 >$TRACE_DIR/events/qleds/enable
    echo 1 >$TRACE_DIR/tracing_on
}
leds_trace_off() {
    echo 0 >$TRACE_DIR/tracing_on
    cp $TRACE_DIR/trace "$1/trace"
    echo 0 >$TRACE_DIR/events/qleds/enable
}

# leds_measure DESKTOP CONDITION N LEDKBD-ARGS...: N keyboards of ledkbd in
# turn, each with the next key of BUSY_KEYS, idle or every CPU busy (cpu),
# the desktop (sway, sway-keyboard, root, none) already running; what the
# desktop's client was given, against the keys written.
leds_measure() {
    local desk=$1 cond=$2 n=$3 i k
    shift 3
    local tag=$desk-$cond-$(echo "$*" | tr -d ' -')
    local dir=$OUT/leds-$tag klog="" seen="" kmark=0
    local -a keys
    read -ra keys <<<"$BUSY_KEYS"
    rm -rf "$dir"
    mkdir -p "$dir"
    case $desk in
        sway*) klog=$WEV_LOG seen=wev_lines ;;
        root | session) klog=$XKEYS_LOG seen=xkeys_lines ;;
    esac
    [ -n "$klog" ] && { xkeys_settled "$klog"; kmark=$(wc -l <"$klog"); }
    echo "$desk $cond $*" >"$dir/what"
    leds_trace_on || return 1
    [ "$cond" = cpu ] && busy_on
    for ((i = 0; i < n; i++)); do
        k=${keys[i % ${#keys[@]}]}
        echo "$(($(desktop_xcode "$k") - 8))" >>"$dir/codes"
        "$TOOLS/ledkbd" -k "$(($(desktop_xcode "$k") - 8))" "$@" >"$dir/kbd-$i.log" 2>&1
        # The next keyboard once udev has handled this one's removal.
        udevadm settle -t 10
    done
    [ "$cond" = cpu ] && busy_off
    [ -n "$klog" ] && { xkeys_settled "$klog"; sleep 2; }
    leds_trace_off "$dir"
    for ((i = 0; i < n; i++)); do
        k=$(desktop_xcode "${keys[i % ${#keys[@]}]}")
        echo "$k+ $k-"
    done >"$dir/expected"
    [ -n "$seen" ] && $seen "$kmark" >"$dir/seen"
    cat /sys/class/tty/tty0/active >"$dir/vt"
    echo "leds $tag: $n keyboards, $(grep -c . "$dir/trace") trace lines"
}

# leds_pack: the measured folders, for the host.
leds_pack() { tar -C "$OUT" -cz $(cd "$OUT" && ls -d leds-*) | base64 -w0; echo; }
