#!/usr/bin/env bash
# Measurements of the installed service on a booted Debian 12 (the system
# stage's set-up), printed as tables; nothing is asserted. About 3 minutes.
#
#   tests/system/measure.sh            the package built from this tree
#   QUARVEL_TREE=DIR tests/system/measure.sh   another tree (e.g. an older commit's)
#
# Availability between clients that connect once per key (2, 5, 10 per
# second for 10 s, over the guest's loopback: a refusal and a reset are told
# apart there, not through qemu's user network); the restart gap in its
# parts, for the unit and for a copy without its confinement; a start that
# fails every time (port held by another program); systemctl stop with a
# silent client connected.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
here=$root/tests/system
tree=${QUARVEL_TREE:-$root}
out=$root/build-measure
mkdir -p "$out/tools"
[ "$(id -u)" -eq 0 ] || { echo "measure: needs root"; exit 77; }
eval "$(tests/system/rootfs.sh)" || exit 1
(cd "$tree" && scripts/build-deb.sh "$out/deb") >"$out/build-deb.log" 2>&1 || { tail "$out/build-deb.log"; exit 1; }
deb=$(ls "$out"/deb/quarvel-keys_*_amd64.deb | head -n 1)
for tool in tests/vm/evcheck.c tests/vm/keyclient.c tests/system/onekey.c; do
    t=${tool##*/}
    cc -std=gnu11 -static -O2 -Wall -Wextra -Werror -o "$out/tools/${t%.c}" "$tool" || exit 1
done
. "$here/lib.sh"
trap 'sys_kill' EXIT
sys_disk "$out/disk.img"
sys_boot "$out/disk.img" "$out/console.log" "systemd.mask=modprobe@uinput.service" || exit 1
for f in "$out"/tools/* "$here/guest.sh" "$here/measure-guest.sh"; do sys_put "$f" "/root/bin/${f##*/}" >/dev/null; done
sys_put "$deb" /root/q.deb >/dev/null
g() { printf '. /root/bin/guest.sh; . /root/bin/measure-guest.sh; %s\n' "$*" | SYS_CTL_LIMIT=600 sys_ctl; }
g 'apt-get install -y /root/q.deb >/dev/null 2>&1; systemctl enable --now quarvel-keys >/dev/null 2>&1; wait_listener_not none 20'
echo "measure: $(g 'systemctl show -p RestartUSec quarvel-keys') on Debian 12 under qemu (software emulation, 2 CPUs)"
echo
echo "Availability, clients connecting once per key for 10 s over the guest's loopback:"
echo
echo "| rate | clients | served | refused | reset unserved | other |"
echo "|---|---|---|---|---|---|"
for rate in 2 5 10; do g "availability $rate 10"; done
echo
echo "Restart gap, ms: mean (max) of each part over 10 runs:"
echo
echo "| unit | runs | exit → scheduled restart | scheduled → started | started → listening | total |"
echo "|---|---|---|---|---|---|"
echo "| quarvel-keys $(g 'restart_gap quarvel-keys.service 10')"
echo "| without confinement $(g 'plain_unit; systemctl stop quarvel-keys; systemctl start quarvel-plain; restart_gap quarvel-plain.service 10; systemctl stop quarvel-plain; systemctl start quarvel-keys')"
echo
echo "A start that fails every time (port 8888 held by another program):"
echo
echo "| held for | starts | starts per second | state while held | listening after release |"
echo "|---|---|---|---|---|"
g 'held_port 10'
echo
echo "systemctl stop with a silent client connected, 10 stops at random moments (ms, exit status):"
g 'stops_silent 10' | tr '\n' ';'
echo
sys_shutdown
