// Small files read without blocking and within a cap: what is no regular file, or
// is too big, is refused at once and named to the observer; /proc and /sys pass.
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/os/TextFile.h"

#include <gtest/gtest.h>

#include "support/Bounded.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads files of many kinds through platform::ReadTextFile and checks the result, the last error
// and what the observers heard. An observer is a plain function with no context argument, so it
// appends to a global string that must be cleared before the read and compared after it. Reads
// that could block go through RunBounded, which hands back one string, so ReadAndTell packs the
// result and the refusals together and the test splits them again.
std::string g_refused;
void NoteRefusal(const char* path, uint32_t error) { g_refused += std::string(path) + "=" + std::to_string(error) + ";"; }

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before anyone reads it.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// "ok:<text>" or "error:<code>", then "|refused:<what the observer heard>".
std::string ReadAndTell(const std::string& path, size_t cap)
{
    g_refused.clear();
    platform::SetFileRefusalObserver(&NoteRefusal);
    std::string text;
    const bool ok = platform::ReadTextFile(path, &text, cap);
    // The observer is taken off before GetLastError is called below, so resetting it must leave
    // the last error as the read set it.
    platform::SetFileRefusalObserver(nullptr);
    return (ok ? "ok:" + text : "error:" + std::to_string(platform::GetLastError())) + "|refused:" + g_refused;
}

enum class Fixture { Text, Fifo, FifoWithWriter, DevZero, Directory, Missing };

// For Text, content is both what is written and what must come back; error counts only where ok is
// false.
struct ReadCase {
    const char* name;
    Fixture fixture;
    std::string content;
    size_t cap;
    bool ok;
    uint32_t error;
    bool refused;  // the observer hears of it
};

