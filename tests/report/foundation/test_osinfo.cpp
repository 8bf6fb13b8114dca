/*
 * Checks what OsInfo reports against the machine the test runs on and against made-up os-release
 * files. Kernel numbers are compared with uname, processor count and page size with sysconf. For
 * the distribution name, the fixture builds a small directory tree and points the environment
 * variable VSO_HOST_ROOT at it, so UseOsRelease has to come before the OsInfo call it should
 * affect. The remaining tests compare plain lookups with fixed tables. The expected family and
 * bitness hold only on 64-bit Linux.
 */
#include "OsInfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

struct KernelNumbers {
    uint32_t major = 0, minor = 0, patch = 0;
};

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one.
KernelNumbers RunningKernel()
{
    struct utsname u;
    EXPECT_EQ(0, uname(&u));
    KernelNumbers k;
    // Two numbers are enough: "6.1.0-13-amd64" gives 6, 1 and 0, while "6.8-rc1" stops after 6 and
    // 8 and leaves patch at its default 0.
    EXPECT_GE(std::sscanf(u.release, "%u.%u.%u", &k.major, &k.minor, &k.patch), 2) << u.release;
    return k;
}

class OsInfoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // The environment belongs to the whole process, so a value left set would reach the tests that
    // run afterwards.
    void TearDown() override { unsetenv("VSO_HOST_ROOT"); }

    // A host root whose /etc/os-release holds `content` (none when null).
    void UseOsRelease(const char* content)
    {
        // Each call gets a fresh numbered root. With a shared one, the null case would still find
        // the file written by the case before it.
        const QString root = m_dir.path() + "/root" + QString::number(++m_iRoots);
        ASSERT_TRUE(QDir().mkpath(root + "/etc"));
        if (content) {
            QFile f(root + "/etc/os-release");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        setenv("VSO_HOST_ROOT", qPrintable(root), 1);
    }

    QTemporaryDir m_dir;
    int m_iRoots = 0;
};

TEST_F(OsInfoTest, ThisMachineIsA64BitLinux)
{
    EXPECT_EQ(9, OsInfo::GetOsFamily());
    EXPECT_EQ(64, OsInfo::GetOsBitness());

    OsCpuInfo info;
    // The filler makes a field that the call leaves alone stand out, and the reserved bytes pass
    // only if the call really clears them.
    std::memset(&info, 0xAB, sizeof info);
    OsInfo::GetCpuAndPageInfo(&info);
    EXPECT_EQ(9u, info.osFamily);
    EXPECT_EQ(64u, info.bitness);
    EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)), info.processorCount);
    EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), info.pageSize);
    for (uint8_t b : info.reserved)
        EXPECT_EQ(0u, b);
}

TEST_F(OsInfoTest, VersionIsTheKernelsWithTheDistributionName)
{
    const KernelNumbers kernel = RunningKernel();
    struct Case {
        const char* osRelease;
        const char* servicePack;
        const char* product;
    };
    // PRETTY_NAME is taken whether it comes before or after NAME, and with either kind of quote
    // removed. NAME alone is not used: "NAME=Bar" gives "Linux", as an empty file does. Only
    // without a file do the two expected texts differ, an empty servicePack against the product
    // "Unknown".
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Foo 1.2 LTS'\nNAME=Foo\n", "Foo 1.2 LTS", "Foo 1.2 LTS"},
        {"NAME=Bar\n", "Linux", "Linux"},  // the os-release default
        {"", "Linux", "Linux"},
        {nullptr, "", "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osRelease ? c.osRelease : "(no os-release)");
        UseOsRelease(c.osRelease);
        OsVersionInfo v;
        std::memset(&v, 0xAB, sizeof v);
        // The result counts the terminating NUL: 6 for "Linux" and 1 for the empty text.
        EXPECT_EQ(static_cast<int>(std::strlen(c.servicePack) + 1), OsInfo::GetOsVersion(&v));
        EXPECT_EQ(kernel.major, v.major);
        EXPECT_EQ(kernel.minor, v.minor);
        // The third kernel number is kept in the field called build.
        EXPECT_EQ(kernel.patch, v.build);
        EXPECT_STREQ(c.servicePack, v.servicePack);
        // The rest of the text field is zeroed, not left over.
        for (size_t i = std::strlen(c.servicePack); i < sizeof v.servicePack; ++i)
            ASSERT_EQ('\0', v.servicePack[i]) << i;

        OsVersionInfo again;
        EXPECT_EQ(OsInfo::GetOsVersion(&v), OsInfo::ResetAndGetOsVersion(&again));
        // The comparison covers the whole struct, and again was never initialised, so it relies on
        // both calls filling every byte.
        EXPECT_EQ(0, std::memcmp(&v, &again, sizeof v));

        OsProductInfo product;
        ASSERT_TRUE(OsInfo::GetOsProductInfo(&product));
        EXPECT_EQ(QString::fromUtf8(c.product), product.product);
        EXPECT_EQ(kernel.major, product.major);
        EXPECT_EQ(kernel.patch, product.build);
        // For "Linux" on kernel 6.1.0 the text is "Linux Version 6.1.0".
        EXPECT_EQ(QString("%1 Version %2.%3.%4").arg(c.product).arg(kernel.major).arg(kernel.minor).arg(kernel.patch),
                  product.text);
    }
}

