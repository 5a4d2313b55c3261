#!/usr/bin/env bash
# The ARM stage: the 32-bit ARM builds, each with a 32-bit and a 64-bit time_t.
#  1. the whole end-to-end suite against the dynamic armhf build under
#     qemu-arm, with the stand-in cross-built and preloaded in the guest;
#  2. the static ARMv6 build on an emulated ARMv6 processor (arm1176):
#     start-up, the device failure path on a host without uinput;
#  3. the static ARMv6 build on an emulated Raspberry Pi Zero running
#     Debian's Raspberry Pi kernel, checked from inside the guest.
# Ends with "arm: N passed, N failed[, N skipped]".
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/vm/tally.sh
root=$(pwd)
# The stage's CPUs (tests/stages.cmake), else the machine's: one build at a time.
jobs=${QUARVEL_JOBS:-$(nproc)}
out=$root/build-test/arm
passed=0
failed=0
# expect_same LABEL GOT WANT: one check, counted and shown.
expect_same() {
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
        echo "$1 $2"
    else
        failed=$((failed + 1))
        echo "$1: expected '$3', found '$2'"
    fi
}
skipped=0
start_s=$(date +%s)

finish() {
    echo "arm stage took $(($(date +%s) - start_s)) s"
    if [ $skipped -gt 0 ]; then
        echo "arm: $passed passed, $failed failed, $skipped skipped"
    else
        echo "arm: $passed passed, $failed failed"
    fi
    [ $failed -eq 0 ]
    exit
}

cross_packages=(g++-arm-linux-gnueabi g++-arm-linux-gnueabihf qemu-user-static)
if ! scripts/install-deps.sh "${cross_packages[@]}" build-essential cmake libgtest-dev; then
    echo "arm: skipped: the cross compilers and qemu-user-static are missing (run as root to install them)"
    exit 77
fi
qemu_arm=$(command -v qemu-arm-static)
mkdir -p "$out"

# build NAME TARGET CMAKE_ARGS...: configures and builds TARGET into $out/NAME.
build() {
    local name=$1 target=$2
    shift 2
    if cmake --fresh -S . -B "$out/$name" -DQUARVEL_WERROR=ON "$@" >"$out/$name.log" 2>&1 &&
        cmake --build "$out/$name" -j"$jobs" --target "$target" >>"$out/$name.log" 2>&1; then
        return 0
    fi
    cat "$out/$name.log"
    echo "arm: build $name failed"
    failed=$((failed + 1))
    return 1
}

echo "== arm: builds"
build host server_test -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo || finish
for width in 32 64; do
    time64=OFF
    [ $width = 64 ] && time64=ON
    build armhf-time$width all -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DQUARVEL_TIME64=$time64 || finish
    build armv6-time$width all -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake -DQUARVEL_TIME64=$time64 \
        -DBUILD_TESTING=OFF || finish
done
server_test=$out/host/tests/server_test

# Adds the passes and failures of one GoogleTest run's output to the totals;
# a run that printed no summary (a crash) counts as one failure.
gtest_tally() {
    local log=$1 ok bad
    ok=$(grep -cE '^\[       OK \] ' "$log")
    bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log")
    if ! grep -qE '^\[  PASSED  \] |^\[  FAILED  \] [0-9]+ tests?, listed below' "$log"; then
        bad=$((bad + 1))
    fi
    passed=$((passed + ok))
    failed=$((failed + bad))
    [ "$bad" -eq 0 ]
}

# gtest_report LABEL LOG: counts a test run and says how it went.
gtest_report() {
    if gtest_tally "$2"; then
        echo "$1: $(grep -E '^\[  PASSED  \] ' "$2")"
    else
        grep -E -A20 'Failure|^\[  FAILED  \]' "$2" | head -n 80
        echo "$1: failed"
    fi
}

# ---- 1: the whole end-to-end suite on the armhf build ----
# qemu-user hands the environment, LD_PRELOAD included, to the guest, whose
# own loader then preloads the armhf stand-in; -L lets the guest find
# Debian's armhf libraries. The records are decoded by the target's layout.
echo "== arm 1: end-to-end suite, armhf build under qemu-arm"
# Each width really reaches the C library by its own names: the 64-bit build
# calls the time64 entry points, which the stand-in answers as well.
for width in 32 64; do
    imports=$(arm-linux-gnueabihf-nm -D --undefined-only "$out/armhf-time$width/quarvel-keys" |
        grep -Eo '(__ioctl_time64|__gettimeofday64|__nanosleep64|ioctl|gettimeofday|nanosleep)@' |
        LC_ALL=C sort | tr -d '@' | tr '\n' ' ')
    want="gettimeofday ioctl nanosleep "
    [ $width = 64 ] && want="__gettimeofday64 __ioctl_time64 __nanosleep64 "
    expect_same "armhf, $width-bit time_t: calls" "$imports" "$want"
done

pids=()
for width in 32 64; do
    build_dir=$out/armhf-time$width
    QUARVEL_LAUNCHER="$qemu_arm -L /usr/arm-linux-gnueabihf" \
        QUARVEL_SERVER=$build_dir/quarvel-keys \
        QUARVEL_STAND_IN=$build_dir/tests/fake_uinput.so \
        QUARVEL_EVENT_WORD=4 \
        "$server_test" >"$out/suite-time$width.log" 2>&1 &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
for width in 32 64; do
    gtest_report "armhf, $width-bit time_t" "$out/suite-time$width.log"
done

