#!/usr/bin/env bash
# Makes (once) the Debian system that the installed-system stages boot
# (Debian 12 by default, or Debian 13): an ext4 image of a minimal Debian
# with systemd, udev, kmod, evtest,
# netcat and libinput's command-line tools, for the userland's architecture,
# and, for the kernel that boots it, a small busybox initrd that loads the
# disk and file system drivers, puts the kernel's modules that the guest
# needs into the root file system (on its first boot) and hands over to
# systemd. Image and initrd are cached apart under the cache folder, each
# keyed by a hash of everything that goes into it, so that one image serves
# several kernels; prints the paths as shell assignments:
#
#   eval "$(tests/system/rootfs.sh)"   # SYS_IMAGE SYS_INITRD SYS_KERNEL SYS_KVER
#                                      # SYS_CONSOLE (the serial console's device)
#                                      # SYS_BUILT (seconds spent building, 0 if cached)
# Options:
#   --arch ARCH    the userland's Debian architecture (default: the host's);
#                  a foreign one is made through qemu-user (binfmt_misc)
#   --kernel PKG   Debian's kernel package that boots it (default
#                  linux-image-KERNEL_ARCH; armhf's kernel architecture is
#                  arm64: its 32-bit userland on a 64-bit kernel)
#   --release SUITE  the Debian release, userland and kernel alike
#                  (bookworm, the default, or trixie), from the host's
#                  mirrors (tests/vm/sources.sh)
#   --cache DIR    cache folder (default: build-vm/cache, or $VM_CACHE)
#   --offline      only what the cache holds (exit 2 when it lacks something)
#   --desktop      a desktop's input stack besides: D-Bus and systemd-logind
#                  (not masked) with pam_systemd, X.Org with its dummy video driver and
#                  libinput input driver, and xinput (a client that logs the
#                  keys it is given); sway with seatd, and wev (a Wayland
#                  client that logs its keys), labwc too from Debian 13 on;
#                  a by-hand measurement's image, cached
#                  apart from the stages' own
#   --build-tools  what scripts/run.sh builds the server and the remote with
#                  (scripts/install-deps.sh build-essential cmake boost-dev:
#                  the release's Boost), for a guest that cannot reach the
#                  package archive; cached apart from the stages' own
#
# The guest it makes:
#   - eth0 at 10.0.2.15/24 (qemu's user network), systemd-networkd;
#   - a root shell on TCP port 2222, one per connection (ctl.socket): the
#     control channel; what it is sent is run by bash, output comes back;
#   - quarvel-guest-up.service, after multi-user.target, prints
#     "quarvel-guest-up" on the serial console once the system is up;
#   - units that only cost time under emulation masked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache=${VM_CACHE:-$root/build-vm/cache}
host_arch=$(dpkg --print-architecture)
arch=$host_arch
kernel_pkg=""
release=bookworm
offline=0
desktop=0
build_tools=0
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --kernel) kernel_pkg=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --release) release=$2; shift 2 ;;
        --offline) offline=1; shift ;;
        --desktop) desktop=1; shift ;;
        --build-tools) build_tools=1; shift ;;
        *) echo "rootfs.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
case $arch in
    amd64|i386) karch=$arch console=ttyS0 ;;
    arm64) karch=arm64 console=ttyAMA0 ;;
    armhf|armel) karch=arm64 console=ttyAMA0 ;;
    *) echo "rootfs.sh: no kernel for a $arch userland" >&2; exit 2 ;;
esac
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The host's default kernel in the cache itself (as the vm stage has it);
# any other in a folder of its own, as fetch.sh's offline mode takes the
# newest kernel that a folder holds.
# Another release's kernels, from its own package lists, in a folder of
# that release.
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
kcache=$cache
if [ -n "$kernel_pkg" ] || [ "$karch" != "$host_arch" ]; then
    kcache=$cache/kernel-${kernel_pkg:-linux-image-$karch}
fi
fetch_opts=(--arch "$karch")
if [ "$release" != "$host_release" ]; then
    kcache=$cache/$release/kernel-${kernel_pkg:-linux-image-$karch}
    fetch_opts+=(--release "$release")
