#!/usr/bin/env bash
# Prints the host's Debian sources (deb822) for another release: every
# entry that names the host's own release, its suites renamed (bookworm ->
# trixie, bookworm-updates -> trixie-updates, bookworm-security ->
# trixie-security), the same mirrors and keys. Entries of other archives
# (no Debian suite of the host's release) are left out.
#
#   tests/vm/sources.sh RELEASE
set -euo pipefail
release=$1
host=$(. /etc/os-release && echo "$VERSION_CODENAME")
[ -n "$host" ] || { echo "sources.sh: the host's release has no code name" >&2; exit 2; }
files=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
done
out=$(for f in ${files[@]+"${files[@]}"}; do
    case $f in
        *.sources)
            # One stanza per paragraph; kept when its Suites name the host's release.
            awk -v host="$host" -v rel="$release" '
                function flush() { if (keep && text != "") printf "%s\n", text; text = ""; keep = 0 }
                /^[[:space:]]*$/ { flush(); next }
                /^Suites:/ {
                    out = "Suites:"
                    for (i = 2; i <= NF; i++) {
                        s = $i
                        if (s == host || index(s, host "-") == 1) { s = rel substr(s, length(host) + 1); keep = 1 }
                        out = out " " s
                    }
                    $0 = out
                }
                { text = text $0 "\n" }
                END { flush() }' "$f" ;;
        *)
            # One-line entries: "deb [options] URI SUITE COMPONENTS...".
            awk -v host="$host" -v rel="$release" '
                $1 != "deb" { next }
                {
                    i = 2
                    if ($i ~ /^\[/) { opts = ""; while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
                    uri = $i; suite = $(i + 1)
                    if (suite != host && index(suite, host "-") != 1) next
                    comps = ""
                    for (j = i + 2; j <= NF; j++) comps = comps " " $j
                    printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:%s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n",
                        uri, rel substr(suite, length(host) + 1), comps
                }' "$f" ;;
    esac
done)
grep -q '^Suites:' <<<"$out" || { echo "sources.sh: no Debian sources of $host on this host" >&2; exit 2; }
printf '%s\n' "$out"