# ---- 2: the static ARMv6 build on an ARMv6 processor ----
# No stand-in reaches a static program: it meets the host's real, missing
# /dev/uinput, which the suite's "no device node" case describes exactly.
echo "== arm 2: static ARMv6 build under qemu-arm -cpu arm1176"
armv6_cases=server.port_held_without_reuseport
armv6_cases+=:cases/server_run.console_and_status/no_device_node
armv6_cases+=:cases/server_run.console_and_status/sigint_before_serving
hide_uinput=()
if [ -e /dev/uinput ]; then
    # The program must not make a device on this machine: give it a /dev
    # without the node.
    hide_uinput=(unshare --mount sh -c 'mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && exec "$@"' sh)
fi
for width in 32 64; do
    log=$out/armv6-time$width.log
    QUARVEL_LAUNCHER="$qemu_arm -cpu arm1176" \
        QUARVEL_SERVER=$out/armv6-time$width/quarvel-keys \
        ${hide_uinput[@]+"${hide_uinput[@]}"} "$server_test" --gtest_filter="$armv6_cases" >"$log" 2>&1
    gtest_report "static ARMv6, $width-bit time_t" "$log"
done
# The build attributes of the whole static program: ARMv6 with VFPv2.
for width in 32 64; do
    attributes=$(readelf -A "$out/armv6-time$width/quarvel-keys" | grep -E 'Tag_(CPU|FP)_arch:' | tr '\n' ' ' | tr -s ' ')
    expect_same "static ARMv6, $width-bit time_t: build attributes" "$attributes" " Tag_CPU_arch: v6 Tag_FP_arch: VFPv2 "
done
# For the record: Debian's armhf C library is ARMv7 code.
{
    timeout 20 unshare --net "$qemu_arm" -cpu arm1176 -L /usr/arm-linux-gnueabihf \
        "$out/armhf-time32/quarvel-keys" >"$out/armhf-on-armv6.log" 2>&1 </dev/null
    armhf_status=$?
} 2>/dev/null
echo "(for the record: the armhf build without a sysroot on arm1176 ends with status $armhf_status:" \
    "$(grep -o 'uncaught target signal.*' "$out/armhf-on-armv6.log" | head -n 1))"

# ---- 3: the static ARMv6 build on an emulated Raspberry Pi Zero ----
# Debian's own Raspberry Pi kernel (armel), its evdev and uinput modules and
# a static busybox, in an initramfs with the kernel-side checks of the
# real-kernel stage. Facts of qemu's raspi0 board: 512 MiB and one CPU, no
# power-management block (its driver must not probe, or the kernel panics),
# and no way to power off: boot.sh ends qemu at the guest's end marker.
echo "== arm 3: static ARMv6 build on an emulated Raspberry Pi Zero"
pizero() {
    local needed=() vars dtb
    command -v qemu-system-arm >/dev/null || needed+=(qemu-system-arm)
    command -v cpio >/dev/null || needed+=(cpio)
    if [ ${#needed[@]} -gt 0 ] && ! scripts/install-deps.sh "${needed[@]}"; then
        echo "arm 3: skipped: ${needed[*]} not installed (run as root to install)"
        skipped=$((skipped + 1))
        return
    fi
    if [ "$(id -u)" -eq 0 ]; then
        if ! vars=$(tests/vm/fetch.sh --arch armel --kernel linux-image-rpi --cache "$out/cache"); then
            echo "arm 3: could not fetch Debian's Raspberry Pi kernel and busybox"
            failed=$((failed + 1))
            return
        fi
    elif ! vars=$(tests/vm/fetch.sh --arch armel --kernel linux-image-rpi --cache "$out/cache" --offline 2>/dev/null); then
        echo "arm 3: skipped: Debian's Raspberry Pi kernel is not in $out/cache (run as root once to fetch it)"
        skipped=$((skipped + 1))
        return
    fi
    eval "$vars"
    dtb=$VM_KDIR/usr/lib/linux-image-$VM_KVER/bcm2835-rpi-zero.dtb

    mkdir -p "$out/tools"
    for tool in evcheck keyclient; do
        if ! arm-linux-gnueabi-gcc -std=gnu11 -static -O2 -march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp \
            -Wall -Wextra -Werror -o "$out/tools/$tool" "tests/vm/$tool.c"; then
            echo "arm 3: $tool did not build"
            failed=$((failed + 1))
            return
        fi
    done

    # The limit only ends a guest that hangs: alone the checks take about 75 s
    # of its uptime, but its one emulated core beside the other stages'
    # compilers once needed more than 400 s.
    local log=$out/pizero-console.log rc
    tests/vm/boot.sh -k "$VM_KERNEL" -b "$VM_BUSYBOX" -i tests/arm/pizero.sh -l "$log" -t 900 \
        -f tests/vm/checks.sh:/test/checks.sh -f src/keyboard/pacing.cpp:/test/pacing.cpp \
        -f "$out/armv6-time32/quarvel-keys:/bin/quarvel-keys-time32" \
        -f "$out/armv6-time64/quarvel-keys:/bin/quarvel-keys-time64" \
        -f "$out/tools/evcheck" -f "$out/tools/keyclient" -m "$VM_EVDEV" -m "$VM_UINPUT" \
        --qemu qemu-system-arm --machine "-M raspi0" --qemu-arg -dtb --qemu-arg "$dtb" \
        --append "console=ttyAMA0 quiet panic=-1 rdinit=/init initcall_blacklist=bcm2835_pm_driver_init"
    rc=$?

    guest_tally "arm 3" "$log" "$out/pizero-checks.log" "$rc" "guest: all checks done"
    guest_events "Pi Zero" "$out/pizero-checks.log"
}
pizero

finish
