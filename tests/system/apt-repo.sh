# The host's side of tests/system/run.sh --apt, sourced by it once its
# system is chosen and its helpers are set (boot, guest, result): the apt
# repository that scripts/release.sh makes, served to a booted guest from
# the host, as a user adds, installs, upgrades and is protected by it.
#
# Two releases of the last commit, signed by a throwaway key: the commit
# itself and a copy with a changelog entry of the next version on top,
# committed a minute later (the Release date is the commit's). From the
# second, three tampered repositories: its Release signed by another key,
# a Packages file changed after signing (it names a changed package), a
# package changed in the pool (same size). All shared by the stages of one
# commit, in build-system-apt-repos/COMMIT/, the first stage making them.
#
# The guest reaches the repository at http://10.0.2.100/apt: qemu's user
# network forwards that address (guestfwd, inside qemu) to an HTTP server
# on the host's loopback, serving www/apt, a link to what is published.
apt_addr=10.0.2.100
apt_url=http://$apt_addr/apt
commit=$(git -C "$root" rev-parse HEAD)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
    echo "$stage: note: release.sh builds the last commit: uncommitted changes are not in the repository"
repos=$root/build-system-apt-repos/${commit:0:16}
mkdir -p "$root/build-system-apt-repos"
find "$root/build-system-apt-repos" -mindepth 1 -maxdepth 1 -mmin +1440 -exec rm -rf {} +
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$root/dist/debian/changelog")
next=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")

# key GNUPGHOME: a throwaway signing key, no passphrase; its fingerprint.
apt_key() {
    mkdir -p -m 700 "$1"
    GNUPGHOME=$1 gpg --batch --quiet --passphrase '' --quick-gen-key \
        "quarvel-keys test ${1##*/} <${1##*/}@quarvel-keys.invalid>" ed25519 sign never 2>/dev/null &&
        GNUPGHOME=$1 gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'
}
# apt_release TREE OUT: release.sh in TREE, signed by the test's key.
apt_release() {
    (cd "$1" && GNUPGHOME=$repos/key scripts/release.sh --sign "$fpr" --url "$apt_url" "$2")
}
# tamper DEB: one byte changed, the size kept, as a swapped package would be.
tamper() {
    printf 'X' | dd of="$1" bs=1 seek=$(($(stat -c %s "$1") - 100)) conv=notrunc status=none
}
make_repos() {
    local a deb dir
    [ ! -e "$repos/done" ] || return 0
    rm -rf "$repos"
    mkdir -p "$repos"
    fpr=$(apt_key "$repos/key") && [ -n "$fpr" ] || return 1
    other=$(apt_key "$repos/other") && [ -n "$other" ] || return 1
    git clone -q --no-hardlinks "$root" "$repos/tree" && git -C "$repos/tree" checkout -q --detach "$commit" || return 1
    apt_release "$repos/tree" "$repos/release" || return 1
    # The next version, as a maintainer would commit it.
    git clone -q --no-hardlinks "$repos/tree" "$repos/tree-next" || return 1
    (
        cd "$repos/tree-next" &&
        sed -i "1i quarvel-keys ($next) unstable; urgency=medium\\n\\n  * The next version, for the upgrade.\\n\\n$(grep -m 1 '^ -- ' dist/debian/changelog)\\n" \
            dist/debian/changelog &&
        when="@$(($(git log -1 --format=%ct) + 60)) +0000" &&
        GIT_AUTHOR_DATE=$when GIT_COMMITTER_DATE=$when git -c user.name=test -c user.email=test@quarvel-keys.invalid \
            commit -q -am "quarvel-keys $next"
    ) || return 1
    apt_release "$repos/tree-next" "$repos/release-next" || return 1
    rm -rf "$repos/tree" "$repos/tree-next"
    for a in other-key changed-index changed-pool; do cp -a "$repos/release-next/apt" "$repos/$a"; done
    dir=$repos/other-key/dists/stable
    GNUPGHOME=$repos/other gpg --batch --quiet --yes -u "$other" --clearsign -o "$dir/InRelease" "$dir/Release" &&
        GNUPGHOME=$repos/other gpg --batch --quiet --yes -u "$other" --armor --detach-sign -o "$dir/Release.gpg" "$dir/Release" ||
        return 1
    for a in amd64 armhf arm64; do
        deb=pool/main/q/quarvel-keys/quarvel-keys_${next}_$a.deb
        tamper "$repos/changed-pool/$deb"
        tamper "$repos/changed-index/$deb"
        dir=$repos/changed-index/dists/stable/main/binary-$a
        sed -i "s/^SHA256: .*/SHA256: $(sha256sum <"$repos/changed-index/$deb" | cut -d' ' -f1)/" "$dir/Packages"
        gzip -9nc "$dir/Packages" >"$dir/Packages.gz"
        xz -9c "$dir/Packages" >"$dir/Packages.xz"
    done
    echo "$other" >"$repos/other.fpr"
    touch "$repos/done"
}
# Made beside the guest's boot, under a lock that the other stages wait on.
t_repos=$(date +%s%N)
rm -f "$out/apt-releases.status"
(
    (
        exec 7>"$repos.lock"
        flock 7
        make_repos
    ) >"$out/apt-releases.log" 2>&1
    echo $? >"$out/apt-releases.status"
) &

