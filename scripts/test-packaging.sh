#!/usr/bin/env bash
# Packaging checks: builds the Debian package the documented way, then
# checks what it holds (files, control data, maintainer scripts), the
# systemd unit (verify, exposure score, the example drop-in), the manual
# page, lintian, and that the unit's confinement admits every system call,
# socket and file that the packaged program uses while serving a client.
# Ends with "packaging: N passed, N failed[, N skipped]".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
passed=0
failed=0
skipped=0

tools=(build-essential cmake dpkg-dev file lintian mandoc groff-base man-db systemd systemd-container strace iproute2 python3)
if ! scripts/install-deps.sh "${tools[@]}"; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "FAIL installing the tools: ${tools[*]}"
        echo "packaging: 0 passed, 1 failed"
        exit 1
    fi
    echo "packaging: skipped: missing tools (run as root to install: ${tools[*]})"
    exit 77
fi

work=$(mktemp -d)
container_pid=""
cgroup_dir=""
cleanup() {
    if [ -n "$container_pid" ]; then
        kill -RTMIN+4 "$(pgrep -P "$container_pid" | head -n 1)" 2>/dev/null
        for _ in $(seq 30); do kill -0 "$container_pid" 2>/dev/null || break; sleep 1; done
        kill "$container_pid" 2>/dev/null
        wait "$container_pid" 2>/dev/null
    fi
    mountpoint -q "$work/merged" && { umount "$work/merged" || umount -l "$work/merged"; }
    [ -z "$cgroup_dir" ] || find "$cgroup_dir" -depth -type d -exec rmdir {} + 2>/dev/null
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
pkg_root=$work/root

pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; [ $# -lt 2 ] || sed 's/^/     /' <<<"$2"; }
skip() { skipped=$((skipped + 1)); echo "skip $1"; }

# The version's one home: the changelog's latest entry.
version=$(dpkg-parsechangelog -l dist/debian/changelog -SVersion)
arch=$(dpkg --print-architecture)
deb=build-test/deb/quarvel-keys_${version}_${arch}.deb

echo "== packaging"
rm -f build-test/deb/*.deb
if scripts/build-deb.sh build-test/deb >"$work/build.log" 2>&1 && [ -f "$deb" ]; then
    pass "scripts/build-deb.sh makes $deb"
else
    fail "scripts/build-deb.sh makes $deb" "$(tail -n 30 "$work/build.log")"
    echo "packaging: $passed passed, $failed failed, $skipped skipped"
    exit 1
fi
mkdir -p "$pkg_root"
dpkg-deb -x "$deb" "$pkg_root"
dpkg-deb -e "$deb" "$work/control"

# --- the file list -------------------------------------------------------
# path | mode
expected_files="\
/usr/bin/quarvel-keys|-rwxr-xr-x
/usr/bin/quarvel-send|-rwxr-xr-x
/usr/bin/quarvel-remote|-rwxr-xr-x
/usr/lib/systemd/system/quarvel-keys.service|-rw-r--r--
/usr/lib/systemd/system/quarvel-keys.socket|-rw-r--r--
/usr/lib/systemd/system/quarvel-remote.service|-rw-r--r--
/usr/lib/udev/rules.d/60-quarvel-keys-uinput.rules|-rw-r--r--
/usr/lib/modules-load.d/quarvel-keys.conf|-rw-r--r--
/usr/lib/sysusers.d/quarvel-keys.conf|-rw-r--r--
/usr/share/man/man8/quarvel-keys.8.gz|-rw-r--r--
/usr/share/man/man1/quarvel-send.1.gz|-rw-r--r--
/usr/share/man/man1/quarvel-remote.1.gz|-rw-r--r--
/usr/share/doc/quarvel-keys/copyright|-rw-r--r--
/usr/share/doc/quarvel-keys/changelog.gz|-rw-r--r--
/usr/share/doc/quarvel-keys/examples/allow-addresses.conf|-rw-r--r--"
listing=$(dpkg-deb -c "$deb")
while IFS='|' read -r path mode; do
    line=$(awk -v p=".$path" '$6 == p' <<<"$listing")
    if [ -n "$line" ] && [ "$(awk '{print $1 " " $2}' <<<"$line")" = "$mode root/root" ]; then
        pass "package holds $path ($mode root/root)"
    else
        fail "package holds $path ($mode root/root)" "${line:-missing}"
    fi
done <<<"$expected_files"
extra=$(awk '$1 !~ /^d/ {print substr($6, 2)}' <<<"$listing" | grep -vxF -f <(cut -d'|' -f1 <<<"$expected_files"))
if [ -z "$extra" ]; then pass "package holds no other file"; else fail "package holds no other file" "$extra"; fi

# --- control data and maintainer scripts ---------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
# field | expected value (a pattern for grep -E, whole value)
expected_fields="\
Package|quarvel-keys
Version|$version
Architecture|$arch
Maintainer|.+ <.+@.+>
Depends|(.*, )?systemd(, .*)?
Depends|(.*, )?libstdc\+\+6( \([^)]*\))?(, .*)?"
while IFS='|' read -r name want; do
    got=$(field "$name")
    if grep -Eqx -- "$want" <<<"$got"; then pass "control $name: $got"; else fail "control $name matches $want" "$got"; fi
done <<<"$expected_fields"
# The packaged client names the package's version, and the packaged
# changelog's latest entry is that version.
got=$("$pkg_root/usr/bin/quarvel-send" --version 2>&1; echo "status $?")
want="quarvel-send $version
status 0"
if [ "$got" = "$want" ]; then pass "quarvel-send --version: quarvel-send $version"; else fail "quarvel-send --version prints quarvel-send $version" "$got"; fi
got=$(zcat "$pkg_root/usr/share/doc/quarvel-keys/changelog.gz" | dpkg-parsechangelog -l - -SVersion 2>&1)
if [ "$got" = "$version" ]; then pass "the packaged changelog's latest entry is $version"; else fail "the packaged changelog's latest entry is $version" "$got"; fi
for s in postinst prerm postrm; do
    f=$work/control/$s
    if [ -f "$f" ] && [ "$(stat -c %a "$f")" = 755 ] && sh -n "$f"; then
        pass "maintainer script $s: mode 755, valid sh"
    else
        fail "maintainer script $s: mode 755, valid sh" "$(ls -l "$f" 2>&1)"
    fi
done

# Each maintainer script runs with stand-ins for the commands it calls, which
# log their arguments; the log must be exactly the expected calls.
stubs=$work/stubs
mkdir -p "$stubs"
for c in systemd-sysusers udevadm modprobe deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$c" "$work/calls" >"$stubs/$c"
    chmod +x "$stubs/$c"
done
# Calls that need a running systemd, which the scripts look for first.
if [ -d /run/systemd/system ]; then running=yes; else running=no; fi
# script | arguments | expected calls, ';' between them ('+' prefix: only
# with a running systemd)
maintainer_cases="\
postinst|configure|systemd-sysusers quarvel-keys.conf;udevadm control --reload-rules;modprobe uinput;udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput;deb-systemd-helper unmask quarvel-keys.socket quarvel-keys.service quarvel-remote.service;deb-systemd-helper update-state quarvel-keys.socket quarvel-keys.service quarvel-remote.service;+systemctl --system daemon-reload
postinst|configure 0.9.0|systemd-sysusers quarvel-keys.conf;udevadm control --reload-rules;modprobe uinput;udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput;deb-systemd-helper unmask quarvel-keys.socket quarvel-keys.service quarvel-remote.service;deb-systemd-helper update-state quarvel-keys.socket quarvel-keys.service quarvel-remote.service;+systemctl --system daemon-reload;+systemctl --quiet is-active quarvel-keys.service;+systemctl --quiet is-active quarvel-keys.socket;+deb-systemd-invoke try-restart quarvel-keys.service quarvel-remote.service
prerm|remove|+deb-systemd-invoke stop quarvel-remote.service quarvel-keys.socket quarvel-keys.service
prerm|upgrade 1.0.1|
postrm|remove|+systemctl --system daemon-reload;udevadm control --reload-rules;udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput;deb-systemd-helper mask quarvel-keys.socket quarvel-keys.service quarvel-remote.service
postrm|purge|+systemctl --system daemon-reload;udevadm control --reload-rules;udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput;deb-systemd-helper purge quarvel-keys.socket quarvel-keys.service quarvel-remote.service;deb-systemd-helper unmask quarvel-keys.socket quarvel-keys.service quarvel-remote.service
postrm|upgrade 1.0.1|"
while IFS='|' read -r script args calls; do
    rm -f "$work/calls"
    touch "$work/calls"
    # shellcheck disable=SC2086
    env -u DPKG_ROOT PATH="$stubs:/usr/bin:/bin" sh "$work/control/$script" $args >/dev/null 2>&1
    rc=$?
    want=$(tr ';' '\n' <<<"$calls" | sed '/^$/d' | { if [ $running = yes ]; then sed 's/^+//'; else grep -v '^+'; fi; })
    got=$(cat "$work/calls")
    if [ $rc -eq 0 ] && [ "$got" = "$want" ]; then
        pass "$script $args: exit 0, calls as expected"
    else
        fail "$script $args: exit 0, calls as expected" "exit $rc; calls:
$got
expected:
$want"
    fi
done <<<"$maintainer_cases"

# --- the unit, the rule and the group agree --------------------------------
unit=$pkg_root/usr/lib/systemd/system/quarvel-keys.service
rule=$pkg_root/usr/lib/udev/rules.d/60-quarvel-keys-uinput.rules
unit_value() { sed -n "s/^$1=//p" "$unit"; }
socket_unit=$pkg_root/usr/lib/systemd/system/quarvel-keys.socket
socket_value() { sed -n "s/^$1=//p" "$socket_unit"; }
group=$(awk '$1 == "g" {print $2}' "$pkg_root/usr/lib/sysusers.d/quarvel-keys.conf")
# what | got | expected
agreement="\
sysusers.d creates the group uinput|$group|uinput
the unit's SupplementaryGroups= is that group|$(unit_value SupplementaryGroups)|$group
the udev rule gives /dev/uinput to that group|$(grep -o 'GROUP="[^"]*"' "$rule")|GROUP=\"$group\"
the udev rule lets the group write it|$(grep -o 'MODE="[^"]*"' "$rule")|MODE=\"0660\"
the udev rule keeps the boot-time static node|$(grep -o 'OPTIONS+="static_node=[^"]*"' "$rule")|OPTIONS+=\"static_node=uinput\"
modules-load.d loads uinput|$(grep -v '^#' "$pkg_root/usr/lib/modules-load.d/quarvel-keys.conf")|uinput
ExecStart= is the packaged program|$(unit_value ExecStart)|/usr/bin/quarvel-keys
DeviceAllow= is the node the program opens, for writing|$(unit_value DeviceAllow)|$(grep -aq /dev/uinput "$pkg_root/usr/bin/quarvel-keys" && echo /dev/uinput) w
the next run waits at once: Restart= always|$(unit_value Restart)|always
the listening socket comes as a passed descriptor, with the store's|$(unit_value StandardInput)|
the store keeps the keyboard|$(unit_value FileDescriptorStoreMax)|1
the run may hand it to the store|$(unit_value NotifyAccess)|main
its console goes to the journal (standard output)|$(unit_value StandardOutput)|journal
its console goes to the journal (standard error)|$(unit_value StandardError)|journal
the service needs the socket|$(unit_value Requires)|quarvel-keys.socket
the socket listens on port 8888 of every IPv4 address|$(socket_value ListenStream)|0.0.0.0:8888
the socket hands one listening socket to each run|$(socket_value Accept)|no
the socket sets SO_REUSEPORT as the program does|$(socket_value ReusePort)|yes
the socket queues a burst of clients|$(socket_value Backlog)|64
the socket is never stopped by a burst of runs|$(socket_value TriggerLimitIntervalSec)|0
the socket is what is enabled|$(socket_value WantedBy)|sockets.target
the service is enabled through the socket|$(unit_value Also)|quarvel-keys.socket"
while IFS='|' read -r what got want; do
    if [ "$got" = "$want" ]; then pass "$what ($got)"; else fail "$what" "got '$got', expected '$want'"; fi
done <<<"$agreement"
out=$(systemd-sysusers --dry-run --root="$work/sysroot" "$pkg_root/usr/lib/sysusers.d/quarvel-keys.conf" 2>&1)
if grep -q "Creating group 'uinput'" <<<"$out"; then pass "systemd-sysusers would create the group"; else fail "systemd-sysusers would create the group" "$out"; fi

# --- systemd-analyze ----------------------------------------------------------
# The package's files over this machine's own units, so that the targets
# and modprobe@.service that the unit names can be found.
cp -an /usr/lib/systemd/system/. "$pkg_root/usr/lib/systemd/system/"
analyze_verify() {
    MANPATH=$pkg_root/usr/share/man systemd-analyze verify --root="$pkg_root" quarvel-keys.socket quarvel-keys.service 2>&1
}
out=$(analyze_verify); rc=$?
if [ $rc -eq 0 ] && [ -z "$out" ]; then pass "systemd-analyze verify: no complaint"; else fail "systemd-analyze verify: no complaint" "$out"; fi

security() { systemd-analyze security --offline=yes --root="$pkg_root" quarvel-keys.service 2>&1; }
out=$(security)
score=$(sed -n 's/.*Overall exposure level for quarvel-keys.service: \([0-9.]*\).*/\1/p' <<<"$out")
echo "     exposure: ${score:-?}; remaining points:"
grep '^✗' <<<"$out" | sed 's/  */ /g; s/^/       /'
if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
    pass "systemd-analyze security: exposure $score <= 2.0"
else
    fail "systemd-analyze security: exposure ${score:-?} <= 2.0" "$(tail -n 3 <<<"$out")"
fi

# The example drop-in goes on the socket: the lists of the service do not
# reach a socket that it is handed. Whether they keep a client out is shown
# live below.
dropin=$pkg_root/etc/systemd/system/quarvel-keys.socket.d
mkdir -p "$dropin"
cp "$pkg_root/usr/share/doc/quarvel-keys/examples/allow-addresses.conf" "$dropin/"
out=$(analyze_verify); rc=$?
if [ $rc -eq 0 ] && [ -z "$out" ]; then pass "example drop-in on the socket: verify, no complaint"; else fail "example drop-in on the socket: verify, no complaint" "$out"; fi
got=$(sed -n 's/^\(IPAddress[A-Za-z]*=[^ ]*\)$/\1/p' "$dropin/allow-addresses.conf" | tr '\n' ' ')
section=$(grep -m1 '^\[' "$dropin/allow-addresses.conf")
if [ "$section" = "[Socket]" ] && [ "$got" = "IPAddressDeny=any IPAddressAllow=localhost " ]; then
    pass "example drop-in: [Socket] $got"
else
    fail "example drop-in: [Socket] IPAddressDeny=any IPAddressAllow=localhost" "$section $got"
fi
rm -rf "$dropin"

# The remote's unit: confined as tightly, without the uinput group.
remote_unit=$pkg_root/usr/lib/systemd/system/quarvel-remote.service
remote_value() { sed -n "s/^$1=//p" "$remote_unit"; }
# what | got | expected
remote_agreement="\
the remote's ExecStart= is the packaged program|$(remote_value ExecStart)|/usr/bin/quarvel-remote
the remote's Restart= always|$(remote_value Restart)|always
the remote is not restarted on an unusable token file (status 3)|$(remote_value RestartPreventExitStatus)|3
the remote runs as a dynamic user|$(remote_value DynamicUser)|yes
the remote keeps its token in its state folder|$(remote_value StateDirectory)|quarvel-remote
the remote is in no extra group (no uinput)|$(remote_value SupplementaryGroups)|
the remote may open no device|$(remote_value DeviceAllow)|"
while IFS='|' read -r what got want; do
    if [ "$got" = "$want" ]; then pass "$what ($got)"; else fail "$what" "got '$got', expected '$want'"; fi
done <<<"$remote_agreement"
out=$(MANPATH=$pkg_root/usr/share/man systemd-analyze verify --root="$pkg_root" quarvel-remote.service 2>&1); rc=$?
if [ $rc -eq 0 ] && [ -z "$out" ]; then pass "systemd-analyze verify quarvel-remote.service: no complaint"; else fail "systemd-analyze verify quarvel-remote.service: no complaint" "$out"; fi
out=$(systemd-analyze security --offline=yes --root="$pkg_root" quarvel-remote.service 2>&1)
remote_score=$(sed -n 's/.*Overall exposure level for quarvel-remote.service: \([0-9.]*\).*/\1/p' <<<"$out")
echo "     remote exposure: ${remote_score:-?}; remaining points:"
grep '^✗' <<<"$out" | sed 's/  */ /g; s/^/       /'
if [ -n "$remote_score" ] && awk -v s="$remote_score" 'BEGIN { exit !(s <= 2.0) }'; then
    pass "systemd-analyze security quarvel-remote.service: exposure $remote_score <= 2.0"
else
    fail "systemd-analyze security quarvel-remote.service: exposure ${remote_score:-?} <= 2.0" "$(tail -n 3 <<<"$out")"
fi

# --- manual pages ----------------------------------------------------------------
# page | section | sections it must have | subsections it must have ('|' inside: ';')
man_pages="\
quarvel-keys|8|NAME;SYNOPSIS;DESCRIPTION;FILES;EXIT STATUS;EXAMPLES;DIAGNOSTICS;SEE ALSO;SECURITY CONSIDERATIONS|Wire protocol;Key table
quarvel-send|1|NAME;SYNOPSIS;DESCRIPTION;OPTIONS;EXIT STATUS;EXAMPLES;DIAGNOSTICS;SEE ALSO;CAVEATS|Keys;Interactive mode
quarvel-remote|1|NAME;SYNOPSIS;DESCRIPTION;OPTIONS;FILES;EXIT STATUS;EXAMPLES;DIAGNOSTICS;SEE ALSO;SECURITY CONSIDERATIONS|What the page shows;What typed means;Pairing and the checks on each request"
while IFS='|' read -r page sec sections subs; do
    src=man/$page.$sec
    zcat "$pkg_root/usr/share/man/man$sec/$page.$sec.gz" >"$work/$page.$sec"
    if cmp -s "$work/$page.$sec" "$src"; then pass "packaged manual page is $src"; else fail "packaged manual page is $src"; fi
    out=$(mandoc -T lint -W warning "$src" 2>&1); rc=$?
    if [ $rc -eq 0 ] && [ -z "$out" ]; then pass "$page.$sec: mandoc -T lint: no warning or error"; else fail "$page.$sec: mandoc -T lint: no warning or error" "$out"; fi
    out=$(groff -ww -z -mandoc "$src" 2>&1); rc=$?
    if [ $rc -eq 0 ] && [ -z "$out" ]; then pass "$page.$sec: groff -ww -z: no warning"; else fail "$page.$sec: groff -ww -z: no warning" "$out"; fi
    out=$(MANWIDTH=80 man --warnings -l "$src" 2>&1 >/dev/null); rc=$?
    if [ $rc -eq 0 ] && [ -z "$out" ]; then pass "$page.$sec: man --warnings: no warning"; else fail "$page.$sec: man --warnings: no warning" "$out"; fi
    rendered=$(MANWIDTH=80 man -l "$src" 2>/dev/null)
    missing=""
    IFS=';' read -ra want_sections <<<"$sections"
    for section in "${want_sections[@]}"; do
        grep -qx "$section" <<<"$rendered" || missing="$missing $section"
    done
    IFS=';' read -ra want_subs <<<"$subs"
    for sub in "${want_subs[@]}"; do
        grep -qx "   $sub" <<<"$rendered" || missing="$missing '$sub'"
    done
    if [ -z "$missing" ]; then pass "$page.$sec has every section"; else fail "$page.$sec has every section" "missing:$missing"; fi
done <<<"$man_pages"

# --- lintian ---------------------------------------------------------------------
lintian --fail-on error "$deb" >"$work/lintian" 2>&1
rc=$?
out=$(grep -v -e 'running with root privileges' "$work/lintian")
[ -z "$out" ] || sed 's/^/     /' <<<"$out"
if [ $rc -eq 0 ] && ! grep -q '^E:' <<<"$out"; then
    pass "lintian: no error ($(grep -c '^W:' <<<"$out") warnings)"
else
    fail "lintian: no error"
fi

# --- the confinement admits what the program does ------------------------------
# The packaged program serves one client under strace, in a network namespace
# of its own, with the uinput stand-in answering for the device. Every system
# call it makes must pass the unit's SystemCallFilter=, every socket must be
# of a family in RestrictAddressFamilies=, and it may open no file of its own
# but /dev/uinput (the C library's loader reads its cache and libraries).
if [ "$(id -u)" -ne 0 ]; then
    skip "confinement checks (need root for a network namespace)"
else
    cc -shared -fPIC -o "$work/fake_uinput.so" tests/stand_in/fake_uinput.c -ldl
    # traced_run NAME [ENV...]: one client sends "ab0x" and leaves.
    traced_run() {
        local name=$1
        shift
        unshare -n bash -c '
            ip link set lo up
            dir=$1 program=$2 name=$3
            shift 3
            env "$@" strace -f -qq -o "$dir/$name.trace" "$program" >"$dir/$name.out" 2>&1 9>"$dir/uinput.log" &
            server=$!
            for _ in $(seq 100); do
                { exec 3<>/dev/tcp/127.0.0.1/8888; } 2>/dev/null && break
                sleep 0.1
            done
            printf "ab0x" >&3
            exec 3>&-
            wait $server
        ' _ "$work" "$pkg_root/usr/bin/quarvel-keys" "$name" "$@"
    }
    # With the stand-in: the whole run, key bursts included.
    traced_run served FAKE_UINPUT_MODE=ok FAKE_UINPUT_LOG_FD=9 LD_PRELOAD="$work/fake_uinput.so"
    rc=$?
    if [ $rc -eq 0 ] && grep -qx 'Client disconnected' "$work/served.out"; then
        pass "traced run served a client (exit 0)"
    else
        fail "traced run served a client (exit 0)" "exit $rc; $(cat "$work/served.out")"
    fi
    # Without it: the real open of the device node, which fails here.
    traced_run bare
    rc=$?
    if [ $rc -eq 255 ] && grep -q 'Unable to open /dev/uinput' "$work/bare.out"; then
        pass "traced run without a device node ends with 255"
    else
        fail "traced run without a device node ends with 255" "exit $rc; $(cat "$work/bare.out")"
    fi
    # Handed the listening socket on standard input, as the socket unit does.
    cat >"$work/hand-over.py" <<'PY'
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 8888))
s.listen(64)
os.dup2(s.fileno(), 0)
os.execvp(sys.argv[1], sys.argv[1:])
PY
    unshare -n bash -c '
        ip link set lo up
        dir=$1 program=$2
        shift 2
        env "$@" /usr/bin/python3 "$dir/hand-over.py" strace -f -qq -o "$dir/inherited.trace" "$program" \
            >"$dir/inherited.out" 2>&1 9>"$dir/uinput.log" &
        server=$!
        for _ in $(seq 100); do
            { exec 3<>/dev/tcp/127.0.0.1/8888; } 2>/dev/null && break
            sleep 0.1
        done
        printf "ab" >&3
        exec 3>&-
        wait $server
    ' _ "$work" "$pkg_root/usr/bin/quarvel-keys" FAKE_UINPUT_MODE=ok FAKE_UINPUT_LOG_FD=9 LD_PRELOAD="$work/fake_uinput.so"
    rc=$?
    made=$(grep -E '^[0-9]+ +(socket|bind|listen)\(' "$work/inherited.trace")
    if [ $rc -eq 0 ] && grep -qx 'Client disconnected' "$work/inherited.out" && [ -z "$made" ]; then
        pass "traced run handed the listening socket served a client, with no socket, bind or listen of its own"
    else
        fail "traced run handed the listening socket served a client, with no socket, bind or listen of its own" "exit $rc; $(cat "$work/inherited.out"); $made"
    fi
    cat "$work/served.trace" "$work/bare.trace" "$work/inherited.trace" >"$work/trace"

    expand() {
        systemd-analyze syscall-filter "$1" | sed -n '2,$p' | sed 's/#.*//' | awk 'NF {print $1}' |
            while read -r x; do case $x in @*) expand "$x" ;; *) echo "$x" ;; esac; done
    }
    # A unit's SystemCallFilter= lines, groups expanded, into the calls it
    # allows and those it denies (a "~" line).
    read_filter() {
        local unit_file=$1 allowed=$2 denied=$3 spec item list
        : >"$allowed"
        : >"$denied"
        while read -r spec; do
            if [[ $spec == ~* ]]; then list=$denied; spec=${spec#\~}; else list=$allowed; fi
            for item in $spec; do
                case $item in @*) expand "$item" ;; *) echo "$item" ;; esac
            done >>"$list"
        done < <(sed -n 's/^SystemCallFilter=//p' "$unit_file")
    }
    read_filter "$unit" "$work/allowed" "$work/denied"
    # ioctl is answered by the stand-in, so it never reaches the kernel here.
    made=$( (sed -n 's/^[0-9]\+ \+\([a-z0-9_]*\)(.*/\1/p' "$work/trace"; echo ioctl) | sort -u)
    refused=$(grep -vxF -f <(sort -u "$work/allowed" | grep -vxF -f "$work/denied") <<<"$made")
    if [ -s "$work/allowed" ] && [ -z "$refused" ]; then
        pass "SystemCallFilter= admits all $(wc -l <<<"$made") calls made: $(tr '\n' ' ' <<<"$made")"
    else
        fail "SystemCallFilter= admits every call made" "refused: $refused"
    fi

    families=$(sed -n 's/^[0-9]\+ \+socket(\([A-Z0-9_]*\),.*/\1/p' "$work/trace" | sort -u)
    allowed_families=$(unit_value RestrictAddressFamilies)
    bad=$(grep -vxF -f <(tr ' ' '\n' <<<"$allowed_families") <<<"$families")
    if [ -n "$families" ] && [ -z "$bad" ]; then
        pass "RestrictAddressFamilies=$allowed_families admits the sockets made ($(tr '\n' ' ' <<<"$families"))"
    else
        fail "RestrictAddressFamilies= admits the sockets made" "made: $families"
    fi

    # The loader's own opens (its cache, the C library) are left out.
    opened=$(sed -n 's/^[0-9]\+ \+open\(at\)\?(\(AT_FDCWD, \)\?\("[^"]*", [A-Z_|]*\).*/\3/p' "$work/bare.trace" |
             grep -v -e '^"/etc/ld\.so\.' -e '^"/lib/' -e '^"/usr/lib/' -e '^"/lib64/' | sort -u)
    if [ "$opened" = '"/dev/uinput", O_WRONLY|O_NONBLOCK' ]; then
        pass "the program opens no file but /dev/uinput, write-only, which DeviceAllow= admits"
    else
        fail "the program opens no file but /dev/uinput, write-only" "$opened"
    fi

    # The remote under strace: pairs a page, serves it, forwards a key to a
    # listener standing for the key server, then is stopped.
    cat >"$work/key-listener.py" <<'PY'
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8888))
s.listen(1)
c, _ = s.accept()
print(c.recv(2, socket.MSG_WAITALL).decode(), flush=True)
PY
    unshare -n bash -c '
        ip link set lo up
        dir=$1 program=$2
        mkdir -p "$dir/remote-state"
        timeout 20 /usr/bin/python3 "$dir/key-listener.py" >"$dir/key.got" &
        listener=$!
        strace -f -qq -o "$dir/remote.trace" "$program" --state-dir "$dir/remote-state" >"$dir/remote.out" 2>&1 &
        remote=$!
        for _ in $(seq 100); do
            { exec 3<>/dev/tcp/127.0.0.1/8889; } 2>/dev/null && break
            sleep 0.1
        done
        token=$(cat "$dir/remote-state/token")
        printf "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nConnection: close\r\n\r\n" "$token" >&3
        paired=$(tr -d "\r" <&3)
        head -n 1 <<<"$paired" >"$dir/remote.answers"
        cookie=$(sed -n "s/^Set-Cookie: \([^;]*\);.*/\1/p" <<<"$paired")
        exec 3<>/dev/tcp/127.0.0.1/8889
        printf "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nCookie: %s\r\nConnection: close\r\n\r\n" "$cookie" >&3
        head -n 1 <&3 >>"$dir/remote.answers"
        exec 3<>/dev/tcp/127.0.0.1/8889
        printf "GET /keys HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nCookie: %s\r\nOrigin: http://127.0.0.1:8889\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" "$cookie" >&3
        head -n 1 <&3 >>"$dir/remote.answers"
        # A masked text frame "1 enter".
        printf "\x81\x87\x00\x00\x00\x001 enter" >&3
        wait $listener
        cat "$dir/key.got" >>"$dir/remote.answers"
        kill -TERM "$(pgrep -P $remote)"
        wait $remote
    ' _ "$work" "$pkg_root/usr/bin/quarvel-remote"
    answers=$(tr -d '\r' <"$work/remote.answers" | tr '\n' ';')
    if [ "$answers" = "HTTP/1.1 303 See Other;HTTP/1.1 200 OK;HTTP/1.1 101 Switching Protocols;k.;" ]; then
        pass "traced remote paired a page, served it and forwarded a key ($answers)"
    else
        fail "traced remote paired a page, served it and forwarded a key" "$answers; $(cat "$work/remote.out")"
    fi
    read_filter "$remote_unit" "$work/remote-allowed" "$work/remote-denied"
    made=$(sed -n 's/^[0-9]\+ \+\([a-z0-9_]*\)(.*/\1/p' "$work/remote.trace" | sort -u)
    refused=$(grep -vxF -f <(sort -u "$work/remote-allowed" | grep -vxF -f "$work/remote-denied") <<<"$made")
    if [ -s "$work/remote-allowed" ] && [ -n "$made" ] && [ -z "$refused" ]; then
        pass "the remote's SystemCallFilter= admits all $(wc -l <<<"$made") calls made"
    else
        fail "the remote's SystemCallFilter= admits every call made" "refused: $refused"
    fi
    families=$(sed -n 's/^[0-9]\+ \+socket(\([A-Z0-9_]*\),.*/\1/p' "$work/remote.trace" | sort -u)
    allowed_families=$(remote_value RestrictAddressFamilies)
    bad=$(grep -vxF -f <(tr ' ' '\n' <<<"$allowed_families") <<<"$families")
    if [ -n "$families" ] && [ -z "$bad" ]; then
        pass "the remote's RestrictAddressFamilies=$allowed_families admits its sockets ($(tr '\n' ' ' <<<"$families"))"
    else
        fail "the remote's RestrictAddressFamilies= admits its sockets" "made: $families"
    fi
