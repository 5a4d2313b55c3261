#!/usr/bin/env bash
# Test stage: the server as built, against Debian 12's own kernel under qemu
# (software emulation): the device the kernel makes, the bursts evdev
# delivers, and how a run ends. Ends with "vm: N passed, N failed".
#
#   tests/vm/run.sh              # builds build-vm/build/quarvel-keys first
#   QUARVEL_SERVER=path/to/quarvel-keys tests/vm/run.sh
#
# As root it installs qemu and fetches the kernel; otherwise, where either is
# missing, it says so and skips (exit status 77).
set -uo pipefail
cd "$(dirname "$0")/../.."
. tests/vm/tally.sh
root=$(pwd)
start=$(date +%s%N)
out=$root/build-vm
mkdir -p "$out"

seconds() { local ms=$((($(date +%s%N) - start) / 1000000)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
skip() {
    echo "vm: skipped: $1"
    exit 77
}
broken() {
    echo "vm: $1"
    echo "vm: 0 passed, 1 failed"
    exit 1
}
is_root() { [ "$(id -u)" -eq 0 ]; }

needed=()
command -v qemu-system-x86_64 >/dev/null || needed+=(qemu-system-x86)
command -v cpio >/dev/null || needed+=(cpio)
if [ ${#needed[@]} -gt 0 ]; then
    is_root || skip "${needed[*]} not installed (run as root to install)"
    scripts/install-deps.sh "${needed[@]}" || broken "could not install ${needed[*]}"
fi

if is_root; then
    vars=$(tests/vm/fetch.sh) || broken "could not fetch Debian's kernel and busybox"
else
    vars=$(tests/vm/fetch.sh --offline 2>/dev/null) ||
        skip "Debian's kernel is not in build-vm/cache (run as root once to fetch it)"
fi
eval "$vars"

server=${QUARVEL_SERVER:-}
if [ -z "$server" ]; then
    if ! { cmake -S . -B "$out/build" -DBUILD_TESTING=OFF && cmake --build "$out/build" -j"${QUARVEL_JOBS:-$(nproc)}" --target quarvel-keys; } \
        >"$out/build.log" 2>&1; then
        cat "$out/build.log"
        broken "the server did not build"
    fi
    server=$out/build/quarvel-keys
fi
[ -x "$server" ] || broken "no server at $server"

mkdir -p "$out/tools"
for tool in evcheck keyclient; do
    "${CC:-cc}" -std=gnu11 -static -O2 -Wall -Wextra -Werror -o "$out/tools/$tool" "tests/vm/$tool.c" ||
        broken "$tool did not build"
done

echo "vm: kernel $VM_KVER, $(nproc) host CPUs, prepared in $(seconds) s"
log=$out/console.log
rm -f "$log"
tests/vm/boot.sh -k "${VM_VMLINUX:-$VM_KERNEL}" -b "$VM_BUSYBOX" -i tests/vm/checks.sh -l "$log" -t 170 \
    -x "$server:/bin/quarvel-keys" -f "$out/tools/evcheck" -f "$out/tools/keyclient" \
    -f src/keyboard/pacing.cpp:/test/pacing.cpp \
    -m "$VM_EVDEV" -m "$VM_UINPUT"
rc=$?

passed=0 failed=0
guest_tally vm "$log" "$out/checks.log" "$rc" "guest: checks done"
echo "vm: stage took $(seconds) s"
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
