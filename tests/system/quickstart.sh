# The host's side of tests/system/run.sh --quickstart, sourced by it once its
# system is chosen and its helpers are set (boot, guest, result,
# remote_page): the README's first command, `bash scripts/run.sh` as root,
# on a booted system with the kernel's uinput. The image has the build tools
# that run.sh would install (rootfs.sh --build-tools): the guest reaches no
# package archive, so run.sh's install step must find them in place.
#
# The guest has no git: it gets the files that a clone of this tree checks
# out (tracked and untracked, not ignored; uncommitted changes included, so
# that the stage tests the tree it runs from), unpacked into /root/quarvel-keys.
# Then, on one boot (tests/system/checks-quickstart.sh):
#   1. run.sh started as a terminal would start it, its console in files; the
#      build, the transient units and the printed address;
#   2. a key from nc, and two nc clients one right after the other;
#   3. taps on the page at the address that run.sh printed, in Chromium on
#      the host, as a phone on the guest's network opens it;
#   4. run.sh stopped as Ctrl-C stops it: nothing of it left;
#   5. the program by hand, as root, no systemd, in a loop: the nc pairs again.
t=$(date +%s%N)
if [ "$tree" = "$root" ]; then
    (cd "$root" && git ls-files -z -co --exclude-standard |
        tar --null -T - --ignore-failed-read -czf "$out/tree.tar.gz" 2>/dev/null)
else
    tar -C "$tree" -czf "$out/tree.tar.gz" .   # a broken copy: its files as they are
fi
result $? "quickstart: the tree's files for the guest ($(du -k "$out/tree.tar.gz" | cut -f1) KiB, $(seconds "$t") s)"

# A host thread per guest CPU, and as many CPUs as the stage's jobs: the
# build takes about a third of the time of run.sh's one thread for two CPUs
# (930 s). Debian 13's kernel then now and then ends its boot in "Oops:
# int3" (run.sh says why); such a boot is made once more, from a fresh disk.
SYS_QEMU=${SYS_QEMU/ -accel tcg,thread=single/}
SYS_SMP=${SYS_SMP:-${QUARVEL_JOBS:-3}}
for try in 1 2; do
    t=$(date +%s%N)
    sys_disk "$disk"
    sys_boot "$disk" "$out/console-main.log" && break
    tail -n 20 "$out/console-main.log"
    grep -qa 'Oops: int3' "$out/console-main.log" && [ $try = 1 ] || broken "boot main: the guest came up"
    echo "$stage: boot main: the kernel's \"Oops: int3\" before the guest was up; once more"
done
echo "$stage: boot main: guest up in $SYS_BOOT_SECONDS s, $SYS_SMP CPUs"
echo "boot-main $(seconds "$t")" >>"$out/steps"
for f in "$here/guest.sh" "$here/checks.sh" "$here/checks-socket.sh" "$here/busy.sh" "$here/checks-quickstart.sh" \
    "$out/tools/system.conf"; do
    sys_put "$f" "/root/bin/${f##*/}" >/dev/null || broken "copy ${f##*/} into the guest"
done
sys_put "$out/tree.tar.gz" /root/tree.tar.gz >/dev/null || broken "copy the tree into the guest"
qs() { guest ". /root/bin/checks-quickstart.sh; $*"; }

qs quickstart_start
# The build under emulation takes minutes: the limit is the build's.
SYS_CTL_LIMIT=${SYS_QUICKSTART_LIMIT:-1500} qs quickstart_address
url=$(printf 'cat /root/out/run.url 2>/dev/null\n' | sys_ctl)
if [ -n "$url" ]; then
    qs quickstart_units
    qs quickstart_key
    qs quickstart_pairs systemd "${SYS_PAIRS:-3}"
    remote_keys="up down enter a space"
    qs quickstart_page_before
    remote_page "$remote_keys" "$url"
    qs quickstart_page_after $remote_keys
    qs quickstart_one_keyboard
    qs quickstart_stop
    qs quickstart_stop_idle
    qs quickstart_by_hand "${SYS_PAIRS:-3}"
else
    result 1 "quickstart: everything after the address: not run, as run.sh printed none"
fi
printf 'cat /root/out/run.timing 2>/dev/null\n' | sys_ctl | sed "s/^/$stage: /"
sys_shutdown
trap - EXIT
stage_end
