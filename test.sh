#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then the package test. Any sanitizer report fails the run.
# First it builds the optimised programs as run.sh does: the optimiser finds
# faults (and warnings, which fail the build) that the unoptimised test build
# does not.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh

ensure_packages
build_programs
configure_and_build build-test -DCMAKE_BUILD_TYPE=Debug -DWFS_SANITIZE=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-test --output-on-failure -j "$(nproc)" "$@"
# The Debian package: built, checked by lintian, unpacked and tried as a user
# meets it (scripts/package_test.sh; 77 means it could not run here).
scripts/package_test.sh || [ $? -eq 77 ]
