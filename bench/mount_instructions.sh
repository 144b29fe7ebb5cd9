#!/usr/bin/env bash
# Counts the instructions the wfsmount process runs (callgrind, mount and
# unmount included) on two small workloads: create, stat and unlink 3,000
# empty files; untar 1,000 files of 10 KiB and read them back cold. Unlike
# times, the counts do not depend on the machine's load.
#
#   bench/mount_instructions.sh [--before-wfsmount PROGRAM]
#
# --before-wfsmount counts an earlier build of wfsmount too, on the same
# workloads. Builds wfsmount and wfs in build-release; needs root (it drops
# the host's caches) and valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "mount_instructions.sh needs root: it drops the host's caches" >&2
    exit 1
fi
WFS_PACKAGES+=(valgrind)
ensure_packages
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target wfsmount wfs_command >/dev/null

programs=("wfs=$PWD/build-release/fuse/wfsmount")
if [ "${1:-}" = --before-wfsmount ]; then
    programs+=("wfs-before=$(realpath "$2")")
fi
wfs=$PWD/build-release/tools/wfs

work=$(mktemp -d /var/tmp/wfs-mount-instructions.XXXXXX)
trap 'mountpoint -q "$work/mount" && fusermount3 -u "$work/mount"; rm -rf "$work"' EXIT
mkdir -p "$work/mount" "$work/source"
for folder in $(seq 1 10); do
    mkdir "$work/source/$folder"
    for file in $(seq 1 100); do
        head -c 10240 /dev/urandom >"$work/source/$folder/$file"
    done
done
tar -cf "$work/files.tar" -C "$work/source" .

metadata_workload() {
    mkdir "$1/files"
    local file
    for file in $(seq 1 3000); do : >"$1/files/$file"; done
    echo 3 >/proc/sys/vm/drop_caches
    (cd "$1/files" && seq 1 3000 | xargs stat >/dev/null)
    (cd "$1/files" && seq 1 3000 | xargs rm)
}

untar_workload() {
    mkdir "$1/unpacked"
    tar -xmf "$work/files.tar" --no-same-owner --no-same-permissions -C "$1/unpacked"
    echo 3 >/proc/sys/vm/drop_caches
    find "$1/unpacked" -type f -exec cat {} + >/dev/null
}

# count PROGRAM WORKLOAD [OPTION...]: prints the instructions PROGRAM ran.
count() {
    rm -f "$work/volume.img"
    truncate -s 1G "$work/volume.img"
    "$wfs" mkfs "$work/volume.img" bench >/dev/null
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/valgrind.log" \
        "$1" -f "${@:3}" "$work/volume.img" "$work/mount" >/dev/null 2>&1 &
    local server=$!
    until [ -d "$work/mount/myfs" ]; do sleep 0.5; done
    "$2" "$work/mount/myfs"
    fusermount3 -u "$work/mount"
    wait "$server"
    sed -n 's/.*Collected : //p' "$work/valgrind.log"
}

printf '%-12s %28s %28s\n' program "create, stat, unlink 3,000" "untar 1,000, read back"
for entry in "${programs[@]}"; do
    name=${entry%%=*}
    program=${entry#*=}
    # Polling for the next request would be counted as work: this build
    # sleeps at once instead. Earlier builds do not know the option.
    options=()
    [ "$name" = wfs ] && options=(-o busy_poll_us=0)
    printf '%-12s %28s %28s\n' "$name" "$(count "$program" metadata_workload "${options[@]}")" \
        "$(count "$program" untar_workload "${options[@]}")"
done
