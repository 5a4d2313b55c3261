#!/usr/bin/env bash
# Builds a gzip'ed cpio initramfs around a static busybox and a test script.
#
#   tests/vm/initramfs.sh -o OUT.cpio.gz -b BUSYBOX -i SCRIPT \
#       [-f SRC[:DEST]]... [-x BIN[:DEST]]... [-m MODULE.ko]... [-e MARKER]
#
#   -b BUSYBOX  a static busybox for the guest's architecture
#   -i SCRIPT   the test, a busybox sh script; the guest runs it as /test/init.sh
#               from /test, with PATH=/bin and /proc, /sys, /dev (devtmpfs),
#               /tmp (tmpfs) mounted and the loopback interface up
#   -f SRC:DEST a file copied to DEST (default /bin/NAME); repeatable
#   -x BIN:DEST a dynamically linked host executable, copied with the shared
#               libraries that ldd lists for it (host architecture only)
#   -m MODULE   a kernel module, put in /lib/modules/ (the script insmods it)
#   -e MARKER   end marker (default "quarvel-vm-end")
#
# The generated /init prints "MARKER rc=N" with the script's exit status once
# the script ends, then powers the machine off. /etc/passwd knows root (0)
# and nobody (65534).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

out="" busybox="" script="" marker=quarvel-vm-end
files=() execs=() modules=()
while getopts "o:b:i:f:x:m:e:" opt; do
    case $opt in
        o) out=$OPTARG ;;
        b) busybox=$OPTARG ;;
        i) script=$OPTARG ;;
        f) files+=("$OPTARG") ;;
        x) execs+=("$OPTARG") ;;
        m) modules+=("$OPTARG") ;;
        e) marker=$OPTARG ;;
        *) exit 2 ;;
    esac
done
[ -n "$out" ] && [ -n "$busybox" ] && [ -n "$script" ] || {
    echo "usage: initramfs.sh -o OUT -b BUSYBOX -i SCRIPT [-f SRC:DEST]... [-x BIN:DEST]... [-m MODULE]..." >&2
    exit 2
}

mkdir -p "$root/build-vm"
stage=$(mktemp -d "$root/build-vm/initramfs.XXXXXX")
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,etc,test,lib/modules,root}

# put SRC DEST: copies SRC to DEST inside the image, keeping its mode.
put() {
    local dest=$stage/${2#/}
    mkdir -p "$(dirname "$dest")"
    cp -L "$1" "$dest"
}
parse_spec() {
    local spec=$1
    if [[ $spec == *:* ]]; then
        src=${spec%%:*} dest=${spec#*:}
    else
        src=$spec dest=/bin/${spec##*/}
    fi
}

put "$busybox" /bin/busybox
chmod 755 "$stage/bin/busybox"
put "$script" /test/init.sh
for spec in ${files[@]+"${files[@]}"}; do
    parse_spec "$spec"
    put "$src" "$dest"
done
for spec in ${execs[@]+"${execs[@]}"}; do
    parse_spec "$spec"
    put "$src" "$dest"
    # Each library goes to the path the loader looks for it at.
    for lib in $(ldd "$src" | grep -Eo '/[^ ]+' | sort -u); do
        put "$lib" "$lib"
    done
done
for m in ${modules[@]+"${modules[@]}"}; do
    put "$m" "/lib/modules/${m##*/}"
done

printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$stage/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$stage/etc/group"

cat >"$stage/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
ip link set lo up
cd /test
sh /test/init.sh
echo "$marker rc=\$?"
sync
poweroff -f
EOF
chmod 755 "$stage/init"

mkdir -p "$(dirname "$out")"
(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$out.tmp"
mv "$out.tmp" "$out"
