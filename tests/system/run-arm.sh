#!/usr/bin/env bash
# Test stage "system-arm": the ARM packages as a user installs them, on a
# booted Debian 12 (system-arm-trixie: Debian 13) under qemu-system-aarch64
# -M virt (systemd as PID 1, Debian's own arm64 kernels), with the same checks as the amd64 stage
# (tests/system/run.sh --config CONFIG), the systems side by side:
#   arm64      the arm64 package on Debian's arm64 kernel (4K pages), cortex-a72
#              (Raspberry Pi OS 64-bit on a Pi 3, 4, Zero 2 W)
#   armhf      the armhf package (the static ARMv6 program) on an armhf
#              userland, Debian's armhf systemd as PID 1 on the arm64
#              kernel's 32-bit compat, cortex-a72 (Raspberry Pi OS 32-bit on a Pi 4)
#   arm64-16k  the arm64 package on Debian's 16K-page arm64 kernel, cortex-a76
#              (a Pi 5 on 64-bit Raspberry Pi OS, its default kernel's page size).
#              Debian 12's armhf userland does not boot on that kernel (the
#              dynamic loader refuses its libraries' 4K layout, systemd as
#              PID 1 first), which is why a 32-bit system on a Pi 5 runs a
#              4K kernel: the armhf system above.
# Ends with "system-arm: N passed, N failed" (or system-arm-trixie); exits
# 77 where it cannot run.
#
#   tests/system/run-arm.sh                  all three
#   tests/system/run-arm.sh --mutant NAME    a broken copy, which must fail:
#       deny-recv  the unit's filter denies recv, which the 32-bit ARM program
#                  calls (amd64 and arm64 have only recvfrom): on armhf
#       page4k     the aarch64 program linked for 4K pages: on arm64-16k
#       fixed-wait the first burst 100 ms after udev's record: on armhf (the busy checks)
#   --configs "arm64 armhf"                  only these systems (run.sh's configs)
#   --release trixie                         the same three on Debian 13: stage
#                                            system-arm-trixie, each system with
#                                            run.sh's shorter set (--short, the
#                                            install and main boots), as Debian
#                                            12's arm64 system and Debian 13's
#                                            amd64 one run everything else
#
# On a machine with fewer than 4 CPUs every system runs the shorter set,
# and the closing line says so.
#
# The root file systems (one arm64 for both arm64 kernels, one armhf) are
# made once per cache by tests/system/rootfs.sh, through qemu-user; the
# guests' consoles and logs are in build-system-CONFIG/, each system's whole
# output in build-system-arm/CONFIG.log.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
start=$(date +%s%N)
mutant=""
configs=""
release=bookworm
while [ $# -gt 0 ]; do
    case $1 in
        --mutant) mutant=$2; shift 2 ;;
        --configs) configs=$2; shift 2 ;;
        --release) release=$2; shift 2 ;;
        *) echo "system-arm: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -z "$configs" ]; then
    case $mutant in
        "") configs="arm64 armhf arm64-16k" ;;
        deny-recv) configs=armhf ;;
        page4k) configs=arm64-16k ;;
        fixed-wait) configs=armhf ;;
        *) echo "system-arm: unknown mutant $mutant (deny-recv, page4k, fixed-wait)" >&2; exit 2 ;;
    esac
fi
name=system-arm suffix=""
[ $release = bookworm ] || { name=system-arm-$release suffix=-$release; }
out=$root/build-$name${mutant:+-$mutant}
mkdir -p "$out"
seconds() { awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }'; }
[ -z "$mutant" ] || echo "$name: mutant $mutant on $configs: the stage must fail"

# What each system adds to the others: the arm64 system runs every boot
# and check but the busy ones; the armhf one (the program a Pi Zero runs,
# the slowest board) runs the busy checks, the first keys with every CPU
# busy, in place of the socket's bursts and the upgrade from the service
# before the socket (the same systemd, the same kernel, which the arm64
# system proves), and leaves out the static node's boot (the same udev and
# systemd mechanics); the 16K one boots the installed system once more and
# checks the keys, stop and kill.
few_cpus=0
[ "$(nproc)" -ge 4 ] || few_cpus=1
options() {
    if [ $release != bookworm ] || [ $few_cpus = 1 ]; then
        opts=(--boots "install main" --short)
        return
    fi
    case $1 in
        armhf) opts=(--boots "install main" --load busy) ;;
        arm64-16k) opts=(--boots "install main" --short) ;;
        *) opts=(--load socket) ;;
    esac
}
# Each guest keeps 2 host CPUs busy; where CPUs are short the systems take
# turns, as emulated CPUs that share a core miss the clients' time limits
# (and one host thread for a guest's two CPUs was too slow for libinput:
# it lost a key of a long press's burst). A second guest for part of the
# load checks (run.sh --load-apart) made the arm64 and armhf systems take
# 870 and 930 s on 4 CPUs where one took 1158 and 1243 s on 2: more CPU
# time in all, which the test command, bound by its total, pays for.
slots=$(($(nproc) / 2))
[ $slots -ge 1 ] || slots=1
pids=()
running=0
for c in $configs; do
    if [ $running -ge $slots ]; then
        wait -n
        running=$((running - 1))
    fi
    options "$c"
    bash tests/system/run.sh --config "$c" --release $release ${mutant:+--mutant "$mutant"} ${opts[@]+"${opts[@]}"} \
        >"$out/$c.log" 2>&1 &
    pids+=($!)
    running=$((running + 1))
done
passed=0 failed=0 skipped=0
i=0
for c in $configs; do
    wait "${pids[$i]}"
    rc=$?
    i=$((i + 1))
    echo "== $name: $c"
    cat "$out/$c.log"
    line=$(grep -E "^system-$c$suffix: [0-9]+ passed, [0-9]+ failed" "$out/$c.log" | tail -n 1)
    if [ $rc -eq 77 ]; then
        skipped=$((skipped + 1))
        why=$(sed -n "s/^system-$c$suffix: skipped: //p" "$out/$c.log" | tail -n 1)
    elif [ -n "$line" ]; then
        p=$(sed 's/.*: \([0-9]*\) passed.*/\1/' <<<"$line")
        f=$(sed 's/.* \([0-9]*\) failed.*/\1/' <<<"$line")
        [ $rc -eq 0 ] || [ "$f" -gt 0 ] || f=1
        passed=$((passed + p))
        failed=$((failed + f))
    else
        failed=$((failed + 1))
    fi
done
echo
echo "$name: figures (boot: host seconds to the guest up; the socket's bursts and latency):"
for c in $configs; do
    grep -E "^system-$c$suffix: (boot |socket figures|seconds per step|stage took)" "$out/$c.log" | sed 's/^/    /'
done
echo "$name: stage took $(seconds) s on $(nproc) host CPUs, $slots system(s) at a time"
# The test command's closing lines are the stages' own: the note goes there.
short_note=""
[ $few_cpus = 0 ] || [ $release != bookworm ] ||
    short_note=" (the shorter set on every system, as the host has fewer than 4 CPUs)"
if [ $skipped -gt 0 ] && [ $passed -eq 0 ] && [ $failed -eq 0 ]; then
    echo "$name: skipped: ${why:-cannot run here}"
    exit 77
fi
echo "$name: $passed passed, $failed failed${skipped:+$([ $skipped -gt 0 ] && echo ", $skipped skipped")}${short_note}"
[ $failed -eq 0 ]
