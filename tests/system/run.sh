#!/usr/bin/env bash
# Test stage "system": the Debian package as a user installs it, on a booted
# Debian 12, or Debian 13 with --release trixie (systemd as PID 1, a live
# udev, the release's own kernel with its real uinput, libinput as a
# desktop's input stack) under qemu. Ends with "NAME: N passed, N failed"
# (NAME: system, or system-CONFIG for another system than amd64, with
# -trixie on Debian 13); exits 77 with "NAME: skipped: REASON" where it
# cannot run.
#
#   tests/system/run.sh                   the amd64 package on Debian 12 amd64
#   tests/system/run.sh --config CONFIG   another package on another system,
#                                         under qemu-system-aarch64 -M virt:
#       arm64      the arm64 package, Debian's arm64 kernel (4K pages), cortex-a72
#       armhf      the armhf package (the static ARMv6 program), an armhf
#                  userland on Debian's arm64 kernel (its 32-bit compat), cortex-a72
#       arm64-16k  the arm64 package on Debian's 16K-page arm64 kernel,
#                  cortex-a76 (Debian 12's armhf userland does not start
#                  there: its shared libraries are laid out for 4K pages)
#   tests/system/run.sh --mutant NAME     a deliberately broken copy, which
#                                         must fail: no-wait (the server does
#                                         not wait for consumers), fixed-wait
#                                         (the first burst 100 ms after udev's
#                                         record: fails on ARM), no-group
#                                         (unit without the uinput group),
#                                         remote-root (the remote's unit
#                                         without its dynamic user),
#                                         wrong-mode (rule with mode 0600),
#                                         reset-typed (quarvel-send reports
#                                         a reset connection as typed),
#                                         deny-recv (the unit's filter denies
#                                         recv, a call of 32-bit ARM's own:
#                                         fails armhf), page4k (the ARM
#                                         program linked for 4K pages: fails
#                                         arm64-16k)
#                                         no-restart (the postinst does not
#                                         restart the services on an upgrade:
#                                         fails --upgrade),
#                                         old-systemd (the package depends
#                                         on systemd (<< 253), which only
#                                         Debian 12 has: fails on Debian 13),
#                                         keep-listening (a run that bound
#                                         the port keeps listening while it
#                                         serves: fails --quickstart)
#   --release SUITE                       the system's Debian release:
#                                         bookworm (Debian 12, the default)
#                                         or trixie (Debian 13); the stage is
#                                         then NAME-trixie
#   --upgrade                             before the purge, an upgrade to a
#                                         package of the same tree with a
#                                         newer version (tests/system/upgrade.sh)
#   --apt                                 instead of the boots below, the apt
#                                         repository of scripts/release.sh,
#                                         served from the host: added,
#                                         installed from, upgraded from,
#                                         refused when tampered with
#                                         (tests/system/apt-repo.sh); the
#                                         stage is then NAME-apt
#   --quickstart                          instead of the boots below, the
#                                         README's first command on a system
#                                         with the build tools: this tree
#                                         unpacked in the guest, scripts/run.sh
#                                         as root, keys from clients and taps
#                                         on the page it prints, then the
#                                         program by hand
#                                         (tests/system/quickstart.sh); the
#                                         stage is then NAME-quickstart
#   --boots "install static-node main"    the boots to make (default all three)
#   --short                               after the keys, only stop and kill
#                                         and a few connect-and-send clients
#   --load "busy socket"                  which load checks to run (default
#                                         both): busy, the first keys with
#                                         every CPU busy (busy-clients and
#                                         busy-send, the clients that send at
#                                         once and quarvel-send); socket, the
#                                         bursts of queued clients, then the
#                                         upgrade from the service before the
#                                         socket (old); none, no load check
#   --load-apart "busy-clients old"       these load checks on a second guest
#                                         beside the other boots (twice the
#                                         CPUs), the others on the first
#
# As root it installs what it needs (qemu, mmdebstrap) and makes the root
# file system once (tests/system/rootfs.sh, cached in build-vm/cache/ or
# $VM_CACHE). Boots: 1. the bare system, where the package is installed
# with apt and the service enabled; 2. a reboot with the module loaders
# masked (the static node); 3. an ordinary reboot, for everything else.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here=$root/tests/system
start=$(date +%s%N)
mutant=""
config=amd64
boots="install static-node main"
short=0
load="busy socket"
release=bookworm
upgrade=0
load_apart=""
apt=0
quickstart=0
while [ $# -gt 0 ]; do
    case $1 in
        --mutant) mutant=$2; shift 2 ;;
        --config) config=$2; shift 2 ;;
        --boots) boots=$2; shift 2 ;;
        --short) short=1; shift ;;
        --load) load=$2; shift 2 ;;
        --release) release=$2; shift 2 ;;
        --upgrade) upgrade=1; shift ;;
        --load-apart) load_apart=$2; shift 2 ;;
        --apt) apt=1 load=""; shift ;;
        --quickstart) quickstart=1 load=""; shift ;;
        *) echo "system: unknown option $1" >&2; exit 2 ;;
    esac
