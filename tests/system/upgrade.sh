# The upgrade's checks, run in the guest (bash, as root) by
# tests/system/run.sh --upgrade, after guest.sh and checks.sh: the package
# installed, its services enabled and the remote paired, then apt-get
# install of a newer package of the same tree.

# What an administrator enables to run the key server and the remote: the
# one place that says so.
ENABLED_UNITS="quarvel-keys.socket quarvel-remote.service"
# The services that keep running and whose programs the upgrade replaces:
# UNIT:PROGRAM. The key server's run is started by its socket, at the
# first client after a start.
UPGRADED="quarvel-remote.service:/usr/bin/quarvel-remote"
KEYS_PROGRAM=/usr/bin/quarvel-keys
DROP_INS=/etc/systemd/system/quarvel-keys.service.d

# The drop-ins' names and contents, one line each.
drop_in_sums() { (cd "$DROP_INS" 2>/dev/null && sha256sum -- *.conf); }
# wait_port PORT [SECONDS]: until something listens on PORT.
wait_port() {
    local n=0 limit=$((${2:-20} * 50))
    until ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; do
        n=$((n + 1)); [ $n -le $limit ] || return 1; sleep 0.02
    done
}

# runs_installed_program UNIT PROGRAM: the unit is active and its main
# process runs the installed package's PROGRAM. A program that the upgrade
# replaced under a running process shows as "PROGRAM (deleted)".
runs_installed_program() {
    local pid sum
    expect_eq "$1 is-active" active "$(systemctl is-active "$1" 2>&1)"
    pid=$(systemctl show -p MainPID --value "$1")
    expect_eq "$1: /proc/MainPID/exe" "$2" "$(readlink /proc/"$pid"/exe 2>&1)"
    sum=$(awk -v f="${2#/}" '$2 == f { print $1 }' /var/lib/dpkg/info/quarvel-keys.md5sums)
    expect_eq "$1: md5sum of /proc/MainPID/exe (as the installed package lists it)" "$sum" \
        "$(md5sum </proc/"$pid"/exe 2>/dev/null | cut -d' ' -f1)"
}

upgrade_before() {
    local u entry
    begin "upgrade: before it, $ENABLED_UNITS enabled and running, the remote paired, drop-ins in place"
    systemctl enable --now $ENABLED_UNITS >"$OUT/upgrade-enable.log" 2>&1 ||
        problem "systemctl enable --now $ENABLED_UNITS failed: $(cat "$OUT/upgrade-enable.log")"
    for u in $ENABLED_UNITS; do
        expect_eq "$u is-enabled" enabled "$(systemctl is-enabled "$u" 2>&1)"
    done
    wait_port 8888 || problem "nothing listens on port 8888"
    wait_port 8889 || problem "nothing listens on port 8889"
    : >"$OUT/upgrade.pids"
    for entry in $UPGRADED; do
        u=${entry%%:*}
        expect_eq "$u is-active" active "$(systemctl is-active "$u" 2>&1)"
        echo "$u $(systemctl show -p MainPID --value "$u")" >>"$OUT/upgrade.pids"
    done
    grep -Eqx '[0-9a-f]{32,64}' $REMOTE_STATE/token 2>/dev/null || problem "no token in $REMOTE_STATE/token"
    cp $REMOTE_STATE/token "$OUT/upgrade.token" 2>/dev/null
    drop_in_sums >"$OUT/upgrade.drop-ins"
    [ -s "$OUT/upgrade.drop-ins" ] || problem "no drop-in in $DROP_INS"
    note "version $(dpkg-query -W -f='${Version}' quarvel-keys), drop-ins: $(cd "$DROP_INS" && echo *.conf)"
    finish
    LIBINPUT_LOG=$OUT/libinput-upgrade.log
    start_libinput libinput-upgrade CPUSchedulingPolicy=fifo CPUSchedulingPriority=50 ||
        echo "FAIL - upgrade: libinput debug-events started"
    libinput_mark >"$OUT/libinput-upgrade.mark"
}

