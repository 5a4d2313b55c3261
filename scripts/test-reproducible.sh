#!/usr/bin/env bash
# Reproducible builds: builds from two clones of the last commit in
# differently named folders, at different times, with output folders inside
# and outside the tree, and checks that the results are the same byte for
# byte. When they differ it says where: for a .deb, the archive members, the
# control data, the file list with modes, owners and times, and each file's
# contents.
#
#   scripts/test-reproducible.sh [CMAKE_ARGS...]   e.g. -DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake
#       the package of scripts/build-deb.sh, built into the tree's
#       build-deb/ of one clone and into a folder outside the other
#   scripts/test-reproducible.sh --release
#       the whole folder of scripts/release.sh (packages, source archive,
#       SHA256SUMS, the apt repository), made in one clone's own release/
#       without a signing key and, from the other clone, in a folder outside
#       it, signed by a throwaway key: the same names but for the signed
#       run's signatures and key, every other file the same, the signatures
#       good; then each package built into the first clone's build-deb/ARCH/,
#       which must be the same bytes as the second clone's release's
#
# Ends with "reproducible[-TOOLCHAIN|-release]: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start_s=$(date +%s)
release=0
[ "${1:-}" = --release ] && { release=1; shift; }
# Named after the toolchain file, if any: reproducible-armv6-static.
name=reproducible
[ $release -eq 1 ] && name=reproducible-release
for arg in "$@"; do
    case $arg in -DCMAKE_TOOLCHAIN_FILE=*) name=$name-$(basename "${arg#*=}" .cmake) ;; esac
done

passed=0
failed=0
finish() {
    echo "$name: took $(($(date +%s) - start_s)) s"
    echo "$name: $passed passed, $failed failed"
    exit $((failed > 0))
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
    # Files as fresh as a new checkout.
    find "$1" -exec touch {} +
}
first=$work/first/quarvel-keys
second=$work/second/elsewhere/src
copy "$first"
copy "$second"

# build LOG CLONE COMMAND...: runs the command in the clone; a moment passes
# before the next build, so that a time that gets in shows.
build() {
    local log=$work/$1.log clone=$2
    shift 2
    if ! (cd "$clone" && "$@") >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "FAIL $* did not succeed in $clone"
        failed=$((failed + 1))
        finish
    fi
    sleep 1.1
}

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
# One file that differs: an ELF file's sections, notes and strings, a
# .deb's parts, any other file's lines.
show_difference() {
    local a=$1 b=$2
    if file "$a" | grep -q ELF; then
        diff <(readelf -Wn -S "$a" 2>&1) <(readelf -Wn -S "$b" 2>&1) | head -n 20 | sed 's/^/       /'
        diff <(strings -n 8 "$a") <(strings -n 8 "$b") | head -n 20 | sed 's/^/       /'
    elif [[ $a == *.deb ]]; then
        local d
        d=$(mktemp -d -p "$work")
        explode "$a" "$d/a"
        explode "$b" "$d/b"
        for part in ar control data; do
            if ! cmp -s "$d/a/$part.txt" "$d/b/$part.txt"; then
                echo "     $part listing differs:"
                diff "$d/a/$part.txt" "$d/b/$part.txt" | sed 's/^/       /'
            fi
        done
        (cd "$d/a" && find control data -type f | LC_ALL=C sort) | while read -r f; do
            if ! cmp -s "$d/a/$f" "$d/b/$f"; then
                echo "     $f differs:"
                show_difference "$d/a/$f" "$d/b/$f"
            fi
        done
    elif [[ $a == *.tar.gz ]]; then
        diff <(tar -tvzf "$a" --full-time 2>&1) <(tar -tvzf "$b" --full-time 2>&1) | head -n 20 | sed 's/^/       /'
    else
        diff "$a" "$b" | head -n 20 | sed 's/^/       /'
    fi
}
# same WHAT A B: one check, that two files are the same bytes.
same() {
    if cmp -s "$2" "$3"; then
        echo "ok   $1 are the same ($(sha256sum <"$2" | cut -c1-16)...)"
        passed=$((passed + 1))
    else
        echo "FAIL $1 differ"
        show_difference "$2" "$3"
        failed=$((failed + 1))
    fi
}

