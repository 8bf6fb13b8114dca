// The shell library answering from an archive folder, loaded as the helper loads it.
#include "platform/knshell32/BrowseRecord.h"
#include "support/SyscallHold.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <linux/audit.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
        m_setCancelCheck =
            reinterpret_cast<knshell32::SetCancelCheckProc>(::dlsym(m_module, knshell32::kSetCancelCheck));
        ASSERT_TRUE(m_archivesProc && m_slices && m_path && m_copy && m_setCancelCheck &&
                    ::dlsym(m_module, knshell32::kBeforeShutdown));
    }
    void TearDown() override
    {
        if (m_setCancelCheck)
            m_setCancelCheck(nullptr);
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
    knshell32::SetCancelCheckProc m_setCancelCheck = nullptr;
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

    EXPECT_EQ(PathNames("Weekly", "1", ""), (std::vector<std::string>{"/Docs", "/escape", "/top.txt"}));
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

// A link that is an archive, a slice or an entry is listed as a link, dangling or
// not, and never followed: nothing below it is counted.
TEST_F(ShellLibraryTest, LinksAreListedAsLinksAndNeverFollowed)
{
    std::filesystem::create_directory_symlink(m_archives / "Weekly", m_archives / "Linked");
    std::filesystem::create_directory_symlink(m_archives / "Weekly" / "1", m_archives / "Weekly" / "latest");
    std::filesystem::create_symlink(m_archives / "nowhere", m_archives / "Weekly" / "1" / "dangling");

    uint32_t count = 0;
    BrowseRecord* archives = m_archivesProc(&count);
    ASSERT_NE(archives, nullptr);
    ASSERT_EQ(count, 3u);
    const BrowseRecord& linked = archives[1];
    EXPECT_EQ(Text(linked.text[0]), "Linked");
    EXPECT_EQ(Text(linked.text[2]), (m_archives / "Linked").string());
    EXPECT_EQ(linked.number64[3], knshell32::kRowIsLink);
    EXPECT_EQ(linked.number32[0], 0u);  // the slices it points to are not counted
    EXPECT_EQ(linked.number64[0], 0u);
    EXPECT_EQ(linked.number64[2], 0u);
    EXPECT_NE(linked.number64[1], 0u);  // the link's own time
    EXPECT_EQ(linked.text[3], nullptr);
    EXPECT_EQ(archives[2].number32[0], 3u);  // Weekly: 1, 2 and the link
    EXPECT_EQ(archives[2].number64[0], 14u);
    EXPECT_EQ(archives[2].number64[3], 0u);
    EXPECT_EQ(Names(archives, count), (std::vector<std::string>{"Daily", "Linked", "Weekly"}));

    BstrHolder weekly("Weekly");
    BrowseRecord* slices = m_slices(weekly.Get(), &count);
    ASSERT_NE(slices, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(slices[2].number64[3], knshell32::kRowIsLink);
    EXPECT_EQ(slices[2].number32[0], 3u);  // its index
    EXPECT_EQ(slices[2].number64[0], 0u);
    EXPECT_EQ(slices[2].number64[2], 0u);
    EXPECT_EQ(slices[0].number64[3], 0u);
    EXPECT_EQ(Names(slices, count), (std::vector<std::string>{"1", "2", "latest"}));

    BstrHolder a("Weekly"), s("1"), p("");
    BrowseRecord* rows = m_path(a.Get(), s.Get(), p.Get(), &count);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(count, 4u);
    for (uint32_t i : {1u, 2u}) {
        SCOPED_TRACE(Text(rows[i].text[1]));
        EXPECT_EQ(Text(rows[i].text[2]), "link");
        EXPECT_EQ(rows[i].number32[0], 0u);  // not a folder
        EXPECT_EQ(rows[i].number64[0], 0u);
        EXPECT_EQ(rows[i].text[3], nullptr);
    }
    EXPECT_EQ(Names(rows, count, 1), (std::vector<std::string>{"/Docs", "/dangling", "/escape", "/top.txt"}));
    // Named, a link is refused as one, as a link on the way is.
    EXPECT_EQ(PathNames("Weekly", "latest", ""), (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(PathNames("Weekly", "1", "dangling"), (std::vector<std::string>{"<none>"}));
}

// What a folder holds: each name with its content (its size for a large file), sorted.
std::vector<std::string> Entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const uintmax_t size = std::filesystem::file_size(e.path());
        names.push_back(e.path().filename().string() + "=" +
                        (size <= 64 ? Read(e.path()) : "<" + std::to_string(size) + " bytes>"));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The pipes of a copy run in a child: at its first chunk the child says it is
// inside its copy, then waits for a byte of the parent's ('c': stop the copy,
// anything else: go on) unless it is killed first.
int g_inside = -1;
int g_letGo = -1;
bool g_cancel = false;

int InsideThenAsTheParentSays()
{
    if (g_inside >= 0) {
        (void)!::write(g_inside, "i", 1);
        ::close(g_inside);
        g_inside = -1;
        char c = 0;
        ssize_t n;
        while ((n = ::read(g_letGo, &c, 1)) < 0 && errno == EINTR) {
        }
        g_cancel = n == 1 && c == 'c';
    }
    return g_cancel ? 1 : 0;
}

int StopAtOnce()
{
    return 1;
}

// Makes this process's file systems refuse an unnamed file, as one without
// O_TMPFILE does: openat with O_TMPFILE answers EOPNOTSUPP. For a child only.
bool RefuseUnnamedFiles()
{
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    constexpr uint32_t kTmpFile = uint32_t(O_TMPFILE & ~O_DIRECTORY);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpFile, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{uint16_t(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

class ShellLibraryCopyTest : public ShellLibraryTest {
protected:
    void SetUp() override
    {
        ShellLibraryTest::SetUp();
        m_out = m_dir.Path() / "out";
        std::filesystem::create_directories(m_out);
        std::ofstream(m_out / "kept.txt") << "old";
        // Far more than a copy writes before it is stopped here: 1 MiB of data
        // (the copy's chunks), then a hole.
        int fd = ::open((m_archives / "Weekly/1/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string data(1 << 20, 'd');
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
    }
    void TearDown() override
    {
        for (const Copy& copy : m_copies) {
            ::kill(copy.pid, SIGKILL);
            ::waitpid(copy.pid, nullptr, 0);
        }
        ShellLibraryTest::TearDown();
    }

    struct Copy {
        pid_t pid = -1;
        int inside = -1;  // readable once the copy is inside its loop
        int letGo = -1;   // the parent's byte
    };

    // A child that copies `file` of Weekly/1 to `target`, in a process whose
    // file systems take no unnamed file when `named`. Exit status 0: copied.
    Copy StartCopy(const std::string& file, const std::filesystem::path& target, bool named)
    {
        int inside[2], letGo[2];
        EXPECT_EQ(::pipe2(inside, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(letGo, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(inside[0]);
            ::close(letGo[1]);
            if (named && !RefuseUnnamedFiles())
                ::_exit(3);
            g_inside = inside[1];
            g_letGo = letGo[0];
            m_setCancelCheck(&InsideThenAsTheParentSays);
            BstrHolder a("Weekly"), s("1"), f(file.c_str()), t(target.string());
            ::_exit(m_copy(a.Get(), s.Get(), f.Get(), t.Get()) ? 0 : 1);
        }
        ::close(inside[1]);
        ::close(letGo[0]);
        m_copies.push_back({pid, inside[0], letGo[1]});
        return m_copies.back();
    }
    // Waits until the child is inside its copy.
    static bool Inside(const Copy& copy)
    {
        char c = 0;
        return ::read(copy.inside, &c, 1) == 1;
    }
    static void Say(const Copy& copy, char c) { EXPECT_EQ(::write(copy.letGo, &c, 1), 1); }
    // Its wait status once it has ended.
    int End(const Copy& copy)
    {
        int status = 0;
        EXPECT_EQ(::waitpid(copy.pid, &status, 0), copy.pid);
        ::close(copy.inside);
        ::close(copy.letGo);
        auto same = [&](const Copy& c) { return c.pid == copy.pid; };
        m_copies.erase(std::find_if(m_copies.begin(), m_copies.end(), same));
        return status;
    }
    // Whether a child can be made to see file systems without unnamed files.
    bool NamedTemporariesCanBeForced()
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (!RefuseUnnamedFiles())
                ::_exit(3);
            int fd = ::open(m_out.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            ::_exit(fd < 0 && errno == EOPNOTSUPP ? 0 : 4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::filesystem::path m_out;
    std::vector<Copy> m_copies;
};

// A copy stopped by any means leaves its folder as it was: the old target whole,
// no new name. Stopped by the caller's check (in a file system that takes
// unnamed files and in one that does not) and killed in the middle (the
// killed copy of a file system without them is the next test's).
TEST_F(ShellLibraryCopyTest, ACopyStoppedByAnyMeansLeavesNothing)
{
    const std::vector<std::string> before = Entries(m_out);
    m_setCancelCheck(&StopAtOnce);
    for (const char* target : {"kept.txt", "new.txt"}) {
        SCOPED_TRACE(target);
        BstrHolder a("Weekly"), s("1"), f("big.bin"), t((m_out / target).string());
        errno = 0;
        EXPECT_EQ(m_copy(a.Get(), s.Get(), f.Get(), t.Get()), 0);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(Entries(m_out), before);
    }
    m_setCancelCheck(nullptr);

    const bool forced = NamedTemporariesCanBeForced();
    struct Case {
        const char* way;
        bool named;
    } cases[] = {{"killed", false}, {"cancelled", false}, {"cancelled", true}};
    for (const Case& c : cases) {
        if (c.named && !forced) {
            ADD_FAILURE() << "this host cannot refuse O_TMPFILE to a child (seccomp)";
            continue;
        }
        for (const char* target : {"kept.txt", "new.txt"}) {
            SCOPED_TRACE(std::string(c.way) + (c.named ? " (named temporary) " : " ") + target);
            Copy copy = StartCopy("big.bin", m_out / target, c.named);
            ASSERT_TRUE(Inside(copy)) << "the copy ended before its first chunk";
            if (std::string(c.way) == "killed")
                ASSERT_EQ(::kill(copy.pid, SIGKILL), 0);
            else
                Say(copy, 'c');
            int status = End(copy);
            if (std::string(c.way) == "killed")
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            else
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(Entries(m_out), before);
        }
    }
}

// Where the file system takes no unnamed file, a killed copy's temporary has a
// name; the next copy into that folder removes it, and no temporary of a copy
// still running, whatever its age.
TEST_F(ShellLibraryCopyTest, TheNextCopyRemovesTheTemporaryOfAKilledOne)
{
    if (!NamedTemporariesCanBeForced())
        GTEST_SKIP() << "this host cannot refuse O_TMPFILE to a child (seccomp)";
    const std::vector<std::string> before = Entries(m_out);
    Copy killed = StartCopy("big.bin", m_out / "kept.txt", true);
    ASSERT_TRUE(Inside(killed));
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    End(killed);
    std::vector<std::string> left = Entries(m_out);
    ASSERT_EQ(left.size(), before.size() + 1);
    EXPECT_EQ(left[0].rfind(".knshell32-" + std::to_string(killed.pid) + "-", 0), 0u) << left[0];

    // A copy that runs on meanwhile, in a file system of the same kind; and one
    // whose pid is not seen here (another pid namespace), which holds its lock.
    Copy running = StartCopy("Docs/report.txt", m_out / "running.txt", true);
    ASSERT_TRUE(Inside(running));
    const std::string unseen = ".knshell32-" + std::to_string(killed.pid) + "-7.tmp";
    int held = ::open((m_out / unseen).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The next copy, in this process (unnamed), and one of the other kind.
    BstrHolder a("Weekly"), s("1"), f("top.txt"), t((m_out / "next.txt").string());
    EXPECT_EQ(m_copy(a.Get(), s.Get(), f.Get(), t.Get()), 1);
    std::vector<std::string> after = Entries(m_out);
    ::close(held);
    ASSERT_EQ(after.size(), before.size() + 3) << "the killed copy's temporary is left, or a running one's is gone";
    auto holds = [&](const std::string& start) {
        auto named = [&](const std::string& e) { return e.rfind(start, 0) == 0; };
        return std::any_of(after.begin(), after.end(), named);
    };
    EXPECT_TRUE(holds(unseen + "="));
    EXPECT_TRUE(holds(".knshell32-" + std::to_string(running.pid) + "-"));
    ::unlink((m_out / unseen).c_str());
    EXPECT_EQ(Read(m_out / "next.txt"), "12345");

    Say(running, 'g');
    int status = End(running);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Read(m_out / "running.txt"), "report");
    std::vector<std::string> expected = before;
    expected.push_back("next.txt=12345");
    expected.push_back("running.txt=report");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(m_out), expected);
}

// The change a test makes to the file being copied, at a given chunk of the copy.
std::function<void()> g_change;
int g_changeAt = -1;

int ChangeAtItsChunk()
{
    if (g_changeAt >= 0 && g_changeAt-- == 0 && g_change)
        g_change();
    return 0;
}

// A copy is the file as it was opened, whole, or nothing: a source cut short,
// grown or rewritten in place while it is copied (with holes in it or not)
// fails with ESTALE, and TEMPFILE stays as it was. The change is made from the
// copy's own check between chunks, at the share of the copy the case names.
TEST_F(ShellLibraryCopyTest, ACopyOfAFileThatChangesMeanwhileIsNeverMade)
{
    constexpr off_t kMiB = 1 << 20;
    const std::filesystem::path source = m_archives / "Weekly/1/changing.bin";
    struct Case {
        const char* change;
        bool sparse;   // 1 MiB data, 2 MiB hole, 1 MiB data; else 4 MiB of data
        int atChunk;   // of the 64 KiB chunks of data
        std::function<void(int fd)> make;
    } cases[] = {
        {"cut to half at 60 %", false, 38, [](int fd) { ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0); }},
        {"cut to half at 95 %", false, 60, [](int fd) { ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0); }},
        {"rewritten in place at 50 %", false, 32,
         [](int fd) { ASSERT_EQ(::pwrite(fd, "new bytes", 9, 0), 9); }},
        {"rewritten in place at 90 %", false, 57,
         [](int fd) { ASSERT_EQ(::pwrite(fd, "new bytes", 9, 3 * kMiB), 9); }},
        {"grown at 50 %", false, 32, [](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, 4 * kMiB), 4); }},
        // As touch -r, cp -p, rsync -t and tar do: the modification time put back.
        {"rewritten in place, its times put back", false, 32, [](int fd) {
             ASSERT_EQ(::pwrite(fd, "new bytes", 9, 3 * kMiB), 9);
             const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::futimens(fd, old), 0);
         }},
        {"rewritten at once, its times put back", false, 0, [](int fd) {
             ASSERT_EQ(::pwrite(fd, "new bytes", 9, 3 * kMiB), 9);
             const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::futimens(fd, old), 0);
         }},
        // The same size, and a time of the same second: only the nanoseconds tell.
        {"rewritten in place, its time a nanosecond on", false, 32, [](int fd) {
             ASSERT_EQ(::pwrite(fd, "new bytes", 9, 3 * kMiB), 9);
             const timespec later[2] = {{1000000000, 0}, {1000000000, 1}};
             ASSERT_EQ(::futimens(fd, later), 0);
         }},
        {"cut in its hole", true, 15, [](int fd) { ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0); }},
        {"written into its hole, behind the copy", true, 20,
         [](int fd) { ASSERT_EQ(::pwrite(fd, "new bytes", 9, 2 * kMiB), 9); }},
        {"cut and grown back to its size", true, 20, [](int fd) {
             ASSERT_EQ(::ftruncate(fd, 0), 0);
             ASSERT_EQ(::ftruncate(fd, 4 * kMiB), 0);
         }},
    };
    const std::vector<std::string> before = Entries(m_out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        std::filesystem::remove(source);
        int fd = ::open(source.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string mib(kMiB, 'a');
        for (off_t at = 0; at < 4 * kMiB; at += kMiB) {
            if (!c.sparse || at == 0 || at == 3 * kMiB) {
                ASSERT_EQ(::pwrite(fd, mib.data(), mib.size(), at), ssize_t(kMiB));
            }
        }
        ASSERT_EQ(::ftruncate(fd, 4 * kMiB), 0);
        // An old time: any change after the open shows, however coarse the clock.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::futimens(fd, old), 0);
        g_change = [&] { c.make(fd); };
        g_changeAt = c.atChunk;
        m_setCancelCheck(&ChangeAtItsChunk);
        BstrHolder a("Weekly"), sl("1"), f("changing.bin"), t((m_out / "kept.txt").string());
        errno = 0;
        EXPECT_EQ(m_copy(a.Get(), sl.Get(), f.Get(), t.Get()), 0);
        EXPECT_EQ(errno, ESTALE);
        EXPECT_LT(g_changeAt, 0) << "the copy ended before the change";
        EXPECT_EQ(Entries(m_out), before);
        m_setCancelCheck(nullptr);
        ::close(fd);
    }
    // Unchanged, the same file is copied whole, its hole kept.
    BstrHolder a("Weekly"), sl("1"), f("changing.bin"), t((m_out / "kept.txt").string());
    ASSERT_EQ(m_copy(a.Get(), sl.Get(), f.Get(), t.Get()), 1);
    EXPECT_EQ(Read(m_out / "kept.txt"), Read(source));
    struct stat st {};
    ASSERT_EQ(::stat((m_out / "kept.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 * kMiB);
    EXPECT_LE(st.st_blocks * 512, 2 * kMiB + 64 * 1024);
}

// A folder of another user's files (a TMPDIR of mode 1777) holds the names a
// copy of this pid would have used before: `.knshell32-<pid>-0.tmp` to `-15.tmp`.
// They take nothing from a copy, on either road: its own names cannot be guessed.
void HoldNamesOf(pid_t pid, const std::filesystem::path& folder)
{
    for (int n = 0; n < 16; ++n) {
        const std::string name = (folder / (".knshell32-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp"));
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::fchown(fd, 65534, 65534) != 0)
            ::_exit(5);
        ::close(fd);
    }
}

TEST_F(ShellLibraryCopyTest, NamesAnotherUserHoldsTakeNothingFromACopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    ASSERT_EQ(::chmod(m_out.c_str(), 01777), 0);
    const std::filesystem::path elsewhere = m_dir.Path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The unnamed file's road: an existing TEMPFILE is replaced through a temporary name.
    HoldNamesOf(::getpid(), m_out);
    const std::vector<std::string> held = Entries(m_out);
    for (const char* target : {"kept.txt", "new.txt"}) {
        SCOPED_TRACE(target);
        BstrHolder a("Weekly"), s("1"), f("top.txt"), t((m_out / target).string());
        errno = 0;
        EXPECT_EQ(m_copy(a.Get(), s.Get(), f.Get(), t.Get()), 1) << std::strerror(errno);
        EXPECT_EQ(Read(m_out / target), "12345");
    }
    // The named road, in a child whose file systems take no unnamed file.
    if (!NamedTemporariesCanBeForced()) {
        ADD_FAILURE() << "this host cannot refuse O_TMPFILE to a child (seccomp)";
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!RefuseUnnamedFiles())
            ::_exit(3);
        HoldNamesOf(::getpid(), m_out);
        BstrHolder a("Weekly"), s("1"), f("Docs/report.txt");
        BstrHolder kept((m_out / "kept.txt").string()), fresh((m_out / "named.txt").string());
        ::_exit(m_copy(a.Get(), s.Get(), f.Get(), kept.Get()) && m_copy(a.Get(), s.Get(), f.Get(), fresh.Get()) ? 0
                                                                                                                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Read(m_out / "kept.txt"), "report");
    EXPECT_EQ(Read(m_out / "named.txt"), "report");
    // The other user's files are as they were; no temporary of the copies is left.
    size_t others = 0, temporaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_out)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        others += st.st_uid == 65534;
        temporaries += st.st_uid != 65534 && e.path().filename().string().rfind(".knshell32-", 0) == 0;
    }
    EXPECT_EQ(others, 32u);
    EXPECT_EQ(temporaries, 0u);
}

// A pid that was a process of ours and is no more.
pid_t DeadPid()
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The clean-up removes only the caller's own left temporaries: one of a dead
// pid, unlocked and writable for the caller, stays when it is another user's,
// whichever of the two is root. The caller's own goes, in the new names' form
// as in the old.
TEST_F(ShellLibraryCopyTest, TheCleanUpRemovesOnlyTheCallersOwnTemporaries)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    // The archive folder must be open to the other user too.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    const pid_t dead = DeadPid();
    auto left = [&](int n) { return ".knshell32-" + std::to_string(dead) + "-" + std::to_string(n) + ".tmp"; };
    const std::string ownNew = ".knshell32-" + std::to_string(dead) + "-0123456789abcdef.tmp";
    struct Case {
        const char* who;
        uid_t copier;  // the copy runs as this user
        uid_t other;
    } cases[] = {{"root copies beside nobody's", 0, 65534}, {"nobody copies beside root's", 65534, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const std::filesystem::path folder = m_dir.Path() / ("shared-" + std::to_string(c.copier));
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.copier, c.copier), 0);
        // Writable for anyone: only the owner check keeps it from being taken.
        for (const auto& [name, owner] : std::vector<std::pair<std::string, uid_t>>{
                 {left(0), c.other}, {left(1), c.copier}, {ownNew, c.copier}}) {
            int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchmod(fd, 0666), 0);
            ASSERT_EQ(::fchown(fd, owner, owner), 0);
            ::close(fd);
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(c.copier, c.copier, c.copier) != 0 || ::setresuid(c.copier, c.copier, c.copier) != 0)
                ::_exit(3);
            BstrHolder a("Weekly"), s("1"), f("top.txt"), t((folder / "copy.txt").string());
            ::_exit(m_copy(a.Get(), s.Get(), f.Get(), t.Get()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(Read(folder / "copy.txt"), "12345");
        EXPECT_TRUE(std::filesystem::exists(folder / left(0))) << "another user's file was removed";
        EXPECT_FALSE(std::filesystem::exists(folder / left(1))) << "the caller's own old-form temporary is left";
        EXPECT_FALSE(std::filesystem::exists(folder / ownNew)) << "the caller's own temporary is left";
    }
}

// A named temporary loses its name before its lock: a copy that stops is held
// at the unlink of its temporary (ptrace), and its lock must still be held
// there; were it let go first, another copy's clean-up could take the file for
// a dead one's in between.
TEST_F(ShellLibraryCopyTest, ANamedTemporaryLosesItsNameBeforeItsLock)
{
    if (!NamedTemporariesCanBeForced())
        GTEST_SKIP() << "this host cannot refuse O_TMPFILE to a child (seccomp)";
    Copy copy = StartCopy("big.bin", m_out / "new.txt", true);
    ASSERT_TRUE(Inside(copy));
    testsupport::SyscallHold hold;
    ASSERT_TRUE(hold.Attach(copy.pid)) << std::strerror(errno);
    Say(copy, 'c');
    std::string name;
    ASSERT_TRUE(hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
        if (call.nr != SYS_unlinkat)
            return false;
        name = hold.String(call.args[1]);
        return name.rfind(".knshell32-", 0) == 0;
    })) << "the stopped copy never removed its temporary";
    int fd = ::open((m_out / name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    errno = 0;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is let go while the name is still there";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    hold.Release();
    int status = End(copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(std::filesystem::exists(m_out / name));
}

// The names of a copy's temporaries cannot be guessed, so that another user of a
// shared folder cannot take them first and block every copy: on both roads (a
// file system without unnamed files, and an existing TEMPFILE replaced through
// a temporary name) the 64 random bits of each name differ from every other
// name's in many places (a constant or a count would not).
TEST_F(ShellLibraryCopyTest, TheNamesOfTheTemporariesCannotBeGuessed)
{
    if (!NamedTemporariesCanBeForced())
        GTEST_SKIP() << "this host cannot refuse O_TMPFILE to a child (seccomp)";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m_out.c_str(), IN_CREATE), 0);
    constexpr int kCopies = 12;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!RefuseUnnamedFiles())
            ::_exit(3);
        for (int i = 0; i < kCopies; ++i) {
            BstrHolder a("Weekly"), s("1"), f("top.txt"), t((m_out / ("named-" + std::to_string(i))).string());
            if (!m_copy(a.Get(), s.Get(), f.Get(), t.Get()))
                ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < kCopies; ++i) {
        BstrHolder a("Weekly"), s("1"), f("top.txt"), t((m_out / "kept.txt").string());
        ASSERT_EQ(m_copy(a.Get(), s.Get(), f.Get(), t.Get()), 1);
    }
    // The random part of each temporary made, by the process that made it.
    std::map<pid_t, std::vector<uint64_t>> bits;
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            const std::string name = event->len ? event->name : "";
            unsigned long owner = 0;
            char hex[17] = {};
            if (std::sscanf(name.c_str(), ".knshell32-%lu-%16[0-9a-f].tmp", &owner, hex) == 2 && std::strlen(hex) == 16)
                bits[pid_t(owner)].push_back(std::strtoull(hex, nullptr, 16));
        }
    }
    ::close(watch);
    ASSERT_EQ(bits.size(), 2u) << "temporaries of both roads";
    EXPECT_EQ(bits[pid].size(), size_t(kCopies)) << "the named road";
    EXPECT_EQ(bits[::getpid()].size(), size_t(kCopies)) << "an existing TEMPFILE replaced";
    for (const auto& [owner, made] : bits) {
        SCOPED_TRACE(owner == pid ? "named road" : "replacing road");
        for (size_t i = 0; i < made.size(); ++i)
            for (size_t j = i + 1; j < made.size(); ++j)
                EXPECT_GE(__builtin_popcountll(made[i] ^ made[j]), 8)
                    << std::hex << made[i] << " and " << made[j] << " are alike";
    }
}

#if defined(__x86_64__)
// A copy whose folder cannot be synced once TEMPFILE has its name is a copy
// that failed (with the sync's error): the name may not last a power cut. The
// copy runs in a child whose sync of the folder is made to fail (ptrace).
TEST_F(ShellLibraryCopyTest, ACopyWhoseFolderCannotBeSyncedFails)
{
    int inside[2], letGo[2];
    ASSERT_EQ(::pipe2(inside, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(letGo, O_CLOEXEC), 0);
    const std::filesystem::path target = m_out / "new.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(inside[0]);
        ::close(letGo[1]);
        g_inside = inside[1];
        g_letGo = letGo[0];
        m_setCancelCheck(&InsideThenAsTheParentSays);
        BstrHolder a("Weekly"), s("1"), f("top.txt"), t(target.string());
        errno = 0;
        const bool copied = m_copy(a.Get(), s.Get(), f.Get(), t.Get()) != 0;
        ::_exit(copied ? 0 : errno == EIO ? 10 : 11);
    }
    ::close(inside[1]);
    ::close(letGo[0]);
    char c = 0;
    ASSERT_EQ(::read(inside[0], &c, 1), 1) << "the copy never began";
    {
        testsupport::SyscallHold hold;
        ASSERT_TRUE(hold.Attach(pid)) << std::strerror(errno);
        ASSERT_EQ(::write(letGo[1], "g", 1), 1);
        ASSERT_TRUE(hold.RunUntil([&](const testsupport::SyscallHold::Call& call) {
            return call.nr == SYS_fsync && hold.FdPath(call.args[0]) == m_out.string();
        })) << "the copy never synced its folder";
        ASSERT_TRUE(hold.FailCall(EIO));
        hold.Release();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << "status " << status << " (0: reported made)";
    ::close(inside[0]);
    ::close(letGo[1]);
}
#endif

// A level of the deep walk whose folder was closed is opened again through ".."
// of the child just walked, and taken only when it is still the same folder.
// Here the child is moved elsewhere while the walk is below it: its ".." is
// then another folder holding a "z" of its own, which must not be counted. The
// walk is held at the open of its deepest folder (a permission event of
// fanotify) while the test moves folders.
TEST_F(ShellLibraryTest, AFolderMovedDuringTheWalkIsNeverTakenForAnother)
{
    constexpr int kLevels = 40;  // below "k": more than the 32 levels the walk keeps open
    struct Case {
        const char* change;
        uint64_t files, bytes;
        std::string failures;  // the row's fourth text
    } cases[] = {
        // k stays: reached again by name, and its own z counted.
        {"the child moved", kLevels + 2, kLevels + 7 + 3, ""},
        // k itself replaced by another folder: named as gone, nothing of the other counted.
        {"the child moved and its parent replaced", kLevels + 1, kLevels + 7,
         std::to_string(ESTALE) + " k" + std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        const std::filesystem::path slice = m_archives / "Moving" / "1";
        const std::filesystem::path elsewhere = m_dir.Path() / "elsewhere";
        std::filesystem::remove_all(slice.parent_path());
        std::filesystem::remove_all(elsewhere);
        std::filesystem::remove_all(m_dir.Path() / "old-k");
        Write("Moving/1/k/z/z.txt", "abc");
        std::string deep = "Moving/1/k";
        for (int i = 0; i < kLevels; ++i) {
            deep += "/d";
            Write(deep + "/z/f", "x");  // a second folder after "d": each level is opened again
        }
        Write(deep + "/bottom.txt", "1234567");
        std::filesystem::create_directories(elsewhere / "z");
        std::ofstream(elsewhere / "z" / "big.txt") << std::string(100, 'b');

        int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (group < 0)
            GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN: " << std::strerror(errno);
        const std::string bottom = (m_archives / deep).string();
        if (::fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, bottom.c_str()) != 0) {
            int error = errno;
            ::close(group);
            GTEST_SKIP() << "no fanotify permission events on this host: " << std::strerror(error);
        }
        bool replace = c.failures.size() != 0;
        std::atomic<bool> moved{false};
        std::thread mover([&] {
            pollfd p{group, POLLIN, 0};
            fanotify_event_metadata event{};
            if (::poll(&p, 1, 60000) != 1 || ::read(group, &event, sizeof event) < ssize_t(sizeof event))
                return;
            std::error_code ec;
            std::filesystem::rename(slice / "k" / "d", elsewhere / "d", ec);
            if (!ec && replace) {
                std::filesystem::rename(slice / "k", m_dir.Path() / "old-k", ec);
                std::filesystem::create_directories(slice / "k" / "z");
                std::ofstream(slice / "k" / "z" / "other.txt") << std::string(50, 'o');
            }
            moved = !ec;
            fanotify_response allow{event.fd, FAN_ALLOW};
            (void)!::write(group, &allow, sizeof allow);
            ::close(event.fd);
        });
        BstrHolder archive("Moving");
        uint32_t count = 0;
        BrowseRecord* slices = m_slices(archive.Get(), &count);
        mover.join();
        ::close(group);
        ASSERT_TRUE(moved) << "the walk never opened its deepest folder";
        ASSERT_NE(slices, nullptr);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(slices[0].number64[2], c.files);
        EXPECT_EQ(slices[0].number64[0], c.bytes);
        EXPECT_EQ(slices[0].text[3] ? Text(slices[0].text[3]) : "", c.failures);
        knshell32::FreeBrowseRecords(slices);
    }
}

} // namespace
