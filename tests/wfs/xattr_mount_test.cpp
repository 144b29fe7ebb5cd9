// Extended attributes through a real FUSE mount of a fixture volume: the
// "user." namespace reads and writes the volume's attributes (small values in
// the inode, large ones in the attribute directory), the flags and buffer
// sizes answer as the host's calls promise, other namespaces are refused,
// the host's attribute tools round-trip, and what was written is on the
// volume with the right types and indices after the unmount.

#include "tests/support/fuse_mount_harness.h"
#include "tests/support/host_facility.h"
#include "tests/wfs/attribute_support.h"
#include "tests/wfs/fixture_image.h"
#include "tests/wfs/index_scan.h"
#include "tests/wfs/kernel_volume.h"
#include "wfs/inode/attribute_iterator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test_support::FuseMountHarness;

// The type code of a new attribute: raw data.
constexpr uint32_t RAW_DATA_TYPE = 0x52415754;

// Each byte is seed + 7*index + index/251, kept to its low eight bits, so neighbouring bytes
// differ and a misplaced chunk shows up. For example, with seed 3, index 1 gives 10, index 37
// gives 262, which becomes 6, and index 251 gives 1761, which becomes 225. The index/251 term
// shifts the run after every 251 bytes, so the 256-byte cycle of the 7*index term does not repeat
// exactly.
std::vector<uint8_t> pattern_value(size_t size, uint8_t seed)
{
    std::vector<uint8_t> value(size);
    for (size_t index = 0; index < size; index++)
        value[index] = static_cast<uint8_t>(seed + index * 7 + index / 251);
    return value;
}

// The whole value of a host extended attribute, with errno on failure.
struct HostValue {
    int error = 0;
    std::vector<uint8_t> bytes;
};

// The first call with a null buffer asks only for the size. The second call reads into a buffer of
// that size. If the value grows between the two calls, the read fails and errno is kept. If the
// value shrinks, the vector is cut to the length actually read.
HostValue get_value(const std::string& path, const std::string& name)
{
    HostValue result;
    // A negative size ends the call at once, so a missing name or file leaves bytes empty and
    // error set, for example ENODATA or ENOENT.
    ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
        result.error = errno;
        return result;
    }
    result.bytes.resize(static_cast<size_t>(size));
    ssize_t read = getxattr(path.c_str(), name.c_str(), result.bytes.data(), result.bytes.size());
    if (read < 0)
        result.error = errno;
    else
        result.bytes.resize(static_cast<size_t>(read));
    return result;
}

// Returns 0 on success and errno on failure, so tests can compare the result directly with an
// expected error code. flags passes XATTR_CREATE or XATTR_REPLACE straight through to setxattr.
int set_value(const std::string& path, const std::string& name,
              const std::vector<uint8_t>& value, int flags = 0)
{
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), flags) == 0 ? 0
                                                                                         : errno;
}

// The host returns the names as one buffer of NUL-terminated strings. Each name is read up to its
// NUL, and the cursor then moves past that terminator. A failed or empty listing yields an empty
// set, and a failure is also recorded by the EXPECT.
std::set<std::string> list_names(const std::string& path)
{
    std::set<std::string> names;
    ssize_t size = listxattr(path.c_str(), nullptr, 0);
    EXPECT_GE(size, 0) << path << ": " << strerror(errno);
    if (size <= 0)
        return names;
    std::vector<char> list(static_cast<size_t>(size));
    ssize_t filled = listxattr(path.c_str(), list.data(), list.size());
    EXPECT_EQ(filled, size);
    for (ssize_t start = 0; start < filled;) {
        std::string name(list.data() + start);
        names.insert(name);
        // The +1 skips the NUL after each name. For example, "user.a\0user.b\0" gives starts at 0
        // and 7, and the loop ends at 14.
        start += static_cast<ssize_t>(name.size()) + 1;
    }
    return names;
}