# in_tree_same OUT [ARCH:CMAKE_ARG]...: each package built inside the first
# clone's tree (its build-deb/ARCH/, side by side) against the one in OUT,
# which the second clone built outside its own tree: one comparison for
# both the tree's path and the build folder's place in it.
in_tree_same() {
    local out=$1 spec a pids=() inside deb built=1
    shift
    rm -rf "$first/build-deb"
    local cpus=${QUARVEL_JOBS:-$(nproc)}
    local jobs=$(( (cpus + $# - 1) / $# ))
    for spec in "$@"; do
        a=${spec%%:*}
        # shellcheck disable=SC2086 # the CMake arguments, one word each
        (cd "$first" && QUARVEL_JOBS=$jobs bash scripts/build-deb.sh "build-deb/$a" ${spec#*:}) \
            >"$work/inside-$a.log" 2>&1 &
        pids+=($!)
    done
    for spec in "$@"; do
        a=${spec%%:*}
        if ! wait "${pids[0]}"; then
            tail -n 40 "$work/inside-$a.log"
            echo "FAIL scripts/build-deb.sh build-deb/$a did not succeed in $first"
            failed=$((failed + 1))
            built=0
        fi
        pids=("${pids[@]:1}")
    done
    [ $built = 1 ] || finish
    for spec in "$@"; do
        a=${spec%%:*}
        inside=$(ls "$first/build-deb/$a"/*.deb)
        deb=$(basename "$inside")
        if [ -f "$out/$deb" ]; then
            same "$deb built in one tree and outside another" "$inside" "$out/$deb"
        else
            echo "FAIL no $deb in $out"
            ls "$out" | sed 's/^/     /'
            failed=$((failed + 1))
        fi
    done
}
if [ $release -eq 0 ]; then
    build outside "$second" bash scripts/build-deb.sh "$work/x-b/out" "$@"
    in_tree_same "$work/x-b/out" "package:$*"
    finish
fi

# A tree with changes is refused before anything is built: a plain
# message, status 1, no folder.
echo change >>"$second/README.md"
touch "$second/new-file"
(cd "$second" && bash scripts/release.sh "$work/refused") >"$work/refused.out" 2>"$work/refused.err"
rc=$?
want="release.sh: the tree has uncommitted changes; commit or stash them first:
   M README.md
  ?? new-file"
if [ $rc -eq 1 ] && [ "$(cat "$work/refused.err")" = "$want" ] && [ ! -s "$work/refused.out" ] &&
    [ ! -e "$work/refused" ]; then
    echo "ok   release.sh refuses a tree with changes: status 1, the changed files named, nothing made"
    passed=$((passed + 1))
else
    echo "FAIL release.sh refuses a tree with changes: status 1, the changed files named, nothing made"
    echo "     status $rc; standard error:"
    sed 's/^/       /' "$work/refused.err"
    ls -d "$work/refused" 2>/dev/null | sed 's/^/     made: /'
    failed=$((failed + 1))
fi
git -C "$second" checkout -q README.md
rm "$second/new-file"

# An OUT with a file of its own in apt/ is refused before anything is
# built, and left as it was.
mkdir -p "$work/stray/apt/dists/stable"
echo mine >"$work/stray/apt/dists/stable/notes.txt"
(cd "$second" && bash scripts/release.sh "$work/stray") >"$work/stray.out" 2>"$work/stray.err"
rc=$?
want="release.sh: $work/stray holds other files than a release's; name an empty or new folder"
if [ $rc -eq 1 ] && [ "$(cat "$work/stray.err")" = "$want" ] && [ "$(cat "$work/stray/apt/dists/stable/notes.txt")" = mine ] &&
    [ "$(cd "$work/stray" && find . | LC_ALL=C sort | xargs)" = ". ./apt ./apt/dists ./apt/dists/stable ./apt/dists/stable/notes.txt" ]; then
    echo "ok   release.sh refuses an OUT with another file in apt/: status 1, said so, nothing removed or made"
    passed=$((passed + 1))
else
    echo "FAIL release.sh refuses an OUT with another file in apt/: status 1, said so, nothing removed or made"
    echo "     status $rc; standard error:"
    sed 's/^/       /' "$work/stray.err"
    (cd "$work/stray" && find . | sed 's/^/     left: /')
    failed=$((failed + 1))
fi

# The release folder: one in its default place without a signing key, one
# outside the tree signed by a throwaway key (no passphrase, in a GNUPGHOME
# of the test's own).
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'quarvel-keys test <test@quarvel-keys.invalid>' ed25519 sign never 2>/dev/null
fpr=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }')
url=http://example.invalid/apt
build release-inside "$first" bash scripts/release.sh --url "$url"
build release-outside "$second" env QUARVEL_SIGNING_KEY="$fpr" bash scripts/release.sh --url "$url" "$work/x-b/release"
a=$first/release b=$work/x-b/release
signed="./apt/dists/stable/InRelease ./apt/dists/stable/Release.gpg ./apt/quarvel-keys.asc"
names_a=$(cd "$a" && find . -type f | LC_ALL=C sort)
names_b=$(cd "$b" && find . -type f | LC_ALL=C sort)
if [ "$(printf '%s\n' $names_a $signed | LC_ALL=C sort)" = "$names_b" ] && [ -n "$names_a" ]; then
    echo "ok   both release folders hold the same files, the signed one its signatures and key besides: $(echo $names_b | sed 's|\./||g')"
    passed=$((passed + 1))
else
    echo "FAIL the release folders hold other files than the same, and the signed one its signatures and key:"
    diff <(echo "$names_a") <(echo "$names_b") | sed 's/^/       /'
    failed=$((failed + 1))
fi
while read -r f; do
    [ -f "$b/$f" ] && same "two release builds of ${f#./}" "$a/$f" "$b/$f"
done <<<"$names_a"
# Unsigned: said in one line, and apt would refuse it.
want="release.sh: no signing key (--sign FPR or QUARVEL_SIGNING_KEY): $a/apt is unsigned, and apt refuses an unsigned repository"
if [ "$(grep '^release\.sh: no signing key' "$work/release-inside.log")" = "$want" ] &&
    ! grep -q '^release\.sh: no signing key' "$work/release-outside.log"; then
    echo "ok   release.sh without a key says that the repository is unsigned, with one it does not"
    passed=$((passed + 1))
else
    echo "FAIL release.sh without a key says that the repository is unsigned, with one it does not"
    grep -H '^release\.sh: no' "$work"/release-*.log | sed 's/^/       /'
    failed=$((failed + 1))
fi
# The signatures: good by the published key, over the Release file as made.
gpg --batch --quiet --dearmor <"$b/apt/quarvel-keys.asc" >"$work/keyring.gpg" 2>/dev/null
d=$b/apt/dists/stable
if gpgv --quiet --keyring "$work/keyring.gpg" "$d/Release.gpg" "$d/Release" 2>"$work/gpgv.err" &&
    gpgv --quiet --keyring "$work/keyring.gpg" --output "$work/inrelease.txt" "$d/InRelease" 2>>"$work/gpgv.err" &&
    cmp -s "$work/inrelease.txt" "$d/Release" && [ "$(grep -c '^Date: ' "$d/Release")" = 1 ] &&
    [ "$(sed -n 's/^Date: //p' "$d/Release")" = "$(LC_ALL=C date -u -d "@$(git -C "$second" log -1 --format=%ct)" '+%a, %d %b %Y %H:%M:%S UTC')" ]; then
    echo "ok   InRelease and Release.gpg are good signatures of Release by quarvel-keys.asc; its Date: is the commit's"
    passed=$((passed + 1))
else
    echo "FAIL InRelease and Release.gpg are good signatures of Release by quarvel-keys.asc; its Date: is the commit's"
    sed 's/^/       /' "$work/gpgv.err"
    grep '^Date: ' "$d/Release" | sed 's/^/       /'
    failed=$((failed + 1))
fi
if sums=$(cd "$a" && sha256sum -c SHA256SUMS 2>&1) && [ "$(wc -l <<<"$sums")" -eq 4 ]; then
    echo "ok   SHA256SUMS holds the three packages and the source archive, each as made"
    passed=$((passed + 1))
else
    echo "FAIL SHA256SUMS holds the three packages and the source archive, each as made"
    sed 's/^/       /' <<<"$sums"
    failed=$((failed + 1))
fi
# The packages as scripts/build-deb.sh makes them inside a tree: the same
# bytes as the release's, which scripts/release.sh built outside its tree.
in_tree_same "$b" amd64: armhf:-DCMAKE_TOOLCHAIN_FILE=cmake/armv6-static.cmake \
    arm64:-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake
finish
