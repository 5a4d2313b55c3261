#!/usr/bin/env bash
# A deliberately changed copy of a source tree, for the stages' broken
# builds and the measurements' variants:
#   scripts/patched-tree.sh SOURCE DEST FILE SED_EXPRESSION
# copies SOURCE's tracked files (all but build folders, without git) into a
# fresh DEST and applies the sed expression to DEST/FILE. Fails, saying so,
# when the expression changes nothing: a broken build that is not broken
# would pass for a failing check.
set -euo pipefail
source=$1 dest=$2 file=$3 expression=$4
rm -rf "$dest"
mkdir -p "$dest"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source" ls-files -z | (cd "$source" && tar -c --null -T -) | tar -x -C "$dest"
else
    (cd "$source" && tar --exclude='./build*' -c .) | tar -x -C "$dest"
fi
cp "$dest/$file" "$dest/$file.unchanged"
sed -i "$expression" "$dest/$file"
if cmp -s "$dest/$file" "$dest/$file.unchanged"; then
    echo "patched-tree.sh: nothing to change in $file" >&2
    exit 1
fi
rm "$dest/$file.unchanged"
