#!/usr/bin/env bash
# Runs every benchmark and prints the performance table.
#
#   scripts/bench.sh            full run (a few minutes)
#   scripts/bench.sh --smoke    a few iterations each: checks that they run
#   scripts/bench.sh --no-vm    host figures only
#   scripts/bench.sh --vm-hpet  the VM on the clock source its kernel picks
#                               under emulation (HPET) instead of the TSC
#   scripts/bench.sh --built DIR  the programs of a RelWithDebInfo build
#                               made already (the test command's own)
#                               instead of building build-bench
#
# As root it first installs what it needs. Figures are printed, never
# judged: the last line counts the benchmarks that ran, not how fast.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
smoke=0
vm=1
# Under software emulation the guest kernel picks the HPET, an emulated
# device read by a system call; real machines read their clock in the vDSO,
# as the guest does from the TSC.
vm_append="console=ttyS0 quiet panic=-1 clocksource=tsc tsc=reliable"
built=""
while [ $# -gt 0 ]; do
    case $1 in
        --smoke) smoke=1 ;;
        --no-vm) vm=0 ;;
        --vm-hpet) vm_append="console=ttyS0 quiet panic=-1" ;;
        --built) built=${2:?bench.sh: --built needs a build folder}; shift ;;
        *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

out=$root/build-bench/results
mkdir -p "$out"
figures=$out/figures
: >"$figures"
passed=0
failed=0
skipped=0

if [ "$(id -u)" -eq 0 ]; then
    scripts/install-deps.sh || exit 1
    scripts/install-deps.sh valgrind || exit 1
fi

if [ -n "$built" ]; then
    bin=$(cd "$built" && pwd) || exit 1
else
    echo "== build"
    if ! cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/build.log" 2>&1 ||
        ! cmake --build build-bench -j"${QUARVEL_JOBS:-$(nproc)}" --target quarvel-keys fake_uinput burst_bench \
            server_bench bare_writer key_latency quarvel-remote remote_bench >>"$out/build.log" 2>&1; then
        cat "$out/build.log"
        echo "bench: 0 passed, 1 failed"
        exit 1
    fi
    bin=$root/build-bench
fi
server=$bin/quarvel-keys
stand_in=$bin/tests/fake_uinput.so

# step NAME COMMAND...: runs one benchmark, keeps its figures and its log.
step() {
    local name=$1
    shift
    echo "== $name"
    if "$@" >"$out/$name.log" 2>&1; then
        passed=$((passed + 1))
    else
        echo "$name: failed (exit $?)"
        failed=$((failed + 1))
    fi
    grep -v '^figure ' "$out/$name.log" | sed 's/^/  /'
    grep '^figure ' "$out/$name.log" >>"$figures"
}

if [ $smoke -eq 1 ]; then
    rounds=(--rounds 3 --long-rounds 1)
    startup_runs=3
    memory_runs=1
    many=20
    remote_args=(--keys 10 --messages 50 --memory-keys 100)
    vm_keys=3 vm_messages=5 vm_throughput_rounds=1 vm_rounds=(--rounds 2 --long-rounds 1) vm_limit=170
else
    rounds=(--rounds 300 --long-rounds 60)
    startup_runs=200
    memory_runs=5
    many=10000
    # Keys per second: many short rounds rather than two long ones, so that
    # two identical bare writers agree within 3 % (the A/A row).
    vm_keys=200 vm_messages=50 vm_throughput_rounds=24 vm_rounds=(--rounds 40 --long-rounds 10) vm_limit=1200
    remote_args=(--keys 1000 --messages 5000 --memory-keys 10000)
fi

