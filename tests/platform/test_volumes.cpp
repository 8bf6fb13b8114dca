// Volumes: free space and file-system type of real paths, and the mountinfo lookup.
#include <gtest/gtest.h>

#include "platform/lasterror/LastError.h"
#include "platform/volumes/Volumes.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace {

namespace fs = std::filesystem;

// Gives each test its own new directory holding a one-byte file, so a test has both a directory
// and a regular file to ask about. The directory goes away with the test.
class VolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "vso_volumes_XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
        // m_dir can be copied only afterwards. If it fails, the assertion leaves SetUp with m_dir
        // still empty.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        std::ofstream(m_dir + "/file") << "x";
    }
    void TearDown() override
    {
        // With an error_code, a removal that fails is ignored rather than thrown out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string m_dir;
};

uint64_t StatvfsFree(const std::string& path)
{
    struct statvfs st;
    EXPECT_EQ(statvfs(path.c_str(), &st), 0);
    // f_bavail counts blocks of f_frsize bytes; widening it before the multiplication keeps the
    // product in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

TEST_F(VolumesTest, FreeSpaceOfATempDirAgreesWithStatvfs)
{
    for (const std::string& path : {m_dir, m_dir + "/file"}) {
        SCOPED_TRACE(path);
        uint64_t before = StatvfsFree(path);
        uint64_t free = 0;
        ASSERT_TRUE(platform::FreeBytesForCaller(path, &free));
        // Sampled on both sides of the call, so the tested value is held against a range rather
        // than one moment's reading.
        uint64_t after = StatvfsFree(path);
        EXPECT_GT(free, 0u);
        // Other processes may write meanwhile; allow them some room.
        const uint64_t slack = 256ull << 20;
        EXPECT_LE(free, std::max(before, after) + slack);
        // The slack is added on the left because subtracting it from a minimum below 256 MiB would
        // wrap around in unsigned arithmetic.
        EXPECT_GE(free + slack, std::min(before, after));
    }
}

TEST_F(VolumesTest, FailuresSetTheLastError)
{
    const struct {
        const char* name;
        std::string path;
        uint32_t error;
    } cases[] = {
        {"Missing", m_dir + "/missing", 2},
        {"MissingParent", m_dir + "/missing/deeper", 2},
        {"ThroughAFile", m_dir + "/file/below", 3},
        {"Empty", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t free = 12345;
        // Cleared before each of the two calls, so the code read afterwards can't be left over
        // from the previous one.
        platform::SetLastError(0);
        EXPECT_FALSE(platform::FreeBytesForCaller(c.path, &free));
        EXPECT_EQ(platform::GetLastError(), c.error);
        platform::SetLastError(0);
        EXPECT_EQ(platform::FileSystemTypeName(c.path), "");
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    EXPECT_FALSE(platform::FreeBytesForCaller(m_dir, nullptr));
    EXPECT_EQ(platform::GetLastError(), 87u);
}

TEST_F(VolumesTest, TypeOfRealPaths)
{
    EXPECT_EQ(platform::FileSystemTypeName("/proc"), "proc");
    EXPECT_EQ(platform::FileSystemTypeName("/proc/self/status"), "proc");  // through the /proc/self link

    // The mount found for the temp dir must be of the kind the kernel reports for it.
    const std::map<uint32_t, std::set<std::string>> byMagic = {
        {0xEF53, {"ext2", "ext3", "ext4"}}, {0x01021994, {"tmpfs"}}, {0x9123683E, {"btrfs"}},
        {0x58465342, {"xfs"}},              {0x794C7630, {"overlay"}}, {0x2FC12FC1, {"zfs"}},
    };
    struct statfs st;
    ASSERT_EQ(statfs(m_dir.c_str(), &st), 0);
    std::string type = platform::FileSystemTypeName(m_dir + "/file");
    EXPECT_FALSE(type.empty());
    // The cast makes f_type an unsigned 32-bit key like those in the table. A file system not
    // listed there passes with any non-empty type.
    auto it = byMagic.find(static_cast<uint32_t>(st.f_type));
    if (it != byMagic.end()) {
        EXPECT_EQ(it->second.count(type), 1u) << type;
    }
}

// The fifth field is the mount point, and the type follows the lone dash. The optional fields
// before the dash vary in number (two for /mnt/win, none for /mnt), so the type has no fixed
// column. \040 is an octal-escaped space.
const char kMountInfo[] =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "30 28 8:2 / /mnt/win rw,relatime shared:5 master:2 - fuseblk /dev/sda2 rw,user_id=0,group_id=0\n"
    "31 28 8:3 / /mnt/win\\040disk rw - vfat /dev/sda3 rw\n"
    "32 28 8:4 / /mnt rw - xfs /dev/sda4 rw\n"
    "40 28 8:5 / /media rw - ext4 /dev/sda5 rw\n"
    "41 40 0:50 / /media rw - tmpfs tmpfs rw\n"
    "42 28 0:51 / /home/u/remote rw,nosuid - fuse.sshfs host:/ rw\n"
    "43 28 0:52 / /broken rw no-separator-here\n"
    "garbage\n"
    "\n"
    "44 28 0:53 /sub /srv/share rw - nfs4 server:/export rw";  // no final newline

// /mnt/win/Users/x lies under /, /mnt and /mnt/win; the longest wins, giving fuseblk although /mnt
// is listed later. /mnt/windows lies only under / and /mnt, giving xfs. A line without the dash
// doesn't count, so /broken/x falls back to the root's ext4.
TEST(MountInfo, LongestMountPointHoldingThePath)
{
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/", "ext4"},
        {"/home/u", "ext4"},
        {"/proc", "proc"},
        {"/proc/1/status", "proc"},
        {"/procfs", "ext4"},  // a prefix only counts at a path boundary
        {"/mnt/win", "fuseblk"},
        {"/mnt/win/Users/x", "fuseblk"},
        {"/mnt/windows", "xfs"},
        {"/mnt/win disk/a", "vfat"},
        {"/media/stick", "tmpfs"},  // mounted over the ext4 one
        {"/home/u/remote/f", "fuse.sshfs"},
        {"/broken/x", "ext4"},
        {"/srv/share/f", "nfs4"},
        {"relative/path", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::FileSystemTypeFromMountInfo(kMountInfo, c.path), c.type);
    }
    // With no mounts listed, even the root has no type.
    EXPECT_EQ(platform::FileSystemTypeFromMountInfo("", "/"), "");
}

} // namespace
