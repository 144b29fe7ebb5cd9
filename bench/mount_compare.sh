#!/usr/bin/env bash
# Compares wfsmount with a local directory, fuse2fs over an ext4 image and the
# FUSE floor (bench/fuse_floor.cpp) on the same workloads, interleaved round
# by round, and prints a table of medians (bench/mount_compare.py).
#
#   bench/mount_compare.sh [--rounds N] [--quick] [--work FOLDER]
#                          [--targets local,fuse2fs,wfs,floor,floor-poll,floor-perm]
#                          [--wfsmount-option ARG]... [--before-wfsmount PROGRAM]
#
# --before-wfsmount runs another build of wfsmount (an earlier one) beside
# this one as one more target, so that a change is measured in the same run.
#
# Builds wfsmount, wfs and the floor in build-release (optimised, no
# sanitizers) and installs fuse2fs and e2fsprogs when missing. Needs root: it
# drops the host's caches for the cold figures. The scratch folder (default
# /var/tmp/wfs-mount-compare) should sit on the disk to be measured; it needs
# about 3 GiB, a third of that with --quick.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "mount_compare.sh needs root: it drops the host's caches" >&2
    exit 1
fi
WFS_PACKAGES+=(fuse2fs e2fsprogs python3)
ensure_packages
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target wfsmount wfs_command fuse_floor >/dev/null

work=/var/tmp/wfs-mount-compare
arguments=()
while [ $# -gt 0 ]; do
    case $1 in
        --work) work=$2; shift 2 ;;
        *) arguments+=("$1"); shift ;;
    esac
done
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

echo "mount comparison on $(nproc) cores, $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
python3 bench/mount_compare.py --work "$work" \
    --wfsmount build-release/fuse/wfsmount --wfs build-release/tools/wfs \
    --floor build-release/bench/fuse_floor "${arguments[@]}"