step burst-host "$bin/bench/burst_bench" --label host "${rounds[@]}"
step startup "$bin/bench/server_bench" startup --runs $startup_runs -- "$server"
step memory-1 "$bin/bench/server_bench" run --runs $memory_runs --messages 1 --preload "$stand_in" -- "$server"
step memory-many "$bin/bench/server_bench" run --runs $memory_runs --messages $many --preload "$stand_in" -- "$server"
step remote "$bin/bench/remote_bench" --server "$server" --remote "$bin/quarvel-remote" --stand-in "$stand_in" \
    "${remote_args[@]}"

# heap NAME MESSAGES: one whole run under valgrind; every allocation, with
# whether it was the C library's standard-output buffer.
heap() {
    local log=$out/$1.valgrind xtree=$out/$1.xtree
    "$bin/bench/server_bench" run --label valgrind --messages "$2" --preload "$stand_in" -- \
        "$(command -v valgrind)" --log-file="$log" --xtree-memory=full \
        --xtree-memory-file="$xtree" "$server" || return 1
    local usage allocs bytes stdio
    usage=$(grep 'total heap usage' "$log") || return 1
    echo "valgrind:${usage#*==}"
    allocs=$(sed -E 's/.*usage: ([0-9,]+) allocs.*/\1/' <<<"$usage" | tr -d ,)
    bytes=$(sed -E 's/.* ([0-9,]+) bytes allocated.*/\1/' <<<"$usage" | tr -d ,)
    # Blocks allocated through stdio's own buffer set-up (inclusive count).
    stdio=$(callgrind_annotate --inclusive=yes --show=totBk "$xtree" |
        awk '/:_IO_file_doallocate$/ {gsub(",", "", $1); n += $1} END {print n + 0}')
    echo "figure heap$2.allocs $allocs"
    echo "figure heap$2.bytes $bytes"
    echo "figure heap$2.stdio_allocs $stdio"
}
if command -v valgrind >/dev/null; then
    step heap-1 heap heap-1 1
    step heap-many heap heap-many $many
else
    echo "== heap: skipped (valgrind is not installed; run as root to install it)"
    skipped=$((skipped + 1))
fi

# ---- the real kernel: Debian's, booted under qemu with its evdev and uinput ----
# vm_bench ENV_FILE: boots once; the key path against the bare writer and a
# second, identical one (how far two of the same differ), then the bursts
# against the real /dev/uinput.
vm_bench() {
    eval "$(cat "$1")"
    local init=$out/vm-init.sh console=$out/vm-console.log
    cat >"$init" <<GUEST
insmod /lib/modules/evdev.ko
insmod /lib/modules/uinput.ko
clock=\$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)
echo "guest: \$(nproc) CPUs, Linux \$(uname -r), clock source \$clock"
echo "figure vm.clock_source \$clock"
rc=0
# The key servers share the second CPU, the reader and its clients have the
# first: each server, whichever it is, then runs where the others ran.
taskset 2 /bin/quarvel-keys >/dev/null &
server=\$!
taskset 2 /bin/bare_writer 8889 &
bare=\$!
taskset 2 /bin/bare_writer 8890 &
bare2=\$!
taskset 1 /bin/key_latency --keys $vm_keys --messages $vm_messages --rounds $vm_throughput_rounds \\
    vm.program:8888 vm.bare:8889 vm.bare2:8890 || rc=1
wait \$server || rc=1
wait \$bare || rc=1
wait \$bare2 || rc=1
/bin/burst_bench --label vm --uinput ${vm_rounds[*]} || rc=1
exit \$rc
GUEST
    tests/vm/boot.sh -k "$VM_KERNEL" -b "$VM_BUSYBOX" -i "$init" -m "$VM_EVDEV" -m "$VM_UINPUT" \
        -x "$server:/bin/quarvel-keys" -x "$bin/bench/bare_writer:/bin/bare_writer" \
        -x "$bin/bench/key_latency:/bin/key_latency" -x "$bin/bench/burst_bench:/bin/burst_bench" \
        -l "$console" -t "$vm_limit" --append "$vm_append"
    local rc=$?
    tr -d '\r' <"$console" | grep -E '^(figure |guest: |key_latency |burst_bench: )'
    return $rc
}
if [ $vm -eq 1 ]; then
    [ "$(id -u)" -eq 0 ] && scripts/install-deps.sh qemu-system-x86 cpio
    if ! command -v qemu-system-x86_64 >/dev/null; then
        echo "== vm: skipped (qemu-system-x86_64 is not installed; run as root to install it)"
        skipped=$((skipped + 1))
    elif ! tests/vm/fetch.sh >"$out/vm-env" 2>"$out/vm-fetch.log"; then
        echo "== vm: skipped (no kernel to boot: $(tail -n 1 "$out/vm-fetch.log"))"
        skipped=$((skipped + 1))
    else
        step vm vm_bench "$out/vm-env"
    fi
