// Registry hives nobody should trust or that no reader should choke on: keys deeper
// or names longer than Windows allows, a FIFO, a device or a link for the hive, a hive
// someone else could have written, hives at the size cap. Each read runs in a child
// with a time limit.
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/os/TextFile.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include "support/Bounded.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryStore;

namespace {

std::string KeyPath(size_t depth, const std::string& name = "k")
{
    std::string path;
    for (size_t i = 0; i < depth; ++i) {
        if (i)
            path += '\\';
        path += name;
    }
    return path;
}

// A hive with one key and the value "v" = "found" in it.
std::string HiveWithKey(const std::string& keyPath)
{
    return "VESSORA-REGISTRY 1\n[" + keyPath + "]\n\"v\" = sz \"found%00\"\nEND\n";
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Repeat(const std::string& piece, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += piece;
    return s;
}

class RegistryLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(SystemDir());
        fs::create_directories(UserDir());
    }
    fs::path SystemDir() const { return m_dir.Path() / "system"; }
    fs::path UserDir() const { return m_dir.Path() / "user"; }
    fs::path Hive(RegistryRoot root) const { return Store().HivePath(root); }
    RegistryStore Store() const { return RegistryStore(SystemDir().string(), UserDir().string()); }

    // The answer of reading "v" below `keyPath`, in a child: "0:found" or the error code.
    std::string Read(RegistryRoot root, const std::string& keyPath) const
    {
        const RegistryStore store = Store();
        const testsupport::BoundedRun run = testsupport::RunBounded([&] {
            std::string value;
            const uint32_t rc = store.GetString(root, keyPath, "v", &value);
            return std::to_string(rc) + (rc == 0 ? ":" + value : "");
        });
        if (!run.exitedCleanly)
            return run.finished ? "crashed" : "hung";
        return run.answer;
    }

    testsupport::TempDir m_dir{"vso_reglimits"};
};

const std::string kFound = "0:found";
const std::string kDamaged = std::to_string(platform::ERROR_REGISTRY_CORRUPT);
const std::string kDenied = std::to_string(platform::ERROR_ACCESS_DENIED);
const std::string kBadType = std::to_string(platform::ERROR_BAD_FILE_TYPE);
const std::string kTooLarge = std::to_string(platform::ERROR_FILE_TOO_LARGE);
const std::string kLink = std::to_string(platform::ERROR_CANT_RESOLVE_FILENAME);

TEST_F(RegistryLimits, DeepKeysAndLongNames)
{
    const std::string longAscii(255, 'n');
    const std::string longTwoByte = Repeat("\xC3\xA9", 255);       // 255 characters, 510 bytes
    const std::string longSurrogates = Repeat("\xF0\x9F\x98\x80", 128);  // 256 UTF-16 units
    const struct {
        const char* name;
        std::string keyPath;
        std::string expected;
    } cases[] = {
        {"512 levels: the limit", KeyPath(512), kFound},
        {"513 levels", KeyPath(513), kDamaged},
        {"500000 levels in a 1 MB line", KeyPath(500000), kDamaged},
        {"name of 255 characters", "a\\" + longAscii, kFound},
        {"name of 256 characters", "a\\" + longAscii + "n", kDamaged},
        {"255 two-byte characters count as 255", longTwoByte, kFound},
        {"characters outside the BMP count twice", longSurrogates, kDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Hive(RegistryRoot::LocalMachine), HiveWithKey(c.keyPath));
        chmod(Hive(RegistryRoot::LocalMachine).c_str(), 0600);
        // A damaged hive is noticed whatever key is asked for.
        const std::string lookup = c.expected == kFound ? c.keyPath : "a";
        EXPECT_EQ(Read(RegistryRoot::LocalMachine, lookup), c.expected);
    }
}

TEST_F(RegistryLimits, PathsBeyondTheLimitsAreNotWritten)
{
    RegistryStore store = Store();
    EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, KeyPath(513), "v", "x"), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, std::string(256, 'n'), "v", "x"),
              platform::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(fs::exists(Hive(RegistryRoot::LocalMachine)));
    // What fits is written and read back.
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, KeyPath(512), "v", "found"), 0u);
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, KeyPath(512)), kFound);
}

TEST_F(RegistryLimits, HiveThatIsNoRegularFileOrTooLarge)
{
    const fs::path hive = Hive(RegistryRoot::LocalMachine);
    ASSERT_EQ(mkfifo(hive.c_str(), 0600), 0);
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kBadType) << "FIFO";
    fs::remove(hive);

    // A link is refused before what it names is looked at.
    fs::create_symlink("/dev/zero", hive);
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kLink) << "/dev/zero";
    fs::remove(hive);

    fs::create_directory(hive);
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kBadType) << "directory";
    fs::remove(hive);

    // Sparse, so the fixture costs no disk.
    WriteFile(hive, "VESSORA-REGISTRY 1\n");
    chmod(hive.c_str(), 0600);
    fs::resize_file(hive, 17u * 1024 * 1024);
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kTooLarge) << "too large";
}