done
# The load checks named (the list is read where they run, below).
for c in $load; do
    case $c in
        busy|busy-clients|busy-send|socket) ;;
        none) [ "$load" = none ] || { echo "system: --load none goes alone, not with other checks" >&2; exit 2; } ;;
        *) echo "system: unknown load check $c (busy, busy-clients, busy-send, socket, none)" >&2; exit 2 ;;
    esac
done
for c in $load_apart; do
    case $c in
        busy|busy-clients|busy-send|socket|old) ;;
        *) echo "system: unknown load check $c for --load-apart (busy, busy-clients, busy-send, socket, old)" >&2; exit 2 ;;
    esac
done
[ "$load" != none ] || load=""
# What differs between the systems: the package's build and architecture,
# the kernel, the machine, the program's ELF class and machine (as
# /proc/PID/exe has them at bytes 4 and 18), the kernel's page size.
stage=system-$config
# The ARM machine's own keyboard (the PC has its AT keyboard): libinput
# starts with a device, as on a desktop, and says so.
qemu_arm="qemu-system-aarch64 -machine virt -device virtio-keyboard-pci"
# Debian 12 has its 16K kernel as a 6.12 package of its own; Debian 13 has
# the flavour's metapackage.
case $release in
    bookworm) kernel_16k=linux-image-6.12-arm64-16k ;;
    trixie) kernel_16k=linux-image-arm64-16k ;;
    *) echo "system: unknown release $release (bookworm, trixie)" >&2; exit 2 ;;
esac
case $config in
    amd64) stage=system deb_arch=amd64 toolchain="" kernel=() elf="02 3e00" page=4096
        SYS_QEMU="qemu-system-x86_64 -machine q35 -cpu qemu64" SYS_APPEND="clocksource=tsc tsc=reliable"
        cross_cc=(cc) ;;
    arm64|arm64-16k) deb_arch=arm64 toolchain=cmake/aarch64.cmake kernel=(--kernel linux-image-arm64)
        elf="02 b700" page=4096 SYS_QEMU="$qemu_arm -cpu cortex-a72" SYS_APPEND=""
        cross_cc=(aarch64-linux-gnu-gcc -Wl,-z,max-page-size=0x10000)
        if [ $config = arm64-16k ]; then
            kernel=(--kernel "$kernel_16k") page=16384 SYS_QEMU="$qemu_arm -cpu cortex-a76"
        fi ;;
    armhf|armhf-16k) deb_arch=armhf toolchain=cmake/armv6-static.cmake
        kernel=(--kernel linux-image-arm64) elf="01 2800" page=4096 SYS_QEMU="$qemu_arm -cpu cortex-a72" SYS_APPEND=""
        cross_cc=(arm-linux-gnueabi-gcc -march=armv6 -marm -mfpu=vfp -mfloat-abi=softfp -Wl,-z,max-page-size=0x10000)
        # Not booted by the ARM stage: Debian's armhf systemd does not load there.
        if [ $config = armhf-16k ]; then
            kernel=(--kernel "$kernel_16k") page=16384 SYS_QEMU="$qemu_arm -cpu cortex-a76"
        fi ;;
    *) echo "system: unknown config $config (amd64, arm64, armhf, arm64-16k, armhf-16k)" >&2; exit 2 ;;
esac
[ $release = bookworm ] || stage=$stage-$release
[ $apt = 0 ] || stage=$stage-apt
[ $quickstart = 0 ] || stage=$stage-quickstart
# Debian 13's amd64 kernel flips static keys late in its boot (the
# scheduler's stable clock, the random generator's readiness), patching
# its code through a breakpoint while the other CPU runs; with one host
# thread per emulated CPU, this qemu (7.2) now and then keeps running a
# translation of the breakpoint after the patch is done: "Oops: int3" and
# a panic (3 boots in 248 on a loaded host). One thread for both CPUs
# serializes the patch and the translations (tests/system/boot-loop.sh
# measures it). Debian 12's kernel never failed so, and keeps its faster
# machine. The boots take about a third longer so: a loaded host's 80 s
# grow past the PC's usual limit.
if [ $config = amd64 ] && [ $release = trixie ]; then
    SYS_QEMU="$SYS_QEMU -accel tcg,thread=single"
    SYS_BOOT_LIMIT=${SYS_BOOT_LIMIT:-300}
