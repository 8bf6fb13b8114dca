// Processor facts: /proc/cpuinfo fixtures under a temporary host root, and the real machine.
#include <gtest/gtest.h>

#include "platform/cpu/Cpu.h"
#include "platform/lasterror/LastError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Points VSO_HOST_ROOT at a fresh directory, so the readers see only the files a test puts there.
// The variable belongs to the whole process, so the former value is put back after each test.
class CpuInfoFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied into a string because the pointer from getenv may no longer hold once setenv
        // changes the variable.
        if (const char* old = getenv("VSO_HOST_ROOT"))
            m_oldRoot = old;
        // mkdtemp writes the final name over the X characters, so it needs a string it may modify.
        std::string tmpl = (fs::temp_directory_path() / "vso_cpu_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        // Only the directory is made; the test for a missing cpuinfo relies on no file being
        // there.
        fs::create_directories(m_root + "/proc");
        setenv("VSO_HOST_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        // The optional tells a variable that was unset from one set to an empty text; the two are
        // restored differently.
        if (m_oldRoot)
            setenv("VSO_HOST_ROOT", m_oldRoot->c_str(), 1);
        else
            unsetenv("VSO_HOST_ROOT");
        std::error_code ec;
        // The form with an error code does not throw on a file system error, so a failed cleanup
        // does not fail the test.
        fs::remove_all(m_root, ec);
    }
    // The stream is a temporary: it closes at the end of the statement, so the text is on file
    // before the reader opens it.
    void WriteCpuInfo(const std::string& text) { std::ofstream(m_root + "/proc/cpuinfo") << text; }

    std::string m_root;
    std::optional<std::string> m_oldRoot;
};

// The second processor differs in vendor, model, speed and flags, so a value taken from it instead
// of the first would show.
const char kTwoIntel[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n"
    "cpu MHz\t\t: 2111.998\n"
    "flags\t\t: fpu vme de pse tsc msr\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: OtherVendor\n"
    "model name\t: second\n"
    "cpu MHz\t\t: 800.000\n"
    "flags\t\t: fpu\n"
    "\n";

// The last two entries have no blank line between them. The expected count of 4 thus follows the
// "processor" lines; counting blocks would give 3.
const char kArm[] =
    "processor\t: 0\n"
    "BogoMIPS\t: 48.00\n"
    "Features\t: fp asimd evtstrm\n"
    "CPU implementer\t: 0x41\n"
    "\n"
    "processor\t: 1\n"
    "BogoMIPS\t: 48.00\n"
    "\n"
    "processor\t: 2\n"
    "processor\t: 3\n";

struct CpuCase {
    const char* name;
    std::string text;
    uint32_t count;
    std::string vendor, model;
    double mhz;
    std::vector<std::string> flags;
};

// The processors online as the kernel lists them ("0-5,8-9"); a list that does
// not parse, or none, leaves the count to sysconf.
TEST_F(CpuInfoFixture, OnlineProcessorsAreCountedFromTheKernelsList)
{
    struct Case {
        const char* list;  // nullptr: no file
        uint32_t count;    // 0: sysconf's answer
    };
    // Ranges include both ends: "0,2,4-7,64-127" is 1 + 1 + 4 + 64 = 70. Overlaps are merged, so
    // "0-3,2-5" is 6 and not 8. One bad part voids the whole list, as in "0-3,,5". Number 1048575
    // is still accepted and 1048576 is not, which bounds what a list can ask for.
    const Case cases[] = {
        {"0\n", 1},           {"0-3\n", 4},    {"0-5,8-9\n", 8}, {"0,2,4-7,64-127\n", 70},
        {"0-4294967294\n", 0}, {"3-1\n", 0},    {"0-x\n", 0},     {"\n", 0},
        {"0-3,,5\n", 0},       {nullptr, 0},
        // A processor listed twice counts once.
        {"0,0,0,0\n", 1},      {"0-3,2-5\n", 6},  {"2-5,0-3\n", 6}, {"0-7,2-3,5\n", 8}, {"4,0-9,9\n", 10},
        {"0-1048575,0-1048575\n", 1048576}, {"0-1048575\n", 1048576}, {"0-1048576\n", 0},
    };
    fs::create_directories(m_root + "/sys/devices/system/cpu");
    const std::string path = m_root + "/sys/devices/system/cpu/online";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list ? c.list : "(none)");
        // Removes the list of the previous case, so the case without a file really has none;
        // removing a file that is not there is no error.
        fs::remove(path);
        if (c.list)
            std::ofstream(path) << c.list;
        EXPECT_EQ(c.count ? c.count : platform::OnlineProcessorCount(), platform::HostOnlineProcessorCount());
    }
}

