# Inside the emulated Raspberry Pi Zero (busybox sh, the test of an initramfs
# built by tests/vm/initramfs.sh): the kernel-side checks of tests/vm/checks.sh
# once for each static ARMv6 build of the server, with a 32-bit and with a
# 64-bit time_t, the modules unloaded in between so that each pass starts
# from a kernel without uinput.
for build in time32 time64; do
    echo "guest: server built with a ${build#time}-bit time_t"
    cp "/bin/quarvel-keys-$build" /bin/quarvel-keys
    # The boot time shows once, from the first pass.
    drop='guest: boot time shown'
    [ $build = time32 ] || drop='guest: booted in'
    sh /test/checks.sh 2>&1 |
        sed -e "/^$drop/d" -e "s/^ok - /ok - $build: /" -e "s/^FAIL - /FAIL - $build: /"
    rmmod uinput
    rmmod evdev
done
echo "guest: all checks done at $(cut -d' ' -f1 /proc/uptime) s"
