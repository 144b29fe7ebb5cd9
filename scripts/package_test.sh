#!/usr/bin/env bash
# Proves the Debian package: builds it with scripts/package.sh, checks it with
# lintian (no error and no warning may be left), unpacks it into a scratch
# root and runs what it installed from there: the versions and help, mkfs.wfs,
# wfs info, wfsmount, "mount -t wfs" through the scratch root's mount.wfs, an
# fstab line mounted with "mount -a -T", fsck.wfs, and man on every installed
# page. Mounting needs root: elsewhere the script says so and stops with exit
# status 77, or fails under CI (CI=true).
#
# "mount" runs helpers only from /sbin (here /usr/sbin): the mounts run in a
# private mount name space in which the scratch root's usr/sbin and usr/bin
# lie over the host's, so that the host's own folders never change.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "package test: mounting needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

WFS_PACKAGES+=(dpkg-dev lintian man-db)
ensure_packages

scripts/package.sh > /dev/null
package=$(ls -t build/*.deb | head -n 1)
echo "package test: $package"

echo "package test: lintian"
lintian --fail-on error,warning --display-level '>=warning' "$package"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg-deb -x "$package" "$root"
export scratch root
unshare --mount --propagation private bash -euo pipefail -c '
fail() { echo "package test: $*" >&2; exit 1; }
step() { echo "package test: $*"; }

# Unmounts whatever of ours is still mounted when the run ends early.
mounts=()
finish() {
    for mount_point in "${mounts[@]}"; do
        umount "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null || true
    done
}
trap finish EXIT

mount -t overlay overlay -o "lowerdir=$root/usr/sbin:/usr/sbin" /usr/sbin
mount -t overlay overlay -o "lowerdir=$root/usr/bin:/usr/bin" /usr/bin
hash -r

step "the installed programs answer"
wfs --version | grep -qx "wfs [0-9.]*" || fail "wfs --version"
wfsmount --version | grep -q "^FUSE library version" || fail "wfsmount --version"
wfsmount --help | grep -q "cache_blocks=N" || fail "wfsmount --help"

step "mkfs.wfs makes a volume"
image=$scratch/volume.img
truncate -s 64M "$image"
mkfs.wfs "$image" packaged
wfs info -p "$image" | grep -qx "volume_name=packaged" || fail "wfs info after mkfs.wfs"

step "wfsmount mounts it"
mount_point=$scratch/mnt
mkdir "$mount_point"
mounts+=("$mount_point")
wfsmount -o volume_root "$image" "$mount_point"
echo "written through wfsmount" > "$mount_point/first.txt"
fusermount3 -u "$mount_point"

# "umount" ends the program only once it has written the volume back; the
# next mount must wait for that.
wait_until_free() {
    for _ in $(seq 100); do
        wfs info "$image" > /dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "the volume stays busy after the unmount"
}
wait_until_free

step "mount -t wfs runs the installed helper"
mount -t wfs "$image" "$mount_point"
[ "$(cat "$mount_point/first.txt")" = "written through wfsmount" ] || fail "mount -t wfs"
findmnt -n -o FSTYPE "$mount_point" | grep -qx "fuse.wfs" || fail "the mount is not of type fuse.wfs"
echo "written through mount -t wfs" > "$mount_point/second.txt"
umount "$mount_point"
wait_until_free

step "an fstab line mounts it with mount -a -T"
fstab=$scratch/fstab
echo "$image $mount_point wfs defaults,noatime 0 0" > "$fstab"
mount -a -T "$fstab"
[ "$(cat "$mount_point/second.txt")" = "written through mount -t wfs" ] || fail "mount -a -T"
umount "$mount_point"
wait_until_free

step "fsck.wfs finds it clean"
fsck.wfs "$image"

step "man formats every installed page"
pages=$root/usr/share/man
for page in "$pages"/man8/*.8.gz; do
    name=$(basename "$page" .8.gz)
    text=$(MANWIDTH=80 man -M "$pages" 8 "$name" 2> "$scratch/man-errors")
    [ ! -s "$scratch/man-errors" ] || fail "man $name: $(cat "$scratch/man-errors")"
    grep -q "^NAME" <<< "$text" || fail "man $name shows no NAME section"
done
step "passed"
'
