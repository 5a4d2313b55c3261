#!/usr/bin/env bash
# The fuzz stage: clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer over the remote's request handling (raw bytes
# through Beast's parser and the remote's decision), the page's message
# parser and the key server's look at how a connection begins, each from
# its seed corpus in tests/fuzz/corpus/TARGET/ for FUZZ_SECONDS (default
# 25), the three side by side. New inputs go to build-test/fuzz/work/, a
# crash's input to build-test/fuzz/TARGET-crash-*: keep it in the target's
# corpus once it is fixed.
#   scripts/test-fuzz.sh [TARGET...]
# Ends with "fuzz: N passed, N failed"; exits 77 when clang++ cannot build
# a fuzzer here.
set -uo pipefail
cd "$(dirname "$0")/.."
out=build-test/fuzz
seconds=${FUZZ_SECONDS:-25}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(request message beginning)
mkdir -p "$out"

can_fuzz() {
    command -v clang++ >/dev/null &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined -o "$out/probe" - 2>/dev/null
}
if ! can_fuzz; then
    # libFuzzer comes with clang's runtime.
    [ "$(id -u)" -eq 0 ] && scripts/install-deps.sh clang libclang-rt-dev >/dev/null 2>&1
    if ! can_fuzz; then
        echo "fuzz: skipped: clang++ cannot build a libFuzzer target (apt-get install clang libclang-rt-dev)"
        exit 77
    fi
fi

if ! { cmake -S tests/fuzz -B "$out/build" -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$out/build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))"; } >"$out/build.log" 2>&1; then
    cat "$out/build.log"
    echo "fuzz: the build failed"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi

for t in "${targets[@]}"; do
    rm -rf "$out/work/$t" "$out/$t-"*
    mkdir -p "$out/work/$t"
    # The seeds first (every one of them run, the kept crashes among them),
    # then new inputs for the given time.
    timeout $((seconds + 120)) "$out/build/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -error_exitcode=1 -artifact_prefix="$out/$t-" \
        "$out/work/$t" "tests/fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
    pids+=($!)
done

passed=0 failed=0
for k in "${!targets[@]}"; do
    t=${targets[$k]}
    wait "${pids[$k]}"
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
    seeds=$(find "tests/fuzz/corpus/$t" -type f | wc -l)
    if [ $rc -eq 0 ]; then
        echo "fuzz: $t: ${runs:-?} inputs in ${seconds} s from $seeds seeds, no crash"
        passed=$((passed + 1))
    else
        echo "fuzz: $t: FAILED (status $rc); its log: $out/$t.log"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$out/$t.log" | head -n 5
        for crash in "$out/$t-"*; do
            [ -e "$crash" ] && echo "  input: $crash (base64 $(base64 -w0 "$crash"))"
        done
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