fi
build_args=()
[ -z "$toolchain" ] || build_args=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
# quarvel-send's check: keys, one connection each, and each one's limit.
send_keys=20 send_limit=120
# Software emulation of another processor: several times slower, and a
# run's restart takes seconds, which each queued key waits for.
if [ $config != amd64 ]; then
    SYS_BOOT_LIMIT=${SYS_BOOT_LIMIT:-600} send_keys=8 send_limit=180
fi
out=$root/build-$stage${mutant:+-$mutant}
mkdir -p "$out"
log=$out/checks.log
: >"$log"

seconds() { awk -v ns=$(($(date +%s%N) - ${1:-$start})) 'BEGIN { printf "%.1f", ns / 1e9 }'; }
skip() { echo "$stage: skipped: $1"; exit 77; }
broken() {
    echo "FAIL - $1" | tee -a "$log"
    echo "$stage: $(grep -c '^ok - ' "$log") passed, $(grep -c '^FAIL - ' "$log") failed"
    exit 1
}
is_root() { [ "$(id -u)" -eq 0 ]; }
# Host-side results go into the same log as the guest's.
result() { # 0|1 NAME [DETAIL...]
    local rc=$1 name=$2
    shift 2
    if [ "$rc" -eq 0 ]; then echo "ok - $name"; else echo "FAIL - $name"; fi | tee -a "$log"
    for d in "$@"; do echo "    $d"; done | tee -a "$log"
}

needed=()
if [ $config = amd64 ]; then
    command -v qemu-system-x86_64 >/dev/null || needed+=(qemu-system-x86)
else
    command -v qemu-system-aarch64 >/dev/null || needed+=(qemu-system-arm)
    command -v "${cross_cc[0]}" >/dev/null || needed+=("g++-${cross_cc[0]%-gcc}")
fi
command -v mmdebstrap >/dev/null || needed+=(mmdebstrap)
nc -h 2>&1 | grep -q -- ' -N' || needed+=(netcat-openbsd)
command -v ss >/dev/null || needed+=(iproute2)
if [ ${#needed[@]} -gt 0 ]; then
    is_root || skip "${needed[*]} not installed (run as root to install)"
    scripts/install-deps.sh "${needed[@]}" || broken "could not install ${needed[*]}"
fi
image=(--release $release --arch $deb_arch "${kernel[@]}")
[ $quickstart = 0 ] || image+=(--build-tools)
if is_root; then
    vars=$(tests/system/rootfs.sh "${image[@]}") || broken "could not make the root file system"
else
    vars=$(tests/system/rootfs.sh "${image[@]}" --offline 2>/dev/null) ||
        skip "the root file system is not in the cache (run as root once to make it)"
fi
eval "$vars"
[ "$SYS_BUILT" -eq 0 ] || echo "$stage: first run: the root file system and initrd took $SYS_BUILT s to make (cached from now on)"

# The tree to package: this one, or a broken copy of it.
tree=$root
if [ -n "$mutant" ]; then
    tree=$out/tree
    case $mutant in
        no-wait) file=src/server/main.cpp; pattern='/^[[:space:]]*wait_for_consumers();/d' ;;
        # The first burst 100 ms after udev's record, whoever has the node open by then.
        fixed-wait) file=src/keyboard/pacing.cpp
            pattern='s/^static constexpr int consumer_open_limit_ms = [0-9]*;/static constexpr int consumer_open_limit_ms = 100;/' ;;
        no-group) file=dist/quarvel-keys.service.in; pattern='/^SupplementaryGroups=uinput$/d' ;;
        remote-root) file=dist/quarvel-remote.service.in; pattern='/^DynamicUser=yes$/d' ;;
        wrong-mode) file=dist/60-quarvel-keys-uinput.rules; pattern='s/MODE="0660"/MODE="0600"/' ;;
        reset-typed) file=src/client/delivery.cpp
            pattern='s/if (last.what == outcome::typed) {/if (last.what == outcome::typed || last.what == outcome::reset) {/' ;;
        # 32-bit ARM has a recv call of its own (amd64 and arm64 have only
        # recvfrom): a filter written against amd64 alone could deny it.
        deny-recv) file=dist/quarvel-keys.service.in
            pattern='s/^SystemCallFilter=~@privileged @resources$/&\nSystemCallFilter=~recv/' ;;
        # The package's ARM program laid out for 4K pages, the ARM linker's default.
        page4k) file=${toolchain:-cmake/aarch64.cmake}; pattern='s/max-page-size=0x10000/max-page-size=0x1000/' ;;
        # An upgrade that leaves the old programs running (with --upgrade).
        no-restart) file=dist/debian/postinst; pattern='s/^\( *\)deb-systemd-invoke try-restart .*/\1:/' ;;
        # A dependency with an upper bound that only one release's systemd meets.
        old-systemd) file=cmake/install.cmake
            pattern='s/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")$/set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd (<< 253)")/' ;;
        # A client that comes while a run serves is queued, then dropped with the run.
        keep-listening) file=src/server/main.cpp; pattern='s/^\( *\)close(listen_fd);$/\1(void)listen_fd;/' ;;
        *) echo "system: unknown mutant $mutant" >&2; exit 2 ;;
    esac
    scripts/patched-tree.sh "$root" "$tree" "$file" "$pattern" || broken "mutant $mutant: nothing to change in $file"
    echo "$stage: mutant $mutant: $file changed"
