#!/usr/bin/env bash
# The whole test suite, one CTest run: the unit and end-to-end tests of a
# g++ build, and every stage as a test of its own (clang++, sanitizers,
# every build type, the VMs, ARM, packaging, benchmarks). Warnings are
# errors here. As root it first installs what the build and the tests need.
#
#   scripts/test.sh                 everything
#   scripts/test.sh -L vm           one stage (any ctest options: -L, -R, -E)
#   scripts/test.sh -N              lists the tests and stages
#
# Ends with "total: N passed, N failed[, N skipped]": the unit and
# end-to-end tests one each, and each stage by the checks it counted.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build-test/gcc
jobs=$(nproc)

scripts/install-deps.sh || exit 1

echo "== build ($build, g++, warnings as errors)"
mkdir -p build-test
if ! { cmake -S . -B "$build" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DQUARVEL_WERROR=ON -DQUARVEL_STAGES=ON && cmake --build "$build" -j"$jobs"; } >"$build.log" 2>&1; then
    cat "$build.log"
    echo "total: 0 passed, 1 failed"
    exit 1
fi

echo "== ctest ($jobs jobs; each test's output: $build/Testing/Temporary/LastTest.log)"
(cd "$build" && ctest -j"$jobs" --output-on-failure --output-junit junit.xml "$@") | tee "$build/ctest.out"
status=${PIPESTATUS[0]}
case " $* " in *" -N "*|*" --show-only"*) exit $status ;; esac

# Each stage's own count, from its closing line in the log; a test that
# printed none counts once. The log calls a skipped test passed: ctest's
# list of tests that did not run says which were skipped.
log=$build/Testing/Temporary/LastTest.log
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$build/ctest.out" | tr '\n' ' ')
echo
awk -v skipped=" $skipped " '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; line = ""; why = "" }
    /^[A-Za-z0-9+-]+: skipped: / { why = $0 }
    /^[A-Za-z0-9+-]+: [0-9]+ passed, [0-9]+ failed/ { line = $0 }
    /^Test Passed\./ { result(index(skipped, " " name " ") ? "skipped" : "passed") }
    /^Test Failed\./ { result("failed") }
    function result(how) {
        if (how == "skipped") {
            print (why != "" ? why : name ": skipped")
            S++
        } else if (line != "") {
            split(line, w, /[:,] */)
            p = w[2] + 0; f = w[3] + 0; s = (w[4] ~ /skipped/) ? w[4] + 0 : 0
            if (how == "failed" && f == 0) f = 1
            print line
            P += p; F += f; S += s
        } else if (how == "passed") {
            P++
        } else {
            print name ": failed"
            F++
        }
        line = ""
    }
    END {
        if (P + F + S == 0) F = 1
        printf "\ntotal: %d passed, %d failed", P, F
        if (S) printf ", %d skipped", S
        printf "\n"
        exit F > 0
    }' "$log" || status=1
exit $status
