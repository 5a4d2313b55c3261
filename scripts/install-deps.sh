#!/usr/bin/env bash
# Installs Debian packages by name when run as root and they are missing.
# Usage: scripts/install-deps.sh PACKAGE...   (no arguments: the build's own)
set -euo pipefail

packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
    packages=(build-essential cmake clang libclang-rt-14-dev libgtest-dev libgmock-dev tmux libboost1.81-dev strace nftables)
fi

find_missing() {
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
}
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
fi
# Stages run side by side: one of them installs or refreshes at a time
# (tests/vm/fetch.sh takes the same lock), the others then find their
# packages in place.
exec 9>/run/lock/quarvel-apt.lock
flock 9
find_missing
[ ${#missing[@]} -eq 0 ] && exit 0
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet; refresh them once if an install fails.
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || {
    apt-get -o DPkg::Lock::Timeout=600 update >/dev/null
    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" >/dev/null
}
