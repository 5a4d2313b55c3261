#!/usr/bin/env bash
# Reproducible package: builds the Debian package twice from two clones of
# the last commit in differently named folders, at two different times, and checks
# that the two .deb files are the same byte for byte. When they differ it
# says where: the archive members, the control data, the file list with
# modes, owners and times, and each file's contents.
# Ends with "reproducible[-TOOLCHAIN]: N passed, N failed".
#
#   scripts/test-reproducible.sh [CMAKE_ARGS...]   e.g. -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start_s=$(date +%s)
# Named after the toolchain file, if any: reproducible-armv6-static.
name=reproducible
for arg in "$@"; do
    case $arg in -DCMAKE_TOOLCHAIN_FILE=*) name=$name-$(basename "${arg#*=}" .cmake) ;; esac
done

finish() {
    echo "$name: took $(($(date +%s) - start_s)) s"
    echo "$name: $1 passed, $2 failed"
    exit $(($2 > 0))
}
if ! scripts/install-deps.sh build-essential cmake dpkg-dev file; then
    echo "$name: skipped: the build tools are missing (run as root to install them)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

# Two clones of the last commit: what anyone who builds that commit has.
if ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "$name: skipped: not a git checkout (the package's date comes from the last commit)"
    exit 77
fi
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
    echo "note: uncommitted changes are not part of this check (it builds the last commit)"
# The commit as it is now, even if another one lands between the builds.
commit=$(git rev-parse HEAD)
copy() {
    git clone -q --no-hardlinks --no-checkout "$root" "$1" && git -C "$1" checkout -q "$commit"
}

debs=()
for folder in first/quarvel-keys second/elsewhere/src; do
    dir=$work/$folder
    copy "$dir"
    # Files as fresh as a new checkout, and a second build a moment later.
    find "$dir" -exec touch {} +
    if ! (cd "$dir" && bash scripts/build-deb.sh build-deb "$@") >"$work/${folder%%/*}.log" 2>&1; then
        cat "$work/${folder%%/*}.log"
        echo "FAIL the package did not build in $dir"
        finish 0 1
    fi
    debs+=("$(ls "$dir"/build-deb/*.deb)")
    sleep 1.1
done

a=${debs[0]} b=${debs[1]}
if cmp -s "$a" "$b"; then
    echo "ok   two builds of $(basename "$a") are the same ($(sha256sum <"$a" | cut -c1-16)...)"
    finish 1 0
fi

echo "FAIL two builds of $(basename "$a") differ"
# Unpacks a .deb: its ar listing, control and data listings, and files.
explode() {
    local deb=$1 out=$2
    mkdir -p "$out/control" "$out/data"
    ar tv "$deb" >"$out/ar.txt" 2>&1
    dpkg-deb --ctrl-tarfile "$deb" | tar -tv --full-time >"$out/control.txt" 2>&1
    dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time >"$out/data.txt" 2>&1
    dpkg-deb -e "$deb" "$out/control"
    dpkg-deb -x "$deb" "$out/data"
}
explode "$a" "$work/a"
explode "$b" "$work/b"
for part in ar control data; do
    if ! cmp -s "$work/a/$part.txt" "$work/b/$part.txt"; then
        echo "     $part listing differs:"
        diff "$work/a/$part.txt" "$work/b/$part.txt" | sed 's/^/       /'
    fi
done
(cd "$work/a" && find control data -type f | LC_ALL=C sort) | while read -r f; do
    if ! cmp -s "$work/a/$f" "$work/b/$f"; then
        echo "     $f differs:"
        if file "$work/a/$f" | grep -q ELF; then
            diff <(readelf -Wn -S "$work/a/$f" 2>&1) <(readelf -Wn -S "$work/b/$f" 2>&1) | head -n 20 | sed 's/^/       /'
            diff <(strings -n 8 "$work/a/$f") <(strings -n 8 "$work/b/$f") | head -n 20 | sed 's/^/       /'
        else
            diff "$work/a/$f" "$work/b/$f" | head -n 20 | sed 's/^/       /'
        fi
    fi
done
finish 0 1
