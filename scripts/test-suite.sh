#!/usr/bin/env bash
# One more build of the unit and end-to-end tests, and its ctest run:
#   scripts/test-suite.sh NAME BUILD_DIR CMAKE_ARGS...
# Ends with "NAME: N passed, N failed"; exits 77 when the compiler is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
name=$1 dir=$2
shift 2
for arg in "$@"; do
    case $arg in
        -DCMAKE_CXX_COMPILER=*)
            compiler=${arg#*=}
            if ! command -v "$compiler" >/dev/null; then
                echo "$name: skipped: $compiler is not installed (run scripts/install-deps.sh as root)"
                exit 77
            fi ;;
    esac
done

# The stage's share of the machine (tests/stages.cmake), else all of it.
jobs=${QUARVEL_JOBS:-$(nproc)}
mkdir -p "$dir"
if ! { cmake -S . -B "$dir" -DQUARVEL_STAGES=OFF "$@" && cmake --build "$dir" -j"$jobs"; } >"$dir.log" 2>&1; then
    cat "$dir.log"
    echo "$name: the build failed"
    echo "$name: 0 passed, 1 failed"
    exit 1
fi
(cd "$dir" && ctest -j"$jobs" --output-on-failure) >"$dir.ctest" 2>&1
rc=$?
if [ $rc -eq 0 ]; then tail -n 3 "$dir.ctest"; else cat "$dir.ctest"; fi
total=$(grep -Eo 'tests failed out of [0-9]+' "$dir.ctest" | grep -Eo '[0-9]+$' || echo 0)
fails=$(grep -Eo '[0-9]+ tests failed out of' "$dir.ctest" | grep -Eo '^[0-9]+' || echo 1)
echo "$name: $((total - fails)) passed, $fails failed"
[ $rc -eq 0 ] && [ "$total" -gt 0 ]