fi

# --- the service, live ----------------------------------------------------------
# A systemd container (this machine's own system, under an overlay that takes
# every write) installs the package and runs the service. This kernel has no
# uinput driver, so the node bound in as /dev/uinput has none behind it: an
# open that passes the unit's device list and the file's group permission
# reaches the driver's absence and fails with ENODEV; the device list refuses
# with EPERM, the permission with EACCES. strace on the service's process
# shows which. Two variants of the unit without the device entry or the group
# show that those checks are live.
if [ "$(id -u)" -ne 0 ]; then
    skip "the service, live (needs root for a container)"
else
    mkdir -p "$work/upper" "$work/ovl-work" "$work/merged" "$work/dev"
    mknod "$work/dev/uinput" c 10 223
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl-work" "$work/merged"
    rm -f "$work/merged/etc/machine-id"
    systemd-id128 new >"$work/merged/etc/machine-id"
    # A cgroup of its own: with --keep-unit the container's cgroups go under
    # the caller's, which another run of this check at the same time would
    # share (and the other container's systemd would set this one's device
    # list: EPERM).
    cgroup2=$(findmnt -n -o TARGET -t cgroup2 | head -n 1)
    if [ -n "$cgroup2" ]; then
        cgroup_dir=$cgroup2$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
        cgroup_dir=${cgroup_dir%/}/quarvel-packaging.$$
        mkdir "$cgroup_dir" || cgroup_dir=""
    fi
    # Without the unified hierarchy and bpf(), the container's systemd cannot
    # enforce DeviceAllow= or IPAddressDeny= at all.
    (
        [ -z "$cgroup_dir" ] || echo "$BASHPID" >"$cgroup_dir/cgroup.procs"
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn --quiet --keep-unit --register=no \
            --directory="$work/merged" --machine=quarvel-test --private-network \
            --capability=all --system-call-filter='bpf @privileged' \
            --bind="$work/dev/uinput:/dev/uinput" --bind-ro="$root/build-test/deb:/pkg" \
            --boot systemd.unit=basic.target
    ) </dev/null >"$work/container.log" 2>&1 &
    container_pid=$!
    init=""
    state=""
    for _ in $(seq 120); do
        init=$(pgrep -P "$container_pid" | head -n 1)
        if [ -n "$init" ]; then
            state=$(nsenter -t "$init" -a systemctl is-system-running 2>/dev/null)
            case $state in running|degraded) break ;; esac
        fi
        sleep 0.5
    done
    inside() { nsenter -t "$init" -a "$@"; }
    if [[ $state == running || $state == degraded ]]; then
        pass "container booted ($state)"
        # This machine's image forbids maintainer scripts to start or stop
        # services (policy-rc.d); an ordinary system does not.
        inside rm -f /usr/sbin/policy-rc.d
        out=$(inside dpkg -i "/pkg/$(basename "$deb")" 2>&1); rc=$?
        if [ $rc -eq 0 ] && inside getent group uinput >/dev/null; then
            pass "dpkg -i under a running systemd: exit 0, the uinput group exists"
        else
            fail "dpkg -i under a running systemd: exit 0, the uinput group exists" "$out"
        fi
        got=$(inside systemctl is-enabled quarvel-keys.socket quarvel-keys.service 2>&1 | tr '\n' ' ')
        # The service is enabled only through the socket (Also=): "indirect".
        if [ "$got" = "disabled indirect " ]; then pass "installed socket and service are not enabled ($got)"; else fail "installed socket and service are not enabled" "$got"; fi
        # No udev runs in a container: set the node as the rule would.
        inside sh -c 'chgrp uinput /dev/uinput && chmod 0660 /dev/uinput'
        inside ip link set lo up
        inside ip addr add 192.0.2.1/32 dev lo

        dropins=/etc/systemd/system/quarvel-keys.service.d
        socket_dropins=/etc/systemd/system/quarvel-keys.socket.d
        # run_case DROP-IN CLIENT: the open's result, or "not accepted". The
        # service is started by hand, so that it waits in its accept (on the
        # socket it is handed) under strace when the client comes.
        run_case() {
            inside rm -rf "$dropins" "$socket_dropins"
            case $1 in
            shipped) ;;
            example) inside sh -c "mkdir -p $socket_dropins && cp /usr/share/doc/quarvel-keys/examples/allow-addresses.conf $socket_dropins/" ;;
            *) inside sh -c "mkdir -p $dropins && printf '[Service]\n%b\n' '$1' >$dropins/test.conf" ;;
            esac
            inside systemctl daemon-reload
            inside systemctl stop quarvel-keys.socket quarvel-keys.service
            inside systemctl start quarvel-keys.service
            local pid=""
            for _ in $(seq 20); do
                pid=$(pgrep -P "$init" -x quarvel-keys) && break
                sleep 0.2
            done
            [ -n "$pid" ] || { echo "not running"; return; }
            strace -qq -p "$pid" -e trace=accept,openat -o "$work/case.trace" 2>/dev/null &
            local tracer=$!
            sleep 0.5
            nsenter -t "$init" -n timeout 3 bash -c "{ exec 3<>/dev/tcp/$2/8888; } 2>/dev/null && printf ab >&3"
            for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
            kill "$tracer" 2>/dev/null
            wait "$tracer" 2>/dev/null
            local open
            open=$(sed -n 's/^openat(AT_FDCWD, "\/dev\/uinput", O_WRONLY|O_NONBLOCK) = -1 \([A-Z]*\).*/\1/p' "$work/case.trace")
            echo "${open:-not accepted}"
        }
        # drop-in | client | expected | what it shows
        service_cases="\
shipped|127.0.0.1|ENODEV|the shipped unit may open /dev/uinput (device list and group pass; no driver here)
DeviceAllow=\nDevicePolicy=closed|127.0.0.1|EPERM|control: without the device entry the device list refuses
SupplementaryGroups=|127.0.0.1|EACCES|control: without the uinput group the node's permission refuses
shipped|192.0.2.1|ENODEV|the shipped unit serves every address
example|127.0.0.1|ENODEV|the example drop-in admits localhost
example|192.0.2.1|not accepted|the example drop-in keeps 192.0.2.1 out"
        while IFS='|' read -r dropin client want what; do
            got=$(run_case "$dropin" "$client")
            if [ "$got" = "$want" ]; then pass "live: $what ($client: $got)"; else fail "live: $what" "$client: got $got, expected $want"; fi
        done <<<"$service_cases"
        inside rm -rf "$dropins" "$socket_dropins"
        inside systemctl daemon-reload
        inside systemctl stop quarvel-keys.socket quarvel-keys.service

        # The socket alone: three clients connect at once while no run is
        # there; each waits in the queue and gets a run of its own, which
        # here ends with 255 after the failed open.
        inside systemctl start quarvel-keys.socket
        since=$(inside date '+%Y-%m-%d %H:%M:%S')
        sleep 1
        nsenter -t "$init" -n timeout 20 bash -c '
            for i in 1 2 3; do
                { exec {fd}<>/dev/tcp/127.0.0.1/8888; } 2>/dev/null || { echo "refused $i"; continue; }
                printf ab >&$fd
            done
            sleep 10'
        log=$(inside journalctl -u quarvel-keys.service --since "$since" --no-pager -o cat)
        accepted=$(grep -cx 'Connection accepted' <<<"$log")
        if [ "$accepted" = 3 ] && [ "$(grep -cx 'Unable to open /dev/uinput' <<<"$log")" = 3 ] &&
            [ "$(inside systemctl is-active quarvel-keys.socket)" = active ]; then
            pass "three clients queued at once: three runs, each accepted one (journal), the socket still listens"
        else
            fail "three clients queued at once: three runs, each accepted one" "$accepted accepted; $(tail -n 12 <<<"$log")"
        fi
        # Stopping the socket frees the port: the next client is refused.
        inside systemctl stop quarvel-keys.socket
        got=$(nsenter -t "$init" -n bash -c '{ exec 3<>/dev/tcp/127.0.0.1/8888; } 2>&1 && echo connected' | tail -n 1)
        if [[ $got == *"Connection refused"* ]]; then
            pass "systemctl stop quarvel-keys.socket frees port 8888 (refused)"
        else
            fail "systemctl stop quarvel-keys.socket frees port 8888" "$got"
        fi
        got=$(inside systemctl is-enabled quarvel-remote.service 2>&1)
        if [ "$got" = disabled ]; then pass "installed remote service is not enabled"; else fail "installed remote service is not enabled" "$got"; fi
        inside systemctl start quarvel-remote.service
        for _ in $(seq 50); do inside test -e /var/lib/private/quarvel-remote/token && break; sleep 0.2; done
        got=$(inside stat -c '%a %U' /var/lib/private/quarvel-remote/token 2>&1)
        if [ "$got" = "600 quarvel-remote" ]; then
            pass "the remote's token: mode 600, owned by its dynamic user ($got)"
        else
            fail "the remote's token: mode 600, owned by its dynamic user" "$got; $(inside journalctl -u quarvel-remote.service --no-pager -o cat | tail -n 5)"
        fi
        # The token is written before the remote listens: on a loaded
        # machine the first connection may come too early.
        for _ in $(seq 50); do
            got=$(nsenter -t "$init" -n timeout 5 bash -c '
                exec 3<>/dev/tcp/127.0.0.1/8889 || exit
                printf "GET / HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nConnection: close\r\n\r\n" >&3
                head -n 1 <&3' 2>/dev/null | tr -d '\r')
            [ -n "$got" ] && break
            sleep 0.2
        done
        if [ "$got" = "HTTP/1.1 401 Unauthorized" ]; then
            pass "live: the remote's service answers, and without the token refuses ($got)"
        else
            fail "live: the remote's service answers, and without the token refuses" "$got"
        fi
        got=$(inside sh -c 'quarvel-remote --url --state-dir /var/lib/private/quarvel-remote' 2>&1 | head -n 1)
        token=$(inside cat /var/lib/private/quarvel-remote/token)
        if [[ $got == http://*:8889/?token=$token ]]; then pass "quarvel-remote --url prints the address with the token"; else fail "quarvel-remote --url prints the address with the token" "$got"; fi
        # An unusable token file: the unit fails with status 3, says why,
        # and is not started again; --new-token as root mends it.
        inside systemctl stop quarvel-remote.service
        inside sh -c 'echo nonsense >/var/lib/private/quarvel-remote/token'
        inside systemctl start quarvel-remote.service
        for _ in $(seq 50); do [ "$(inside systemctl is-failed quarvel-remote.service)" = failed ] && break; sleep 0.2; done
        sleep 3  # beyond RestartSec=, to see that it was not started again
        got=$(inside systemctl show -p ActiveState -p Result -p ExecMainStatus -p NRestarts quarvel-remote.service | sort | tr '\n' ' ')
        want="ActiveState=failed ExecMainStatus=3 NRestarts=0 Result=exit-code "
        log=$(inside journalctl -u quarvel-remote.service --no-pager -o cat | grep 'does not hold a token' | tail -n 1)
        if [ "$got" = "$want" ] && [ -n "$log" ]; then
            pass "a token file that holds no token: the remote's unit fails once and says why ($log)"
        else
            fail "a token file that holds no token: the remote's unit fails once and says why" "$got; $log"
        fi
        got=$(inside quarvel-remote --new-token 2>&1)
        owner=$(inside stat -c '%u' /var/lib/private/quarvel-remote)
        file=$(inside stat -c '%a %u' /var/lib/private/quarvel-remote/token 2>&1)
        token=$(inside cat /var/lib/private/quarvel-remote/token)
        inside systemctl reset-failed quarvel-remote.service
        inside systemctl start quarvel-remote.service
        for _ in $(seq 50); do
            answer=$(nsenter -t "$init" -n timeout 5 bash -c '
                exec 3<>/dev/tcp/127.0.0.1/8889 || exit
                printf "GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1:8889\r\nConnection: close\r\n\r\n" "$1" >&3
                head -n 1 <&3' _ "$token" 2>/dev/null | tr -d '\r')
            [ -n "$answer" ] && break
            sleep 0.2
        done
        if [ "$file" = "600 $owner" ] && [ "$answer" = "HTTP/1.1 303 See Other" ] && [ "$(inside systemctl is-active quarvel-remote.service)" = active ]; then
            pass "quarvel-remote --new-token as root: the folder's owner's file (mode $file), the service pairs with it"
        else
            fail "quarvel-remote --new-token as root: the folder's owner's file, the service pairs with it" "file $file, folder's owner $owner, answer '$answer'; $got"
        fi
        inside systemctl stop quarvel-remote.service
        inside systemctl start quarvel-keys.socket
        out=$(inside sh -c 'dpkg --purge quarvel-keys 2>&1; systemctl is-active quarvel-keys.socket quarvel-keys.service')
        # The service's last run ended with 255 here: "failed" is not running either.
        if [ "$(grep -cxE 'inactive|failed' <<<"$out")" = 2 ] && ! inside test -e /usr/lib/systemd/system/quarvel-keys.service &&
            ! inside test -e /usr/lib/systemd/system/quarvel-keys.socket; then
            pass "dpkg --purge stops the socket and the service and removes both units"
        else
            fail "dpkg --purge stops the socket and the service and removes both units" "$out"
        fi
    else
        fail "container booted" "state '$state'; $(tail -n 20 "$work/container.log")"
    fi
fi

# --- the packages of the cross builds ---------------------------------------------
# cross_package ARCH TOOLCHAIN COMPILER KIND DEPENDS [EXTRA]...: the package of
# a cross build holds the native package's files with the same modes, and
# the EXTRA ones ("MODE /PATH"); every file but the programs is the native
# package's, byte for byte; every program is a KIND (pattern for grep -E over
# `file -b`) whose load segments fit 4K, 16K and 64K pages; Depends matches
# DEPENDS; lintian.
native_list=$(awk '$1 !~ /^d/ {print $1, substr($6, 2)}' <<<"$listing" | sort)
cross_package() {
    local arch=$1 toolchain=$2 compiler=$3 kind=$4 depends=$5
    shift 5
    local dir=build-test/deb-$arch
    local cross_deb=$dir/quarvel-keys_${version}_$arch.deb cross_root=$work/root-$arch
    if ! scripts/install-deps.sh "$compiler" 2>/dev/null; then
        skip "$arch package (the cross compiler $compiler is missing; run as root to install it)"
        return
    fi
    rm -f "$dir"/*.deb
    if ! scripts/build-deb.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >"$work/build-$arch.log" 2>&1 ||
        [ ! -f "$cross_deb" ]; then
        fail "scripts/build-deb.sh with $toolchain makes $cross_deb" "$(tail -n 30 "$work/build-$arch.log")"
        return
    fi
    pass "scripts/build-deb.sh with $toolchain makes $cross_deb"
    dpkg-deb -x "$cross_deb" "$cross_root"
    local got
    got=$(dpkg-deb -f "$cross_deb" Architecture)
    if [ "$got" = "$arch" ]; then pass "$arch control Architecture: $arch"; else fail "$arch control Architecture: $arch" "$got"; fi
    got=$(dpkg-deb -f "$cross_deb" Depends)
    if grep -Eqx -- "$depends" <<<"$got"; then pass "$arch control Depends: $got"; else fail "$arch control Depends matches $depends" "$got"; fi
    local cross_list want_list
    cross_list=$(dpkg-deb -c "$cross_deb" | awk '$1 !~ /^d/ {print $1, substr($6, 2)}' | sort)
    want_list=$( (echo "$native_list"; for extra in "$@"; do echo "$extra"; done) | sort)
    if [ "$cross_list" = "$want_list" ]; then
        pass "$arch package holds the native package's files with their modes${1:+, and $*}"
    else
        fail "$arch package holds the native package's files with their modes" "$(diff <(echo "$cross_list") <(echo "$want_list"))"
    fi
    local path differ=""
    while read -r path; do
        [[ $path == /usr/bin/* ]] && continue
        cmp -s "$pkg_root$path" "$cross_root$path" || differ+="$path "
    done < <(awk '{print $2}' <<<"$native_list")
    if [ -z "$differ" ]; then
        pass "$arch package: every file but the programs is the native package's (unit, rule, manual page, ...)"
    else
        fail "$arch package: every file but the programs is the native package's" "differ: $differ"
    fi
    local program type offset vaddr rest fits
    for program in "$cross_root"/usr/bin/*; do
        got=$(file -b "$program")
        if grep -Eq -- "$kind" <<<"$got"; then
            pass "$arch ${program#"$cross_root"}: $kind"
        else
            fail "$arch ${program#"$cross_root"}: $kind" "$got"
        fi
        # A kernel maps each load segment in whole pages: offset and address
        # must agree modulo the page size, which the alignment must cover.
        fits=yes
        while read -r type offset vaddr rest; do
            [ "$type" = LOAD ] || continue
            (((vaddr - offset) % 0x10000 == 0 && ${rest##* } % 0x10000 == 0)) || fits=no
        done < <(readelf -lW "$program")
        if [ $fits = yes ]; then
            pass "$arch ${program#"$cross_root"}: load segments fit 4K, 16K and 64K pages"
        else
            fail "$arch ${program#"$cross_root"}: load segments fit 4K, 16K and 64K pages" "$(readelf -lW "$program" | grep -E '^ *(Type|LOAD)')"
        fi
    done
    lintian --fail-on error "$cross_deb" >"$work/lintian-$arch" 2>&1
    local rc=$?
    got=$(grep -v -e 'running with root privileges' "$work/lintian-$arch")
    [ -z "$got" ] || sed 's/^/     /' <<<"$got"
    if [ $rc -eq 0 ] && ! grep -q '^E:' <<<"$got"; then
        pass "$arch lintian: no error ($(grep -c '^W:' <<<"$got") warnings)"
    else
        fail "$arch lintian: no error"
    fi
}
# The static ARMv6 program: every 32-bit Raspberry Pi OS board, and 32-bit
# systems on 64-bit kernels; static on purpose, with lintian told so.
cross_package armhf cmake/armv6-static.cmake g++-arm-linux-gnueabi \
    '^ELF 32-bit LSB executable, ARM, EABI5.*statically linked.*' 'systemd' \
    "-rw-r--r-- /usr/share/lintian/overrides/quarvel-keys"
# The aarch64 program links the build machine's C library for arm64: its
# package must not ask for a newer one, nor for a newer C++ library than its
# compiler's. On Debian 12, the release's build machine, that is 2.36 (the one
# of Raspberry Pi OS 12) and 12; a Debian 13 machine's, 2.41 and 14 (its
# package asks for libc6 2.38 and libstdc++6 14: for Debian 13 alone).
# up_to N: a regular expression for the numbers 0 to N (N < 100).
up_to() {
    local tens=$(($1 / 10)) ones=$(($1 % 10))
    case $tens in
        0) echo "[0-$ones]" ;;
        1) echo "([0-9]|1[0-$ones])" ;;
        *) echo "([0-9]|[1-$((tens - 1))][0-9]|$tens[0-$ones])" ;;
    esac
}
scripts/install-deps.sh g++-aarch64-linux-gnu 2>/dev/null || true
arm64_libc=$(dpkg-query -W -f='${Version}' libc6-dev-arm64-cross 2>/dev/null | sed -n 's/^2\.\([0-9]*\).*/\1/p')
arm64_gxx=$(aarch64-linux-gnu-g++ -dumpversion 2>/dev/null | cut -d. -f1)
cross_package arm64 cmake/aarch64.cmake g++-aarch64-linux-gnu \
    '^ELF 64-bit LSB pie executable, ARM aarch64, .*dynamically linked, interpreter /lib/ld-linux-aarch64\.so\.1.*' \
    "libc6 \\(>= 2\\.$(up_to "${arm64_libc:-36}")(\\.[0-9]+)?\\), libstdc\\+\\+6 \\(>= ${arm64_gxx:-12}\\), systemd"

echo
echo "packaging: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