TEST(BoundedTextFile, OnlyRegularFilesWithinTheCap)
{
    // The cap is inclusive: with a cap of 64, 64 bytes are read whole and 65 are refused, not
    // shortened. An empty file is a success with empty text.
    const ReadCase cases[] = {
        {"small file", Fixture::Text, "MemTotal: 1 kB\n", 64, true, 0, false},
        {"exactly the cap", Fixture::Text, std::string(64, 'x'), 64, true, 0, false},
        {"empty file", Fixture::Text, "", 64, true, 0, false},
        {"one byte over the cap", Fixture::Text, std::string(65, 'x'), 64, false, platform::ERROR_FILE_TOO_LARGE, true},
        {"FIFO nobody writes to", Fixture::Fifo, "", 64, false, platform::ERROR_BAD_FILE_TYPE, true},
        {"FIFO held open by a silent writer", Fixture::FifoWithWriter, "", 64, false, platform::ERROR_BAD_FILE_TYPE, true},
        {"link to /dev/zero", Fixture::DevZero, "", 64, false, platform::ERROR_BAD_FILE_TYPE, true},
        {"directory", Fixture::Directory, "", 64, false, platform::ERROR_BAD_FILE_TYPE, true},
        {"missing file: a normal answer", Fixture::Missing, "", 64, false, platform::ERROR_FILE_NOT_FOUND, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("vso_textfile");
        const fs::path path = dir.Path() / "fact";
        int writer = -1;
        switch (c.fixture) {
        case Fixture::Text: WriteFile(path, c.content); break;
        case Fixture::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        case Fixture::FifoWithWriter: {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            // A non-blocking open for writing fails with ENXIO while nobody has the FIFO open for
            // reading, so a reader comes first. Once it is closed, the writer alone keeps the FIFO
            // from reporting end of file, and a blocking read would wait for ever.
            const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            close(reader);
            ASSERT_GE(writer, 0);
            break;
        }
        case Fixture::DevZero: fs::create_symlink("/dev/zero", path); break;
        case Fixture::Directory: fs::create_directory(path); break;
        case Fixture::Missing: break;
        }
        const testsupport::BoundedRun run = testsupport::RunBounded([&] { return ReadAndTell(path.string(), c.cap); });
        // The writer must stay open until the run is over, and is closed before the assertion,
        // which may leave the test.
        if (writer >= 0)
            close(writer);
        ASSERT_TRUE(run.exitedCleanly) << "the read hung or crashed";
        // The 9 is the length of "|refused:". For a refused file P with error E,
        // "error:E|refused:P=E;" splits into "error:E" and "P=E;".
        const std::string told = run.answer.substr(run.answer.rfind("|refused:") + 9);
        const std::string result = run.answer.substr(0, run.answer.rfind("|refused:"));
        EXPECT_EQ(result, c.ok ? "ok:" + c.content : "error:" + std::to_string(c.error));
        // The whole string is compared, so a refusal told twice fails as well.
        EXPECT_EQ(told, c.refused ? path.string() + "=" + std::to_string(c.error) + ";" : "");
    }
}

std::string g_unreadable;
void NoteUnreadable(const char* path, int err) { g_unreadable += std::string(path) + "=" + std::strerror(err) + ";"; }

// A file that is there but fails to read is told with the system's error (EIO: a
// file of /proc that answers so, bound over ours); a missing one is not.
TEST(BoundedTextFile, ReadFailuresAreToldWithTheError)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    testsupport::TempDir dir("vso_textfile");
    const fs::path failing = dir.Path() / "failing";
    const fs::path plain = dir.Path() / "plain";
    WriteFile(failing, "never read\n");
    WriteFile(plain, "read\n");
    // Reading /proc/self/mem from offset 0 fails with EIO, as address 0 is not mapped. Being
    // declared after dir, this object is destroyed before the directory is.
    const testsupport::BoundOver bound("/proc/self/mem", failing.string());
    ASSERT_TRUE(bound.Bound()) << bound.Why();
    struct Case {
        fs::path path;
        bool ok;
        uint32_t error;
        std::string told;
    };
    // A path that goes on below a regular file must give ERROR_PATH_NOT_FOUND, apart from the
    // ERROR_FILE_NOT_FOUND of a missing name; neither is told to the observer.
    const Case cases[] = {
        {failing, false, platform::ERROR_IO_DEVICE, failing.string() + "=Input/output error;"},
        {plain, true, 0, ""},
        {dir.Path() / "missing", false, platform::ERROR_FILE_NOT_FOUND, ""},
        {plain / "below a file", false, platform::ERROR_PATH_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        g_unreadable.clear();
        platform::SetFileReadFailureObserver(&NoteUnreadable);
        std::string text;
        const bool ok = platform::ReadTextFile(c.path.string(), &text, 64);
        const uint32_t error = platform::GetLastError();
        platform::SetFileReadFailureObserver(nullptr);
        EXPECT_EQ(c.ok, ok);
        // Both sides become 0 when success is expected, so the last error left by a successful
        // read is not checked.
        EXPECT_EQ(c.ok ? 0u : c.error, c.ok ? 0u : error);
        EXPECT_EQ(c.told, g_unreadable);
        EXPECT_TRUE(ok || text.empty());
    }
}

// Files under /proc usually report a size of 0, so the text and the cap must both go by the bytes
// actually read.
TEST(BoundedTextFile, ProcAndSysAttributesAreRead)
{
    std::string text;
    ASSERT_TRUE(platform::ReadTextFile("/proc/self/status", &text, platform::kMaxAttributeFileSize));
    EXPECT_NE(text.find("VmHWM:"), std::string::npos);
    if (fs::exists("/sys/devices/system/cpu/online")) {
        ASSERT_TRUE(platform::ReadTextFile("/sys/devices/system/cpu/online", &text, platform::kMaxAttributeFileSize));
        EXPECT_FALSE(text.empty());
    }
    // A /proc file larger than a small cap is cut off as any file would be.
    EXPECT_FALSE(platform::ReadTextFile("/proc/self/status", &text, 16));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_TOO_LARGE);
}

} // namespace
