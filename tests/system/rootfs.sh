#!/usr/bin/env bash
# Makes (once) the Debian 12 system that the installed-system stage boots:
# an ext4 image of a minimal bookworm with systemd, udev, kmod, evtest,
# netcat, libinput's command-line tools and the modules of Debian's kernel
# that the guest needs, plus a small busybox initrd that loads the disk and
# file system drivers and hands over to systemd. Cached under the cache
# folder, keyed by a hash of everything that goes into it; prints the paths
# as shell assignments:
#
#   eval "$(tests/system/rootfs.sh)"   # SYS_IMAGE SYS_INITRD SYS_KERNEL SYS_KVER
#                                      # SYS_BUILT (seconds spent building, 0 if cached)
# Options:
#   --cache DIR   cache folder (default: build-vm/cache, or $VM_CACHE)
#   --offline     only what the cache holds (exit 2 when it lacks the image)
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
offline=0
while [ $# -gt 0 ]; do
    case $1 in
        --cache) cache=$2; shift 2 ;;
        --offline) offline=1; shift ;;
        *) echo "rootfs.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

fetch_opts=(--cache "$cache")
[ $offline -eq 0 ] || fetch_opts+=(--offline)
eval "$("$here/../vm/fetch.sh" "${fetch_opts[@]}")"

packages=systemd,systemd-sysv,udev,kmod,evtest,netcat-openbsd,libnss-systemd,iproute2,procps,libinput10,usr-is-merged
# Guest modules: the disk and its file system (loaded by the initrd), the
# network, the random source, evdev and uinput (loaded by udev and systemd).
initrd_modules="virtio_pci virtio_blk ext4"
guest_modules="virtio_net virtio_rng evdev uinput"
mask="getty@tty1.service serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer
  fstrim.timer systemd-tmpfiles-clean.timer e2scrub_all.timer dpkg-db-backup.timer
  systemd-logind.service systemd-update-utmp.service systemd-update-utmp-runlevel.service
  systemd-binfmt.service systemd-pstore.service proc-sys-fs-binfmt_misc.automount
  systemd-networkd-wait-online.service systemd-timesyncd.service"

key=$( { cat "$0"; echo "$packages $initrd_modules $guest_modules $mask $VM_KVER"; sha256sum "$VM_BUSYBOX"; } |
    sha256sum | cut -c1-16)
dir=$cache/system-$key
emit() {
    echo "SYS_IMAGE=$dir/root.img"
    echo "SYS_INITRD=$dir/initrd.cpio.gz"
    echo "SYS_KERNEL=${VM_VMLINUX:-$VM_KERNEL}"
    echo "SYS_KVER=$VM_KVER"
    echo "SYS_BUILT=$1"
}
if [ -f "$dir/.done" ]; then
    emit 0
    exit 0
fi
if [ $offline -eq 1 ]; then
    echo "rootfs.sh: no root file system $key in $cache" >&2
    exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "rootfs.sh: building the root file system needs root" >&2; exit 2; }
command -v mmdebstrap >/dev/null || "$root/scripts/install-deps.sh" mmdebstrap >&2
command -v mke2fs >/dev/null || "$root/scripts/install-deps.sh" e2fsprogs >&2
command -v cpio >/dev/null || "$root/scripts/install-deps.sh" cpio >&2
PATH=$PATH:/usr/sbin:/sbin
command -v depmod >/dev/null || "$root/scripts/install-deps.sh" kmod >&2

start=$(date +%s)
rm -rf "$dir"
mkdir -p "$dir"
tree=$dir/tree
log=$dir/build.log

# The modules and everything they need, by the kernel's own dependency list.
modroot=$dir/modroot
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

