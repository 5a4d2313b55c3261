#!/usr/bin/env bash
# The test suite, one CTest run: the unit and end-to-end tests of a g++
# build, and the stages as tests of their own (tests/stages.cmake). Warnings
# are errors here. As root it first installs what the build and the tests
# need.
#
#   scripts/test.sh                 the everyday suite: every program and
#                                   every kernel path at least once, and
#                                   one booted system (Debian 13 amd64
#                                   without its load checks and upgrades)
#   scripts/test.sh --full          the whole proof, before a release: the
#                                   everyday suite's stages and every booted
#                                   system with its load checks and upgrades,
#                                   every build type, the reproducible release
#   scripts/test.sh -L vm           stages chosen from both (any ctest
#                                   options: -L, -R, -I pick from every test;
#                                   -E, -LE leave tests out of the suite)
#   scripts/test.sh -N              lists the suite's tests and stages
#
# Ends with "total: N passed, N failed[, N skipped] (SUITE, N cores)": the
# unit and end-to-end tests one each, and each stage by the checks it counted.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build-test/gcc
jobs=$(nproc)

# The suite: the label that it leaves out (tests/stages.cmake), merged with
# any -LE given; tests chosen by -L, -R or -I come from either suite.
full=0 picked=0 excluded=0 user_out="" args=()
while [ $# -gt 0 ]; do
    case $1 in
        --full) full=1 ;;
        -LE|--label-exclude) excluded=1 user_out=${2-}; shift ;;
        -L|--label-regex|-R|--tests-regex|-I|--tests-information) picked=1; args+=("$1" "${2-}"); shift ;;
        -E|--exclude-regex) excluded=1; args+=("$1" "${2-}"); shift ;;
        *) args+=("$1") ;;
    esac
    shift
done
if [ $full = 1 ]; then suite="whole proof" leave_out=everyday-only; else suite="everyday suite" leave_out=full; fi
if [ $picked = 1 ]; then
    suite="chosen tests"
    [ -z "$user_out" ] || args+=(-LE "$user_out")
else
    [ $excluded = 0 ] || suite="part of the $suite"
    args+=(-LE "${user_out:+($user_out)|}$leave_out")
fi
about="($suite, $jobs cores)"

scripts/install-deps.sh || exit 1

echo "== build ($build, g++, warnings as errors)"
mkdir -p build-test
if ! { cmake -S . -B "$build" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DQUARVEL_WERROR=ON -DQUARVEL_STAGES=ON && cmake --build "$build" -j"$jobs"; } >"$build.log" 2>&1; then
    cat "$build.log"
    echo "total: 0 passed, 1 failed $about"
    exit 1
fi

echo "== ctest ($jobs jobs; each test's output: $build/Testing/Temporary/LastTest.log)"
(cd "$build" && ctest -j"$jobs" --output-on-failure --output-junit junit.xml "${args[@]}") | tee "$build/ctest.out"
status=${PIPESTATUS[0]}
case " ${args[*]} " in *" -N "*|*" --show-only"*) exit $status ;; esac

# Each stage's own count, from its closing line in the log; a test that
# printed none counts once. The log calls a skipped test passed: ctest's
# list of tests that did not run says which were skipped.
log=$build/Testing/Temporary/LastTest.log
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$build/ctest.out" | tr '\n' ' ')
echo
awk -v skipped=" $skipped " -v about="$about" '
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
        printf " %s\n", about
        exit F > 0
    }' "$log" || status=1
exit $status