TEST_F(CpuInfoFixture, ParsesTheFirstProcessorAndCountsAll)
{
    // Only the first colon splits a line, so "A: B  C" keeps its second colon and inner spaces and
    // loses those at its ends. A speed that is no number reads as 0, and an empty file is a
    // success with no processors.
    const CpuCase cases[] = {
        {"TwoIntel", kTwoIntel, 2, "GenuineIntel", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", 2111.998,
         {"fpu", "vme", "de", "pse", "tsc", "msr"}},
        {"NoFinalNewline", "processor : 0\nvendor_id : AuthenticAMD\ncpu MHz : 3000", 1, "AuthenticAMD", "", 3000,
         {}},
        {"ArmWithoutVendorOrSpeed", kArm, 4, "", "", 0, {}},
        {"SpeedNotANumber", "processor : 0\ncpu MHz : unknown\nflags :\n", 1, "", "", 0, {}},
        {"ValueHoldsColons", "processor\t: 0\nmodel name\t: A: B  C \n", 1, "", "A: B  C", 0, {}},
        {"Empty", "", 0, "", "", 0, {}},
    };
    for (const CpuCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCpuInfo(c.text);
        platform::CpuInfo info;
        // Left over on purpose: the rows without a vendor expect an empty text, so the reader has
        // to reset the structure it is given.
        info.vendorId = "stale";
        ASSERT_TRUE(platform::ReadCpuInfo(&info));
        EXPECT_EQ(info.processorCount, c.count);
        EXPECT_EQ(info.vendorId, c.vendor);
        EXPECT_EQ(info.modelName, c.model);
        EXPECT_DOUBLE_EQ(info.mhz, c.mhz);
        EXPECT_EQ(info.flags, c.flags);
    }
}

TEST_F(CpuInfoFixture, MissingFileFailsWithTheLastError)
{
    platform::CpuInfo info;
    EXPECT_FALSE(platform::ReadCpuInfo(&info));
    // Checked right after the failing call, before another platform call could replace the stored
    // error.
    EXPECT_EQ(platform::GetLastError(), 2u);
    EXPECT_EQ(info.processorCount, 0u);
}

// Removes any redirection for the length of a test, so the readers see the machine's own files.
class CpuRealMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = getenv("VSO_HOST_ROOT"))
            m_oldRoot = old;
        unsetenv("VSO_HOST_ROOT");
    }
    void TearDown() override
    {
        // No else is needed: a variable that was unset before is still unset.
        if (m_oldRoot)
            setenv("VSO_HOST_ROOT", m_oldRoot->c_str(), 1);
    }
    std::optional<std::string> m_oldRoot;
};

TEST_F(CpuRealMachine, CpuInfoAgreesWithSysconfAndCpuid)
{
    platform::CpuInfo info;
    ASSERT_TRUE(platform::ReadCpuInfo(&info));
    EXPECT_EQ(info.processorCount, platform::OnlineProcessorCount());
    EXPECT_EQ(static_cast<long>(platform::OnlineProcessorCount()), sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(static_cast<long>(platform::PageSize()), sysconf(_SC_PAGESIZE));
#if defined(__x86_64__) || defined(__i386__)
    // Leaf 0 spells the vendor in EBX, EDX, ECX.
    platform::CpuidRegs r = platform::Cpuid(0);
    // Twelve letters and a terminator. The zeroed array supplies the terminator, since the
    // registers carry none.
    char vendor[13] = {};
    std::memcpy(vendor, &r.ebx, 4);
    std::memcpy(vendor + 4, &r.edx, 4);
    std::memcpy(vendor + 8, &r.ecx, 4);
    EXPECT_EQ(info.vendorId, vendor);
    EXPECT_GE(r.eax, 1u);  // the highest basic leaf

    // Leaf 1 EDX bit 4: the time-stamp counter, which cpuinfo calls "tsc".
    bool hasTsc = (platform::Cpuid(1).edx >> 4) & 1;
    // The kernel's list and the instruction are independent sources, so a wrong register or bit on
    // either side shows as a disagreement.
    bool listsTsc = std::find(info.flags.begin(), info.flags.end(), "tsc") != info.flags.end();
    EXPECT_EQ(hasTsc, listsTsc);
    if (hasTsc) {
        EXPECT_NE(platform::ReadTimeStampCounter(), 0u);
    }
#endif
}

TEST_F(CpuRealMachine, SubleafReachesTheInstruction)
{
#if defined(__x86_64__) || defined(__i386__)
    // Leaf 4 (cache parameters) differs per sub-leaf on Intel; leaf 0xB (topology) too.
    // Leaf 7 sub-leaf 0 reports in EAX how many sub-leaves follow; any sub-leaf past it is all zero.
    platform::CpuidRegs base = platform::Cpuid(0);
    // Asking for a leaf above the highest one does not give meaningful registers, so such a
    // processor is skipped.
    if (base.eax < 7)
        GTEST_SKIP() << "no leaf 7";
    uint32_t last = platform::Cpuid(7, 0).eax;
    // If the sub-leaf were not passed on, this call could return the data of another sub-leaf
    // instead of zeros.
    platform::CpuidRegs past = platform::Cpuid(7, last + 1);
    // The combined value is zero only if all four registers are.
    EXPECT_EQ(past.eax | past.ebx | past.ecx | past.edx, 0u);
#else
    GTEST_SKIP();
#endif
}

} // namespace
