#!/usr/bin/env bash
# Builds wfsmount and the wfs program.
#
#   ./run.sh            makes a small demo volume with the wfs program, mounts
#                       it with wfsmount on a fresh mount point, fills it with
#                       a few directories, files, a long symbolic link and
#                       attributes, tags files with typed attributes, makes
#                       an index of them and runs a query, and says how to
#                       look at it, how to run one's own queries and how to
#                       unmount it.
#   ./run.sh ARGS...    runs wfsmount with ARGS ("[-d] <device> <mount point>").
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh

ensure_packages
build_programs

if [ $# -gt 0 ]; then
    ./build/fuse/wfsmount "$@" || true
    exit 0
fi

demo_dir=${WFS_DEMO_DIR:-/tmp/wfs-demo}
image=$demo_dir/demo.img
mkdir -p "$demo_dir"

# A demo left mounted by an earlier run holds the image: unmount it first.
if [ -f "$demo_dir/mount-point" ]; then
    old_mount=$(cat "$demo_dir/mount-point")
    if mountpoint -q "$old_mount" 2>/dev/null; then
        echo "Unmounting the earlier demo at $old_mount"
        fusermount3 -u "$old_mount"
        # wfsmount writes the volume back as it ends.
        for _ in $(seq 50); do
            fuser -s "$image" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rmdir "$old_mount" 2>/dev/null || true
    rm -f "$demo_dir/mount-point"
fi

echo "Making the demo volume $image"
./build/tools/wfs mkfs -f -v -s 64M "$image" "wfs demo"

mount_point=$(mktemp -d "$demo_dir/mnt-XXXXXX")
echo "$mount_point" > "$demo_dir/mount-point"
./build/fuse/wfsmount "$image" "$mount_point"
volume=$mount_point/myfs

mkdir -p "$volume/docs/notes" "$volume/photos/2026" "$volume/empty"
printf 'Welcome to the wfs demo volume.\n' > "$volume/README"
printf 'first note\n' > "$volume/docs/notes/first.txt"
seq 1 20000 > "$volume/docs/numbers.txt"
head -c 300000 /dev/urandom > "$volume/photos/2026/noise.bin"
ln -s docs/notes/first.txt "$volume/first-note"
long_target=$(printf 'docs/%.0s' $(seq 40))numbers.txt
ln -s "$long_target" "$volume/long-link"
# The host's "user." attributes are the volume's own attributes.
setfattr -n user.comment -v "the first of the notes" "$volume/docs/notes/first.txt"
setfattr -n user.author -v "wfs demo" "$volume/docs/notes/first.txt"
setfattr -n user.camera -v "none: random bytes" "$volume/photos/2026/noise.bin"

# Typed attributes under indices of their name and type: a query finds the
# files by them at once.
wfs=$PWD/build/tools/wfs
$wfs index create "$mount_point" rating int32
$wfs index create "$mount_point" price double
$wfs attr set "$volume/README" rating int32 5
$wfs attr set "$volume/docs/notes/first.txt" rating int32 3
$wfs attr set "$volume/docs/numbers.txt" rating int32 -2
$wfs attr set "$volume/photos/2026/noise.bin" rating int32 4
$wfs attr set "$volume/photos/2026/noise.bin" price double 19.95
$wfs attr set "$volume/docs/numbers.txt" price double 0.5
echo
echo "Tagged: $wfs attr list $volume/photos/2026/noise.bin"
$wfs attr list "$volume/photos/2026/noise.bin" | sed 's/^/  /'
echo "Asked: $wfs query $mount_point 'rating>=4 || price<1'"
$wfs query "$mount_point" 'rating>=4 || price<1' | sed 's/^/  /'

cat <<EOT

The demo volume is mounted: $volume
(the FUSE mount point $mount_point shows the kernel's name space; the volume is its "myfs")

Try:
  ls -la $volume
  cat $volume/README
  readlink $volume/long-link
  wc -l $volume/docs/numbers.txt
  getfattr -d $volume/docs/notes/first.txt
  setfattr -n user.note -v hello $volume/README && getfattr -d $volume/README
  echo hello > $volume/hello.txt && cat $volume/hello.txt

Your own typed attributes and queries:
  $wfs attr set $volume/hello.txt rating int32 4
  $wfs attr list $volume/hello.txt
  $wfs query $mount_point 'rating>=4 && name==*.txt'
  $wfs index create $mount_point my_number int64   (first: values written before an
      index exists are not in it; types: string, int32, uint32, int64, uint64, float, double)
  $wfs query --live $mount_point 'rating>0'        (prints + and - lines; Ctrl-C ends it)
  $wfs index list $mount_point

Unmount with:
  fusermount3 -u $mount_point
EOT
