#!/usr/bin/env bash
# LED writes of a new keyboard as a sign that a desktop has set it up, on a
# booted Debian 12 with a desktop's input stack (the image of
# `tests/system/rootfs.sh --desktop`): keyboards of tests/system/ledkbd.c,
# which declare NumLock, CapsLock and ScrollLock, one after the other, and the
# kernel's trace of who writes their LEDs and who reads their keys
# (tests/system/leds.sh); tests/system/leds.py prints the figures of each
# run. Nothing is asserted; the key server is not installed.
#
#   tests/system/measure-leds.sh
#   QUARVEL_LEDS_N=N         keyboards per run (default 20; the LED-wait run 2N)
#   QUARVEL_LEDS_PARTS="..." some of: console sway-keyboard sway-wait
#                            control sway root session udev (default: all, in that order)
#
# console: no desktop (systemd-logind running): the device's own NumLock or
#   not, no burst, the console's LEDs changed halfway (KDSETLED), and again
#   with libinput debug-events running; and the console's NumLock lit before
#   the creation.
# sway-keyboard / sway: sway under seatd (desktop.sh's modes), idle and every
#   CPU busy, with and without the device's own NumLock, the burst after the
#   server's wait for opens.
# sway-wait: sway-keyboard, the device's own NumLock, the burst written as
#   soon as an LED write arrives (or 3 s after the creation), idle and busy.
# control: sway-keyboard, idle and busy, a keyboard without LEDs (ledkbd -n:
#   the key server's device), the burst after the server's wait.
# root: X.Org as a plain root server (libinput input), as sway's runs;
# session: X.Org in a logind session of its own, its devices from logind.
# udev: what udev records of a keyboard with LEDs and of one without (ledkbd
#   -n, the key server's device), the kernel's LED devices, and the LED state
#   that a reader asks for (EVIOCGLED, evtest --query), no desktop running.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here=$root/tests/system
n=${QUARVEL_LEDS_N:-20}
parts=" ${QUARVEL_LEDS_PARTS:-console sway-keyboard sway-wait control sway root session udev} "
part() { [[ $parts == *" $1 "* ]]; }
out=$root/build-measure-leds
mkdir -p "$out/tools"
[ "$(id -u)" -eq 0 ] || { echo "measure-leds: needs root"; exit 77; }
start=$(date +%s)
eval "$(tests/system/rootfs.sh --desktop)" || exit 1
. "$here/lib.sh"
sys_tools "$out/tools" tests/system/ledkbd.c tests/system/opens.c tests/system/seatkbd.c || exit 1
trap 'sys_kill' EXIT
sys_boot_with "$out" "$out"/tools/* "$here/guest.sh" "$here/busy.sh" "$here/desktop.sh" "$here/leds.sh" || exit 1
g() { printf '. /root/bin/guest.sh; . /root/bin/busy.sh; . /root/bin/desktop.sh; . /root/bin/leds.sh; %s\n' "$*" | SYS_CTL_LIMIT=1800 sys_ctl; }
g 'modprobe uinput; echo "measure-leds: $(uname -r), $(nproc) CPUs, systemd-logind $(systemctl is-active systemd-logind), foreground VT $(cat /sys/class/tty/tty0/active)"'
# Each run's files, unpacked on the host and read.
fetch() {
    g 'leds_pack' | tail -n 1 | base64 -d | tar -C "$out" -xz || return 1
    local d
    for d in "$@"; do python3 "$here/leds.py" "$out/leds-$d"; done
}
if part console; then
    g "leds_measure none idle 5 -w none -c -b 2000; leds_measure none idle 5 -l -w none -c -b 2000"
    g 'start_libinput || echo "libinput did not start"; leds_measure libinput idle 5 -l -w none -b 2000; systemctl stop libinput-events'
    g "leds_measure none idle 5 -w none -C -b 2000; leds_measure none idle 5 -l -w none -C -b 2000"
    fetch none-idle-wnonecb2000 none-idle-lwnonecb2000 libinput-idle-lwnoneb2000 none-idle-wnoneCb2000 none-idle-lwnoneCb2000
fi
for mode in sway-keyboard sway; do
    part $mode || { [ $mode = sway-keyboard ] && { part sway-wait || part control; }; } || continue
    g "desktop_start $mode" || continue
    for cond in idle cpu; do
        part $mode || continue
        g "leds_measure $mode $cond $n -w open; leds_measure $mode $cond $n -l -w open"
        fetch "$mode-$cond-wopen" "$mode-$cond-lwopen"
    done
    if [ $mode = sway-keyboard ] && part sway-wait; then
        g "leds_measure $mode idle $n -l -w led; leds_measure $mode cpu $((2 * n)) -l -w led"
        fetch "$mode-idle-lwled" "$mode-cpu-lwled"
    fi
    if [ $mode = sway-keyboard ] && part control; then
        g "leds_measure $mode idle $n -n -w open; leds_measure $mode cpu $n -n -w open"
        fetch "$mode-idle-nwopen" "$mode-cpu-nwopen"
    fi
    g 'desktop_stop'
done
for mode in root session; do
    part $mode || continue
    if g "desktop_start $mode"; then
        for cond in idle cpu; do
            g "leds_measure $mode $cond $n -w open; leds_measure $mode $cond $n -l -w open"
            fetch "$mode-$cond-wopen" "$mode-$cond-lwopen"
        done
        g 'desktop_stop'
    fi
done
if part udev; then
    g 'desktop_stop; for opts in "-n" "" "-l"; do
        "$TOOLS/ledkbd" -w none -b 3000 $opts >"$OUT/udev.log" &
        sleep 1.5; udevadm settle -t 10
        read -r _ _ sys node <"$OUT/udev.log"
        echo "udev, ledkbd ${opts:-(LEDs, no state of its own)}: $(udevadm info -q property "/dev/input/$node" | grep -e ^ID_INPUT -e ^LIBINPUT -e ^TAGS | xargs)"
        echo "udev, ledkbd ${opts:-(LEDs, no state of its own)}: the kernel'"'"'s LED devices: $(ls /sys/class/leds | grep "^$sys:" | xargs); EVIOCGLED NumLock: $(evtest --query "/dev/input/$node" EV_LED LED_NUML; echo $?)"
        wait
    done'
fi
echo
echo "measure-leds: took $(($(date +%s) - start)) s"
sys_shutdown
