# Sourced by the stages that boot checks.sh: one boot's result in the
# stage's counts.
#
#   guest_tally LABEL CONSOLE_LOG OUT STATUS END
#     the guest's lines (guest-log.sh, into OUT), its "ok - " and "FAIL - "
#     checks added to $passed and $failed; a guest that did not run to its
#     end (STATUS not 0, or no line beginning with END) is one failure more.
#   guest_events LABEL OUT
#     how many events the guest's readers read back, and how many dropped.
guest_tally() {
    local label=$1 log=$2 out=$3 rc=$4 end=$5 ok bad
    "$(dirname "${BASH_SOURCE[0]}")/guest-log.sh" "$log" "$out"
    ok=$(grep -c '^ok - ' "$out")
    bad=$(grep -c '^FAIL - ' "$out")
    if [ "$rc" -ne 0 ] || ! grep -q "^$end" "$out"; then
        echo "$label: the guest did not run to its end (status $rc); console log: $log"
        tail -n 20 "$log"
        bad=$((bad + 1))
    fi
    passed=$((passed + ok))
    failed=$((failed + bad))
}
guest_events() {
    grep -Eo '^ *end gone events [0-9]+ dropped [0-9]+' "$2" |
        awk -v l="$1" '{ e += $4; d += $6 } END { printf "%s: %d events read back, %d dropped\n", l, e, d }'
}