TEST_F(RegistryLimits, OnlyHivesNobodyElseCouldHaveWritten)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    const uid_t other = 12345;
    const struct {
        const char* name;
        RegistryRoot root;
        mode_t mode;
        uid_t owner;
        std::string expected;
    } cases[] = {
        {"system hive, ours, 0600", RegistryRoot::LocalMachine, 0600, 0, kFound},
        {"system hive readable by all", RegistryRoot::LocalMachine, 0644, 0, kFound},
        {"system hive writable by all", RegistryRoot::LocalMachine, 0666, 0, kDenied},
        {"system hive writable by its group", RegistryRoot::LocalMachine, 0620, 0, kDenied},
        {"system hive of another user", RegistryRoot::LocalMachine, 0600, other, kDenied},
        {"system hive of another user, 0666", RegistryRoot::LocalMachine, 0666, other, kDenied},
        {"user hive of another user", RegistryRoot::CurrentUser, 0600, other, kDenied},
        {"user hive, ours", RegistryRoot::CurrentUser, 0600, 0, kFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path hive = Hive(c.root);
        fs::remove(hive);
        WriteFile(hive, HiveWithKey("a"));
        ASSERT_EQ(chmod(hive.c_str(), c.mode), 0);
        ASSERT_EQ(chown(hive.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(Read(c.root, "a"), c.expected);
        if (c.expected == kDenied) {
            // Nor is such a hive built upon: a write leaves it as it is.
            RegistryStore store = Store();
            EXPECT_EQ(store.SetString(c.root, "a", "w", "x"), platform::ERROR_ACCESS_DENIED);
            std::ifstream in(hive, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), HiveWithKey("a"));
        }
    }
}

// Binary data is written at three characters a byte, so a set can make a hive far
// larger than what it was given: such a set is refused, and the hive stays readable.
TEST_F(RegistryLimits, ASetThatWouldPassTheReadCapIsRefusedAndChangesNothing)
{
    RegistryStore store = Store();
    const fs::path hive = Hive(RegistryRoot::LocalMachine);
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "a", "v", "found"), 0u);

    // One value of 6 MiB.
    std::string before = ReadFile(hive);
    platform::SetLastError(0);
    EXPECT_EQ(store.SetBinary(RegistryRoot::LocalMachine, "a", "big", std::vector<uint8_t>(6u << 20, 0xAB)),
              platform::ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_TRUE(ReadFile(hive) == before) << "the hive changed";
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kFound);

    // Values of 1 MiB one after another: every success leaves a hive that reads,
    // the first refusal leaves it as it was.
    const std::vector<uint8_t> mebibyte(1u << 20, 0x5A);
    int stored = 0;
    uint32_t rc = 0;
    for (int i = 0; i < 10; ++i) {
        before = ReadFile(hive);
        rc = store.SetBinary(RegistryRoot::LocalMachine, "a", "m" + std::to_string(i), mebibyte);
        if (rc != 0)
            break;
        ++stored;
        EXPECT_LE(fs::file_size(hive), platform::kMaxSettingsFileSize);
        ASSERT_EQ(Read(RegistryRoot::LocalMachine, "a"), kFound) << "after " << stored << " values";
    }
    EXPECT_EQ(rc, platform::ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(stored, 5);  // 15 MiB of hex; the sixth would pass 16 MiB
    EXPECT_TRUE(ReadFile(hive) == before) << "the hive changed";
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kFound);
    std::vector<uint8_t> back;
    EXPECT_EQ(store.GetBinary(RegistryRoot::LocalMachine, "a", "m4", &back), 0u);
    EXPECT_TRUE(back == mebibyte);
    // What is refused for its size is still free to shrink.
    EXPECT_EQ(store.DeleteValue(RegistryRoot::LocalMachine, "a", "m4"), 0u);
}

TEST_F(RegistryLimits, AHiveOfExactlyTheCapIsWrittenAndReadAndOneByteMoreIsNot)
{
    RegistryStore store = Store();
    const fs::path hive = Hive(RegistryRoot::LocalMachine);
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "a", "v", "found"), 0u);
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "a", "pad", "x"), 0u);
    // Each plain character of the text is one byte of the file.
    const size_t fits = 1 + platform::kMaxSettingsFileSize - fs::file_size(hive);

    const std::string largest(fits, 'x');
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "a", "pad", largest), 0u);
    EXPECT_EQ(fs::file_size(hive), platform::kMaxSettingsFileSize);
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kFound);
    std::string back;
    ASSERT_EQ(store.GetString(RegistryRoot::LocalMachine, "a", "pad", &back), 0u);
    EXPECT_TRUE(back == largest);

    const std::string before = ReadFile(hive);
    EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, "a", "pad", largest + "x"),
              platform::ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_TRUE(ReadFile(hive) == before) << "the hive changed";
    EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kFound);
}

// Like the lock file beside it, a hive that is a symbolic link is refused for
// reading and writing; the file it names is never read or changed.
TEST_F(RegistryLimits, AHiveThatIsALinkIsRefusedAndWhatItNamesIsNeverChanged)
{
    const fs::path hive = Hive(RegistryRoot::LocalMachine);
    const fs::path target = SystemDir() / "elsewhere.hive";
    const fs::path missing = SystemDir() / "missing.hive";
    for (const fs::path& named : {target, missing}) {
        SCOPED_TRACE(named.string());
        fs::remove(hive);
        if (named == target) {
            WriteFile(target, HiveWithKey("a"));
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        fs::create_symlink(named.filename(), hive);

        EXPECT_EQ(Read(RegistryRoot::LocalMachine, "a"), kLink);
        RegistryStore store = Store();
        platform::SetLastError(0);
        EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, "a", "w", "x"), platform::ERROR_CANT_RESOLVE_FILENAME);
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_CANT_RESOLVE_FILENAME);
        EXPECT_EQ(store.CreateKey(RegistryRoot::LocalMachine, "b"), platform::ERROR_CANT_RESOLVE_FILENAME);

        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(hive, ec), named.filename()) << "the link was replaced";
        EXPECT_EQ(ReadFile(named), named == target ? HiveWithKey("a") : "<missing>");
    }
}

} // namespace
