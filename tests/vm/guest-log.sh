#!/usr/bin/env bash
# The guest's own lines from a boot's console log: from "guest: booted" to the
# end marker, without the kernel's noise or the marker itself. Printed, and
# written to OUT for counting.
#
#   tests/vm/guest-log.sh CONSOLE_LOG OUT
set -uo pipefail
tr -d '\r' <"$1" | sed -n '/guest: booted/,/^quarvel-vm-end rc=/p' | sed 's/.*\(guest: booted\)/\1/' |
    grep -v '^quarvel-vm-end' | tee "$2"
