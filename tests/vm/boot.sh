#!/usr/bin/env bash
# Boots a kernel and an initramfs under qemu (software emulation), streams the
# serial console to a log and ends when the guest prints its end marker,
# powers off, or the time limit runs out.
#
#   tests/vm/boot.sh -k KERNEL -r INITRAMFS [-l LOG] [-t SECONDS] [-e MARKER]
#       [-v] [--qemu BIN] [--machine "ARGS"] [--append "CMDLINE"]
#       [--qemu-arg ARG]...
#   tests/vm/boot.sh -k KERNEL -b BUSYBOX -i SCRIPT [initramfs.sh options] ...
#
#   -r INITRAMFS  a ready image; or build one from -b/-i/-f/-x/-m (initramfs.sh)
#   -l LOG        console log (default build-vm/console.log)
#   -t SECONDS    time limit (default 170)
#   -e MARKER     end marker printed by the guest (default "quarvel-vm-end")
#   -v            copy the console to standard output as it comes
#   --qemu BIN    default qemu-system-x86_64
#   --machine     default "-smp 2 -m 512"
#   --append      default "console=ttyS0 quiet panic=-1"
#
# Exit status: the guest script's status when the marker "MARKER rc=N" shows,
# 124 when the time limit ran out, 125 when qemu ended without the marker.
# Prints "boot: ..." with the time taken on standard error.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

kernel="" initrd="" log=$root/build-vm/console.log limit=170 marker=quarvel-vm-end
verbose=0 qemu=qemu-system-x86_64 machine="-smp 2 -m 512"
append="console=ttyS0 quiet panic=-1"
qemu_args=() build_args=()
while [ $# -gt 0 ]; do
    case $1 in
        -k) kernel=$2; shift 2 ;;
        -r) initrd=$2; shift 2 ;;
        -l) log=$2; shift 2 ;;
        -t) limit=$2; shift 2 ;;
        -e) marker=$2; build_args+=(-e "$2"); shift 2 ;;
        -v) verbose=1; shift ;;
        -b|-i|-f|-x|-m) build_args+=("$1" "$2"); shift 2 ;;
        --qemu) qemu=$2; shift 2 ;;
        --machine) machine=$2; shift 2 ;;
        --append) append=$2; shift 2 ;;
        --qemu-arg) qemu_args+=("$2"); shift 2 ;;
        *) echo "boot.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$kernel" ] || { echo "boot.sh: -k KERNEL is required" >&2; exit 2; }
mkdir -p "$(dirname "$log")"
: >"$log"
if [ -z "$initrd" ]; then
    # An image of its own, so that boots in parallel do not meet.
    mkdir -p "$root/build-vm"
    initrd=$(mktemp "$root/build-vm/initramfs.XXXXXX")
    trap 'rm -f "$initrd"' EXIT
    "$here/initramfs.sh" -o "$initrd" "${build_args[@]}" || exit 2
fi

start=$(date +%s%N)
# shellcheck disable=SC2086
"$qemu" $machine -nographic -monitor none -no-reboot \
    -kernel "$kernel" -initrd "$initrd" -append "$append" \
    ${qemu_args[@]+"${qemu_args[@]}"} </dev/null >"$log" 2>&1 &
qemu_pid=$!

tail_pid=""
if [ $verbose -eq 1 ]; then
    tail -n +1 -f "$log" --pid=$qemu_pid &
    tail_pid=$!
fi

elapsed_ms() { echo $((($(date +%s%N) - start) / 1000000)); }
elapsed() { local ms; ms=$(elapsed_ms); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
result=125
seen=0
while kill -0 $qemu_pid 2>/dev/null; do
    if grep -qa "^$marker rc=" "$log"; then
        seen=1
        # Give poweroff a moment, then end qemu ourselves.
        for _ in $(seq 50); do kill -0 $qemu_pid 2>/dev/null || break; sleep 0.1; done
        break
    fi
    if [ "$(elapsed_ms)" -gt $((limit * 1000)) ]; then
        result=124
        break
    fi
    sleep 0.2
done
kill $qemu_pid 2>/dev/null
wait $qemu_pid 2>/dev/null
[ -z "$tail_pid" ] || { sleep 0.2; kill $tail_pid 2>/dev/null; wait $tail_pid 2>/dev/null; }

if [ $seen -eq 1 ] || grep -qa "^$marker rc=" "$log"; then
    result=$(grep -a "^$marker rc=" "$log" | tail -n 1 | tr -d '\r' | sed 's/.*rc=//')
    echo "boot: guest finished after $(elapsed) s (rc $result)" >&2
elif [ $result -eq 124 ]; then
    echo "boot: time limit of $limit s reached, qemu stopped" >&2
else
    echo "boot: qemu ended after $(elapsed) s without the end marker" >&2
fi
exit "$result"