fi

# The load checks by name: busy stands for both of its own, and the
# upgrade from the old service (old) follows the socket's bursts.
load=" $load " load=${load// busy / busy-clients busy-send }
[[ $load != *" socket "* ]] || load="$load old "
load_apart=" $load_apart " load_apart=${load_apart// busy / busy-clients busy-send }
wants() { [[ " $load " == *" $1 "* ]]; }
# apart CHECK: the check runs on the second guest.
apart() { [[ " $load_apart " == *" $1 "* ]]; }

# A broken tree builds its own package. Otherwise every system of every
# stage shares one package per architecture, as a release does: the first
# builds it under the lock, the others wait for it. The folder is named
# by the tree's files as build-deb.sh reads them (tracked and untracked,
# not ignored) and the last commit (the package's times), so that any
# change makes a new package and an unchanged tree reuses its own.
tree_key() {
    { git -C "$root" log -1 --format=%H
      git -C "$root" ls-files -z -co --exclude-standard | (cd "$root" && xargs -0 sha256sum 2>&1)
    } | sha256sum | cut -c1-16
}
# build_into DEST TREE LOG: TREE's package by scripts/build-deb.sh in a
# scratch folder beside DEST, then moved into DEST whole, so that a build
# cut short leaves no package for another system to take.
build_into() {
    local f
    rm -rf "$1.build"
    (cd "$2" && scripts/build-deb.sh "$1.build" ${build_args[@]+"${build_args[@]}"}) >>"$3" 2>&1 || return 1
    for f in "$1.build"/quarvel-keys_*_$deb_arch.deb; do
        [ -e "$f" ] && mv "$f" "$1/"
    done
    rm -rf "$1.build"
}
deb=""
# The quick start builds from the tree in the guest: no package.
if [ $quickstart = 0 ]; then
shared=0
t=$(date +%s%N)
if [ -z "$mutant" ]; then
    packages=$root/build-system-debs
    mkdir -p "$packages"
    # Packages of trees no run has used for a day.
    find "$packages" -mindepth 1 -maxdepth 1 -mmin +1440 -exec rm -rf {} +
    debs=$packages/$(tree_key)/$deb_arch shared=1
    mkdir -p "$debs"
    exec 9>"$debs.lock"
    flock 9
    touch "$debs"
else
    debs=$out/deb
    rm -rf "$debs"
    mkdir -p "$debs"
fi
deb=$(ls "$debs"/quarvel-keys_*_$deb_arch.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ]; then
    made="made by another system with this tree, waited $(seconds "$t") s"
else
    : >"$out/build-deb.log"
    if ! build_into "$debs" "$tree" "$out/build-deb.log"; then
        tail -n 30 "$out/build-deb.log"
        broken "package: scripts/build-deb.sh"
    fi
    deb=$(ls "$debs"/quarvel-keys_*_$deb_arch.deb 2>/dev/null | head -n 1)
    made="$(seconds "$t") s"
fi
[ $shared = 0 ] || exec 9>&-
[ -n "$deb" ] || broken "package: no .deb in $debs"
result 0 "package: scripts/build-deb.sh made ${deb##*/} ($made)"
fi

# The upgrade's package: a copy of the same tree whose changelog, the
# version's one home, has an entry with the next version on top; built
# while the guest boots and runs the checks before the upgrade.
next_deb="" next_build=""
if [ $upgrade = 1 ]; then
    cl=dist/debian/changelog
    version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$tree/$cl")
    next=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
    signed=$(grep -m 1 '^ -- ' "$tree/$cl")
    # From this tree (a broken copy inside it has no files of git's), and
    # broken the same way.
    scripts/patched-tree.sh "$root" "$out/tree-next" $cl \
        "1i quarvel-keys ($next) unstable; urgency=medium\\n\\n  * The next version, for the upgrade.\\n\\n$signed\\n" ||
        broken "upgrade: a changelog entry $next in a copy of the tree"
    [ -z "$mutant" ] || sed -i "$pattern" "$out/tree-next/$file"
    rm -rf "$out/deb-next" "$out/build-deb-next.status"
    (
        (cd "$out/tree-next" && scripts/build-deb.sh "$out/deb-next" ${build_args[@]+"${build_args[@]}"}) >"$out/build-deb-next.log" 2>&1
        echo $? >"$out/build-deb-next.status"
    ) &
    next_build=$!
    next_start=$(date +%s%N)
fi
# next_package: waits for the upgrade's package; its path in next_deb.
next_package() {
    local rc
    sys_job_status "$out/build-deb-next.status"
    rc=$?
    next_deb=$(ls "$out/deb-next"/quarvel-keys_"${next}"_$deb_arch.deb 2>/dev/null | head -n 1)
    if [ $rc -ne 0 ] || [ -z "$next_deb" ]; then
        tail -n 30 "$out/build-deb-next.log"
        result 1 "upgrade: scripts/build-deb.sh made quarvel-keys_${next}_$deb_arch.deb from a copy with a changelog entry $next on top"
        next_deb=""
        return 1
    fi
    result 0 "upgrade: scripts/build-deb.sh made ${next_deb##*/} from a copy with a changelog entry $next on top (done $(seconds "$next_start") s after it began)"
}
# The package before the socket unit, for the upgrade (the socket's load
# checks): main's commit of that time, built in a scratch clone once per
# cache, as that commit never changes.
old_commit=${SYS_OLD_COMMIT:-cad1494}
old_deb=""
if [ $short = 0 ] && wants socket; then
    old_debs=${VM_CACHE:-$root/build-vm/cache}/old-deb/$old_commit-$deb_arch
    mkdir -p "$old_debs"
    exec 8>"$old_debs.lock"
    flock 8
    old_deb=$(ls "$old_debs"/quarvel-keys_*_$deb_arch.deb 2>/dev/null | head -n 1)
    if [ -z "$old_deb" ]; then
        t=$(date +%s%N)
        rm -rf "$out/old-tree"
        : >"$out/build-old-deb.log"
        if ! { { git clone -q "$root" "$out/old-tree" && git -C "$out/old-tree" checkout -q "$old_commit"; } >>"$out/build-old-deb.log" 2>&1 &&
               build_into "$old_debs" "$out/old-tree" "$out/build-old-deb.log"; }; then
            tail -n 30 "$out/build-old-deb.log"
            broken "package of $old_commit: scripts/build-deb.sh"
        fi
        rm -rf "$out/old-tree"
        old_deb=$(ls "$old_debs"/quarvel-keys_*_$deb_arch.deb 2>/dev/null | head -n 1)
        result 0 "package of $old_commit (the service that listens by itself) made ${old_deb##*/} ($(seconds "$t") s)"
    else
        result 0 "package of $old_commit (the service that listens by itself): ${old_deb##*/}, cached"
    fi
    exec 8>&-
fi

# The host's client, and the guest's tools for the guest's architecture.
mkdir -p "$out/tools" "$out/host"
cc -std=gnu11 -static -O2 -Wall -Wextra -Werror -o "$out/host/keyclient" tests/vm/keyclient.c ||
    broken "keyclient did not build"
for tool in tests/vm/evcheck.c tests/vm/keyclient.c tests/system/onekey.c tests/system/opens.c; do
    t=${tool##*/}
    "${cross_cc[@]}" -std=gnu11 -static -O2 -Wall -Wextra -Werror -o "$out/tools/${t%.c}" "$tool" ||
        broken "${t%.c} did not build for $deb_arch"
done
keyclient=$out/host/keyclient
# What the guest's checks expect of this system.
cat >"$out/tools/system.conf" <<EOF
SYSTEM_ARCH=$deb_arch
SYSTEM_RELEASE=$release
SYSTEM_KVER=$SYS_KVER
SYSTEM_PAGE_SIZE=$page
SYSTEM_ELF="$elf"
EOF

. "$here/lib.sh"
trap 'sys_kill' EXIT
# guest FUNCTION [ARGS]: runs a function of tests/system/checks.sh in the
# guest through the control channel, its results into the log.
# A function cut off by sys_ctl's time limit counts as a failure of its own,
# as its checks never reported.
# Each call's time goes to the stage's figures (steps_note).
guest() {
    local t rc name
    t=$(date +%s%N)
    printf '. /root/bin/guest.sh; . /root/bin/checks.sh; %s\n' "$*" | sys_ctl | tee -a "$log"
    rc=${PIPESTATUS[1]}
    name=${1##*; }
    echo "${name%% *} $(seconds "$t")" >>"$out/steps"
    [ "$rc" -ne 125 ] ||
        result 1 "guest: $1 did not finish within ${SYS_CTL_LIMIT:-300} s (its checks did not report)"
}
: >"$out/steps"
# steps_note: host seconds per step, the longest first, in one line.
steps_note() {
    echo "$stage: seconds per step: $(sort -k2,2nr "$out/steps" | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }')"
}
OUT=/root/out
NAME="Quarvel Joystick"
disk=$out/disk.img
boot() { # NAME [CMDLINE]
    local t
    t=$(date +%s%N)
    if ! sys_boot "$disk" "$out/console-$1.log" "${2:-}"; then
        tail -n 20 "$out/console-$1.log"
        broken "boot $1: the guest came up"
    fi
    echo "$stage: boot $1: guest up in $SYS_BOOT_SECONDS s"
    echo "boot-$1 $(seconds "$t")" >>"$out/steps"
}
# Host clients through qemu's user network; each waits for its go file.
client() { # TAG keyclient ARGS...
    local tag=$1
    shift
    rm -f "$out/go.$tag"
    "$keyclient" -a 127.0.0.1 -p "$SYS_PORT" -w "$out/go.$tag" "$@" >"$out/client.$tag.log" 2>&1 &
    clients+=($!)
}
clients=()
# Not a bare wait: qemu is a child too.
wait_clients() { [ ${#clients[@]} -eq 0 ] || wait "${clients[@]}"; clients=(); }
go() { touch "$out/go.$1"; }
# until_guest CONDITION: waits (in the guest, up to 30 s) for a shell test.
until_guest() { printf '. /root/bin/guest.sh\nn=0; until %s; do n=$((n+1)); [ $n -le 1500 ] || exit 1; sleep 0.02; done\n' "$1" | sys_ctl; }

# remote_page KEYS [URL]: the browser, in a network namespace of its own with a
# local socket as its one way to the guest's page; its checks into the log.
# With URL (the address the remote printed, in the guest's own network) the
# namespace has the guest's address, and the browser opens URL as it is.
remote_page() {
    local token board relay rc how
    if ! scripts/install-deps.sh chromium chromium-driver python3-selenium >"$out/browser-deps.log" 2>&1; then
        result 1 "remote page: Chromium, its driver and Selenium installed" "$(tail -n 3 "$out/browser-deps.log")"
        return
    fi
    board=$(printf 'hostname\n' | sys_ctl)
    if [ -n "${2:-}" ]; then
        how=(url "$out/remote.sock" "$2")
    else
        token=$(printf 'cat /var/lib/quarvel-remote/token\n' | sys_ctl)
        how=(page "$out/remote.sock" "$SYS_REMOTE_PORT" "$token")
    fi
    rm -f "$out/remote.sock"
    /usr/bin/python3 "$here/remote_page.py" relay "$out/remote.sock" "$SYS_REMOTE_PORT" &
    relay=$!
    n=0
    until [ -S "$out/remote.sock" ] || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
    unshare -n bash -c 'ip link set lo up && ip addr add 10.0.2.15/32 dev lo && exec /usr/bin/python3 "$@"' _ \
        "$here/remote_page.py" "${how[@]}" "$board" $1 2>"$out/remote-page.err" | tee -a "$log"
    rc=${PIPESTATUS[0]}
    kill "$relay" 2>/dev/null
    wait "$relay" 2>/dev/null
    [ "$rc" -eq 0 ] || tail -n 5 "$out/remote-page.err"
}

# The closing lines: the figures and the counts of the log.
stage_end() {
    local passed failed
    passed=$(grep -c '^ok - ' "$log")
    failed=$(grep -c '^FAIL - ' "$log")
    steps_note
    echo "$stage: stage took $(seconds) s"
    echo "$stage: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

echo "$stage: $deb_arch userland, kernel $SYS_KVER, $(nproc) host CPUs, prepared in $(seconds) s"
sys_disk "$out/disk.img"
if [ $apt = 1 ]; then
    . "$here/apt-repo.sh"
    exit
fi
if [ $quickstart = 1 ]; then
    . "$here/quickstart.sh"
    exit
fi

# 1. The bare system: install with apt, as a user does, then enable.
boot install
for f in "$out"/tools/* "$here/guest.sh" "$here/checks.sh" "$here/checks-socket.sh" "$here/busy.sh" "$here/upgrade.sh" "$here/measure-guest.sh"; do
    sys_put "$f" "/root/bin/${f##*/}" >/dev/null || broken "copy ${f##*/} into the guest"
done
sys_put "$deb" "/root/${deb##*/}" >/dev/null || broken "copy the package into the guest"
[ -z "$old_deb" ] || sys_put "$old_deb" "/root/old/${old_deb##*/}" >/dev/null ||
    broken "copy the package of $old_commit into the guest"
guest install_package "/root/${deb##*/}"
sys_shutdown

# --load-apart: load checks that keep a guest busy for many minutes (the
# first keys with every CPU busy, the socket's bursts, the upgrade from the
# service before the socket) run on a second guest booted from a copy of the
# installed disk, beside the other boots, so that the two guests take about
# as long; their results join the log at the end. It takes twice the CPUs: a
# stage that uses it declares them.
[ $short = 0 ] || load_apart=""
apart_any=0
for c in busy-clients busy-send socket old; do
    if wants $c && apart $c && { [ $c != old ] || [ -n "$old_deb" ]; }; then apart_any=1; fi
done
load_pid=""
# load_checks main|apart: the wanted load checks of the first guest or the second.
load_checks() {
    local c
    for c in busy-clients busy-send socket; do
        wants $c || continue
        if apart $c; then [ "$1" = apart ] || continue; else [ "$1" = main ] || continue; fi
        case $c in
            busy-clients) SYS_CTL_LIMIT=${SYS_BUSY_LIMIT:-1500} guest busy_clients "${SYS_BUSY_CLIENTS:-50}" ;;
            busy-send) SYS_CTL_LIMIT=${SYS_BUSY_LIMIT:-1500} guest busy_send "${SYS_BUSY_SENDS:-20}" ;;
            socket)
                SYS_CTL_LIMIT=900 guest socket_burst_idle "${SYS_BURST_IDLE:-50}"
                SYS_CTL_LIMIT=900 guest socket_burst_loaded "${SYS_BURST_LOADED:-20}" 10
                guest socket_latency_idle 10 ;;
        esac
    done
}
# From the service before the socket, installed after a purge, to this
# package, with the socket's bursts on both; then a purge again.
old_upgrade_checks() {
    SYS_CTL_LIMIT=900 guest old_package "/root/old/${old_deb##*/}" "${SYS_BURST_IDLE:-50}"
    SYS_CTL_LIMIT=900 guest upgrade_package "/root/${deb##*/}"
    sed -n 's/^    figures (\(.*\)$/'"$stage"': upgrade figures (\1/p' "$log" | tail -n 2
    guest purge
}
# socket_figures LOG: the socket checks' figures, as the stage's own lines.
socket_figures() { sed -n 's/^    figures (\(.*\)$/'"$stage"': socket figures (\1/p' "$1" | tail -n 4; }
if [ $apart_any = 1 ]; then
    cp --sparse=always "$out/disk.img" "$out/disk-load.img"
    (
        trap 'sys_kill' EXIT
        trap 'exit 1' TERM
        log=$out/checks-load.log disk=$out/disk-load.img
        : >"$log"
        boot load "systemd.mask=modprobe@uinput.service"
        guest load_boot
        load_checks apart
        if [ -n "$old_deb" ] && apart old; then
            guest purge
            old_upgrade_checks
        fi
        sys_shutdown
    ) >"$out/load.out" 2>&1 &
    load_pid=$!
    trap 'sys_kill; [ -z "$load_pid" ] || kill "$load_pid" 2>/dev/null' EXIT
fi

# 2. Installed, rebooted, with neither loader of the module: the static node.
if [[ " $boots " == *" static-node "* ]]; then
boot static-node "systemd.mask=systemd-modules-load.service systemd.mask=modprobe@uinput.service"
guest static_node
client static a.
until_guest "[ -e $OUT/static.ready ] || [ -e $OUT/static.done ]" >/dev/null
go static
guest static_node_after
wait_clients
sys_shutdown
fi

# 3. An ordinary boot of the installed system.
boot main "systemd.mask=modprobe@uinput.service"
guest main_boot
started=$(sed -n 's/^    socket listening at \([0-9.]*\) s of the guest.s uptime.*/\1/p' "$log" | tail -n 1)
echo "$stage: boot main: the socket listened at ${started:-?} s of the guest's uptime"

# Keys from the host: a client that connects, waits until the keyboard is in
# place (the evdev reader reads it, libinput has it: the keyboard kept since
# the first run), then types.
client keys 'a.c.v.x.z.k.0.' -W "$out/end.keys"
keys_ready=1
until_guest "[ -e $OUT/keys.ready ] && libinput_has_device" >/dev/null || {
    keys_ready=0
    result 1 "keys: the device was ready for the reader and libinput"
}
if [ $keys_ready -eq 1 ]; then
guest keys_held
go keys
until_guest "[ \$(grep -c 'KEY_ENTER (28) released' $OUT/libinput.log) -ge 2 ]" >/dev/null
touch "$out/end.keys"
wait_clients
guest keys_after
keys_pid=$(sed -n 's/^    keys run pid //p' "$log" | tail -n 1)

# Stop, then kill, in the middle of a long press.
for how in stop kill; do
    guest long_press $how
    client $how '0.' -W "$out/end.$how"
    until_guest "[ -e $OUT/$how.ready ]" >/dev/null
    go $how
    guest ${how}_in_long_press
    touch "$out/end.$how"
    wait_clients
done

# Clients that connect and send at once, and one that keeps its connection.
n_clients=${SYS_LIBINPUT_CLIENTS:-$([ $short = 1 ] && echo 5 || echo 20)}
guest libinput_clients "$n_clients"
# A web page's 64 image requests queued ahead of a key client, on the kept
# keyboard. On amd64 only so far: a run's restart takes seconds on the ARM
# guests (SYS_BROWSERS=1 adds it there).
if [ "${SYS_BROWSERS:-$([ $config = amd64 ] && echo 1)}" = 1 ]; then
    SYS_CTL_LIMIT=900 guest browsers_then_key 64
fi
if [ $short = 0 ]; then
# The first key of each run with every guest CPU busy, from clients that send
# at once and from the packaged client (many runs: a longer limit); the
# socket's bursts. Here, or on the second guest.
load_checks main
! wants socket || apart socket || socket_figures "$log"
# Figures only, by hand: who opens the keyboard and when, idle, busy, under I/O, with no consumer.
if [ "${SYS_MEASURE_OPENS:-0}" = 1 ]; then
    for condition in idle cpu io none; do SYS_CTL_LIMIT=1500 guest opens_measure $condition 20; done
fi
guest journal "$keys_pid" $((n_clients + 2))

# The packaged client in the guest, one connection per key, 5 keys a second
# (not from the host: qemu's user network closes in order for a reset).
guest send_per_key "${SYS_SEND_KEYS:-$send_keys}" "${SYS_SEND_TIMEOUT:-$send_limit}"

guest queue_at_stop

# The phone's remote, as its manual has users enable it; Debian's Chromium
# on the host opens its page through the forwarded port and taps. On amd64
# only so far: the ARM boots are slow enough already (SYS_REMOTE=1 adds it).
if [ "${SYS_REMOTE:-$([ $config = amd64 ] && echo 1)}" = 1 ]; then
    # Ten quick taps of one key besides: each typed within the remote's 3 s.
    remote_keys="up down enter a space down:10"
    guest remote_on
    remote_page "$remote_keys"
    guest remote_after $remote_keys
fi

# The example allow-list drop-in: last, as the host's refused connection
# stays in qemu's user network for a while.
guest allow_list_on
client allow 'a.'
go allow
guest allow_list_check
wait_clients

# The upgrade, as users get one: the services enabled, the remote paired,
# a drop-in in place (the allow list's and the test's own), then apt with
# the newer package; a key right after it; the purge below as well.
if [ -n "$next_build" ] && next_package; then
    if sys_put "$next_deb" "/root/next/${next_deb##*/}" >/dev/null; then
        guest ". /root/bin/upgrade.sh; upgrade_before"
        guest ". /root/bin/upgrade.sh; upgrade_to /root/next/${next_deb##*/} $next"
    else
        result 1 "upgrade: copy ${next_deb##*/} into the guest"
    fi
fi
fi
else
    # No keyboard for a client: every later check would only wait out its limits.
    go keys
    touch "$out/end.keys"
    wait_clients
    result 1 "keys and everything after them: not run, as no client got a keyboard"
fi
guest purge
[ -z "$next_deb" ] || guest ". /root/bin/upgrade.sh; purge_after_upgrade"
[ -z "$old_deb" ] || apart old || old_upgrade_checks

sys_shutdown
if [ -n "$load_pid" ]; then
    wait "$load_pid"
    load_pid=""
    echo "== $stage: the second guest (the load checks)"
    cat "$out/load.out"
    cat "$out/checks-load.log" >>"$log"
    grep -q '^ok - \|^FAIL - ' "$out/checks-load.log" || result 1 "load guest: its checks reported"
    socket_figures "$out/checks-load.log"
fi
trap - EXIT
stage_end
