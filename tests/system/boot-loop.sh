#!/usr/bin/env bash
# By hand, not a stage: boots the cached system image of tests/system/run.sh
# again and again under one or more machine variants, to measure how often
# its kernel fails early in its boot. Each boot gets a fresh copy of the
# disk, waits for the guest to be up, runs a few seconds of load in it
# (CPU, memory, files), powers it off and sorts the console log. One line
# per boot, then per variant (a boot with an oops that led to a panic counts
# in both; a hang: not up within SYS_BOOT_LIMIT, default 300 s, no panic):
#   "VARIANT: N boots, U up, P panics, O oopses, B bugs, H hangs,
#    up median S s, load rounds median R"
# (the rounds: how many times the guest made a small gzip file of random
# bytes and listed a folder in the load's seconds, a measure of its speed).
#
#   tests/system/boot-loop.sh [--release SUITE] [--boots N] [--jobs J]
#                             [--load SECONDS] [VARIANT...]
# Variants (default: stage):
#   stage      the PC machine of tests/system/run.sh with a host thread per
#              emulated CPU (qemu's default): Debian 12's system stage, and
#              Debian 13's before its kernel's panics
#   single     the same with single-threaded TCG (one host thread for both
#              emulated CPUs): Debian 13's system stage since
#   no-tsc     stage, without clocksource=tsc tsc=reliable
#   max        stage, -cpu max
#   nehalem    stage, -cpu Nehalem
#   no-cx16    stage, -cpu qemu64,-cx16
#   smp1       stage, one emulated CPU
# Consoles of the boots that were not clean stay in build-boot-loop/VARIANT/.
# Needs the root file system in the cache (run tests/system/run.sh for the
# release once); VM_CACHE as for the stages.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 2
root=$(pwd)
release=trixie boots=20 jobs=4 load=5
variants=()
while [ $# -gt 0 ]; do
    case $1 in
        --release) release=$2; shift 2 ;;
        --boots) boots=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --load) load=$2; shift 2 ;;
        -*) echo "boot-loop: unknown option $1" >&2; exit 2 ;;
        *) variants+=("$1"); shift ;;
    esac
done
[ ${#variants[@]} -gt 0 ] || variants=(stage)
vars=$(tests/system/rootfs.sh --release "$release" --arch amd64 --offline) ||
    { echo "boot-loop: the $release amd64 root file system is not in the cache (run tests/system/run.sh --release $release once)" >&2; exit 2; }
eval "$vars"
export SYS_IMAGE SYS_KERNEL SYS_INITRD SYS_CONSOLE
SYS_BOOT_LIMIT=${SYS_BOOT_LIMIT:-300}
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh
# The PC's machine in tests/system/run.sh.
stage_qemu="qemu-system-x86_64 -machine q35 -cpu qemu64"
stage_append="clocksource=tsc tsc=reliable"

# VARIANT -> qemu, append, smp
machine() {
    local q=$stage_qemu a=$stage_append s=2
    case $1 in
        stage) ;;
        single) q="$stage_qemu -accel tcg,thread=single" ;;
        no-tsc) a="" ;;
        max) q="qemu-system-x86_64 -machine q35 -cpu max" ;;
        nehalem) q="qemu-system-x86_64 -machine q35 -cpu Nehalem" ;;
        no-cx16) q="qemu-system-x86_64 -machine q35 -cpu qemu64,-cx16" ;;
        smp1) s=1 ;;
        *) return 1 ;;
    esac
    printf '%s\n%s\n%s\n' "$q" "$a" "$s"
}

# A boot: its result word and seconds to up on one line of FILE.
one_boot() { # VARIANT I DIR
    local variant=$1 i=$2 dir=$3 m disk log up=0 word rounds=-
    mapfile -t m < <(machine "$variant")
    SYS_QEMU=${m[0]} SYS_APPEND=${m[1]} SYS_SMP=${m[2]}
    disk=$dir/disk-$i.img log=$dir/console-$i.log
    sys_disk "$disk"
    if sys_boot "$disk" "$log" 2>"$dir/boot-$i.err"; then
        up=1
        # Load on both CPUs for a few seconds: the slab allocator, the
        # scheduler's clock and the timer interrupt all busy.
        # The rounds of the file job: how fast the guest runs.
        rounds=$(SYS_CTL_LIMIT=$((load + 120)) sys_ctl 2>/dev/null <<EOF
for c in 1 2; do timeout $load sh -c 'while :; do :; done' & done
echo 0 >/tmp/load.n
timeout $load sh -c 'n=0; while :; do head -c 100000 /dev/urandom | gzip -1 >/tmp/load.gz; ls /usr/share/doc >/dev/null; n=\$((n + 1)); echo \$n >/tmp/load.n; done'
wait
cat /tmp/load.n; rm -f /tmp/load.gz /tmp/load.n
EOF
        )
        rounds=$(printf '%s\n' "$rounds" | grep -E '^[0-9]+$' | tail -n 1)
        sys_shutdown
    else
        sys_kill
    fi
    rm -f "$disk"
    # An oops that the kernel survives, or the one before its panic.
    local panic=0 oops=0 bug=0
    grep -qa 'Kernel panic' "$log" && panic=1
    grep -qaE 'Oops|general protection' "$log" && oops=1
    grep -qa 'BUG:' "$log" && bug=1
    word=up
    if [ $panic = 1 ]; then word=panic
    elif [ $oops = 1 ]; then word=oops
    elif [ $bug = 1 ]; then word=bug
    elif [ $up = 0 ]; then word=hang
    fi
    # Clean boots' consoles are not kept.
    [ $word = up ] && rm -f "$log" "$log.qemu" "$dir/boot-$i.err"
    echo "$i $up $panic $oops $bug ${SYS_BOOT_SECONDS:--} ${rounds:--}" >>"$dir/results"
    echo "$variant boot $i: $word$([ $up = 1 ] && echo ", up in $SYS_BOOT_SECONDS s, $rounds load rounds")"
}

for variant in "${variants[@]}"; do
    machine "$variant" >/dev/null || { echo "boot-loop: unknown variant $variant" >&2; exit 2; }
done
status=0
for variant in "${variants[@]}"; do
    dir=$root/build-boot-loop/$variant
    rm -rf "$dir"
    mkdir -p "$dir"
    : >"$dir/results"
    echo "boot-loop: $variant: $(machine "$variant" | paste -sd'|') ($boots boots, $jobs at a time, kernel ${SYS_KVER})"
    for i in $(seq 1 "$boots"); do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
        one_boot "$variant" "$i" "$dir" &
    done
    wait
    r=$dir/results
    n=$(wc -l <"$r")
    median() { # COLUMN: the median of the up boots' figures
        awk -v c="$1" '$2 == 1 && $c != "-" { print $c }' "$r" | sort -n |
            awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    }
    u=$(awk '$2 == 1' "$r" | wc -l) p=$(awk '$3 == 1' "$r" | wc -l)
    o=$(awk '$4 == 1' "$r" | wc -l) b=$(awk '$5 == 1' "$r" | wc -l)
    h=$(awk '$2 == 0 && $3 == 0' "$r" | wc -l)
    echo "$variant: $n boots, $u up, $p panics, $o oopses, $b bugs, $h hangs, up median $(median 6) s, load rounds median $(median 7)"
    for f in "$dir"/console-*.log; do
        [ -e "$f" ] || continue
        grep -aE -m 3 'Kernel panic|Oops|general protection|BUG:|RIP:' "$f" | sed "s|^|    ${f##*/}: |"
    done
    [ $((p + o + b + h)) -eq 0 ] || status=1
done
exit $status
