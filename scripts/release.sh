#!/usr/bin/env bash
# Makes what a release publishes, into one folder:
#   quarvel-keys_VERSION_amd64.deb   this machine's build (Debian's flags)
#   quarvel-keys_VERSION_armhf.deb   static ARMv6: every 32-bit Raspberry Pi OS board
#   quarvel-keys_VERSION_arm64.deb   64-bit ARM, linked dynamically
#   quarvel-keys-VERSION.tar.gz      the commit's tracked files (git archive)
#   SHA256SUMS
# Usage: scripts/release.sh [OUT]     OUT defaults to release/ in the tree
# It builds the last commit as it is checked out, so it refuses a tree
# with uncommitted changes; the builds go to fresh folders under TMPDIR
# (/tmp by default). The version is the changelog's latest entry. Every
# file is the same bytes on every run for one commit, wherever OUT and the
# tree are (scripts/test-reproducible.sh --release checks it). As root it
# first installs what the builds need.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
out=${1:-release}
case $out in /*) ;; *) out=$tree/$out ;; esac

die() { echo "release.sh: $*" >&2; exit 1; }

git rev-parse --git-dir >/dev/null 2>&1 ||
    die "$tree is not a git checkout: the source archive and the packages' dates come from the last commit"
changes=$(git status --porcelain)
if [ -n "$changes" ]; then
    echo "release.sh: the tree has uncommitted changes; commit or stash them first:" >&2
    sed 's/^/  /' <<<"$changes" >&2
    exit 1
fi
arch=$(dpkg --print-architecture 2>/dev/null || true)
[ "$arch" = amd64 ] || die "builds on an amd64 Debian machine (this one is ${arch:-not Debian})"
scripts/install-deps.sh dpkg-dev || die "cannot read the version without dpkg-dev"
version=$(dpkg-parsechangelog -l dist/debian/changelog -SVersion 2>/dev/null) ||
    die "cannot read the version from dist/debian/changelog (dpkg-parsechangelog, in dpkg-dev)"

# OUT holds only what a release makes; an earlier release's files are replaced.
if [ -d "$out" ]; then
    others=$(find "$out" -mindepth 1 -maxdepth 1 ! -name 'quarvel-keys_*.deb' \
        ! -name 'quarvel-keys-*.tar.gz' ! -name SHA256SUMS)
    [ -z "$others" ] || die "$out holds other files than a release's; name an empty or new folder"
    find "$out" -mindepth 1 -maxdepth 1 -delete
fi
mkdir -p "$out"

commit=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
# Fresh build folders, so that nothing of an earlier build gets in; kept
# when a build fails, for its log.
builds=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-release.XXXXXX")
trap 'rm -rf --one-file-system "$builds"' EXIT
echo "release.sh: quarvel-keys $version from $(git rev-parse --short "$commit") into $out"

# package ARCH [CMAKE_ARGS...]: one scripts/build-deb.sh into its own folder.
package() {
    local a=$1 log=$builds/$1.log
    shift
    echo "== $a"
    if ! bash scripts/build-deb.sh "$builds/$a" "$@" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        trap - EXIT
        die "the $a package did not build (whole log: $log)"
    fi
    local deb=$builds/$a/quarvel-keys_${version}_$a.deb
    [ -f "$deb" ] || { trap - EXIT; die "the $a build made no $(basename "$deb") (log: $log)"; }
    cp "$deb" "$out/"
}
package amd64
package armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake
package arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake

# The members' times are the commit's (git archive's own for a commit), the
# owner root, the prefix fixed; gzip -n leaves out a name and a time.
echo "== source"
git archive --format=tar --prefix="quarvel-keys-$version/" "$commit" |
    gzip -9n >"$out/quarvel-keys-$version.tar.gz"

(cd "$out" && LC_ALL=C ls quarvel-keys* | xargs sha256sum >SHA256SUMS)
echo "release.sh: made in $out:"
(cd "$out" && LC_ALL=C ls | while read -r f; do printf '  %8d  %s\n' "$(stat -c %s "$f")" "$f"; done)
