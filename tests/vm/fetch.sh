#!/usr/bin/env bash
# Fetches a Debian kernel, its input modules and a static busybox into a
# cache folder, unpacked with dpkg-deb so that no package is installed and no
# initramfs trigger runs. Prints the paths as shell assignments:
#
#   eval "$(tests/vm/fetch.sh)"        # VM_KERNEL VM_KVER VM_MODULES
#                                      # VM_EVDEV VM_UINPUT VM_BUSYBOX
#                                      # VM_VMLINUX (x86 only, or empty)
#                                      # VM_KDIR (the unpacked kernel package,
#                                      # with its device trees, if any)
#
# VM_VMLINUX is the kernel unpacked from its compressed image: qemu boots it
# directly (PVH entry), without the kernel's own decompression, which takes
# seconds under software emulation.
# Options:
#   --arch ARCH       Debian architecture of the packages (default: the host's)
#   --kernel PKG      kernel metapackage (default linux-image-ARCH, e.g.
#                     linux-image-rpi for armel), or "none"
#   --cache DIR       cache folder (default: build-vm/cache, or $VM_CACHE)
#   --release SUITE   from another Debian release than the host's (e.g.
#                     trixie): the host's mirrors with that release's suites
#                     (tests/vm/sources.sh), through package lists of their
#                     own in the cache, so that the host's apt is left alone
#   --offline         use only what the cache holds; never download
#
# Without --offline it downloads what the cache lacks (running apt-get update
# once if the package lists are missing or stale). It exits 2 when something
# is neither cached nor to be had, with the reason on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

arch=$(dpkg --print-architecture)
kernel_pkg=""
cache=${VM_CACHE:-$root/build-vm/cache}
offline=0
release=""
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --kernel) kernel_pkg=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --offline) offline=1; shift ;;
        --release) release=$2; shift 2 ;;
        *) echo "fetch.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ -n "$kernel_pkg" ] || kernel_pkg=linux-image-$arch
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# Stages that run side by side share the cache: one fetch at a time.
exec 9>"$cache/.lock"
flock 9

apt_opts=(-o DPkg::Lock::Timeout=600)
if [ -n "$release" ]; then
    adir=$cache/apt
    mkdir -p "$adir/sources.d" "$adir/lists/partial" "$adir/cache/archives/partial"
    apt_opts+=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$adir/sources.d"
        -o "Dir::State::Lists=$adir/lists" -o "Dir::Cache=$adir/cache" -o "APT::Architectures::=$arch")
fi
updated=0
# Fresh lists, once, as root; a foreign architecture is added to dpkg first.
refresh_lists() {
    [ $updated -eq 0 ] || return 1
    updated=1
    [ "$(id -u)" -eq 0 ] || return 1
    if [ -n "$release" ]; then
        "$here/sources.sh" "$release" >"$adir/sources.d/$release.sources" || return 1
        apt-get "${apt_opts[@]}" update >/dev/null 2>&1 || true
        return 0
    fi
    # The lock that scripts/install-deps.sh takes: no install meanwhile.
    exec 8>/run/lock/quarvel-apt.lock
    flock 8
    if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
    fi
    apt-get -o DPkg::Lock::Timeout=600 update >/dev/null 2>&1 || true
    exec 8>&-
}

# The concrete package that a metapackage depends on (linux-image-amd64 ->
# linux-image-6.1.0-NN-amd64); a concrete name maps to itself.
resolve() {
    local dep
    dep=$(apt-cache "${apt_opts[@]}" depends --no-recommends --no-suggests "$1:$arch" 2>/dev/null |
        sed -n "s/^ *Depends: \(linux-image-[0-9][^ :]*\).*$/\1/p" | head -n 1)
    echo "${dep:-$1}"
}

