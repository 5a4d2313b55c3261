# The apt repository's checks, run in the guest (bash, as root) by
# tests/system/run.sh --apt, after guest.sh, checks.sh and upgrade.sh: the
# repository of scripts/release.sh served from the host, added as the
# README says, installed from, upgraded from, and refused when tampered with.
APT_SOURCES=/etc/apt/sources.list.d/quarvel-keys.sources
APT_KEY=/etc/apt/keyrings/quarvel-keys.asc
APT_DROP_IN=$DROP_INS/50-apt-check.conf
export DEBIAN_FRONTEND=noninteractive

# apt_tail LOG: the log's last lines as problems' details.
apt_tail() {
    local l
    while IFS= read -r l; do problem "  $l"; done < <(grep -v '^WARNING: apt does not have a stable CLI' "$1" | tail -n 12)
}
installed_version() { dpkg-query -W -f='${Status} ${Version}' quarvel-keys 2>&1; }
candidate() { apt-cache policy quarvel-keys 2>/dev/null | sed -n 's/^ *Candidate: //p'; }

# apt_typed WHAT: quarvel-send a, seen at libinput (LIBINPUT_LOG running)
# pressed once and released once, by a keyboard added after it began.
apt_typed() {
    local mark rc n=0
    mark=$(libinput_mark)
    /usr/bin/quarvel-send --timeout 60 127.0.0.1 a 2>"$OUT/apt-send.err"
    rc=$?
    expect_eq "$1: quarvel-send's exit status" 0 "$rc"
    [ "$rc" = 0 ] || problem "quarvel-send: $(tail -n 1 "$OUT/apt-send.err")"
    until [ "$(libinput_keys "$mark" | wc -w)" -ge 2 ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
    libinput_settled
    expect_eq "$1: the keys libinput reported" "KEY_A+ KEY_A-" "$(libinput_keys "$mark" | xargs)"
}

# apt_add URL VERSION: the README's first lines (the key and the .sources
# file into place), then apt update, which lists VERSION from URL.
apt_add() {
    local url=$1 version=$2 f rc
    begin "repository: the key and quarvel-keys.sources fetched from $url into place; apt update lists quarvel-keys $version"
    # The guest reaches no Debian mirror: its own sources are set aside, so
    # that apt's statuses are the repository's alone.
    mkdir -p /root/apt-aside
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
        [ -e "$f" ] && mv "$f" /root/apt-aside/
    done
    # apt's own HTTP client, as the guest has no wget or curl.
    for f in "$APT_KEY:quarvel-keys.asc" "$APT_SOURCES:quarvel-keys.sources"; do
        /usr/lib/apt/apt-helper download-file "$url/${f#*:}" "${f%%:*}" >"$OUT/apt-fetch.log" 2>&1 ||
            { problem "fetching $url/${f#*:} failed:"; apt_tail "$OUT/apt-fetch.log"; }
    done
    expect_eq "Signed-By: in $APT_SOURCES" "$APT_KEY" "$(sed -n 's/^Signed-By: //p' "$APT_SOURCES" 2>&1)"
    expect_eq "$APT_KEY: mode, and its first line" "644 -----BEGIN PGP PUBLIC KEY BLOCK-----" \
        "$(stat -c %a "$APT_KEY" 2>&1) $(head -n 1 "$APT_KEY" 2>&1)"
    apt update >"$OUT/apt-update.log" 2>&1
    rc=$?
    expect_eq "apt update's exit status" 0 "$rc"
    [ "$rc" = 0 ] || apt_tail "$OUT/apt-update.log"
    grep -q '^\(W\|E\): ' "$OUT/apt-update.log" && { problem "apt update warned:"; apt_tail "$OUT/apt-update.log"; }
    expect_eq "apt-cache policy quarvel-keys: the candidate" "$version" "$(candidate)"
    finish
}

# apt_install VERSION: apt install quarvel-keys; the socket enabled; a key.
apt_install() {
    local rc
    begin "repository: apt install -y quarvel-keys installs $1 from it"
    apt install -y quarvel-keys >"$OUT/apt-install.log" 2>&1
    rc=$?
    expect_eq "apt install's exit status" 0 "$rc"
    [ "$rc" = 0 ] || apt_tail "$OUT/apt-install.log"
    expect_eq "dpkg status and version" "install ok installed $1" "$(installed_version)"
    finish

    begin "repository: systemctl enable --now $SOCKET, then quarvel-send a: typed, seen at libinput"
    systemctl enable --now $SOCKET >"$OUT/apt-enable.log" 2>&1 ||
        problem "systemctl enable --now $SOCKET failed: $(cat "$OUT/apt-enable.log")"
    wait_listener_not none 20 || problem "nothing listens on port 8888"
    LIBINPUT_LOG=$OUT/libinput-apt.log
    start_libinput libinput-apt CPUSchedulingPolicy=fifo CPUSchedulingPriority=50 || problem "libinput debug-events did not start"
    apt_typed "after the installation"
    systemctl stop libinput-apt
    finish

    # A drop-in of the administrator's, for the upgrade to keep.
    mkdir -p "$DROP_INS"
    printf '[Service]\nEnvironment=QUARVEL_APT_CHECK=1\n' >"$APT_DROP_IN"
    systemctl daemon-reload
}

# apt_refused WHAT UPDATE_STATUS UPGRADE_STATUS INSTALLED CANDIDATE MESSAGE...:
# with a tampered repository served, apt update and apt upgrade -y end with
# these statuses, saying each MESSAGE; apt's candidate is then
# CANDIDATE; INSTALLED stays installed, and types. An index that no longer
# verifies is not taken (apt keeps the lists it had, and says so), a
# package that does not match its index is not installed.
apt_refused() {
    local what=$1 want_update=$2 want_upgrade=$3 installed=$4 want_candidate=$5 rc_update rc_upgrade message
    shift 5
    begin "bad repository ($what): apt update exits $want_update, apt upgrade -y $want_upgrade, apt says \"$*\", the candidate $want_candidate; $installed stays installed and types"
    apt update >"$OUT/apt-bad.log" 2>&1
    rc_update=$?
    apt upgrade -y >>"$OUT/apt-bad.log" 2>&1
    rc_upgrade=$?
    expect_eq "apt update's and apt upgrade's exit statuses" "$want_update $want_upgrade" "$rc_update $rc_upgrade"
    # Each MESSAGE is one of apt's texts, or several split by " | ": any of them.
    for message in "$@"; do
        local said=0 one
        while IFS= read -r one; do
            grep -qF -- "$one" "$OUT/apt-bad.log" && said=1
        done < <(sed 's/ | /\n/g' <<<"$message")
        [ $said = 1 ] || problem "apt did not say \"$message\""
    done
    [ ${#problems[@]} -eq 0 ] || apt_tail "$OUT/apt-bad.log"
    expect_eq "apt-cache policy quarvel-keys: the candidate" "$want_candidate" "$(candidate)"
    expect_eq "dpkg status and version" "install ok installed $installed" "$(installed_version)"
    # A download that failed its check stays in partial/ as .FAILED.
    expect_eq "other versions of quarvel-keys downloaded into apt's cache" "" \
        "$(find /var/cache/apt/archives -maxdepth 1 -name 'quarvel-keys_*' ! -name "quarvel-keys_${installed}_*" | xargs)"
    LIBINPUT_LOG=$OUT/libinput-upgrade.log
    apt_typed "after the refusal"
    finish
}

# apt_upgrade VERSION: apt update && apt upgrade -y, as a user upgrades.
apt_upgrade() {
    local rc
    begin "repository: apt update && apt upgrade -y upgrades quarvel-keys to $1"
    # upgrade_after's keys are those typed from here on.
    LIBINPUT_LOG=$OUT/libinput-upgrade.log
    libinput_mark >"$OUT/libinput-upgrade.mark"
    { apt update && apt upgrade -y; } >"$OUT/apt-upgrade.log" 2>&1
    rc=$?
    expect_eq "the exit status" 0 "$rc"
    [ "$rc" = 0 ] || apt_tail "$OUT/apt-upgrade.log"
    expect_eq "dpkg status and version" "install ok installed $1" "$(installed_version)"
    finish
}