fi

# ---- the table ----
declare -A f
while read -r _ name value; do f[$name]=$value; done <"$figures"
f[host.clock_source]=$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null)
# fmt NAME [DECIMALS]: one decimal by default, none from 10000 up.
fmt() {
    [ -n "${f[$1]:-}" ] || { printf "n/a"; return; }
    local d=${2:-}
    [ -n "$d" ] || d=$(awk -v v="${f[$1]}" 'BEGIN { print (v >= 10000 ? 0 : 1) }')
    printf "%.${d}f" "${f[$1]}"
}
div() {
    if [ -n "${f[$1]:-}" ] && [ -n "${f[$2]:-}" ]; then
        awk -v a="${f[$1]}" -v b="${f[$2]}" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f", a / b }'
    else printf "n/a"; fi
}

echo
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs, Linux $(uname -r)"
[ $smoke -eq 1 ] && echo "(smoke run: too few iterations for the figures to mean anything)"
echo
echo "| measure | quarvel-keys | floor | ratio | goal |"
echo "|---|---|---|---|---|"
for where in host vm; do
    [ -n "${f[$where.burst.ordinary.ratio]:-}" ] || continue
    [ $where = host ] && node=/dev/null || node=/dev/uinput
    # The floor is the writes and the clock reads that the behaviour
    # requires (the bare loop's clocked form); the ratio against the writes
    # alone stands beside it.
    for burst in "ordinary 2006 1002" "long 20006 10002"; do
        read -r b writes reads <<<"$burst"
        [ $b = ordinary ] && what="ordinary burst" || what="long press"
        echo "| $where: $what, $writes writes to $node, µs (median of ${f[$where.burst.$b.rounds]}) | $(fmt $where.burst.$b.program_us) | $(fmt $where.burst.$b.clocked_us) (bare loop, writes and $reads clock reads); $(fmt $where.burst.$b.bare_us) (writes only) | $(fmt $where.burst.$b.ratio_clocked 3); $(fmt $where.burst.$b.ratio 3) (writes only) | ≤ 1.05 |"
    done
    echo "| $where: one clock read, ns; one bare write, ns (${f[$where.clock_source]:-}) | $(fmt $where.burst.clock_read_ns) | $(fmt $where.burst.write_ns) | $(awk -v c="${f[$where.burst.clock_read_ns]}" -v w="${f[$where.burst.write_ns]}" 'BEGIN { printf "%.3f", 1 + 1002 * c / (2006 * w) }') (clock reads alone, predicted); $(fmt $where.burst.ordinary.clocked_ratio 3) (measured: clocked loop / writes only) | |"