upgrade_to() { # DEB VERSION
    local deb=$1 version=$2
    LIBINPUT_LOG=$OUT/libinput-upgrade.log
    begin "upgrade: apt-get install ./${deb##*/} over the installed package"
    (cd "$(dirname "$deb")" && apt-get install -y "./${deb##*/}") >"$OUT/upgrade-apt.log" 2>&1 ||
        { problem "apt-get install failed:"; while read -r l; do problem "  $l"; done < <(tail -n 15 "$OUT/upgrade-apt.log"); }
    expect_eq "dpkg status and version" "install ok installed $version" \
        "$(dpkg-query -W -f='${Status} ${Version}' quarvel-keys 2>&1)"
    finish
    upgrade_after
}

# upgrade_after: right after apt upgraded the package (upgrade_before
# first), a key typed, the units enabled and restarted, the token and the
# drop-ins kept.
upgrade_after() {
    local rc mark n u prog entry pid old
    LIBINPUT_LOG=$OUT/libinput-upgrade.log
    # Right after apt returns, as a user would type.
    begin "upgrade: a key sent right after it (quarvel-send a) is typed: libinput reports it pressed once and released once"
    /usr/bin/quarvel-send --timeout 60 127.0.0.1 a 2>"$OUT/upgrade-send.err"
    rc=$?
    expect_eq "quarvel-send's exit status" 0 "$rc"
    [ "$rc" = 0 ] || problem "quarvel-send: $(tail -n 1 "$OUT/upgrade-send.err")"
    mark=$(cat "$OUT/libinput-upgrade.mark")
    n=0
    until [ "$(libinput_keys "$mark" | wc -w)" -ge 2 ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
    libinput_settled
    expect_eq "keys libinput reported after the upgrade" "KEY_A+ KEY_A-" "$(libinput_keys "$mark" | xargs)"
    finish
    systemctl stop libinput-upgrade

    begin "upgrade: both units still enabled, the key server's run and the remote on the new package's programs"
    for u in $ENABLED_UNITS; do
        expect_eq "$u is-enabled" enabled "$(systemctl is-enabled "$u" 2>&1)"
    done
    expect_eq "quarvel-keys.socket is-active" active "$(systemctl is-active quarvel-keys.socket 2>&1)"
    # The run that typed the key serves the clients after it too: it must
    # be the new package's program.
    runs_installed_program quarvel-keys.service $KEYS_PROGRAM
    for entry in $UPGRADED; do
        u=${entry%%:*} prog=${entry#*:}
        pid=$(systemctl show -p MainPID --value "$u")
        old=$(awk -v u="$u" '$1 == u { print $2 }' "$OUT/upgrade.pids")
        [ "$pid" != "$old" ] || problem "$u: the main process $pid is the one from before the upgrade"
        runs_installed_program "$u" "$prog"
    done
    finish

    begin "upgrade: the remote's token and the drop-ins in $DROP_INS are unchanged"
    cmp -s "$OUT/upgrade.token" $REMOTE_STATE/token || problem "the token in $REMOTE_STATE/token changed"
    drop_in_sums >"$OUT/upgrade.drop-ins.after"
    expect_file "drop-ins' sha256sums" "$OUT/upgrade.drop-ins" "$OUT/upgrade.drop-ins.after"
    finish
}

# After checks.sh's purge: the remote's program, unit, links and state gone too.
purge_after_upgrade() {
    local f
    begin "dpkg --purge after the upgrade: the remote stopped, its files, links and token removed"
    expect_eq "quarvel-remote.service is-active" inactive "$(systemctl is-active quarvel-remote.service 2>&1)"
    pgrep -x quarvel-remote >/dev/null && problem "a quarvel-remote process remains"
    [ -z "$(remote_listener)" ] || problem "something still listens on port 8889"
    for f in /usr/bin/quarvel-remote /lib/systemd/system/quarvel-remote.service /usr/share/man/man1/quarvel-remote.1.gz \
        /etc/systemd/system/multi-user.target.wants/quarvel-remote.service $REMOTE_STATE /var/lib/quarvel-remote; do
        [ ! -e "$f" ] && [ ! -L "$f" ] || problem "$f remains"
    done
    finish
}
