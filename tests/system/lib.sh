# The installed-system stage's boot harness, sourced by bash scripts:
# boots the image of tests/system/rootfs.sh under qemu (systemd as PID 1,
# Debian's kernel) and talks to it through the control channel.
#
#   . tests/system/lib.sh
#   eval "$(tests/system/rootfs.sh)"
#   sys_disk DISK                 a fresh, writable copy of the cached image
#   sys_boot DISK LOG [CMDLINE]   boots it, returns once the guest is up
#                                 (SYS_PORT: the host's port for the guest's
#                                 8888; SYS_REMOTE_PORT: for its 8889, the
#                                 remote's page; SYS_CTL: the control
#                                 channel's)
#   sys_ctl <<'EOF' ... EOF       runs a bash script in the guest as root,
#                                 prints its output; status: the script's
#   sys_put FILE DEST             copies a host file into the guest
#   sys_shutdown                  powers the guest off (the disk keeps its
#                                 state for the next sys_boot)
#   sys_kill                      ends qemu at once
#   sys_job_status FILE           waits for the background job that writes
#                                 its status into FILE, returns that status
#
# The machine: SYS_QEMU (the emulator, its machine, processor and devices
# of its own), SYS_APPEND (the kernel's options beyond the console, which is
# SYS_CONSOLE from rootfs.sh); an x86 PC by default. SYS_NETDEV_EXTRA: more
# options of the user network, e.g. a guestfwd to a server on the host's
# loopback (the network is restricted: the guest reaches nothing else).
#
# A program started from the control shell ends with its connection: start
# long-lived ones with systemd-run.
SYS_PORT="" SYS_REMOTE_PORT="" SYS_CTL="" SYS_QEMU_PID="" SYS_LOG=""
SYS_BOOT_LIMIT=${SYS_BOOT_LIMIT:-120}
SYS_QEMU=${SYS_QEMU:-qemu-system-x86_64 -machine q35 -cpu qemu64}
SYS_APPEND=${SYS_APPEND-clocksource=tsc tsc=reliable}

# A job started in the background long before its status is wanted writes
# that status into a file: `wait PID` minutes later can find the pid given
# to a newer child of ours (pids wrap at 32768 on a busy machine), and then
# reports "not a child" instead of the job's status.
sys_job_status() {
    until [ -s "$1" ]; do sleep 0.2; done
    return "$(cat "$1")"
}

# A free TCP port on the host's loopback, below the kernel's range for
# outgoing connections' ports (32768 up): one that a connection holds
# cannot be listened on.
sys_free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        ss -Hltn "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return; }
    done
}

sys_disk() {
    cp --sparse=always "$SYS_IMAGE" "$1"
}

# qemu on DISK, its console to LOG, with ports of its own.
sys_start_qemu() {
    local disk=$1 log=$2 extra=$3
    SYS_PORT=$(sys_free_port)
    SYS_CTL=$(sys_free_port)
    while [ "$SYS_CTL" = "$SYS_PORT" ]; do SYS_CTL=$(sys_free_port); done
    SYS_REMOTE_PORT=$(sys_free_port)
    while [ "$SYS_REMOTE_PORT" = "$SYS_PORT" ] || [ "$SYS_REMOTE_PORT" = "$SYS_CTL" ]; do
        SYS_REMOTE_PORT=$(sys_free_port)
    done
    : >"$log"
    # shellcheck disable=SC2086
    $SYS_QEMU -smp "${SYS_SMP:-2}" -m 2048 -nodefaults \
        -display none -monitor none -serial "file:$log" -no-reboot \
        -kernel "$SYS_KERNEL" -initrd "$SYS_INITRD" \
        -append "console=${SYS_CONSOLE:-ttyS0} quiet rw net.ifnames=0 panic=-1 $SYS_APPEND $extra" \
        -drive "file=$disk,format=raw,if=virtio,cache=unsafe" \
        -device virtio-rng-pci \
        -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$SYS_PORT-:8888,hostfwd=tcp:127.0.0.1:$SYS_REMOTE_PORT-:8889,hostfwd=tcp:127.0.0.1:$SYS_CTL-:2222${SYS_NETDEV_EXTRA:+,$SYS_NETDEV_EXTRA}" \
        -device virtio-net-pci,netdev=n0 </dev/null >"$log.qemu" 2>&1 &
    SYS_QEMU_PID=$!
}

