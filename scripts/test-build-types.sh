#!/usr/bin/env bash
# Every build type (Release, Debug, RelWithDebInfo, MinSizeRel) with g++ and
# with clang++, tests and benchmarks included, each from a clean folder.
#   scripts/test-build-types.sh DIR [--except COMPILER-TYPE]... [CMAKE_ARGS...]
# --except leaves out one build that the caller makes anyway, such as
# gcc-RelWithDebInfo. Ends with "build-types: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
except=" "
while [ "${1:-}" = --except ]; do
    except+="$2 "
    shift 2
done
passed=0
failed=0
compilers=(gcc:g++ clang:clang++)
types=(Release Debug RelWithDebInfo MinSizeRel)
# Six builds at once share the stage's CPUs (tests/stages.cmake), else the machine's.
cpus=${QUARVEL_JOBS:-$(nproc)}
jobs=$(( cpus / 4 > 0 ? cpus / 4 : 1 ))

one() {
    local cc=${1%%:*} cxx=${1#*:} type=$2 out=$dir/${1%%:*}-$2
    shift 2
    rm -rf "$out"
    cmake -S . -B "$out" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DQUARVEL_STAGES=OFF "$@" >"$out.log" 2>&1 && cmake --build "$out" -j"$jobs" >>"$out.log" 2>&1
}

mkdir -p "$dir"
pids=()
names=()
for c in "${compilers[@]}"; do
    command -v "${c#*:}" >/dev/null || { echo "build-types: skipped: ${c#*:} is not installed"; exit 77; }
    for t in "${types[@]}"; do
        case $except in *" ${c%%:*}-$t "*) continue ;; esac
        one "$c" "$t" "$@" &
        pids+=($!)
        names+=("${c%%:*}-$t")
    done
done
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        passed=$((passed + 1))
        echo "ok   ${names[$i]}"
    else
        failed=$((failed + 1))
        echo "FAIL ${names[$i]}"
        grep -E 'warning|error' "$dir/${names[$i]}.log" | head -n 20 | sed 's/^/     /'
    fi
done
echo "build-types: $passed passed, $failed failed"
[ $failed -eq 0 ]
