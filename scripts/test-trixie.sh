#!/usr/bin/env bash
# The unit and end-to-end tests built by Debian 13 (trixie)'s toolchain on
# this Debian 12 machine: its g++, CMake, Boost and GoogleTest, with
# warnings as errors. A Debian 13 root file system is made once by
# mmdebstrap from this machine's own apt sources (their suites renamed),
# scripts/install-deps.sh installing the build's packages in it as on a
# fresh machine; it is cached under build-vm/cache (or $VM_CACHE), keyed by
# a hash of the sources, install-deps.sh and this script. Each run mounts
# it read-only under an overlay (build-test/trixie/), puts a clean copy of
# the last commit (git archive HEAD) in it and runs scripts/test-suite.sh
# there, in mount and PID namespaces of its own so that nothing outlives it.
#
#   scripts/test-trixie.sh
#
# Ends with "trixie: N passed, N failed"; exits 77 when not root or when
# mmdebstrap cannot be had.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-test/trixie
cache=${VM_CACHE:-$root/build-vm/cache}
jobs=${QUARVEL_JOBS:-$(nproc)}
suite=trixie

skip() { echo "trixie: skipped: $*"; exit 77; }
fail() { echo "trixie: $*"; echo "trixie: 0 passed, 1 failed"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "not root (mmdebstrap, chroot and the mounts need root)"
scripts/install-deps.sh mmdebstrap >/dev/null 2>&1 && command -v mmdebstrap >/dev/null ||
    skip "mmdebstrap cannot be installed"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlay file system"
git rev-parse --verify -q HEAD >/dev/null || fail "no commit to copy (not a git checkout?)"

# This machine's Debian sources, Debian 12's suites renamed to Debian 13's:
# one-line entries as mmdebstrap's one-line arguments, deb822 stanzas in a
# file; the sources of other vendors are left out.
mkdir -p "$out" "$cache"
rename='s/\bbookworm\b/trixie/g; s/\bbookworm-updates\b/trixie-updates/g; s/\bbookworm-security\b/trixie-security/g'
mirrors=()
while IFS= read -r line; do
    mirrors+=("$line")
done < <(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
         grep -E '^deb .*[[:space:]](bookworm|trixie)(-updates|-security)?([[:space:]]|$)' | sed -E "$rename")
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Suites:[^\n]*(bookworm|trixie)/' "$f"
done | sed -E "$rename" >"$out/sources"
# The key: the entries and the stanzas themselves, not the file's path, so
# that every checkout of one commit shares the root.
key=$( { printf '%s\n' ${mirrors[@]+"${mirrors[@]}"}; cat "$out/sources" scripts/install-deps.sh scripts/test-trixie.sh; } |
    sha256sum | cut -c1-16)
[ -s "$out/sources" ] && mirrors+=("$out/sources")
[ ${#mirrors[@]} -gt 0 ] || fail "no Debian source in /etc/apt/sources.list{,.d} to take Debian 13 from"
image=$cache/trixie-build-$key
seconds() { echo $(( $(date +%s) - start )); }
start=$(date +%s)
exec 8>"$image.lock"
touch "$image.lock"
flock 8
if [ ! -f "$image/ready" ]; then
    echo "trixie: mmdebstrap $suite into $image (the build's packages by scripts/install-deps.sh)"
    rm -rf "$image" "$image.tmp"
    mkdir -p "$image.tmp"
    # install-deps.sh as on a fresh machine: its apt lists are the new
    # system's own, which mmdebstrap removes afterwards. /etc/hosts, which an
    # installed system has: without it localhost does not resolve.
    if ! mmdebstrap --variant=apt --include=ca-certificates \
        --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --dpkgopt='path-exclude=/usr/share/info/*' \
        --customize-hook='copy-in scripts/install-deps.sh /usr/local/bin' \
        --customize-hook='chroot "$1" /usr/local/bin/install-deps.sh' \
        --customize-hook='rm "$1/usr/local/bin/install-deps.sh"' \
        --customize-hook='printf "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts"' \
        "$suite" "$image.tmp/tree" "${mirrors[@]}" >"$out/mmdebstrap.log" 2>&1; then
        tail -n 30 "$out/mmdebstrap.log"
        rm -rf "$image.tmp"
        fail "mmdebstrap failed (log: $out/mmdebstrap.log)"
    fi
    touch "$image.tmp/ready"
    mv "$image.tmp" "$image"
    echo "trixie: root file system made in $(seconds) s"
    # The roots of other keys that no run has used for a day (each run
    # touches its lock), unless one is in use.
    for old in $(find "$cache" -maxdepth 1 -name 'trixie-build-*.lock' -mtime +0); do
        (flock -n 7 && rm -rf "${old%.lock}" "${old%.lock}.tmp") 7>>"$old" || true
    done
fi
# Held (shared) while the root is in use: a run that makes it anew waits.
flock -s 8

rm -rf "$out/upper" "$out/work" "$out/merged"
mkdir -p "$out/upper/src" "$out/work" "$out/merged"
git archive --format=tar HEAD | tar -x -C "$out/upper/src" || fail "git archive HEAD failed"
cat >"$out/upper/run-tests.sh" <<'SCRIPT'
cd /src
boost=$(dpkg-query -W -f='${db:Status-Status} ${Version}\n' 'libboost1.*-dev' | sed -n 's/^installed //p')
echo "trixie: Debian $(cat /etc/debian_version), $(g++ --version | head -n 1), $(cmake --version | head -n 1)," \
    "Boost $boost, GoogleTest $(dpkg-query -W -f='${Version}' libgtest-dev), $QUARVEL_JOBS jobs"
exec bash scripts/test-suite.sh trixie /src/build -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DQUARVEL_WERROR=ON
SCRIPT
# The tests make network namespaces (unshare -n) and run tmux: proc, sys,
# dev and fresh /run and /tmp inside the root.
unshare --mount --pid --fork --kill-child --propagation private bash -c '
    set -e
    r=$1 image=$2 dir=$3 jobs=$4
    mount -t overlay overlay -o "lowerdir=$image/tree,upperdir=$dir/upper,workdir=$dir/work" "$r"
    mount -t proc proc "$r/proc"
    mount -t sysfs sysfs "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/run"
    mount -t tmpfs tmpfs "$r/tmp"
    cd /
    exec chroot "$r" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root TERM=xterm-256color LANG=C.UTF-8 QUARVEL_JOBS="$jobs" bash /run-tests.sh
' _ "$out/merged" "$image" "$out" "$jobs" >"$out/run.log" 2>&1
status=$?
last=$(tail -n 1 "$out/run.log")
if [[ $last =~ ^trixie:\ [0-9]+\ passed,\ [0-9]+\ failed ]]; then
    head -n -1 "$out/run.log"
else
    cat "$out/run.log"
    last="trixie: 0 passed, 1 failed"
    status=1
fi
echo "trixie: took $(seconds) s; the build and its logs: $out/upper/src/build"
echo "$last"
exit $status
