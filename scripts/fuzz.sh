#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer for as long as asked:
#
#     scripts/fuzz.sh TARGET SECONDS [SEED]
#
# TARGET is a file name under fuzz/ without "_fuzzer.cpp" (super_block, inode,
# b_plus_tree, directory_tree, small_data, log_replay, query, volume). The
# targets are built with clang, libFuzzer, ASan and UBSan in build-fuzz/, apart
# from the test build. The run starts from the target's seed corpus and regression cases;
# the inputs it learns stay in build-fuzz/corpus/TARGET for the next run, and
# every input that crashes, hangs, leaks or trips a sanitizer is kept under
# fuzz/regressions/TARGET/, where ctest replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 TARGET SECONDS [SEED]" >&2
    exit 2
fi
target=$1
seconds=$2
seed=${3:-1}
if [ ! -f "fuzz/${target}_fuzzer.cpp" ]; then
    echo "$0: no fuzz target '$target' (fuzz/${target}_fuzzer.cpp)" >&2
    exit 2
fi

# libFuzzer comes with clang's runtime libraries.
ensure_clang() {
    local missing=()
    command -v clang++ >/dev/null || missing+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
        missing+=(libclang-rt-dev)
    install_packages "${missing[@]}"
}

# Longest input worth trying per target: one record, node or log for the
# block-shaped targets, a few dozen changes for the whole volume.
max_length() {
    case $1 in
        super_block) echo 512 ;;
        inode | small_data) echo 1100 ;;
        directory_tree) echo 4100 ;;
        b_plus_tree) echo 16400 ;;
        log_replay) echo 20000 ;;
        query) echo 4200 ;;
        *) echo 400 ;;
    esac
}

ensure_clang
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
                                          -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWFS_SANITIZE=ON -DWFS_WERROR=OFF -DWFS_BUILD_TESTS=OFF -DWFS_BUILD_BENCH=OFF -DWFS_FUZZ_WITH_LIBFUZZER=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" "${launcher[@]}" >/dev/null
cmake --build build-fuzz --target "${target}_fuzzer"

corpus=build-fuzz/corpus/$target
regressions=fuzz/regressions/$target
mkdir -p "$corpus" "$regressions"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Seeds and regression cases are read but never written: what the run learns
# goes to the first folder, the build's own corpus.
exec "build-fuzz/fuzz/${target}_fuzzer" "$corpus" "fuzz/corpus/$target" "$regressions" \
    -max_total_time="$seconds" -seed="$seed" -timeout=20 -rss_limit_mb=4096 \
    -max_len="$(max_length "$target")" -len_control=0 -artifact_prefix="$regressions/" -print_final_stats=1