fi
fetch_opts+=(--cache "$kcache")
[ -z "$kernel_pkg" ] || fetch_opts+=(--kernel "$kernel_pkg")
[ $offline -eq 0 ] || fetch_opts+=(--offline)
eval "$("$here/../vm/fetch.sh" "${fetch_opts[@]}")"

packages=systemd,systemd-sysv,udev,kmod,evtest,netcat-openbsd,libnss-systemd,iproute2,procps,libinput10,usr-is-merged
# Guest modules: the disk and its file system (loaded by the initrd), the
# network, the random source, an ARM machine's keyboard, evdev and uinput
# (loaded by udev and systemd).
initrd_modules="virtio_pci virtio_blk ext4"
guest_modules="virtio_net virtio_rng virtio_input evdev uinput"
mask="getty@tty1.service serial-getty@$console.service apt-daily.timer apt-daily-upgrade.timer
  fstrim.timer systemd-tmpfiles-clean.timer e2scrub_all.timer dpkg-db-backup.timer
  systemd-logind.service systemd-update-utmp.service systemd-update-utmp-runlevel.service
  systemd-binfmt.service systemd-pstore.service proc-sys-fs-binfmt_misc.automount
  systemd-networkd-wait-online.service systemd-timesyncd.service"
if [ $desktop -eq 1 ]; then
    packages=$packages,dbus,xserver-xorg-core,xserver-xorg-video-dummy,xserver-xorg-input-libinput,xinput,libpam-systemd,sway,seatd,wev
    # labwc (wlroots 0.18 in Debian 13, the compositor of Raspberry Pi OS's
    # desktop); useradd, for the compositors' user, is no longer in Debian
    # 13's required set.
    [ "$release" = bookworm ] || packages=$packages,labwc,passwd
    mask=${mask/systemd-logind.service /}
fi

if [ $build_tools -eq 1 ]; then
    # boost-dev of scripts/install-deps.sh: the release's own Boost.
    case $release in
        bookworm) boost=libboost1.81-dev ;;
        *) boost=libboost1.83-dev ;;
    esac
    packages=$packages,build-essential,cmake,$boost
fi

# The interpreter that runs a foreign userland's programs, by Debian's
# name of its qemu-user binary.
qemu_name() {
    case $1 in
        arm64) echo aarch64 ;;
        armhf|armel) echo arm ;;
        i386) echo i386 ;;
        *) echo "$1" ;;
    esac
}
# mmdebstrap runs a foreign userland's maintainer scripts through
# qemu-user: binfmt_misc mounted and the interpreter registered.
binfmt_ready() {
    local name
    name=qemu-$(qemu_name "$arch")
    # arch-test: mmdebstrap's test that the architecture's programs run.
    "$root/scripts/install-deps.sh" mmdebstrap arch-test qemu-user-static binfmt-support >&2
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        echo "rootfs.sh: binfmt_misc is not mounted: mounting it on /proc/sys/fs/binfmt_misc" >&2
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/$name" 2>/dev/null; then
        echo "rootfs.sh: registering $name with binfmt_misc (for $arch programs)" >&2
        update-binfmts --enable "$name" >&2 2>&1 ||
            sed -n 1p "/usr/lib/binfmt.d/$name.conf" >/proc/sys/fs/binfmt_misc/register
    fi
    grep -qx enabled "/proc/sys/fs/binfmt_misc/$name" ||
        { echo "rootfs.sh: $name is not registered with binfmt_misc" >&2; exit 1; }
}