TEST_F(OsInfoTest, LongDistributionNameIsCutAtACharacterBoundary)
{
    // Two ASCII bytes, then two-byte characters: a cut at 255 bytes would split one.
    std::string name = "XY";
    // The name grows to 302 bytes. After "XY", 126 characters end at byte 254, and the 127th would
    // need bytes 255 and 256.
    for (int i = 0; i < 150; ++i)
        name += "\xc3\xa9";
    UseOsRelease(("PRETTY_NAME=\"" + name + "\"\n").c_str());
    OsVersionInfo v;
    EXPECT_EQ(255, OsInfo::GetOsVersion(&v));  // 254 bytes of whole characters, then the NUL
    EXPECT_EQ(name.substr(0, 254), std::string(v.servicePack));
}

TEST_F(OsInfoTest, HostOsInfoNeedsItsOwnSize)
{
    HostOsInfo info;
    std::memset(&info, 0x5A, sizeof info);
    // The caller states the struct size beforehand. With 300 instead of 304 the call must refuse
    // and leave every byte as it was, which the copy in before shows.
    info.size = 300;
    HostOsInfo before = info;
    EXPECT_FALSE(OsInfo::GetHostOsInfo(&info));
    EXPECT_EQ(0, std::memcmp(&before, &info, sizeof info));

    info.size = 304;
    ASSERT_TRUE(OsInfo::GetHostOsInfo(&info));
    EXPECT_EQ(304u, info.size);
    EXPECT_EQ(9u, info.cpu.osFamily);
    EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), info.cpu.pageSize);
    EXPECT_EQ(RunningKernel().major, info.version.major);
    // Makes sure the text ends inside its field, whatever distribution the machine runs.
    EXPECT_NE(nullptr, std::memchr(info.version.servicePack, '\0', sizeof info.version.servicePack));
}

TEST_F(OsInfoTest, FamilyNames)
{
    // Just 7, 8 and 9 have names here; 0, 10 and -1 probe outside them. The lookup takes a
    // pointer, and null gives the same text as an unknown number.
    const std::pair<int, const char*> cases[] = {
        {7, "Apple Mac OS X"}, {8, "Microsoft Windows"}, {9, "GNU Linux"},
        {0, "Unknown OS"},     {10, "Unknown OS"},       {-1, "Unknown OS"},
    };
    for (const auto& [family, name] : cases)
        EXPECT_STREQ(name, OsInfo::GetOsFamilyName(&family)) << family;
    EXPECT_STREQ("Unknown OS", OsInfo::GetOsFamilyName(nullptr));
    const int own = OsInfo::GetOsFamily();
    EXPECT_STREQ("GNU Linux", OsInfo::GetOsFamilyName(&own));
}

TEST_F(OsInfoTest, DefaultGuestMemoryByVersionCode)
{
    // The sizes follow no simple rule: 0x809 gives 512 but 0x80A gives 256, and 0x8FF falls back
    // to the 16 of 0x801. Neighbouring codes therefore cannot be merged into ranges without
    // checking each one.
    const std::pair<unsigned, int> cases[] = {
        {0x801, 16},  {0x802, 64},  {0x806, 64},   {0x807, 128},  {0x808, 128}, {0x809, 512}, {0x80A, 256},
        {0x80B, 512}, {0x80C, 128}, {0x8FF, 16},   {0x900, 128},  {0x901, 64},  {0x90F, 64},  {0x910, 128},
        {0x9FF, 64},  {0xA03, 256}, {0xA04, 256},  {0xA05, 128},  {0xB01, 32},  {0xB02, 64},  {0xB05, 64},
        {0xB06, 128}, {0xBFF, 32},  {0xC01, 16},   {0xCFF, 16},   {0xD01, 256}, {0xD02, 512}, {0xD03, 512},
        {0xD04, 128}, {0xDFF, 256}, {0xE00, 128},  {0xE01, 512},  {0xE03, 512}, {0xE04, 128}, {0xEFF, 512},
        {0xFF02, 64}, {0xFFFF, 64}, {0xFF01, 128}, {0, 128},
    };
    for (const auto& [code, mb] : cases)
        EXPECT_EQ(mb, OsInfo::GetDefaultGuestMemoryMb(code)) << std::hex << code;
}

} // namespace
