#!/usr/bin/env bash
# The arm64 stage: the 64-bit ARM build, and the static ARMv6 program on
# 64-bit ARM kernels (a Pi 3, 4 or 5 booting a 64-bit kernel, whatever its
# userland).
#  0. every build type of both programs, and the guest's checker and client:
#     load segments that fit 4K, 16K and 64K pages (readelf -l); the aarch64
#     program needs only the C library, no newer than Debian 12's;
#  1. the whole end-to-end suite against the aarch64 build under
#     qemu-aarch64, with the stand-in cross-built and preloaded in the guest;
#  2. the kernel-side checks of tests/vm/checks.sh under qemu-system-aarch64
#     (-M virt), from inside the guest, for the aarch64 program with a 64-bit
#     checker and client, then the static ARMv6 program (Release) with
#     32-bit ones:
#       a/b. on Debian's own arm64 kernel (4K pages, cortex-a72: a Pi 4),
#            where the ARMv6 program runs as a 32-bit task through the
#            kernel's compat layer;
#       c.   on Debian's 16K-page arm64 kernel (cortex-a76: a Pi 5).
#     The two boots run side by side.
#
#   scripts/test-arm64.sh                  the stage
#   scripts/test-arm64.sh --mutant NAME    the same with a broken ARMv6 program,
#                                          which must fail it:
#       page4k    linked for 4K pages only (fails 0 and 2c)
#       record24  writes 24-byte records, the 64-bit kernel's layout (fails 2b)
#
# Builds and logs are under build-test/arm64/ (consoles: console-4k.log,
# console-16k.log), a mutant's under build-test/arm64/mutant-NAME/. As root it installs what it needs and fetches the
# kernels with tests/vm/fetch.sh; otherwise, where either is missing, it says
# so and exits 77. Ends with "arm64: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/vm/tally.sh
root=$(pwd)
# The stage's CPUs (tests/stages.cmake), else the machine's, shared by the
# five builds that run at once.
cpus=${QUARVEL_JOBS:-$(nproc)}
jobs=$(( cpus / 4 > 0 ? cpus / 4 : 1 ))
caches=$root/build-test/arm64
start_ms=$(date +%s%N)
passed=0
failed=0

mutant=""
while [ $# -gt 0 ]; do
    case $1 in
        --mutant) mutant=$2; shift 2 ;;
        *) echo "test-arm64.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
case $mutant in
    "" | page4k | record24) ;;
    *) echo "test-arm64.sh: unknown mutant $mutant (page4k, record24)" >&2; exit 2 ;;
esac
# A mutant's builds and logs apart, so that it can run beside the stage.
out=$caches${mutant:+/mutant-$mutant}