done
if [ -n "${f[vm.program.latency.median_us]:-}" ]; then
    echo "| vm: send to release at evdev, median µs (${f[vm.program.latency.keys]} keys each, turn about) | $(fmt vm.program.latency.median_us) | $(fmt vm.bare.latency.median_us) (bare writer) | $(div vm.program.latency.median_us vm.bare.latency.median_us) | ≤ 1.05 |"
    echo "| vm: send to release at evdev, p99 µs | $(fmt vm.program.latency.p99_us) | $(fmt vm.bare.latency.p99_us) (bare writer) | $(div vm.program.latency.p99_us vm.bare.latency.p99_us) | ≤ 1.05 |"
    echo "| vm: keys per second, ${f[vm.program.throughput.messages]} messages in one send, first to last release (${f[vm.program.throughput.rounds]} rounds turn about; median; ratio: median of the rounds' ratios) | $(fmt vm.program.throughput.keys_per_s) | $(fmt vm.bare.throughput.keys_per_s) (bare writer) | $(fmt vm.program.throughput.per_vm.bare 3) | ≥ 0.95 |"
    if [ -n "${f[vm.bare2.throughput.keys_per_s]:-}" ]; then
        echo "| vm: A/A, a second identical bare writer in the same rounds: keys per second; send to release, median µs | $(fmt vm.bare2.throughput.keys_per_s); $(fmt vm.bare2.latency.median_us) | $(fmt vm.bare.throughput.keys_per_s); $(fmt vm.bare.latency.median_us) (bare writer) | $(fmt vm.bare2.throughput.per_vm.bare 3); $(div vm.bare2.latency.median_us vm.bare.latency.median_us) | 0.97 to 1.03 |"
    fi
fi
echo "| host: start-up, exec to port accepting, µs (median; p90, max of $startup_runs) | $(fmt host.startup.median_us) ($(fmt host.startup.p90_us); $(fmt host.startup.max_us)) | | | < 5000 |"
echo "| host: peak resident memory after 1 → $many messages, KiB (median of $memory_runs) | $(fmt host.run1.peak_rss_kib 0) → $(fmt host.run$many.peak_rss_kib 0) | | $(div host.run$many.peak_rss_kib host.run1.peak_rss_kib) | flat |"
echo "| host: of which anonymous at exit (heap, stack, data), KiB | $(fmt host.run1.anon_kib 0) → $(fmt host.run$many.anon_kib 0) | | $(div host.run$many.anon_kib host.run1.anon_kib) | flat |"
if [ -n "${f[remote.remote.latency.median_us]:-}" ]; then
    echo "| host: one key until sent, through quarvel-remote (WebSocket to TCP acknowledgement), median µs (${f[remote.latency.keys]} keys) | $(fmt remote.remote.latency.median_us) | $(fmt remote.direct.latency.median_us) (held direct connection) | +$(awk -v a="${f[remote.remote.latency.median_us]}" -v b="${f[remote.direct.latency.median_us]}" 'BEGIN { printf "%.1f", a - b }') µs | ≤ +1000 µs |"
    echo "| host: one key until sent, through quarvel-remote, p99 µs | $(fmt remote.remote.latency.p99_us) | $(fmt remote.direct.latency.p99_us) (held direct connection) | | |"
    echo "| host: keys per second until typed, ${f[remote.messages]} keys, through quarvel-remote (48 unanswered at a time) | $(fmt remote.remote.keys_per_s) | $(fmt remote.direct.keys_per_s) (held direct connection, all at once) | $(div remote.remote.keys_per_s remote.direct.keys_per_s) | ≥ 0.9 |"
    echo "| host: quarvel-remote resident memory, start → after ${f[remote.memory_keys]} keys (peak), KiB | $(fmt remote.rss_start_kib 0) → $(fmt remote.rss_end_kib 0) ($(fmt remote.rss_peak_kib 0)) | | $(div remote.rss_end_kib remote.rss_start_kib) | flat |"
fi
if [ -n "${f[heap1.allocs]:-}" ]; then
    echo "| host: heap allocations over a run, 1 → $many messages | $(fmt heap1.allocs 0) ($(fmt heap1.bytes 0) B) → $(fmt heap$many.allocs 0) ($(fmt heap$many.bytes 0) B); stdout buffer: $(fmt heap1.stdio_allocs 0) → $(fmt heap$many.stdio_allocs 0) | | | stdout buffer only |"
fi
echo
echo "bench: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