# publish NAME: what www/apt serves from now on.
publish() { ln -sfn "$repos/$1" "$out/www/apt"; }
rm -rf "$out/www"
mkdir -p "$out/www"
http_port=$(sys_free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$out/www" "$http_port" >"$out/http.log" 2>&1 &
http_pid=$!
trap 'sys_kill; kill "$http_pid" 2>/dev/null' EXIT
command -v socat >/dev/null || scripts/install-deps.sh socat || broken "could not install socat"
# One socat per connection of the guest's, to the server.
SYS_NETDEV_EXTRA="guestfwd=tcp:$apt_addr:80-cmd:socat - TCP:127.0.0.1:$http_port"

boot install
for f in "$out"/tools/* "$here/guest.sh" "$here/checks.sh" "$here/checks-socket.sh" "$here/busy.sh" \
    "$here/upgrade.sh" "$here/checks-apt.sh"; do
    sys_put "$f" "/root/bin/${f##*/}" >/dev/null || broken "copy ${f##*/} into the guest"
done
apt_guest() { guest ". /root/bin/upgrade.sh; . /root/bin/checks-apt.sh; $*"; }
apt_guest system_facts

if sys_job_status "$out/apt-releases.status"; then
    result 0 "repository: release.sh made $version and $next, signed by a throwaway key, and the three tampered copies ($(seconds "$t_repos") s, from the guest's boot on)"
else
    tail -n 30 "$out/apt-releases.log"
    broken "repository: release.sh made $version and $next (log: $out/apt-releases.log)"
fi
other=$(cat "$repos/other.fpr")

publish release/apt
apt_guest apt_add "$apt_url" "$version"
apt_guest apt_install "$version"
apt_guest upgrade_before

# Each tampered copy of the next release: refused, and nothing of it installed.
publish other-key
# A repository apt has lists of already: a Release it cannot verify is a
# warning (status 0), the lists it had kept. Debian 12's apt names the key
# by its id (gpgv), Debian 13's by its fingerprint (sqv).
apt_guest apt_refused "'Release signed by another key'" 0 0 "$version" "$version" \
    "'The repository is not updated and the previous index files will be used.'" \
    "'NO_PUBKEY ${other: -16} | Missing key $other'"
publish changed-index
# The index apt takes (Packages.xz) recompressed: its size may change with
# it, which apt finds before the hash.
apt_guest apt_refused "'a Packages file changed after signing'" 100 0 "$version" "$version" \
    "'Hash Sum mismatch | File has unexpected size'"
publish changed-pool
apt_guest apt_refused "'a package changed in the pool'" 0 100 "$version" "$next" "'Hash Sum mismatch'"

publish release-next/apt
apt_guest apt_upgrade "$next"
apt_guest upgrade_after
apt_guest purge
apt_guest purge_after_upgrade
sys_shutdown
kill "$http_pid" 2>/dev/null
wait "$http_pid" 2>/dev/null
trap - EXIT
stage_end
