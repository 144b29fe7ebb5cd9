// The mount helper run by the host's mount command for real: "mount -t wfs"
// and an fstab line start wfsmount in the background with the volume at the
// mount point, options reach it, "umount" ends it with everything written,
// and a device that cannot be mounted fails the mount command. The helper is
// put where mount looks for helpers (/sbin) in a private mount name space of
// the test, so that the host's own /sbin stays untouched.

#include "tests/support/host_facility.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/wfs/fixture_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Runs in its own mount name space with $1 the folder to show as /sbin, $2
// the image, $3 the mount point and $4 a scratch fstab. wfsmount holds a lock
// on the image until it ends, so taking that lock waits for its end.
constexpr const char* HELPER_SCRIPT = R"(
set -eu
sbin=$1 image=$2 mnt=$3 fstab=$4
trap 'umount -l "$mnt" 2>/dev/null || true' EXIT
wait_for_exit() { flock -w 20 -x "$image" true; }
mount --bind "$sbin" /sbin

mount -t wfs -o noatime "$image" "$mnt"
findmnt -rn -o FSTYPE,SOURCE "$mnt"
findmnt -n -o OPTIONS "$mnt" | grep -q noatime && echo noatime-passed-on
test -f "$mnt/attrs" && echo volume-at-mount-point
test ! -e "$mnt/myfs" && echo no-kernel-name-space
echo through-helper > "$mnt/helper-file"
ln -s helper-file "$mnt/link"
readlink "$mnt/link"
mkdir "$mnt/dir"
mv "$mnt/helper-file" "$mnt/dir/renamed"
cat "$mnt/dir/renamed"
umount "$mnt"
wait_for_exit
findmnt "$mnt" > /dev/null || echo unmounted

printf '%s %s wfs noauto,nofail,x-test.marker,ro 0 0\n' "$image" "$mnt" > "$fstab"
mount -T "$fstab" "$mnt"
cat "$mnt/dir/renamed"
findmnt -n -o OPTIONS "$mnt" | grep -q '^ro' && echo read-only-passed-on
umount "$mnt"
wait_for_exit

status=0
mount -t wfs "$image-missing" "$mnt" 2> /dev/null || status=$?
echo "missing device: $status"
)";

TEST(MountHelper, MountCommandAndFstabLineMountTheVolumeAndUmountEndsIt)
{
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    if (geteuid() != 0)
        GTEST_SKIP() << "the mount command runs helpers for root only";
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    test_support::ScratchFolder folder;
    ASSERT_TRUE(folder.created());
    std::string sbin = folder / "sbin";
    std::string mount_point = folder / "mnt";
    ASSERT_EQ(mkdir(sbin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    ASSERT_EQ(symlink(MOUNT_WFS_HELPER, (sbin + "/mount.wfs").c_str()), 0);

    test_support::CommandResult result = test_support::run_program(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c", HELPER_SCRIPT, "sh", sbin,
         image.path(), mount_point, folder / "fstab"});

    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    EXPECT_EQ(result.output, "fuse.wfs " + image.path() + "\n"
                             "noatime-passed-on\n"
                             "volume-at-mount-point\n"
                             "no-kernel-name-space\n"
                             "helper-file\n"
                             "through-helper\n"
                             "unmounted\n"
                             "through-helper\n"
                             "read-only-passed-on\n"
                             "missing device: 32\n")
        << result.error_output;
}

}  // namespace
