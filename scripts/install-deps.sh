#!/usr/bin/env bash
# Installs Debian packages by name when run as root and they are missing.
# Usage: scripts/install-deps.sh PACKAGE...   (no arguments: the build's own)
#
# One name is no package's: boost-dev, the remote's Boost headers. Debian
# names its Boost by version (libboost1.81-dev on Debian 12, 1.83 on 13), and
# Debian 12's plain libboost-dev is 1.74, whose Beast the remote does not
# build with (no boost::span before 1.78; 1.81 is the oldest it is built
# with). boost-dev is an installed libboost1.NN-dev of 1.81 or newer; else
# the release's own (the one libboost-dev depends on) if new enough; else
# the newest libboost1.NN-dev that apt offers. libclang-rt-dev: the
# sanitizers' run-time libraries, which clang only recommends.
set -euo pipefail

boost_oldest=81
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
    packages=(build-essential cmake clang libclang-rt-dev libgtest-dev libgmock-dev tmux boost-dev strace nftables)
fi

# The minor version of the newest installed libboost1.NN-dev, or nothing.
installed_boost() {
    dpkg-query -W -f='${db:Status-Status} ${Package}\n' 'libboost1.*-dev' 2>/dev/null |
        sed -n 's/^installed libboost1\.\([0-9][0-9]*\)-dev$/\1/p' | sort -n | tail -n 1 || true
}
has_candidate() {
    [[ $(apt-cache policy "$1" 2>/dev/null) =~ Candidate:\ [0-9] ]]
}
# The minor version of the libboost1.NN-dev to install, or nothing.
offered_boost() {
    local own n
    own=$(apt-cache depends libboost-dev 2>/dev/null |
        sed -n 's/^ *Depends: libboost1\.\([0-9][0-9]*\)-dev$/\1/p' | head -n 1 || true)
    if [ -n "$own" ] && [ "$own" -ge $boost_oldest ] && has_candidate "libboost1.$own-dev"; then
        echo "$own"
        return
    fi
    for n in $(apt-cache pkgnames libboost1. 2>/dev/null |
            sed -n 's/^libboost1\.\([0-9][0-9]*\)-dev$/\1/p' | sort -rn || true); do
        [ "$n" -ge $boost_oldest ] || break
        has_candidate "libboost1.$n-dev" && { echo "$n"; return; }
    done
}

find_missing() {
    local p n
    missing=()
    for p in "${packages[@]}"; do
        if [ "$p" = boost-dev ]; then
            n=$(installed_boost)
            [ -n "$n" ] && [ "$n" -ge $boost_oldest ] || missing+=("$p")
            continue
        fi
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
}
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]/#boost-dev/libboost1.NN-dev (Boost 1.$boost_oldest or newer)} (run as root to install them)" >&2
    exit 1
fi
# Stages run side by side: one of them installs or refreshes at a time
# (tests/vm/fetch.sh takes the same lock), the others then find their
# packages in place.
mkdir -p /run/lock
exec 9>/run/lock/quarvel-apt.lock
flock 9
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
# The names to install, boost-dev chosen among what apt offers.
resolve() {
    local p n
    names=()
    for p in "${missing[@]}"; do
        if [ "$p" = boost-dev ]; then
            n=$(offered_boost)
            [ -n "$n" ] || return 1
            names+=("libboost1.$n-dev")
        else
            names+=("$p")
        fi
    done
}
# A fresh machine has no package lists yet: refresh them once when Boost
# cannot be chosen or the install fails.
if ! resolve || ! apt_get install -y --no-install-recommends "${names[@]}" >/dev/null 2>&1; then
    apt_get update >/dev/null
    resolve || { echo "install-deps.sh: apt offers no libboost1.NN-dev of 1.$boost_oldest or newer" >&2; exit 1; }
    apt_get install -y --no-install-recommends "${names[@]}" >/dev/null
fi
