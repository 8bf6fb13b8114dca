// The shell library answering from an archive folder, loaded as the helper loads it.
#include "platform/knshell32/BrowseRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace platform::com;
using knshell32::BrowseRecord;

std::string Text(const knshell32::SharedBstr* s)
{
    return s ? BstrToUtf8(s->text) : "<null>";
}

std::string Read(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ShellLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_archives = m_dir.Path() / "hushvault";
        Write("Weekly/1/Docs/report.txt", "report");
        Write("Weekly/1/top.txt", "12345");
        Write("Weekly/2/top.txt", "123");
        std::filesystem::create_directories(m_archives / "Daily");
        Write("../outside/secret.txt", "secret");
        std::filesystem::create_directory_symlink(m_dir.Path() / "outside", m_archives / "Weekly/1/escape");
        ::setenv("VSO_ARCHIVE_DIR", m_archives.c_str(), 1);

        m_module = ::dlopen(KNSHELL32_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << ::dlerror();
        m_archivesProc = reinterpret_cast<knshell32::GetLqxArchivesProc>(::dlsym(m_module, knshell32::kGetLqxArchives));
        m_slices = reinterpret_cast<knshell32::GetLqxArchiveSlicesProc>(::dlsym(m_module, knshell32::kGetLqxArchiveSlices));
        m_path = reinterpret_cast<knshell32::GetArchivePathInfoProc>(::dlsym(m_module, knshell32::kGetArchivePathInfo));
        m_copy = reinterpret_cast<knshell32::CreateTmpFileForOpenProc>(::dlsym(m_module, knshell32::kCreateTmpFileForOpen));
        ASSERT_TRUE(m_archivesProc && m_slices && m_path && m_copy && ::dlsym(m_module, knshell32::kBeforeShutdown));
    }
    void TearDown() override
    {
        ::unsetenv("VSO_ARCHIVE_DIR");
        if (m_module)
            ::dlclose(m_module);
    }
    void Write(const std::string& relative, const std::string& text)
    {
        std::filesystem::path p = m_archives / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // The first texts of every record, then the records freed as the helper frees them.
    std::vector<std::string> Names(BrowseRecord* records, uint32_t count, int text = 0)
    {
        std::vector<std::string> names;
        if (!records)
            return {"<none>"};
        EXPECT_EQ(knshell32::BrowseRecordCount(records), count);
        for (uint32_t i = 0; i < count; ++i)
            names.push_back(Text(records[i].text[text]));
        knshell32::FreeBrowseRecords(records);
        return names;
    }
    std::vector<std::string> PathNames(const char* archive, const char* slice, const char* path)
    {
        BstrHolder a(archive), s(slice), p(path);
        uint32_t count = 99;
        BrowseRecord* r = m_path(a.Get(), s.Get(), p.Get(), &count);
        return Names(r, count, 1);
    }

    testsupport::TempDir m_dir{"knshell32"};
    std::filesystem::path m_archives;
    void* m_module = nullptr;
    knshell32::GetLqxArchivesProc m_archivesProc = nullptr;
    knshell32::GetLqxArchiveSlicesProc m_slices = nullptr;
    knshell32::GetArchivePathInfoProc m_path = nullptr;
    knshell32::CreateTmpFileForOpenProc m_copy = nullptr;
};

TEST_F(ShellLibraryTest, ArchivesSlicesAndPathsComeFromTheFolder)
{
    uint32_t count = 0;
    BrowseRecord* archives = m_archivesProc(&count);
    ASSERT_NE(archives, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Text(archives[1].text[0]), "Weekly");
    EXPECT_EQ(archives[1].number32[0], 2u);   // slices
    EXPECT_EQ(archives[1].number64[0], 14u);  // bytes (the link is not followed)
    EXPECT_EQ(archives[1].number64[2], 3u);   // files
    EXPECT_EQ(Names(archives, count), (std::vector<std::string>{"Daily", "Weekly"}));

    BstrHolder weekly("Weekly");
    BrowseRecord* slices = m_slices(weekly.Get(), &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(slices[0].number64[0], 11u);
    EXPECT_EQ(Names(slices, count), (std::vector<std::string>{"1", "2"}));

    EXPECT_EQ(PathNames("Weekly", "1", ""), (std::vector<std::string>{"/Docs", "/top.txt"}));
    EXPECT_EQ(PathNames("Weekly", "1", "/Docs/"), (std::vector<std::string>{"/Docs/report.txt"}));
    EXPECT_EQ(PathNames("Weekly", "1", "Docs/report.txt"), (std::vector<std::string>{"/Docs/report.txt"}));
    EXPECT_EQ(PathNames("Daily", "1", ""), (std::vector<std::string>{"<none>"}));
}

// A deep slice is counted whole while the walk holds at most 32 folders open:
// the process may open no more than that beyond what it holds already (and the
// few handles of the call itself). Each level has a second folder after the deep
// one, so every level closed on the way down is opened again.
TEST_F(ShellLibraryTest, ADeepSliceIsCountedWithFewFoldersOpen)
{
    constexpr int kLevels = 200;
    std::string deep = "Deep/1";
    for (int i = 0; i < kLevels; ++i) {
        Write(deep + "/e/f", "x");
        deep += "/d";
    }
    Write(deep + "/bottom.txt", "1234567");
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // New handles take the lowest free numbers: the limit leaves exactly this
    // many free. The archive folder, the archive and the slice, 32 levels, a
    // child being opened and the listing's own handle.
    constexpr int kFree = 3 + 32 + 2;
    int limit = 0;
    for (int free = 0; free < kFree; ++limit)
        free += ::fcntl(limit, F_GETFD) < 0;
    rlimit tight = old;
    tight.rlim_cur = rlim_t(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    BstrHolder archive("Deep");
    uint32_t count = 0;
    BrowseRecord* slices = m_slices(archive.Get(), &count);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_NE(slices, nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(slices[0].number64[2], uint64_t(kLevels + 1));  // files
    EXPECT_EQ(slices[0].number64[0], uint64_t(kLevels + 7));  // bytes
    EXPECT_EQ(slices[0].text[3], nullptr);                    // nothing left unread
    knshell32::FreeBrowseRecords(slices);
}

TEST_F(ShellLibraryTest, NamesNeverLeaveTheArchiveFolder)
{
    const char* archive[] = {"..", "Weekly/1", "", "."};
    for (const char* a : archive) {
        BstrHolder uri(a);
        uint32_t count = 7;
        EXPECT_EQ(m_slices(uri.Get(), &count), nullptr) << a;
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(PathNames("Weekly", "..", ""), (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(PathNames("Weekly", "1", "../2"), (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(PathNames("Weekly", "1", "escape"), (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(PathNames("Weekly", "1", "escape/secret.txt"), (std::vector<std::string>{"<none>"}));
    uint32_t count = 7;
    EXPECT_EQ(m_slices(nullptr, &count), nullptr);  // a null text is the empty name
}

TEST_F(ShellLibraryTest, TemporaryCopyReplacesTheTargetWholeAndFollowsNoLink)
{
    std::filesystem::path target = m_dir.Path() / "copy.txt";
    std::ofstream(target) << "old content that is longer";
    BstrHolder a("Weekly"), s("1"), f("Docs/report.txt"), t(target.string());
    EXPECT_EQ(m_copy(a.Get(), s.Get(), f.Get(), t.Get()), 1);
    EXPECT_EQ(Read(target), "report");

    // A link at the target is replaced, not written through.
    std::filesystem::path victim = m_dir.Path() / "victim.txt";
    std::ofstream(victim) << "keep";
    std::filesystem::path link = m_dir.Path() / "link.txt";
    std::filesystem::create_symlink(victim, link);
    BstrHolder l(link.string());
    EXPECT_EQ(m_copy(a.Get(), s.Get(), f.Get(), l.Get()), 1);
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));

    struct Case {
        const char* file;
        std::string target;
    } failures[] = {
        {"Docs", (m_dir.Path() / "d.txt").string()},
        {"missing.txt", (m_dir.Path() / "m.txt").string()},
        {"escape/secret.txt", (m_dir.Path() / "e.txt").string()},
        {"top.txt", (m_dir.Path() / "no-folder" / "x.txt").string()},
        {"top.txt", "relative.txt"},
    };
    for (const Case& c : failures) {
        BstrHolder file(c.file), temp(c.target);
        EXPECT_EQ(m_copy(a.Get(), s.Get(), file.Get(), temp.Get()), 0) << c.file << " " << c.target;
        EXPECT_FALSE(std::filesystem::exists(c.target)) << c.target;
    }
    // No temporary file is left behind.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(m_dir.Path()))
        files += e.path().filename().string().rfind(".", 0) == 0;
    EXPECT_EQ(files, 0u);
}

// A relative archive folder setting is refused (EINVAL), not replaced by the
// default folder; the reason of every other refusal is in errno as well.
TEST_F(ShellLibraryTest, RefusalsSayWhyAndARelativeFolderIsNotReplaced)
{
    std::filesystem::create_directories(m_dir.Path() / "common" / "kestrion" / "hushvault" / "Default");
    ::setenv("VSO_COMMON_DATA_DIR", (m_dir.Path() / "common").c_str(), 1);
    ::setenv("VSO_ARCHIVE_DIR", "hushvault", 1);
    uint32_t count = 7;
    errno = 0;
    EXPECT_EQ(m_archivesProc(&count), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(count, 0u);
    ::setenv("VSO_ARCHIVE_DIR", m_archives.c_str(), 1);
    ::unsetenv("VSO_COMMON_DATA_DIR");

    ASSERT_EQ(::mkfifo((m_archives / "Weekly/1/pipe").c_str(), 0600), 0);
    std::filesystem::create_directory_symlink(m_archives / "Weekly/1", m_archives / "Weekly/link");
    struct Case {
        const char* slice;
        const char* path;
        int error;
    } cases[] = {
        {"1", "pipe", ENOTSUP},
        {"1", "missing", ENOENT},
        {"1", "top.txt/below", ENOTDIR},
        {"1", "escape", ELOOP},
        {"1", "escape/secret.txt", ELOOP},  // a link on the way, not only at the end
        {"link", "top.txt", ELOOP},         // the slice itself
        {"1", "..", EINVAL},
        {"9", "", ENOENT},
    };
    for (const Case& c : cases) {
        BstrHolder a("Weekly"), s(c.slice), p(c.path);
        errno = 0;
        EXPECT_EQ(m_path(a.Get(), s.Get(), p.Get(), &count), nullptr) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    // An archive that is a link.
    std::filesystem::create_directory_symlink(m_archives / "Weekly", m_archives / "Linked");
    BstrHolder linked("Linked");
    errno = 0;
    EXPECT_EQ(m_slices(linked.Get(), &count), nullptr);
    EXPECT_EQ(errno, ELOOP);

    // A text no name gives: a lone surrogate that is not an escaped byte.
    const char16_t lone[] = {u'a', char16_t(0xDC41)};
    BstrHolder a(SysAllocStringLen(lone, 2)), s("1"), p("");
    errno = 0;
    EXPECT_EQ(m_path(a.Get(), s.Get(), p.Get(), &count), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
