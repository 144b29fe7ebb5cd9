#!/usr/bin/env bash
# Long crash-consistency runs: scripts/crash_run.sh SEED COUNT [STEPS]
# Runs the crash harness at every block size until COUNT crash states per
# block size are judged, in rounds of at most 500 states on one recorded
# workload of STEPS steps (default 60); round n runs seed SEED + n. Builds
# the test program (sanitizers on) first. A failure prints the seed and the crash
# state; run it again alone with
#   CRASH_SEED=S CRASH_STEPS=N CRASH_STATE=I build-test/tests/crash/crash_tests
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
    echo "usage: $0 SEED COUNT [STEPS]" >&2
    exit 2
fi
seed=$1
count=$2
steps=${3:-60}

source scripts/setup.sh
ensure_packages
if [ ! -f build-test/build.ninja ]; then
    cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWFS_SANITIZE=ON
fi
cmake --build build-test --target crash_tests

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
round_size=500
for ((done = 0; done < count; done += round_size, seed++)); do
    states=$((count - done < round_size ? count - done : round_size))
    if ! CRASH_SEED=$seed CRASH_STATES=$states CRASH_STEPS=$steps \
        build-test/tests/crash/crash_tests --gtest_filter='BlockSizes/CrashConsistency.*' \
        | grep -E '^(block size|\[  FAILED|\[  PASSED)|CRASH_SEED|Failure|rror'; then
        echo "failed in the round of seed $seed" >&2
        exit 1
    fi
done
echo "all $count crash states per block size judged clean"