# unpack PKG: downloads PKG's .deb (once) and unpacks it into $cache/PKG.
unpack() {
    local pkg=$1 dir=$cache/$1_$arch deb
    if [ -f "$dir/.done" ]; then
        echo "$dir"
        return
    fi
    deb=$(ls "$cache"/debs/"${pkg}"_*_"$arch".deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ]; then
        if [ $offline -eq 1 ]; then
            echo "fetch.sh: $pkg ($arch) is not in $cache" >&2
            return 2
        fi
        mkdir -p "$cache/debs"
        (cd "$cache/debs" && apt-get "${apt_opts[@]}" download "$pkg:$arch" >/dev/null 2>&1) ||
            { refresh_lists && (cd "$cache/debs" && apt-get "${apt_opts[@]}" download "$pkg:$arch" >/dev/null 2>&1); } || {
            echo "fetch.sh: cannot download $pkg ($arch)" >&2
            return 2
        }
        deb=$(ls "$cache"/debs/"${pkg}"_*_"$arch".deb | head -n 1)
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg-deb -x "$deb" "$dir"
    touch "$dir/.done"
    echo "$dir"
}

# Picks the cached concrete kernel package when offline, else asks apt.
kernel_name() {
    local name
    if [ $offline -eq 0 ]; then
        name=$(resolve "$kernel_pkg")
        if [ "$name" = "$kernel_pkg" ] && [[ ! $name =~ ^linux-image-[0-9] ]]; then
            refresh_lists || true
            name=$(resolve "$kernel_pkg")
        fi
        echo "$name"
        return
    fi
    name=$(ls -d "$cache"/linux-image-[0-9]*_"$arch" 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$name" ] || { echo "fetch.sh: no kernel for $arch in $cache" >&2; return 2; }
    name=${name##*/}
    echo "${name%_"$arch"}"
}

# The modules may be plain or compressed, depending on the kernel's packaging.
module() {
    local dir=$1 rel=$2 out=$cache/modules_$3
    mkdir -p "$out"
    local base=$dir/kernel/$rel
    if [ -f "$base" ]; then
        echo "$base"
    elif [ -f "$base.xz" ]; then
        xz -dc "$base.xz" >"$out/${rel##*/}"
        echo "$out/${rel##*/}"
    elif [ -f "$base.zst" ]; then
        zstd -qdc "$base.zst" >"$out/${rel##*/}"
        echo "$out/${rel##*/}"
    else
        echo "fetch.sh: $rel missing in $dir" >&2
        return 2
    fi
}

# The ELF kernel inside a compressed x86 image, unpacked once.
vmlinux() {
    local image=$1 out=$cache/vmlinux-$2 magic offset
    if [ -s "$out" ]; then
        echo "$out"
        return
    fi
    for magic in '\xfd7zXZ\x00:xz' '\x28\xb5\x2f\xfd:zstd' '\x1f\x8b\x08:gzip'; do
        for offset in $(LC_ALL=C grep -obUaP "${magic%:*}" "$image" 2>/dev/null | cut -d: -f1 | head -n 3); do
            tail -c +$((offset + 1)) "$image" | "${magic#*:}" -dc 2>/dev/null | head -c 200000000 >"$out.tmp" || true
            if [ "$(head -c 4 "$out.tmp" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
                mv "$out.tmp" "$out"
                echo "$out"
                return
            fi
        done
    done
    rm -f "$out.tmp"
}

bb=$(unpack busybox-static)
# Under /usr in Debian 13's package.
if [ -f "$bb/bin/busybox" ]; then echo "VM_BUSYBOX=$bb/bin/busybox"; else echo "VM_BUSYBOX=$bb/usr/bin/busybox"; fi

if [ "$kernel_pkg" != none ]; then
    kname=$(kernel_name)
    kdir=$(unpack "$kname")
    kver=${kname#linux-image-}
    vmlinuz=$(ls "$kdir"/boot/vmlinuz-* | head -n 1)
    # Debian 13's packages put the modules under /usr (merged /usr).
    moddir=$(ls -d "$kdir"/lib/modules/* "$kdir"/usr/lib/modules/* 2>/dev/null | head -n 1 || true)
    kver=${moddir##*/}
    echo "VM_KERNEL=$vmlinuz"
    case $arch in
        amd64|i386) echo "VM_VMLINUX=$(vmlinux "$vmlinuz" "$kver")" ;;
        *) echo "VM_VMLINUX=" ;;
    esac
    echo "VM_KVER=$kver"
    echo "VM_KDIR=$kdir"
    echo "VM_MODULES=$moddir"
    echo "VM_EVDEV=$(module "$moddir" drivers/input/evdev.ko "$kver")"
    echo "VM_UINPUT=$(module "$moddir" drivers/input/misc/uinput.ko "$kver")"
fi