// O_TRUNC empties a file of the same name if one exists. The descriptor is closed at once because
// callers only need the path.
bool make_file(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// One mount of a copy of the tiny fixture volume for the whole suite.
class XattrMount : public testing::Test {
protected:
    // mounted_ is true only if the fixture unpacked and the harness started. The && skips start()
    // when unpacking failed, and SetUp then fails each test with the harness's error text.
    static void SetUpTestSuite()
    {
        image_ = std::make_unique<wfs_test::FixtureImage>("tiny-1k");
        harness_ = std::make_unique<FuseMountHarness>(
            WFSMOUNT_PROGRAM, std::vector<std::string>{"-f", image_->path()});
        mounted_ = image_->unpacked() && harness_->start();
    }
    // Unmounts only a mount that came up. It then destroys the harness before the image it
    // mounted.
    static void TearDownTestSuite()
    {
        if (mounted_) {
            EXPECT_TRUE(harness_->unmount()) << harness_->error();
        }
        harness_.reset();
        image_.reset();
    }
    void SetUp() override
    {
        // Runs before the mounted_ check, so a host without /dev/fuse is reported by the facility
        // check instead of as a failed mount.
        REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
        ASSERT_TRUE(mounted_) << harness_->error() << harness_->program_stderr();
    }

    static std::string volume_path(const std::string& name)
    {
        // The volume's files sit under the "myfs" directory of the mount point. The shell commands
        // further down use the same layout through $MNT/myfs.
        return harness_->mount_point() + "/myfs/" + name;
    }
    // A new empty file of the volume for one case.
    static std::string new_file(const std::string& name)
    {
        // A failed create records the failure but still returns the path, so the later attribute
        // calls fail with their own errors.
        std::string path = volume_path(name);
        EXPECT_TRUE(make_file(path)) << path << ": " << strerror(errno);
        return path;
    }

    static std::unique_ptr<wfs_test::FixtureImage> image_;
    static std::unique_ptr<FuseMountHarness> harness_;
    static bool mounted_;
};

std::unique_ptr<wfs_test::FixtureImage> XattrMount::image_;
std::unique_ptr<FuseMountHarness> XattrMount::harness_;
bool XattrMount::mounted_ = false;

struct ValueCase {
    const char* label;
    size_t size;
};

// Empty, small (in the inode), just past what a 1 KiB inode holds, large and
// the host's largest value.
const ValueCase value_cases[] = {
    {"empty", 0}, {"small", 10}, {"beyond_small_data", 900}, {"large", 20000},
    {"host_largest", 65536},
};

// ctest runs every test in a process of its own, so the cases of a table
// share one test, and with it one mount.
TEST_F(XattrMount, ValuesOfEverySizeSetGetListOverwriteAndRemove)
{
    // Each case uses its own file, so a value left from one size cannot be counted in another's
    // listing. user.other is written after user.value and must survive user.value's removal, which
    // shows that removing one attribute leaves its neighbour intact.
    for (const ValueCase& test : value_cases) {
        SCOPED_TRACE(test.label);
        std::string path = new_file(std::string("values-") + test.label);
        std::vector<uint8_t> value = pattern_value(test.size, 3);
        ASSERT_EQ(set_value(path, "user.value", value), 0);
        ASSERT_EQ(set_value(path, "user.other", pattern_value(5, 9)), 0);

        HostValue read = get_value(path, "user.value");
        EXPECT_EQ(read.error, 0);
        EXPECT_EQ(read.bytes, value);
        EXPECT_EQ(list_names(path), (std::set<std::string>{"user.value", "user.other"}));

        // A shorter and a longer value replace the whole old one.
        for (size_t size : {test.size / 3, test.size / 2 + 3000}) {
            // The shorter replacement is a third of the size and the longer one is half plus 3000.
            // For example, the large case of 20000 gives 6666 and 13000, and the empty case gives
            // 0 and 3000. The min caps the size at 65536.
            std::vector<uint8_t> replacement = pattern_value(std::min<size_t>(size, 65536), 40);
            ASSERT_EQ(set_value(path, "user.value", replacement), 0) << size;
            EXPECT_EQ(get_value(path, "user.value").bytes, replacement) << size;
        }

        ASSERT_EQ(removexattr(path.c_str(), "user.value"), 0) << strerror(errno);
        // After removal the host must answer ENODATA, as for a name that was never set.
        EXPECT_EQ(get_value(path, "user.value").error, ENODATA);
        EXPECT_EQ(list_names(path), (std::set<std::string>{"user.other"}));
        EXPECT_EQ(get_value(path, "user.other").bytes, pattern_value(5, 9));
    }
}

struct RefusalCase {
    const char* label;
    const char* name;
    int flags;
    bool exists;  // the attribute is set before the call
    int expected_set_error;
};

const RefusalCase refusal_cases[] = {
    {"create_of_existing", "user.taken", XATTR_CREATE, true, EEXIST},
    {"replace_of_missing", "user.missing", XATTR_REPLACE, false, ENODATA},
    {"create_of_missing", "user.fresh", XATTR_CREATE, false, 0},
    {"replace_of_existing", "user.taken", XATTR_REPLACE, true, 0},
    {"trusted_namespace", "trusted.name", 0, false, EOPNOTSUPP},
    {"security_namespace", "security.name", 0, false, EOPNOTSUPP},
    {"empty_user_name", "user.", 0, false, EINVAL},
};

TEST_F(XattrMount, SetAnswersAsTheFlagsAndNamespaceSay)
{
    // A fresh file per case keeps the existing and missing conditions independent of earlier
    // cases.
    for (const RefusalCase& test : refusal_cases) {
        SCOPED_TRACE(test.label);
        std::string path = new_file(std::string("flags-") + test.label);
        std::vector<uint8_t> old_value = pattern_value(12, 1);
        if (test.exists) {
            ASSERT_EQ(set_value(path, test.name, old_value), 0);
        }

        std::vector<uint8_t> new_value = pattern_value(30, 2);
        EXPECT_EQ(set_value(path, test.name, new_value, test.flags), test.expected_set_error);

        HostValue read = get_value(path, test.name);
        // A refused set must leave things as they were. An existing name keeps its old 12 bytes. A
        // missing name stays absent and the file lists nothing. Reading it back may give ENODATA
        // or EINVAL, because a name such as "user." may be refused on read too.
        if (test.expected_set_error == 0) {
            EXPECT_EQ(read.bytes, new_value);
        } else if (test.exists) {
            EXPECT_EQ(read.bytes, old_value);
        } else {
            EXPECT_TRUE(read.error == ENODATA || read.error == EINVAL) << strerror(read.error);
            EXPECT_TRUE(list_names(path).empty());
        }
    }
}

TEST_F(XattrMount, MissingNamesShortBuffersAndOtherNamespacesAnswerWithTheirErrors)
{
    std::string path = new_file("errors");
    ASSERT_EQ(set_value(path, "user.twelve", pattern_value(12, 4)), 0);

    // Eleven bytes is one short of both the 12-byte value and the 12-byte name list, so both calls
    // must fail with ERANGE. The null-buffer calls must still report the full size.
    char buffer[11];
    EXPECT_EQ(getxattr(path.c_str(), "user.twelve", buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(getxattr(path.c_str(), "user.twelve", nullptr, 0), 12);
    // "user.twelve\0" is 12 bytes.
    EXPECT_EQ(listxattr(path.c_str(), buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(listxattr(path.c_str(), nullptr, 0), 12);

    EXPECT_EQ(get_value(path, "user.absent").error, ENODATA);
    // Reading a name in another namespace answers ENODATA, as if the name were simply absent.
    // Removing one answers EOPNOTSUPP, like setting one does in the refusal cases.
    EXPECT_EQ(get_value(path, "security.capability").error, ENODATA);
    EXPECT_EQ(get_value(path, "trusted.twelve").error, ENODATA);
    EXPECT_EQ(removexattr(path.c_str(), "user.absent"), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(removexattr(path.c_str(), "trusted.twelve"), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // A missing file answers ENOENT, not an attribute error.
    EXPECT_EQ(get_value(path + "-missing", "user.twelve").error, ENOENT);
}

TEST_F(XattrMount, DirectoriesCarryAttributesAndLinksListNone)
{
    std::string directory = volume_path("attributed-directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(set_value(directory, "user.on_directory", pattern_value(40, 5)), 0);
    EXPECT_EQ(get_value(directory, "user.on_directory").bytes, pattern_value(40, 5));

    std::string link = volume_path("attributed-link");
    ASSERT_EQ(symlink("attributed-directory", link.c_str()), 0);
    // llistxattr does not follow the link, and the link itself has no attributes, so its list size
    // is 0.
    EXPECT_EQ(llistxattr(link.c_str(), nullptr, 0), 0);
    // Through the link the directory's attributes show.
    EXPECT_EQ(list_names(link), (std::set<std::string>{"user.on_directory"}));
}

TEST_F(XattrMount, FixtureAttributesReadWithTheirManifestValues)
{
    // The manifest gives, for each relative path, the names of its attributes without the "user."
    // prefix, together with their sizes and SHA-256 digests.
    auto attributes = wfs_test::read_manifest_attributes("tiny-1k");
    ASSERT_FALSE(attributes.empty());
    size_t checked = 0;
    for (const auto& [relative, listed] : attributes) {
        std::string path = volume_path(relative);
        std::set<std::string> names = list_names(path);
        for (const wfs_test::ManifestAttribute& attribute : listed) {
            std::string name = "user." + attribute.name;
            EXPECT_EQ(names.count(name), 1u) << relative << " " << name;
            HostValue value = get_value(path, name);
            ASSERT_EQ(value.error, 0) << relative << " " << name;
            EXPECT_EQ(static_cast<int64_t>(value.bytes.size()), attribute.size) << name;
            EXPECT_EQ(wfs_test::sha256_hex(value.bytes), attribute.sha256) << name;
            checked++;
        }
        // The counts must match, so the listing has no names beyond those in the manifest.
        EXPECT_EQ(names.size(), listed.size()) << relative;
    }
    // The test requires more than three attributes to be checked, so an almost empty manifest
    // cannot pass it.
    EXPECT_GT(checked, 3u);
}

TEST_F(XattrMount, HostToolsRoundTripAttributes)
{
    std::string source = new_file("tool-source");
    // The shell commands reach the mount through $MNT. The text value is quoted so setfattr stores
    // it as text, and 0x00ff10 gives three raw bytes, including a zero byte.
    ASSERT_EQ(harness_->run("setfattr -n user.text -v '\"hello tools\"' \"$MNT/myfs/tool-source\""
                            " && setfattr -n user.binary -v 0x00ff10 \"$MNT/myfs/tool-source\"")
                  .exit_status,
              0);
    // The 5000-byte value is larger than what the 1 KiB inode holds, so the tools must also copy a
    // value kept in the attribute directory.
    ASSERT_EQ(set_value(source, "user.large", pattern_value(5000, 6)), 0);
    // With -e hex each value prints as hex. tail -n +2 drops getfattr's first line, the "# file:"
    // header naming the path, so dumps of different files can be compared exactly.
    const char* dump = "getfattr --absolute-names -d -e hex \"$MNT/myfs/%s\" | tail -n +2";
    auto dump_of = [&](const std::string& name) {
        // The longest command built here fits easily in 256 bytes, and snprintf cuts it off rather
        // than overflowing.
        char command[256];
        snprintf(command, sizeof(command), dump, name.c_str());
        return harness_->run(command).output;
    };
    std::string expected = dump_of("tool-source");
    // The text value set above must appear in its hex form, and the binary value exactly as given.
    EXPECT_NE(expected.find("user.text=0x68656c6c6f20746f6f6c73"), std::string::npos) << expected;
    EXPECT_NE(expected.find("user.binary=0x00ff10"), std::string::npos) << expected;

    // --preserve=xattr makes cp read every attribute of the source and set it on the copy through
    // the mount.
    ASSERT_EQ(harness_->run("cp --preserve=xattr \"$MNT/myfs/tool-source\" \"$MNT/myfs/tool-cp\"")
                  .exit_status,
              0);
    EXPECT_EQ(dump_of("tool-cp"), expected);

    // tar stores the attributes in the archive. --xattrs-include='user.*' lets the extracting tar
    // set user-namespace names.
    ASSERT_EQ(harness_->run("mkdir \"$MNT/myfs/tool-tar\" && cd \"$MNT/myfs\" && "
                            "tar --xattrs -cf - tool-source | "
                            "tar --xattrs --xattrs-include='user.*' -xf - -C tool-tar")
                  .exit_status,
              0);
    EXPECT_EQ(dump_of("tool-tar/tool-source"), expected);
}

// A replacement that needs more room than the full volume has fails with
// ENOSPC and leaves the old value whole; once room is made it succeeds.
TEST_F(XattrMount, ReplacementThatDoesNotFitLeavesTheOldValue)
{
    std::string path = new_file("full-volume");
    std::vector<uint8_t> old_value = pattern_value(3000, 11);
    // The 3000-byte value does not fit in the inode, so the replacement has to reallocate space
    // outside it.
    ASSERT_EQ(set_value(path, "user.kept", old_value), 0);
    // One large file, then small ones until not even those fit.
    ASSERT_EQ(harness_->run("cd \"$MNT/myfs\" && mkdir filler && "
                            "(dd if=/dev/zero of=filler/large bs=64k 2> /dev/null; "
                            "for i in $(seq 1 400); do "
                            "dd if=/dev/zero of=filler/$i bs=1k count=1 2> /dev/null || break; "
                            "done; true)")
                  .exit_status,
              0);

    std::vector<uint8_t> new_value = pattern_value(60000, 12);
    // 60000 bytes needs far more room than is left. The failed replacement must keep the old 3000
    // bytes readable, not a truncated or half-written value.
    EXPECT_EQ(set_value(path, "user.kept", new_value), ENOSPC);
    EXPECT_EQ(get_value(path, "user.kept").bytes, old_value);

    // Removing the filler frees the room, so the same replacement must now succeed in full.
    ASSERT_EQ(harness_->run("rm -r \"$MNT/myfs/filler\"").exit_status, 0);
    EXPECT_EQ(set_value(path, "user.kept", new_value), 0);
    EXPECT_EQ(get_value(path, "user.kept").bytes, new_value);
}

// Attributes set through one mount: their values, types and index entries on
// the volume after the unmount, and their values through a second mount.
TEST(XattrPersistence, ValuesSurviveUnmountWithTypesKeptAndIndicesInStep)
{
    // Uses its own image copy, not the suite's mount, because the volume is read directly after
    // the unmount.
    REQUIRE_HOST_FACILITY(test_support::fuse_available(), "/dev/fuse cannot be opened");
    wfs_test::FixtureImage image("tiny-1k");
    ASSERT_TRUE(image.unpacked());
    const std::map<std::string, std::vector<uint8_t>> written = {
        {"user.user:small", pattern_value(9, 7)},  // overwrites a string of the fixture
        {"user.user:number", pattern_value(8, 8)},  // overwrites a 64-bit number
        {"user.new_small", pattern_value(20, 9)},
        {"user.new_large", pattern_value(7000, 10)},
    };
    {
        // The harness lives inside this block, so it is destroyed after the unmount and before the
        // image is opened directly below.
        FuseMountHarness harness(WFSMOUNT_PROGRAM, {"-f", image.path()});
        ASSERT_TRUE(harness.start()) << harness.error() << harness.program_stderr();
        std::string path = harness.mount_point() + "/myfs/attrs";
        for (const auto& [name, value] : written)
            ASSERT_EQ(set_value(path, name, value), 0) << name;
        // user.user:large is a fixture attribute. After the unmount it must be absent both from
        // the type map and through the second mount.
        ASSERT_EQ(removexattr(path.c_str(), "user.user:large"), 0) << strerror(errno);
        ASSERT_TRUE(harness.unmount()) << harness.error();
        // A nonzero exit of the mount program fails the test even when the unmount itself
        // succeeded.
        ASSERT_EQ(harness.exit_status(), 0) << harness.program_stderr();
    }
    {
        wfs_test::KernelVolume volume(image.path());
        ASSERT_EQ(volume.status(), fssh::FSSH_OK);
        wfs_test::InodeReference inode(volume, wfs_test::lookup_path(volume, "attrs"));
        ASSERT_EQ(inode.status(), fssh::FSSH_OK);
        std::map<std::string, uint32_t> types;
        wfs::AttributeIterator iterator(inode.get());
        char name[256];
        size_t length;
        uint32_t type;
        fssh::ino_t id;
        // GetNext fills name with a NUL-terminated string, and the loop stops at the first status
        // other than FSSH_OK. types is compared as a whole afterwards, so a missing or extra
        // attribute also fails.
        while (iterator.GetNext(name, &length, &type, &id) == fssh::FSSH_OK)
            types[name] = type;
        // The two overwritten attributes keep their fixture types. Names created through the mount
        // get the raw data type.
        const std::map<std::string, uint32_t> expected_types = {
            {"user:small", wfs::TYPE_STRING}, {"user:number", 0x4c4c4e47 /* "LLNG" */},
            {"new_small", RAW_DATA_TYPE}, {"new_large", RAW_DATA_TYPE},
        };
        EXPECT_EQ(types, expected_types);
        for (const auto& [host_name, value] : written) {
            // substr(5) drops the five characters of "user.", giving the name as stored on the
            // volume.
            std::string attribute = host_name.substr(5);
            EXPECT_EQ(wfs_test::read_attribute(inode.get(), attribute.c_str()), value) << attribute;
        }
        // Checks that the volume's indices still agree with a scan of its inodes after attributes
        // were overwritten, added and removed.
        wfs_test::expect_indices_match_scan(volume, wfs_test::long_links(volume));
    }
    // A second mount must show the same values.
    FuseMountHarness again(WFSMOUNT_PROGRAM, {"-f", image.path()});
    ASSERT_TRUE(again.start()) << again.error() << again.program_stderr();
    std::string path = again.mount_point() + "/myfs/attrs";
    for (const auto& [name, value] : written)
        EXPECT_EQ(get_value(path, name).bytes, value) << name;
    EXPECT_EQ(get_value(path, "user.user:large").error, ENODATA);
    EXPECT_TRUE(again.unmount()) << again.error();
}

}  // namespace
