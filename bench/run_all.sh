#!/usr/bin/env bash
# Runs every benchmark of the project and prints all of their figures: each
# bench/*_bench.cpp program, built optimised without sanitizers in
# build-release, then the mount comparison (bench/mount_compare.sh), which
# needs root. Arguments are handed to the mount comparison (--quick,
# --rounds N, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

ensure_packages
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

benchmarks=()
for source in bench/*_bench.cpp; do
    benchmarks+=("$(basename "$source" .cpp)")
done
cmake --build build-release --target "${benchmarks[@]}" >/dev/null

for benchmark in "${benchmarks[@]}"; do
    echo "== $benchmark"
    (cd build-release/bench && "./$benchmark")
done
echo "== mount_compare"
bench/mount_compare.sh "$@"