echo "rootfs.sh: mmdebstrap bookworm ($packages)" >&2
mmdebstrap --variant=apt --include="$packages" \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    bookworm "$tree" >"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
# The package under test must keep its documentation (its example drop-in).
rm -f "$tree"/etc/dpkg/dpkg.cfg.d/99mmdebstrap
rm -rf "$tree"/var/cache/apt/*.bin "$tree"/var/lib/apt/lists/*

# libinput's front end and the two tools used, from libinput-tools alone:
# the package itself pulls in GTK and Python.
mkdir -p "$cache/debs"
deb=$(ls "$cache"/debs/libinput-tools_*_amd64.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
    (cd "$cache/debs" && apt-get -o DPkg::Lock::Timeout=600 download libinput-tools:amd64 >/dev/null 2>&1) ||
        { apt-get update >/dev/null 2>&1; (cd "$cache/debs" && apt-get download libinput-tools:amd64 >/dev/null); }
    deb=$(ls "$cache"/debs/libinput-tools_*_amd64.deb | head -n 1)
fi
li=$dir/libinput-tools
dpkg-deb -x "$deb" "$li"
install -D -m 755 "$li/usr/bin/libinput" "$tree/usr/bin/libinput"
for tool in list-devices debug-events; do
    install -D -m 755 "$li/usr/libexec/libinput/libinput-$tool" "$tree/usr/libexec/libinput/libinput-$tool"
done
rm -rf "$li"
missing=$(chroot "$tree" ldd /usr/bin/libinput /usr/libexec/libinput/libinput-list-devices \
    /usr/libexec/libinput/libinput-debug-events | grep 'not found' || true)
[ -z "$missing" ] || { echo "rootfs.sh: libinput tools lack: $missing" >&2; exit 1; }

# Kernel modules: the guest's, with their dependencies, and their index.
for f in $(module_files $initrd_modules $guest_modules); do
    rel=${f#"$modroot"/}
    install -D -m 644 "$f" "$tree/$rel"
done
cp "$VM_MODULES"/modules.order "$VM_MODULES"/modules.builtin* "$tree/lib/modules/$VM_KVER/"
depmod -b "$tree" "$VM_KVER"

# The guest's own set-up.
echo quarvel-test >"$tree/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 quarvel-test\n' >"$tree/etc/hosts"
: >"$tree/etc/fstab"
mkdir -p "$tree/etc/systemd/network"
cat >"$tree/etc/systemd/network/10-eth0.network" <<'EOF'
[Match]
Name=eth0
[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
LinkLocalAddressing=no
EOF
sysd=$tree/etc/systemd/system
mkdir -p "$sysd/multi-user.target.wants" "$sysd/sockets.target.wants"
ln -sf /lib/systemd/system/systemd-networkd.service "$sysd/multi-user.target.wants/"
cat >"$sysd/ctl.socket" <<'EOF'
[Unit]
Description=Test control channel: a root shell per connection
[Socket]
ListenStream=2222
Accept=yes
[Install]
WantedBy=sockets.target
EOF
cat >"$sysd/ctl@.service" <<'EOF'
[Unit]
Description=Test control shell
[Service]
ExecStart=/bin/bash -s
StandardInput=socket
StandardOutput=socket
StandardError=socket
WorkingDirectory=/root
Environment=HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
EOF
ln -sf ../ctl.socket "$sysd/sockets.target.wants/ctl.socket"
cat >"$sysd/quarvel-guest-up.service" <<'EOF'
[Unit]
Description=Tell the host that the guest is up
After=multi-user.target ctl.socket
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo "quarvel-guest-up $(cut -d" " -f1 /proc/uptime)" >/dev/ttyS0'
[Install]
WantedBy=multi-user.target
EOF
ln -sf ../quarvel-guest-up.service "$sysd/multi-user.target.wants/quarvel-guest-up.service"
for unit in $mask; do ln -sf /dev/null "$sysd/$unit"; done
mkdir -p "$tree/root/bin"

echo "rootfs.sh: ext4 image" >&2
size_mb=$(( $(du -sm "$tree" | cut -f1) + 400 ))
mke2fs -q -t ext4 -L root -d "$tree" "$dir/root.img.tmp" "${size_mb}M" >>"$log" 2>&1
mv "$dir/root.img.tmp" "$dir/root.img"

# The initrd: busybox, the disk's modules, and a switch to the real root.
stage=$dir/initrd
mkdir -p "$stage"/{bin,dev,proc,sys,newroot,lib/modules}
cp "$VM_BUSYBOX" "$stage/bin/busybox"
order=""
for f in $(module_files $initrd_modules); do
    cp "$f" "$stage/lib/modules/"
    order="$order ${f##*/}"
done
cat >"$stage/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $order; do insmod /lib/modules/\$m; done
n=0
while [ ! -b /dev/vda ] && [ \$n -lt 500 ]; do usleep 10000; n=\$((n + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "initrd: no root"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /lib/systemd/systemd
EOF
chmod 755 "$stage/init"
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$dir/initrd.cpio.gz"
rm -rf "$stage" "$modroot" "$tree"
touch "$dir/.done"
emit $(($(date +%s) - start))
