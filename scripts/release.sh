#!/usr/bin/env bash
# Makes what a release publishes, into one folder:
#   quarvel-keys_VERSION_amd64.deb   this machine's build (Debian's flags)
#   quarvel-keys_VERSION_armhf.deb   static ARMv6: every 32-bit Raspberry Pi OS board
#   quarvel-keys_VERSION_arm64.deb   64-bit ARM, linked dynamically
#   quarvel-keys-VERSION.tar.gz      the commit's tracked files (git archive)
#   SHA256SUMS
#   apt/                             the three packages as an apt repository in
#                                    Debian's archive layout, for any static web
#                                    server (docs/repository.md):
#     pool/main/q/quarvel-keys/*.deb
#     dists/stable/Release, InRelease, Release.gpg
#     dists/stable/main/binary-{amd64,armhf,arm64}/Packages{,.gz,.xz}
#     quarvel-keys.sources           deb822, for /etc/apt/sources.list.d/
#     quarvel-keys.asc               the signing key, for /etc/apt/keyrings/
# Usage: scripts/release.sh [--sign FPR] [--url URL] [OUT]
#   OUT    defaults to release/ in the tree
#   --sign FPR  (or QUARVEL_SIGNING_KEY=FPR) the maintainer's key in gpg's
#          keyring (GNUPGHOME), by fingerprint, that signs the repository's
#          Release; without one the repository is made unsigned, which apt
#          refuses, and release.sh says so
#   --url URL   (or QUARVEL_APT_URL) where apt/ is served, for the .sources
#          file's URIs; without one there is no .sources file
# It builds the last commit as it is checked out, so it refuses a tree
# with uncommitted changes; the builds go to fresh folders under TMPDIR
# (/tmp by default). The version is the changelog's latest entry. Every
# file is the same bytes on every run for one commit, wherever OUT and the
# tree are (scripts/test-reproducible.sh --release checks it). As root it
# first installs what the builds need.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
sign=${QUARVEL_SIGNING_KEY:-}
url=${QUARVEL_APT_URL:-}
while [ $# -gt 0 ]; do
    case $1 in
        --sign) sign=${2:?--sign takes the fingerprint of a key}; shift 2 ;;
        --url) url=${2:?--url takes the address apt/ is served at}; shift 2 ;;
        -*) echo "release.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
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
scripts/install-deps.sh dpkg-dev apt-utils xz-utils gnupg ||
    die "cannot read the version or make the repository without dpkg-dev, apt-utils, xz-utils and gnupg"
version=$(dpkg-parsechangelog -l dist/debian/changelog -SVersion 2>/dev/null) ||
    die "cannot read the version from dist/debian/changelog (dpkg-parsechangelog, in dpkg-dev)"

# The maintainer's key, before anything is built: one that gpg cannot sign
# with is a mistake to say at once.
if [ -n "$sign" ]; then
    gpg --batch --list-secret-keys -- "$sign" >/dev/null 2>&1 ||
        die "no secret key $sign in gpg's keyring (${GNUPGHOME:-~/.gnupg}) to sign the repository with"
fi

# OUT holds only what a release makes; an earlier release's files are
# replaced. In apt/, only the repository's own files and their folders.
if [ -d "$out" ]; then
    others=$(find "$out" -mindepth 1 -maxdepth 1 ! -name 'quarvel-keys_*.deb' \
        ! -name 'quarvel-keys-*.tar.gz' ! -name SHA256SUMS ! \( -name apt -type d \))
    [ ! -d "$out/apt" ] || others+=$(cd "$out" && find apt -mindepth 1 ! -type d |
        grep -Ev '^apt/(pool/main/q/quarvel-keys/quarvel-keys_[^/]*\.deb|dists/stable/(Release|InRelease|Release\.gpg)|dists/stable/main/binary-[a-z0-9]+/Packages(\.gz|\.xz)?|quarvel-keys\.sources|quarvel-keys\.asc)$')
    [ -z "$others" ] || die "$out holds other files than a release's; name an empty or new folder"
    find "$out" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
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

# The repository, by Debian's own tools: apt-ftparchive's indexes, gpg's
# signatures. Everything but the signatures is the same bytes for one
# commit: the Release file's date is the commit's, the compressors store
# no name or time.
echo "== apt"
archs="amd64 armhf arm64"
apt=$out/apt pool=pool/main/q/quarvel-keys
mkdir -p "$apt/$pool"
for a in $archs; do cp "$out/quarvel-keys_${version}_$a.deb" "$apt/$pool/"; done
(
    cd "$apt"
    for a in $archs; do
        dir=dists/stable/main/binary-$a
        mkdir -p "$dir"
        apt-ftparchive --arch "$a" packages pool >"$dir/Packages"
        gzip -9nc "$dir/Packages" >"$dir/Packages.gz"
        xz -9c "$dir/Packages" >"$dir/Packages.xz"
    done
    # Origin and Label name the repository for apt's pinning and for
    # unattended-upgrades' Origins-Pattern.
    LC_ALL=C apt-ftparchive \
        -o APT::FTPArchive::Release::Origin=quarvel-keys \
        -o APT::FTPArchive::Release::Label=quarvel-keys \
        -o APT::FTPArchive::Release::Suite=stable \
        -o APT::FTPArchive::Release::Codename=stable \
        -o "APT::FTPArchive::Release::Architectures=$archs" \
        -o APT::FTPArchive::Release::Components=main \
        -o "APT::FTPArchive::Release::Description=quarvel-keys: keys over TCP into uinput" \
        -o "APT::FTPArchive::Release::Date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S UTC')" \
        release dists/stable >"$builds/Release"
    mv "$builds/Release" dists/stable/Release
)
if [ -n "$url" ]; then
    printf 'Types: deb\nURIs: %s\nSuites: stable\nComponents: main\nSigned-By: %s\n' \
        "$url" /etc/apt/keyrings/quarvel-keys.asc >"$apt/quarvel-keys.sources"
fi
if [ -n "$sign" ]; then
    gpg --batch --quiet --no-auto-check-trustdb --armor --export -- "$sign" >"$apt/quarvel-keys.asc"
    for how in --clearsign "--armor --detach-sign"; do
        # shellcheck disable=SC2086 # the options, a word each
        gpg --batch --quiet --no-auto-check-trustdb --yes --local-user "$sign" --digest-algo SHA512 $how \
            -o "$apt/dists/stable/$([ "$how" = --clearsign ] && echo InRelease || echo Release.gpg)" \
            "$apt/dists/stable/Release"
    done
else
    echo "release.sh: no signing key (--sign FPR or QUARVEL_SIGNING_KEY): $apt is unsigned, and apt refuses an unsigned repository" >&2
fi
[ -n "$url" ] || echo "release.sh: no --url (or QUARVEL_APT_URL): made no quarvel-keys.sources, which names where $apt is served" >&2

echo "release.sh: made in $out:"
(cd "$out" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
    while read -r f; do printf '  %8d  %s\n' "$(stat -c %s "$f")" "$f"; done)