seconds() { local ms=$((($(date +%s%N) - start_ms) / 1000000)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
finish() {
    echo "arm64: stage took $(seconds) s on $cpus host CPUs"
    echo "arm64: $passed passed, $failed failed"
    [ $failed -eq 0 ]
    exit
}
skip() {
    echo "arm64: skipped: $1"
    exit 77
}
is_root() { [ "$(id -u)" -eq 0 ]; }
# check LABEL OK [DETAILS]: one check, counted and shown.
check() {
    if [ "$2" = yes ]; then
        passed=$((passed + 1))
        echo "ok - $1"
    else
        failed=$((failed + 1))
        echo "FAIL - $1"
        [ $# -lt 3 ] || sed 's/^/    /' <<<"$3"
    fi
}

tools=(g++-aarch64-linux-gnu g++-arm-linux-gnueabi qemu-user-static qemu-system-arm cpio xz-utils
       build-essential cmake libgtest-dev binutils)
if ! scripts/install-deps.sh "${tools[@]}" 2>/dev/null; then
    is_root || skip "${tools[*]}: not all installed (run as root to install them)"
    echo "arm64: could not install ${tools[*]}"
    failed=1
    finish
fi
# Kernels in caches of their own: fetch.sh's offline mode takes the newest
# kernel that a cache holds.
fetch() { # CACHE KERNEL_PACKAGE
    if is_root; then
        tests/vm/fetch.sh --arch arm64 --kernel "$2" --cache "$caches/$1"
    else
        tests/vm/fetch.sh --arch arm64 --kernel "$2" --cache "$caches/$1" --offline 2>/dev/null
    fi
}
# Debian's 16K-page kernel by this machine's release: Debian 12 has only the
# one in bookworm-security, under its version's name; Debian 13 on, the plain
# name. Chosen up front: a name that the release lacks costs a refresh of
# apt's lists on every run.
kernel_16k_package=linux-image-arm64-16k
[ "$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")" != 12 ] || kernel_16k_package=linux-image-6.12-arm64-16k
mkdir -p "$out"
if ! kernel_4k=$(fetch cache-4k linux-image-arm64) || ! kernel_16k=$(fetch cache-16k "$kernel_16k_package"); then
    is_root || skip "Debian's arm64 kernels are not in $caches (run as root once to fetch them)"
    echo "arm64: could not fetch Debian's arm64 kernels and busybox"
    failed=1
    finish
fi
qemu_aarch64=$(command -v qemu-aarch64-static)
[ -z "$mutant" ] || echo "arm64: mutant '$mutant' in place of the static ARMv6 program: the stage must fail"

# ---- builds --------------------------------------------------------------
# Every build configures and builds at once, each in the background.
echo "== arm64: builds"
build_pids=()
build_names=()
build() { # NAME TARGET SOURCE CMAKE_ARGS...
    local name=$1 target=$2 source=$3
    shift 3
    (cmake --fresh -S "$source" -B "$out/$name" -DQUARVEL_WERROR=ON "$@" >"$out/$name.log" 2>&1 &&
        cmake --build "$out/$name" -j"$jobs" --target "$target" >>"$out/$name.log" 2>&1) &
    build_pids+=($!)
    build_names+=("$name")
}
types=(Debug Release RelWithDebInfo MinSizeRel)
build host server_test . -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
build aarch64-RelWithDebInfo all . -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
for type in "${types[@]}"; do
    [ "$type" = RelWithDebInfo ] ||
        build "aarch64-$type" quarvel-keys . -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake -DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF
    if [ "$type" = Release ] && [ "$mutant" = page4k ]; then
        build armv6-Release quarvel-keys . -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake -DCMAKE_BUILD_TYPE=Release \
            -DBUILD_TESTING=OFF "-DCMAKE_EXE_LINKER_FLAGS=-static -Wl,-z,max-page-size=0x1000"
    elif [ "$type" = Release ] && [ "$mutant" = record24 ]; then
        # The key bursts' record in the 64-bit kernel's layout, whatever
        # the target: what a hard-coded 24-byte record amounts to.
        scripts/patched-tree.sh . "$out/record24-src" src/keyboard/keys.cpp \
            's|^    (void)!write(uinp_fd, &event, sizeof(event));$|    struct { int64_t sec, usec; uint16_t type, code; int32_t value; } wide = {(int64_t)event.input_event_sec, (int64_t)event.input_event_usec, type, code, value};\n    (void)!write(uinp_fd, \&wide, sizeof(wide));|' ||
            { echo "arm64: the record24 mutant did not apply"; failed=$((failed + 1)); finish; }
        build armv6-Release quarvel-keys "$out/record24-src" -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    else
        build "armv6-$type" quarvel-keys . -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake -DCMAKE_BUILD_TYPE="$type" \
            -DBUILD_TESTING=OFF
    fi
done
# The guest's checker and client, static, for either width; the 32-bit
# ones are ARMv6 code laid out like the ARMv6 program.
mkdir -p "$out/tools"
for tool in evcheck keyclient; do
    aarch64-linux-gnu-gcc -std=gnu11 -static -O2 -Wl,-z,max-page-size=0x10000 -Wall -Wextra -Werror \
        -o "$out/tools/$tool-64" "tests/vm/$tool.c" >"$out/tools/$tool-64.log" 2>&1 &
    build_pids+=($!)
    build_names+=("tools/$tool-64")
    arm-linux-gnueabi-gcc -std=gnu11 -static -O2 -march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp \
        -Wl,-z,max-page-size=0x10000 -Wall -Wextra -Werror \
        -o "$out/tools/$tool-32" "tests/vm/$tool.c" >"$out/tools/$tool-32.log" 2>&1 &
    build_pids+=($!)
    build_names+=("tools/$tool-32")
done
broken_build=0
for i in "${!build_pids[@]}"; do
    if ! wait "${build_pids[$i]}"; then
        cat "$out/${build_names[$i]}.log"
        echo "arm64: build ${build_names[$i]} failed"
        broken_build=1
    fi
done
if [ $broken_build -eq 1 ]; then
    failed=$((failed + 1))
    finish
fi
echo "arm64: built in $(seconds) s"
server_test=$out/host/tests/server_test
aarch64_program=$out/aarch64-RelWithDebInfo/quarvel-keys
armv6_program=$out/armv6-Release/quarvel-keys

# ---- 0: what the kernels' loaders and the board's C library need ----------
echo "== arm64 0: load segments, C library"
# Each LOAD segment's file offset and address agree modulo the page size,
# and its alignment covers it: the kernel maps it in whole pages.
loads_fit() { # FILE PAGE_SIZE
    local type offset vaddr rest n=0
    while read -r type offset vaddr rest; do
        [ "$type" = LOAD ] || continue
        n=$((n + 1))
        (((vaddr - offset) % $2 == 0 && ${rest##* } % $2 == 0)) || return 1
    done < <(readelf -lW "$1")
    [ $n -gt 0 ]
}
fit_check() { # LABEL FILE
    local fits=yes page
    for page in 0x1000 0x4000 0x10000; do
        loads_fit "$2" $((page)) || fits=no
    done
    check "$1: load segments fit 4K, 16K and 64K pages" $fits "$(readelf -lW "$2" | grep -E '^ *(Type|LOAD)')"
}
for type in "${types[@]}"; do
    fit_check "aarch64 program, $type" "$out/aarch64-$type/quarvel-keys"
done
for type in "${types[@]}"; do
    fit_check "static ARMv6 program, $type" "$out/armv6-$type/quarvel-keys"
done
for tool in evcheck keyclient; do
    for bits in 64 32; do
        fit_check "guest $tool, $bits-bit" "$out/tools/$tool-$bits"
    done
done
kinds="$(file -b "$aarch64_program" | cut -d, -f1-2) / $(file -b "$armv6_program" | cut -d, -f1-2)"
check "the programs are 64-bit ARM and 32-bit ARM ($kinds)" \
    "$([ "$kinds" = "ELF 64-bit LSB pie executable, ARM aarch64 / ELF 32-bit LSB executable, ARM" ] && echo yes || echo no)"
needed=$(readelf -dW "$aarch64_program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
check "aarch64 program needs only the C library ($needed)" "$([ "$needed" = "libc.so.6 " ] && echo yes || echo no)"
# No newer than the build machine's C library for arm64: on Debian 12, the
# release's build machine, glibc 2.36, Raspberry Pi OS 12's; Debian 13's 2.41.
glibc=$(dpkg-query -W -f='${Version}' libc6-dev-arm64-cross 2>/dev/null | grep -Eo '^[0-9]+\.[0-9]+' || echo 2.36)
newest=$(aarch64-linux-gnu-objdump -T "$aarch64_program" | grep -Eo 'GLIBC_[0-9.]+' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
check "aarch64 program needs glibc $newest, no newer than $glibc" \
    "$([ -n "$newest" ] && [ "$(printf '%s\n%s\n' "$newest" "$glibc" | sort -V | tail -n 1)" = "$glibc" ] && echo yes || echo no)"

# ---- 1: the whole end-to-end suite on the aarch64 build ---------------------
# qemu-user hands the environment, LD_PRELOAD included, to the guest, whose
# own loader then preloads the aarch64 stand-in; -L lets it find Debian's
# arm64 libraries. The records are decoded in the 64-bit layout.
echo "== arm64 1: end-to-end suite, aarch64 build under qemu-aarch64"
suite_start=$(date +%s%N)
QUARVEL_LAUNCHER="$qemu_aarch64 -L /usr/aarch64-linux-gnu" \
    QUARVEL_SERVER=$aarch64_program \
    QUARVEL_STAND_IN=$out/aarch64-RelWithDebInfo/tests/fake_uinput.so \
    QUARVEL_EVENT_WORD=8 \
    "$server_test" >"$out/suite.log" 2>&1
ok=$(grep -cE '^\[       OK \] ' "$out/suite.log")
bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$out/suite.log")
# A run that printed no summary (a crash) counts as one failure.
grep -qE '^\[  PASSED  \] |^\[  FAILED  \] [0-9]+ tests?, listed below' "$out/suite.log" || bad=$((bad + 1))
passed=$((passed + ok))
failed=$((failed + bad))
if [ "$bad" -eq 0 ]; then
    echo "aarch64 suite: $(grep -E '^\[  PASSED  \] ' "$out/suite.log") in $((($(date +%s%N) - suite_start) / 1000000)) ms"
else
    grep -E -A20 'Failure|^\[  FAILED  \]' "$out/suite.log" | head -n 80
    echo "aarch64 suite: failed ($out/suite.log)"
fi

# ---- 2: the kernel-side checks in an emulated 64-bit ARM machine -----------
echo "== arm64 2: kernel-side checks on Debian's arm64 kernels (4K and 16K pages)"
printf 'aarch64 64\narmv6 32\n' >"$out/passes"
# The aarch64 program's loader and libraries, where its loader looks.
interpreter=$(readelf -lW "$aarch64_program" | sed -n 's|.*interpreter: /lib/\(.*\)\]|\1|p')
libs=(-f "/usr/aarch64-linux-gnu/lib/$interpreter:/lib/$interpreter")
for lib in $(readelf -dW "$aarch64_program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    libs+=(-f "/usr/aarch64-linux-gnu/lib/$lib:/lib/$lib")
done
# boot PAGE_KB CPU FETCHED_VARS: one boot with both passes, in the background.
boot() {
    local page=$1 cpu=$2 vars=$3
    local VM_KERNEL VM_BUSYBOX VM_EVDEV VM_UINPUT VM_KVER VM_KDIR VM_MODULES VM_VMLINUX
    eval "$vars"
    echo "$page" >"$out/page-size-$page"
    echo "arm64 2: kernel $VM_KVER on $cpu"
    # As long as the Pi Zero's: the limit only ends a guest that hangs.
    tests/vm/boot.sh -k "$VM_KERNEL" -b "$VM_BUSYBOX" -i tests/arm64/guest.sh -l "$out/console-${page}k.log" -t 900 \
        -f tests/vm/checks.sh:/test/checks.sh -f src/keyboard/pacing.cpp:/test/pacing.cpp \
        -f "$out/passes:/test/passes" -f "$out/page-size-$page:/test/page-size" \
        -f "$aarch64_program:/bin/quarvel-keys-aarch64" -f "$armv6_program:/bin/quarvel-keys-armv6" "${libs[@]}" \
        -f "$out/tools/evcheck-64" -f "$out/tools/keyclient-64" -f "$out/tools/evcheck-32" -f "$out/tools/keyclient-32" \
        -m "$VM_EVDEV" -m "$VM_UINPUT" \
        --qemu qemu-system-aarch64 --machine "-M virt -cpu $cpu -smp 2 -m 512" \
        --append "console=ttyAMA0 quiet panic=-1" >"$out/boot-${page}k.log" 2>&1 &
    boot_pid=$!
}
boot 4 cortex-a72 "$kernel_4k"
pid_4k=$boot_pid
boot 16 cortex-a76 "$kernel_16k"
pid_16k=$boot_pid
wait $pid_4k
rc_4k=$?
wait $pid_16k
rc_16k=$?
for page in 4 16; do
    rc=rc_${page}k
    echo "-- ${page}K pages: $(cat "$out/boot-${page}k.log")"
    guest_tally "arm64 2: the ${page}K guest" "$out/console-${page}k.log" "$out/checks-${page}k.log" "${!rc}" \
        "guest: all checks done"
    guest_events "${page}K pages" "$out/checks-${page}k.log"
done

finish
