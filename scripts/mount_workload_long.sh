#!/usr/bin/env bash
# The long run of the differential workload through a real wfsmount mount:
# many more steps than the test suite takes, with a chosen seed, on the new
# volumes of every block size (and the loop device case) or on the cases a
# filter names. A failure prints the seed and the step.
#
# Usage: scripts/mount_workload_long.sh [SEED [STEPS [GTEST_FILTER]]]
#   SEED          added to each case's own seed (default: the current time)
#   STEPS         steps per case (default 20000)
#   GTEST_FILTER  default "NewVolumes/MountWorkload.*"
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

seed=${1:-$(date +%s)}
steps=${2:-20000}
filter=${3:-NewVolumes/MountWorkload.*}

ensure_packages
configure_and_build build-test -DCMAKE_BUILD_TYPE=Debug -DWFS_SANITIZE=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export WFS_TEST_DATA="$PWD/tests/fixtures"

echo "mount workload: seed $seed, $steps steps per case, cases $filter"
WFS_WORKLOAD_SEED=$seed WFS_WORKLOAD_STEPS=$steps \
    build-test/tests/wfs/wfs_tests --gtest_filter="$filter"