sys_boot() {
    local disk=$1 log=$2 extra=${3:-} start n=0 tries=1
    SYS_LOG=$log
    start=$(date +%s%N)
    sys_start_qemu "$disk" "$log" "$extra"
    # Not at a line's start: Debian 13's systemd writes terminal control
    # sequences to the console ahead of it.
    while ! grep -qaE 'quarvel-guest-up [0-9]+[.][0-9]+' "$log"; do
        if ! kill -0 "$SYS_QEMU_PID" 2>/dev/null; then
            # Another program (a guest of a stage beside this one) can take
            # a port between its choice and qemu's bind: other ports then.
            if grep -q 'Could not set up host forwarding rule' "$log.qemu" && [ $tries -lt 5 ]; then
                echo "system: a chosen port was taken before qemu could listen on it; again with others" >&2
                tries=$((tries + 1))
                start=$(date +%s%N)
                sys_start_qemu "$disk" "$log" "$extra"
                continue
            fi
            echo "system: qemu ended before the guest was up (console: $log)" >&2
            SYS_QEMU_PID=""
            return 1
        fi
        n=$((n + 1))
        if [ $n -gt $((SYS_BOOT_LIMIT * 5)) ]; then
            echo "system: the guest was not up within $SYS_BOOT_LIMIT s (console: $log)" >&2
            sys_kill
            return 1
        fi
        sleep 0.2
    done
    SYS_BOOT_SECONDS=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
}

# The script goes in as bash's standard input; its status comes back on a
# last line of its own, which is taken off the output. qemu's user network
# drops a connection whose guest side has sent nothing for 10 minutes once
# the host has ended its own side (nc -N), so a check that is quiet that long
# lost its connection: a NUL byte from the guest every minute, taken off as
# well, keeps it. Not a job of the script's shell, whose checks wait for
# their own jobs.
sys_ctl() {
    local out rc
    out=$( { printf '( (while sleep 60 </dev/null >/dev/null 2>&1; do printf "\\0"; done) & echo $! >/run/ctl-alive.$$ )\n'
             printf 'ctl_alive=$(cat /run/ctl-alive.$$); rm -f /run/ctl-alive.$$; trap "kill $ctl_alive 2>/dev/null" EXIT\n'
             cat; printf '\necho "ctl-rc=$?"\n'; } |
        timeout "${SYS_CTL_LIMIT:-300}" nc -N 127.0.0.1 "$SYS_CTL" | tr -d '\000' )
    rc=$(printf '%s\n' "$out" | sed -n 's/^ctl-rc=\([0-9]*\)$/\1/p' | tail -n 1)
    printf '%s\n' "$out" | grep -v '^ctl-rc=[0-9]*$'
    [ -n "$rc" ] || return 125
    return "$rc"
}

# The file's bytes follow the line that takes them: bash reads its script
# one byte at a time from a socket (slow under emulation), head -c reads
# just those bytes in blocks, and bash goes on after them.
sys_put() {
    local file=$1 dest=$2 mode gz size
    mode=$(stat -c %a "$file")
    gz=$(mktemp)
    gzip -c "$file" >"$gz"
    size=$(stat -c %s "$gz")
    { echo "mkdir -p \"\$(dirname '$dest')\" && head -c $size >'$dest.gz' && gzip -dc <'$dest.gz' >'$dest.tmp' && rm '$dest.gz' && mv '$dest.tmp' '$dest' && chmod $mode '$dest'"
      cat "$gz"
    } | sys_ctl
    local rc=$?
    rm -f "$gz"
    return $rc
}

# sys_tools DIR C_FILE...: static programs for the guest, built by this
# machine's compiler (the by-hand measurements boot this machine's kind).
sys_tools() {
    local dir=$1 tool t
    shift
    mkdir -p "$dir"
    for tool in "$@"; do
        t=${tool##*/}
        cc -std=gnu11 -static -O2 -Wall -Wextra -Werror -o "$dir/${t%.c}" "$tool" || return 1
    done
}

# sys_boot_with OUT FILE...: a fresh disk from the image in OUT, booted with
# the module's loader masked, the files in the guest's /root/bin.
sys_boot_with() {
    local out=$1 f
    shift
    sys_disk "$out/disk.img"
    sys_boot "$out/disk.img" "$out/console.log" "systemd.mask=modprobe@uinput.service" || return 1
    for f in "$@"; do
        sys_put "$f" "/root/bin/${f##*/}" >/dev/null
    done
}

sys_shutdown() {
    [ -n "$SYS_QEMU_PID" ] || return 0
    printf 'sync; systemctl poweroff\n' | timeout 10 nc -N 127.0.0.1 "$SYS_CTL" >/dev/null 2>&1
    local n=0
    while kill -0 "$SYS_QEMU_PID" 2>/dev/null && [ $n -lt 300 ]; do sleep 0.2; n=$((n + 1)); done
    sys_kill
}

sys_kill() {
    [ -n "$SYS_QEMU_PID" ] || return 0
    kill "$SYS_QEMU_PID" 2>/dev/null
    wait "$SYS_QEMU_PID" 2>/dev/null
    SYS_QEMU_PID=""
}
