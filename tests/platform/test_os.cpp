// Operating-system facts: kernel release numbers, machine bitness and os-release files.
#include <gtest/gtest.h>

#include "platform/lasterror/LastError.h"
#include "platform/os/OsFacts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/utsname.h>

namespace {

namespace fs = std::filesystem;

// Up to three numbers separated by dots are taken from the front. Parsing stops at the first part
// that is not a number, and the fields not reached become 0: "6.1-rc3" gives 6, 1, 0.
TEST(KernelRelease, LeadingNumbersAreParsed)
{
    const struct {
        const char* release;
        uint32_t major, minor, patch;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"6.18.44-fc-v1782", 6, 18, 44},
        {"5.15.0", 5, 15, 0},
        {"4.19", 4, 19, 0},
        {"3", 3, 0, 0},
        {"6.1.0.5", 6, 1, 0},
        {"6.x", 6, 0, 0},
        {"6.1-rc3", 6, 1, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        platform::KernelVersion v;
        // Filled with 99 so that a field the parser leaves untouched shows up; for "6.x" the minor
        // number must be set to 0.
        v.major = v.minor = v.patch = 99;
        platform::ParseKernelRelease(c.release, &v);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
    }
}

TEST(KernelRelease, RunningKernel)
{
    platform::KernelVersion v;
    ASSERT_TRUE(platform::GetKernelVersion(&v));
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(v.sysname, "Linux");
    EXPECT_EQ(v.release, u.release);
    EXPECT_EQ(v.machine, u.machine);
    EXPECT_GE(v.major, 3u);
    // rfind with start position 0 can only match at the very beginning, so this asks whether the
    // release text starts with "major.minor".
    EXPECT_EQ(v.release.rfind(std::to_string(v.major) + "." + std::to_string(v.minor), 0), 0u);
}

// Only i386 to i686 are known 32-bit x86 names; "i786" and "i86" give 0, the answer for an unknown
// machine.
TEST(KernelBitness, MachineNames)
{
    const struct {
        const char* machine;
        int bits;
    } cases[] = {
        {"x86_64", 64}, {"aarch64", 64}, {"arm64", 64}, {"ppc64le", 64}, {"s390x", 64}, {"riscv64", 64},
        {"i386", 32},   {"i486", 32},    {"i586", 32},  {"i686", 32},    {"armv7l", 32}, {"armv6l", 32},
        {"i786", 0},    {"i86", 0},      {"", 0},       {"vax", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_EQ(platform::BitnessOfMachine(c.machine), c.bits);
    }
#if defined(__x86_64__) || defined(__aarch64__)
    // A 64-bit test program needs a 64-bit kernel, so the answer is certain here. A 32-bit build
    // could run on either, hence the condition around it.
    EXPECT_EQ(platform::KernelBitness(), 64);
#endif
}

// Each test gets its own host root with empty /etc and /usr/lib directories, reached through
// VSO_HOST_ROOT. The variable is saved in SetUp and restored in TearDown, so tests do not see each
// other's files.
class OsReleaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = getenv("VSO_HOST_ROOT"))
            m_oldRoot = old;
        // mkdtemp replaces the X characters in this very buffer, so m_root may be taken from it
        // only after the call.
        std::string tmpl = (fs::temp_directory_path() / "vso_os_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        fs::create_directories(m_root + "/etc");
        fs::create_directories(m_root + "/usr/lib");
        setenv("VSO_HOST_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldRoot)
            setenv("VSO_HOST_ROOT", m_oldRoot->c_str(), 1);
        else
            unsetenv("VSO_HOST_ROOT");
        // With an error code the removal does not throw, so a failed cleanup cannot end the test
        // with an exception.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    // The path starts with a slash and its directory must exist already. A second write to the
    // same file replaces the text.
    void Write(const std::string& rel, const std::string& text) { std::ofstream(m_root + rel) << text; }

    std::string m_root;
    // Empty when the variable was not set at all, which is different from being set to an empty
    // string.
    std::optional<std::string> m_oldRoot;
};

const char kDebian[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "VERSION_CODENAME=bookworm\n"
    "ID=debian\n"
    "HOME_URL=\"https://www.debian.org/\"\n";

struct OsCase {
    const char* name;
    std::string text;
    platform::OsRelease expected;  // id, name, prettyName, version, versionId
};

// Each case writes a file and compares all five fields. Missing ID, NAME and PRETTY_NAME become
// "linux", "Linux" and "Linux", while both version fields stay empty. PRETTY_NAME does not follow
// a NAME that is given.
TEST_F(OsReleaseTest, SyntaxOfTheFile)
{
    // In double quotes a backslash escapes only the quote, dollar, backslash and backtick, so "\n"
    // keeps both characters; in single quotes it is literal. Adjacent quoted parts join, so
    // 'it''s' gives "its". A '#' starts a comment only at the start of a line.
    const OsCase cases[] = {
        {"Debian", kDebian, {"debian", "Debian GNU/Linux", "Debian GNU/Linux 12 (bookworm)", "12 (bookworm)", "12"}},
        {"EscapesInDoubleQuotes", "NAME=\"a \\\"q\\\" \\$x \\\\ \\`c\\` \\n\"\nID=x\n",
         {"x", "a \"q\" $x \\ `c` \\n", "Linux", "", ""}},
        {"SingleQuotesAreLiteral", "NAME='a \\\"b'\nPRETTY_NAME='it''s'\n", {"linux", "a \\\"b", "its", "", ""}},
        {"UnquotedWithEscapesAndBlanks", "ID=fedora   \nNAME=A\\ B\\\"\nVERSION=  39 \n",
         {"fedora", "A B\"", "Linux", "39", ""}},
        {"CommentsBlankLinesAndIndent", "# comment\n\n   \n  ID=arch\n#NAME=hidden\nNAME=Arch # kept\n",
         {"arch", "Arch # kept", "Linux", "", ""}},
        {"LaterAssignmentWins", "ID=one\nID=two\n", {"two", "Linux", "Linux", "", ""}},
        {"MissingKeysTakeDefaults", "VERSION_ID=1\n", {"linux", "Linux", "Linux", "", "1"}},
        {"NoFinalNewlineAndCrLf", "ID=alpine\r\nVERSION_ID=3.19.1", {"alpine", "Linux", "Linux", "", "3.19.1"}},
        {"LinesWithoutAssignmentIgnored", "garbage\nID=ok\n=novalue\n", {"ok", "Linux", "Linux", "", ""}},
        {"KeysAreCaseSensitive", "id=lower\nName=x\n", {"linux", "Linux", "Linux", "", ""}},
    };
    for (const OsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write("/etc/os-release", c.text);
        platform::OsRelease r;
        // Most cases have no VERSION line, so text left over from before the call would be
        // noticed.
        r.version = "stale";
        ASSERT_TRUE(platform::ReadOsRelease(&r));
        EXPECT_EQ(r.id, c.expected.id);
        EXPECT_EQ(r.name, c.expected.name);
        EXPECT_EQ(r.prettyName, c.expected.prettyName);
        EXPECT_EQ(r.version, c.expected.version);
        EXPECT_EQ(r.versionId, c.expected.versionId);
    }
}

TEST_F(OsReleaseTest, EtcFileWinsOverTheVendorCopy)
{
    Write("/usr/lib/os-release", "ID=vendor\n");
    platform::OsRelease r;
    ASSERT_TRUE(platform::ReadOsRelease(&r));
    EXPECT_EQ(r.id, "vendor");

    Write("/etc/os-release", "ID=local\n");
    // The same object is read into again, so the earlier "vendor" has to be replaced.
    ASSERT_TRUE(platform::ReadOsRelease(&r));
    EXPECT_EQ(r.id, "local");

    // Debian's own layout: a relative link into /usr/lib.
    fs::remove(m_root + "/etc/os-release");
    // A relative target is resolved from the link's own directory and so stays inside the test
    // root; an absolute one would lead to the real system.
    fs::create_symlink("../usr/lib/os-release", m_root + "/etc/os-release");
    ASSERT_TRUE(platform::ReadOsRelease(&r));
    EXPECT_EQ(r.id, "vendor");
}

TEST_F(OsReleaseTest, NeitherFileFails)
{
    platform::OsRelease r;
    EXPECT_FALSE(platform::ReadOsRelease(&r));
    EXPECT_EQ(platform::GetLastError(), 2u);
    // A failed read does not fill in the default "linux" either.
    EXPECT_EQ(r.id, "");
}

TEST_F(OsReleaseTest, UnreadableEtcFileIsNotSkipped)
{
    // Only a missing file hands over to the vendor copy; anything else is an error.
    fs::create_directories(m_root + "/etc/os-release");  // a directory: read fails with EISDIR
    // With a valid vendor copy in place, falling back to it would succeed, so the failure below
    // shows that it was not used.
    Write("/usr/lib/os-release", "ID=vendor\n");
    platform::OsRelease r;
    EXPECT_FALSE(platform::ReadOsRelease(&r));
}

TEST(OsReleaseReal, RunningSystemHasOne)
{
    std::optional<std::string> old;
    // Copied before unsetenv, which may invalidate the pointer.
    if (const char* v = getenv("VSO_HOST_ROOT"))
        old = v;
    unsetenv("VSO_HOST_ROOT");
    platform::OsRelease r;
    bool ok = platform::ReadOsRelease(&r);
    // Restored before the assertions, because a fatal one leaves the function and later tests
    // would run without the variable.
    if (old)
        setenv("VSO_HOST_ROOT", old->c_str(), 1);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(r.id.empty());
    EXPECT_FALSE(r.prettyName.empty());
}

} // namespace
