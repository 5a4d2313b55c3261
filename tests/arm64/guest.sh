# Inside the emulated 64-bit ARM machine (busybox sh, the test of an
# initramfs built by tests/vm/initramfs.sh): the kernel-side checks of
# tests/vm/checks.sh once for each pass named in /test/passes, a line
# "NAME BITS" each: the server /bin/quarvel-keys-NAME, driven by the checker
# and client built for BITS (/bin/evcheck-BITS, /bin/keyclient-BITS). The
# modules are unloaded in between, so that each pass starts from a kernel
# without uinput. /test/page-size holds the kernel's page size in kB that
# the boot is meant to have.

echo "guest: booted in $(cut -d' ' -f1 /proc/uptime) s, $(nproc) CPUs, kernel $(uname -r)"
page=$(awk '/^KernelPageSize:/ { print $2; exit }' /proc/self/smaps)
if [ "$page" = "$(cat /test/page-size)" ]; then
    echo "ok - the kernel's page size is $page kB"
else
    echo "FAIL - the kernel's page size is $(cat /test/page-size) kB"
    echo "    seen: ${page:-nothing} kB"
fi

# The server as the kernel runs it: a 32-bit build must be an AArch32 task
# (ELF class 1, machine ARM, every mapping below 4 GiB, the compat vectors
# page), a 64-bit one an AArch64 task.
task_width() { # NAME BITS
    rm -rf /tmp/width
    mkdir -p /tmp/width
    /bin/quarvel-keys >/tmp/width/out 2>&1 &
    pid=$!
    n=0
    # Listening on port 8888 (0x22B8), so past its start-up.
    until grep -q ':22B8 00000000:0000 0A' /proc/net/tcp 2>/dev/null; do
        n=$((n + 1))
        [ $n -le 500 ] && kill -0 $pid 2>/dev/null || break
        usleep 20000
    done
    class=$(od -An -tx1 -j4 -N1 /proc/$pid/exe | tr -d ' ')
    machine=$(od -An -tx1 -j18 -N2 /proc/$pid/exe | tr -d ' ')
    if grep -q '\[vectors\]' /proc/$pid/maps; then vectors=yes; else vectors=no; fi
    if awk '{ split($1, a, "-"); if (length(a[2]) > 8) high = 1 } END { exit !high }' /proc/$pid/maps; then
        above=yes
    else
        above=no
    fi
    keyclient -e close >/dev/null 2>&1
    wait $pid
    seen="class $class machine $machine vectors $vectors above-4GiB $above"
    if [ "$2" = 32 ]; then
        want="class 01 machine 2800 vectors yes above-4GiB no"
        what="runs as a 32-bit (AArch32) task"
    else
        want="class 02 machine b700 vectors no above-4GiB yes"
        what="runs as a 64-bit (AArch64) task"
    fi
    if [ "$seen" = "$want" ]; then
        echo "ok - $1: the server $what ($seen)"
    else
        echo "FAIL - $1: the server $what"
        echo "    expected: $want"
        echo "    seen:     $seen"
        sed 's/^/    maps: /' /proc/$pid/maps 2>/dev/null | head -n 20
    fi
}

while read -r name bits; do
    [ -n "$name" ] || continue
    echo "guest: server $name with the $bits-bit checker and client"
    cp "/bin/quarvel-keys-$name" /bin/quarvel-keys
    cp "/bin/evcheck-$bits" /bin/evcheck
    cp "/bin/keyclient-$bits" /bin/keyclient
    task_width "$name" "$bits"
    sh /test/checks.sh 2>&1 |
        sed -e "/^guest: booted in/d" -e "s/^ok - /ok - $name: /" -e "s/^FAIL - /FAIL - $name: /"
    rmmod uinput
    rmmod evdev
done </test/passes
echo "guest: all checks done at $(cut -d' ' -f1 /proc/uptime) s"
