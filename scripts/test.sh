#!/usr/bin/env bash
# The whole test suite: unit and end-to-end tests under g++ and clang++,
# once more under AddressSanitizer and UndefinedBehaviorSanitizer.
# As root it first installs what the build and the tests need.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
passed=0
failed=0
status=0
mkdir -p build-test

scripts/install-deps.sh || exit 1

# Adds a stage's "N passed, N failed" line to the totals.
tally() {
    local line
    line=$(grep -E '^([A-Za-z-]+: )?[0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1)
    if [ -z "$line" ]; then
        failed=$((failed + 1))
        return
    fi
    passed=$((passed + $(grep -Eo '[0-9]+ passed' <<<"$line" | grep -Eo '^[0-9]+')))
    failed=$((failed + $(grep -Eo '[0-9]+ failed' <<<"$line" | grep -Eo '^[0-9]+')))
}

# ctest_stage NAME BUILD_DIR CMAKE_ARGS...
ctest_stage() {
    local name=$1 dir=$2
    shift 2
    echo "== $name"
    local log="$dir.log"
    if ! cmake -S . -B "$dir" "$@" >"$log" 2>&1 || ! cmake --build "$dir" -j"$jobs" >>"$log" 2>&1; then
        cat "$log"
        echo "$name: build failed"
        failed=$((failed + 1))
        status=1
        return
    fi
    (cd "$dir" && ctest -j"$jobs" --output-on-failure) >"$log.ctest" 2>&1
    local rc=$?
    if [ $rc -eq 0 ]; then tail -n 3 "$log.ctest"; else cat "$log.ctest"; fi
    local total fails
    total=$(grep -Eo 'tests failed out of [0-9]+' "$log.ctest" | grep -Eo '[0-9]+$' || echo 0)
    fails=$(grep -Eo '[0-9]+ tests failed out of' "$log.ctest" | grep -Eo '^[0-9]+' || echo 1)
    passed=$((passed + total - fails))
    failed=$((failed + fails))
    [ $rc -eq 0 ] || status=1
}

ctest_stage "g++" build-test/gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
ctest_stage "clang++" build-test/clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ctest_stage "sanitizers" build-test/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_SANITIZE=address,undefined

# The server against Debian's own kernel, under qemu.
echo "== vm"
tests/vm/run.sh 2>&1 | tee build-test/vm.log
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
tally build-test/vm.log

echo "== arm"
scripts/test-arm.sh 2>&1 | tee build-test/arm.log
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
tally build-test/arm.log

# Packaging: the Debian package, its systemd unit, manual page and lintian.
echo "== packaging (details: build-test/packaging.log)"
bash scripts/test-packaging.sh >build-test/packaging.log 2>&1 || status=1
grep -E '^(FAIL|     )' build-test/packaging.log
tail -n 1 build-test/packaging.log
tally build-test/packaging.log

# Benchmarks, a few iterations each: that they run, not how fast.
echo "== bench (smoke)"
if scripts/bench.sh --smoke >build-test/bench.log 2>&1; then
    tail -n 1 build-test/bench.log
else
    cat build-test/bench.log
    status=1
fi
tally build-test/bench.log

echo
echo "total: $passed passed, $failed failed"
[ $failed -eq 0 ] || status=1
exit $status