# The root file system, for one userland: the same for every kernel.
make_image() { # DIR
    local dir=$1 tree=$1/tree log=$1/build.log deb li missing size_mb unit
    if [ "$arch" != "$host_arch" ]; then binfmt_ready; else "$root/scripts/install-deps.sh" mmdebstrap >&2; fi
    echo "rootfs.sh: mmdebstrap $release for $arch ($packages)" >&2
    # The host's mirrors, for the release's suites; the image keeps them.
    "$here/../vm/sources.sh" "$release" >"$dir/debian.sources"
    # libinput's front end and the two tools used, from libinput-tools
    # alone (the package itself pulls in GTK and Python): fetched in the
    # new system, for its architecture, while it has its package lists,
    # into a folder that mmdebstrap's clean-up leaves (it empties /tmp).
    mmdebstrap --variant=apt --architectures="$arch" --include="$packages" \
        --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-include=/usr/share/doc/*/copyright' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --dpkgopt='path-exclude=/usr/share/info/*' \
        --customize-hook='mkdir -p "$1/opt/debs" && chroot "$1" sh -c "cd /opt/debs && apt-get download libinput-tools"' \
        "$release" "$tree" "$dir/debian.sources" >"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
    # The package under test must keep its documentation (its example drop-in).
    rm -f "$tree"/etc/dpkg/dpkg.cfg.d/99mmdebstrap
    rm -rf "$tree"/var/cache/apt/*.bin "$tree"/var/lib/apt/lists/*

    deb=$(ls "$tree"/opt/debs/libinput-tools_*.deb | head -n 1)
    li=$dir/libinput-tools
    dpkg-deb -x "$deb" "$li"
    rm -rf "$tree"/opt/debs
    install -D -m 755 "$li/usr/bin/libinput" "$tree/usr/bin/libinput"
    for tool in list-devices debug-events; do
        install -D -m 755 "$li/usr/libexec/libinput/libinput-$tool" "$tree/usr/libexec/libinput/libinput-$tool"
    done
    rm -rf "$li"
    missing=$(chroot "$tree" ldd /usr/bin/libinput /usr/libexec/libinput/libinput-list-devices \
        /usr/libexec/libinput/libinput-debug-events | grep 'not found' || true)
    [ -z "$missing" ] || { echo "rootfs.sh: libinput tools lack: $missing" >&2; exit 1; }

    # The guest's own set-up.
    echo quarvel-test >"$tree/etc/hostname"
    printf '127.0.0.1 localhost\n127.0.1.1 quarvel-test\n' >"$tree/etc/hosts"
    : >"$tree/etc/fstab"
    mkdir -p "$tree/etc/systemd/network"
    cat >"$tree/etc/systemd/network/10-eth0.network" <<'UNIT'
[Match]
Name=eth0
[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
LinkLocalAddressing=no
UNIT
    sysd=$tree/etc/systemd/system
    mkdir -p "$sysd/multi-user.target.wants" "$sysd/sockets.target.wants"
    ln -sf /lib/systemd/system/systemd-networkd.service "$sysd/multi-user.target.wants/"
    cat >"$sysd/ctl.socket" <<'UNIT'
[Unit]
Description=Test control channel: a root shell per connection
[Socket]
ListenStream=2222
Accept=yes
[Install]
WantedBy=sockets.target
UNIT
    cat >"$sysd/ctl@.service" <<'UNIT'
[Unit]
Description=Test control shell
[Service]
ExecStart=/bin/bash -s
StandardInput=socket
StandardOutput=socket
StandardError=socket
WorkingDirectory=/root
Environment=HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
UNIT
    ln -sf ../ctl.socket "$sysd/sockets.target.wants/ctl.socket"
    cat >"$sysd/quarvel-guest-up.service" <<UNIT
[Unit]
Description=Tell the host that the guest is up
After=multi-user.target ctl.socket
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo "quarvel-guest-up \$(cut -d" " -f1 /proc/uptime)" >/dev/$console'
[Install]
WantedBy=multi-user.target
UNIT
    ln -sf ../quarvel-guest-up.service "$sysd/multi-user.target.wants/quarvel-guest-up.service"
    for unit in $mask; do ln -sf /dev/null "$sysd/$unit"; done
    mkdir -p "$tree/root/bin"

    echo "rootfs.sh: ext4 image" >&2
    size_mb=$(( $(du -sm "$tree" | cut -f1) + 400 ))
    mke2fs -q -t ext4 -L root -d "$tree" "$dir/root.img.tmp" "${size_mb}M" >>"$log" 2>&1
    mv "$dir/root.img.tmp" "$dir/root.img"
    rm -rf "$tree"
}

# The initrd, for one kernel: busybox, the disk's modules, the guest's
# modules with their index, and a switch to the real root.
make_initrd() { # DIR
    local dir=$1 modroot=$1/modroot stage=$1/initrd order="" f rel
    PATH=$PATH:/usr/sbin:/sbin
    command -v depmod >/dev/null || "$root/scripts/install-deps.sh" kmod >&2
    command -v cpio >/dev/null || "$root/scripts/install-deps.sh" cpio >&2
    mkdir -p "$modroot/lib/modules"
    # Linked, not copied: depmod only adds its index files.
    cp -al "$VM_MODULES" "$modroot/lib/modules/"
    depmod -b "$modroot" "$VM_KVER"
    module_files() {
        local m
        for m in "$@"; do
            modprobe -d "$modroot" -S "$VM_KVER" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
        done | awk '!seen[$0]++'
    }
    mkdir -p "$stage"/{bin,dev,proc,sys,newroot,lib/modules,guest}
    cp "$VM_BUSYBOX" "$stage/bin/busybox"
    # busybox's insmod takes plain modules only; a kernel may ship them
    # compressed (kmod in the guest reads either).
    for f in $(module_files $initrd_modules); do
        rel=${f##*/}
        case $f in
            *.ko.xz) rel=${rel%.xz}; xz -dc "$f" >"$stage/lib/modules/$rel" ;;
            *.ko.zst) rel=${rel%.zst}; zstd -qdc "$f" >"$stage/lib/modules/$rel" ;;
            *) cp "$f" "$stage/lib/modules/" ;;
        esac
        order="$order $rel"
    done
    # The kernel's modules that the guest loads, with their dependencies
    # and index, for the root file system.
    for f in $(module_files $initrd_modules $guest_modules); do
        rel=${f#"$modroot"/}
        install -D -m 644 "$f" "$stage/guest/$rel"
    done
    cp "$VM_MODULES"/modules.order "$VM_MODULES"/modules.builtin* "$stage/guest/lib/modules/$VM_KVER/"
    depmod -b "$stage/guest" "$VM_KVER"
    cat >"$stage/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $order; do insmod /lib/modules/\$m; done
n=0
while [ ! -b /dev/vda ] && [ \$n -lt 500 ]; do usleep 10000; n=\$((n + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "initrd: no root"; poweroff -f; }
if [ ! -d /newroot/lib/modules/$VM_KVER ]; then
    mkdir -p /newroot/lib/modules
    cp -a /guest/lib/modules/$VM_KVER /newroot/lib/modules/
fi
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /lib/systemd/systemd
INIT
    chmod 755 "$stage/init"
    (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$dir/initrd.cpio.gz.tmp"
    mv "$dir/initrd.cpio.gz.tmp" "$dir/initrd.cpio.gz"
    rm -rf "$stage" "$modroot"
}

image_key=$( { declare -f make_image qemu_name binfmt_ready; echo "$release $arch $console $packages $mask"; cat "$here/../vm/sources.sh"; } |
    sha256sum | cut -c1-16)
initrd_key=$( { declare -f make_initrd; echo "$initrd_modules $guest_modules $VM_KVER"; sha256sum "$VM_BUSYBOX"; } |
    sha256sum | cut -c1-16)
image_dir=$cache/system-$release-$arch-$image_key
initrd_dir=$cache/initrd-$VM_KVER-$initrd_key

# build DIR FUNCTION: makes DIR once; stages side by side wait for each other.
built=0
build() {
    local dir=$1 t
    [ ! -f "$dir/.done" ] || return 0
    if [ $offline -eq 1 ]; then
        echo "rootfs.sh: no ${dir##*/} in $cache" >&2
        exit 2
    fi
    [ "$(id -u)" -eq 0 ] || { echo "rootfs.sh: building ${dir##*/} needs root" >&2; exit 2; }
    exec 7>"$dir.lock"
    flock 7
    if [ ! -f "$dir/.done" ]; then
        t=$(date +%s)
        rm -rf "$dir"
        mkdir -p "$dir"
        "$2" "$dir"
        touch "$dir/.done"
        built=$((built + $(date +%s) - t))
    fi
    exec 7>&-
}
command -v mke2fs >/dev/null || PATH=$PATH:/usr/sbin:/sbin
command -v mke2fs >/dev/null || "$root/scripts/install-deps.sh" e2fsprogs >&2
build "$image_dir" make_image
build "$initrd_dir" make_initrd

echo "SYS_IMAGE=$image_dir/root.img"
echo "SYS_INITRD=$initrd_dir/initrd.cpio.gz"
echo "SYS_KERNEL=${VM_VMLINUX:-$VM_KERNEL}"
echo "SYS_KVER=$VM_KVER"
echo "SYS_CONSOLE=$console"
echo "SYS_BUILT=$built"
