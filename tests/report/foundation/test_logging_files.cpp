// The log files and the options file, seen from a fresh process: this test program
// starts itself with a prepared environment, and the child writes a few entries from a
// static initialiser (options are read once, at start-up) and exits before any test runs.
#include "Logging.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildSwitch = "VSO_LOGTEST_CHILD";
const char* const kMessages[] = {"child vso_obj F", "child vso_obj T", "child vso_report F"};

int RunChildIfAsked()
{
    if (!std::getenv(kChildSwitch))
        return 0;
    WriteLogEntry(".\\report\\CBaseNode.cpp", 10, "CBaseNode::saveToFile", "", "vso_obj", DBG_FATAL, "%s",
                  kMessages[0]);
    WriteLogEntry(".\\report\\CBaseNode.cpp", 11, "CBaseNode::saveToFile", "", "vso_obj", DBG_TRACE, "%s",
                  kMessages[1]);
    WriteLogEntry(".\\report\\CReporter.cpp", 20, "CReporter::Send", "", "vso_report", DBG_FATAL, "%s",
                  kMessages[2]);
    std::exit(0);
}
[[maybe_unused]] const int g_childDone = RunChildIfAsked();

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("vso_logfiles") {}
};

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct ChildRun {
    pid_t pid = -1;
    int status = -1;
    std::string out;
    std::string err;
};

// Starts this program as a child; `env` replaces every VSO_*, XDG_* and HOME variable.
ChildRun RunChild(const std::map<std::string, std::optional<std::string>>& env)
{
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        if (var.rfind("VSO_", 0) == 0 || var.rfind("XDG_", 0) == 0 || var.rfind("HOME=", 0) == 0)
            continue;
        vars.push_back(var);
    }
    vars.push_back(std::string(kChildSwitch) + "=1");
    for (const auto& [name, value] : env)
        if (value)
            vars.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    // Standard error to a file, read once the child has ended.
    char errName[] = "/tmp/vso_logfiles_err_XXXXXX";
    Fd errFile(mkostemp(errName, O_CLOEXEC));
    if (errFile.Get() < 0)
        throw std::runtime_error("mkostemp failed");
    unlink(errName);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFile.Get(), STDERR_FILENO);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    ChildRun run;
    const int rc = posix_spawn(&run.pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed");
    writeEnd.Reset();

    // A child that hangs is killed after a while; its status then tells.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{readEnd.Get(), POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            kill(run.pid, SIGKILL);
            break;
        }
        const ssize_t n = read(readEnd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    while (waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    for (off_t at = 0;;) {
        const ssize_t n = pread(errFile.Get(), buf, sizeof buf, at);
        if (n <= 0)
            break;
        run.err.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return run;
}

// How many lines of `text` hold `part`.
int LinesWith(const std::string& text, const std::string& part)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// The child's messages found in a text of log lines, in order.
std::vector<std::string> Messages(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        for (const char* m : kMessages)
            if (line.size() >= std::strlen(m) && line.compare(line.size() - std::strlen(m), std::string::npos, m) == 0)
                found.push_back(m);
    return found;
}

std::vector<std::string> All() { return {kMessages[0], kMessages[1], kMessages[2]}; }

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(SysDir());
    }
    fs::path SysDir() const { return m_dir.Path() / "sys"; }
    fs::path SysLog() const { return SysDir() / "vessora.log"; }
    fs::path DataDir() const { return m_dir.Path() / "data" / "deep"; }
    fs::path UserLog() const { return DataDir() / "Vessora" / "vessora.log"; }

    std::map<std::string, std::optional<std::string>> Env() const
    {
        return {{"VSO_SYSTEM_LOG_DIR", SysDir().string()},
                {"XDG_DATA_HOME", DataDir().string()},
                {"HOME", (m_dir.Path() / "home").string()}};
    }

    static void ExpectClean(const ChildRun& run)
    {
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
    }

    TempDir m_dir;
};

TEST_F(LogFilesTest, BothLogsGetEveryLineAndAppend)
{
    const ChildRun first = RunChild(Env());
    ExpectClean(first);
    const ChildRun second = RunChild(Env());
    ExpectClean(second);

    // Standard output carries the lines and nothing else.
    EXPECT_EQ(Messages(first.out), All());
    std::istringstream lines(first.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_NE(line.find(":" + std::to_string(first.pid) + ":"), std::string::npos) << line;
    }
    EXPECT_EQ(count, 3);

    EXPECT_EQ(ReadFile(SysLog()), first.out + second.out);
    EXPECT_EQ(ReadFile(UserLog()), first.out + second.out);

    struct stat st {};
    ASSERT_EQ(stat(UserLog().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(stat(SysLog().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << st.st_mode;
}

// A log that ends in part of a line (an earlier run stopped by a full disk, or
// killed mid-write) gets that line marked as cut; the next line starts on its own.
TEST_F(LogFilesTest, APartLineLeftInALogIsMarkedAndNotContinued)
{
    fs::create_directories(UserLog().parent_path());
    WriteFile(SysLog(), "12:00:00.000 F  /vso_report:1:1/ {Send @ CReporter.cpp:20} whole\n12:00:00.001 F  /vso_rep");
    WriteFile(UserLog(), "");
    const ChildRun run = RunChild(Env());
    ExpectClean(run);
    EXPECT_EQ(ReadFile(SysLog()), "12:00:00.000 F  /vso_report:1:1/ {Send @ CReporter.cpp:20} whole\n"
                                  "12:00:00.001 F  /vso_rep [cut]\n" + run.out);
    EXPECT_EQ(ReadFile(UserLog()), run.out) << "an empty log is written as it is";
}

TEST_F(LogFilesTest, SymbolicLinksAtTheLogPathsAreNotFollowed)
{
    const fs::path victim = m_dir.Path() / "victim";
    WriteFile(victim, "keep\n");
    fs::create_symlink(victim, SysLog());
    fs::create_directories(UserLog().parent_path());
    fs::create_symlink(victim, UserLog());

    const ChildRun run = RunChild(Env());
    ExpectClean(run);
    EXPECT_EQ(ReadFile(victim), "keep\n");
    EXPECT_TRUE(fs::is_symlink(SysLog()));
    EXPECT_TRUE(fs::is_symlink(UserLog()));
    EXPECT_EQ(Messages(run.out), All());
}

// Whatever sits at a log path that is no regular file neither stalls the program nor
// takes its lines: it is named once in the other outputs and left alone.
TEST_F(LogFilesTest, NoRegularFileAtALogPathIsSkipped)
{
    enum class Kind { Fifo, FifoWithReader, Device, Directory };
    const struct {
        const char* name;
        Kind kind;
        bool systemLog;  // else the per-user log
    } cases[] = {
        {"FIFO at the system log", Kind::Fifo, true},
        {"FIFO at the per-user log", Kind::Fifo, false},
        {"FIFO someone reads, at the per-user log", Kind::FifoWithReader, false},
        {"device at the system log", Kind::Device, true},
        {"folder at the per-user log", Kind::Directory, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Kind::Device && geteuid() != 0) {
            RecordProperty("skipped_case", c.name);  // making a device node needs root
            continue;
        }
        TempDir dir;
        auto env = Env();
        const fs::path sysDir = dir.Path() / "sys";
        const fs::path dataDir = dir.Path() / "data";
        fs::create_directories(sysDir);
        fs::create_directories(dataDir / "Vessora");
        env["VSO_SYSTEM_LOG_DIR"] = sysDir.string();
        env["XDG_DATA_HOME"] = dataDir.string();
        const fs::path sysLog = sysDir / "vessora.log";
        const fs::path userLog = dataDir / "Vessora" / "vessora.log";
        const fs::path odd = c.systemLog ? sysLog : userLog;
        const fs::path other = c.systemLog ? userLog : sysLog;
        int readerFd = -1;
        switch (c.kind) {
        case Kind::Fifo: ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0); break;
        case Kind::FifoWithReader:
            ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
            readerFd = open(odd.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(readerFd, 0);
            break;
        case Kind::Device: ASSERT_EQ(mknod(odd.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); break;  // a null device
        case Kind::Directory: fs::create_directories(odd); break;
        }
        const Fd reader(readerFd);

        const ChildRun run = RunChild(env);
        ExpectClean(run);
        EXPECT_EQ(Messages(run.out), All());
        EXPECT_EQ(Messages(ReadFile(other)), All());
        const std::string notice = "Log file '" + odd.string() + "' is not a regular file";
        const size_t at = run.out.find(notice);
        EXPECT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(notice, at + 1), std::string::npos) << "named once only";
        if (reader.Get() >= 0) {
            char buf[64];
            EXPECT_LE(read(reader.Get(), buf, sizeof buf), 0) << "nothing went into the FIFO";
        }
    }
}

// A system log folder that is not there is not made: the log is left out and named
// once, on standard error and in the per-user log.
TEST_F(LogFilesTest, MissingSystemLogFolderIsSkippedAndNamed)
{
    auto env = Env();
    const fs::path missing = m_dir.Path() / "missing";
    env["VSO_SYSTEM_LOG_DIR"] = missing.string();
    const ChildRun run = RunChild(env);
    ExpectClean(run);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(Messages(ReadFile(UserLog())), All());
    EXPECT_EQ(Messages(run.out), All());
    const std::string notice =
        "Log file '" + (missing / "vessora.log").string() + "' cannot be written: its folder does not exist.";
    EXPECT_EQ(LinesWith(run.err, notice), 1) << run.err;
    EXPECT_EQ(LinesWith(run.err, "Log file"), 1) << run.err;
    EXPECT_EQ(LinesWith(ReadFile(UserLog()), notice), 1);
}

// Rules that do not work as written are each named once, on standard error and in
// the log, even where the rules silence that log line; they work as the rules
// say: an unknown kind never matches, an unknown level lets its entries pass,
// blanks belong to the pattern and level, text that is no rule ends the rules.
TEST_F(LogFilesTest, RulesThatDoNotWorkAsWrittenAreNamedOnce)
{
    const std::vector<std::string> all = All();
    const std::vector<std::string> reportOnly = {kMessages[2]};
    const struct {
        const char* name;
        const char* rules;
        std::vector<std::string> notices;  // each on one line of standard error and of the log
        std::vector<std::string> expected;
    } cases[] = {
        {"good rules: nothing said", "t:vso_obj=DBG_NONE;f:*CReporter.cpp=DBG_FATAL;", {}, reportOnly},
        {"unknown level", "t:vso_obj=BOGUS;",
         {"Log rule 't:vso_obj=BOGUS' (from VSO_LOGGING_OPTS) does not work as written: its level 'BOGUS' is none of"},
         all},
        {"unknown kind", "x:vso_obj=DBG_NONE;t:vso_report=DBG_NONE;",
         {"Log rule 'x:vso_obj=DBG_NONE' (from VSO_LOGGING_OPTS) does not work as written: its kind 'x' is none of"},
         {kMessages[0], kMessages[1]}},
        {"no kind", ":vso_obj=DBG_NONE;", {"Log rule ':vso_obj=DBG_NONE' (from VSO_LOGGING_OPTS) does not work as "
                                           "written: it has no kind, so it never matches."},
         all},
        {"blanks around =", "t:vso_obj = DBG_NONE;",
         {"Log rule 't:vso_obj = DBG_NONE' (from VSO_LOGGING_OPTS) does not work as written: blanks around '='"}, all},
        {"line end before the end", "t:vso_obj=DBG_NONE\n",
         {"Log rule 't:vso_obj=DBG_NONE\\n' (from VSO_LOGGING_OPTS) does not work as written: blanks around '='"},
         all},
        {"text that is no rule", "t:vso_obj=DBG_NONE;oops",
         {"Log options text 'oops' (from VSO_LOGGING_OPTS) is no rule (kind:pattern=LEVEL;); it is not used."},
         reportOnly},
        // A ';' inside the kind word: the rule runs from the last rule's end to its ':'.
        {"a stray ';' joins two rules", "t:vso_obj=DBG_NONE;oops;t:vso_report=DBG_NONE;",
         {"Log rule 'oops;t:vso_report=DBG_NONE' (from VSO_LOGGING_OPTS) does not work as written: its kind 'oops;t'"},
         reportOnly},
        {"said though the rules silence the log", "t:*=DBG_NONE;x:a=DBG_NONE;",
         {"Log rule 'x:a=DBG_NONE' (from VSO_LOGGING_OPTS) does not work as written: its kind 'x'"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(SysLog());
        auto env = Env();
        env["VSO_LOGGING_OPTS"] = std::string(c.rules);
        const ChildRun run = RunChild(env);
        ExpectClean(run);
        EXPECT_EQ(Messages(run.out), c.expected);
        const std::string log = ReadFile(SysLog());
        EXPECT_EQ(Messages(log), c.expected);
        for (const std::string& notice : c.notices) {
            EXPECT_EQ(LinesWith(run.err, notice), 1) << run.err;
            EXPECT_EQ(LinesWith(log, notice), 1) << log;
        }
        EXPECT_EQ(LinesWith(run.err, "Log "), static_cast<int>(c.notices.size())) << run.err;
    }
}

TEST_F(LogFilesTest, UnusablePerUserFolderGivesNoPerUserLog)
{
    const fs::path blocker = m_dir.Path() / "blocker";
    WriteFile(blocker, "file, not folder\n");
    const bool rootLogExisted = fs::exists("/vessora.log");
    const struct {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
    } cases[] = {
        {"data folder is a file", blocker.string(), blocker.string()},
        {"relative data folder, home is a file", std::string("relative/data"), blocker.string()},
        {"data folder below a file", (blocker / "sub").string(), blocker.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(SysLog());
        auto env = Env();
        env["XDG_DATA_HOME"] = c.xdg;
        env["HOME"] = c.home;
        const ChildRun run = RunChild(env);
        ExpectClean(run);
        EXPECT_EQ(Messages(ReadFile(SysLog())), All());
        EXPECT_EQ(Messages(run.out), All());
        EXPECT_EQ(ReadFile(blocker), "file, not folder\n");
        EXPECT_FALSE(fs::exists("relative"));
        if (!rootLogExisted) {
            EXPECT_FALSE(fs::exists("/vessora.log"));
        }
    }
}

// Root's logs go only into folders that nobody else could have chosen (the
// registry store's rule): a folder of another user's, one reached through their
// link, one others may write is passed over with one line on standard error,
// and the other outputs keep every line.
TEST_F(LogFilesTest, RootsLogsGoOnlyIntoFoldersNobodyElseChose)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folders need root";
    // Nobody may pass through the test's folder to make theirs.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    const fs::path others = m_dir.Path() / "others";
    fs::create_directories(others);
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    const std::string o = others.string();
    // Made by that user: their data folder, whose Vessora is their link to a folder
    // of theirs, and a log folder of theirs.
    const std::string make = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"mkdir '" + o +
                             "/data' '" + o + "/chosen' '" + o + "/sys' && ln -s ../chosen '" + o + "/data/Vessora'\"";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const fs::path open = m_dir.Path() / "open";
    fs::create_directories(open);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string ownedBy = " is owned by user 65534, neither root nor the running user";

    const struct {
        const char* name;
        fs::path sysDir, dataDir;
        fs::path refusedLog;  // the log that gets no line
        std::string why;
        fs::path written;  // the log that gets every line
    } cases[] = {
        {"per-user folder another user's link", SysDir(), others / "data", others / "data" / "Vessora" / "vessora.log",
         "the folder " + o + ownedBy, SysLog()},
        {"per-user folder others may write", SysDir(), open, open / "Vessora" / "vessora.log",
         "others than its owner may write the folder " + open.string() + " (mode 0777)", SysLog()},
        {"system log folder another user's", others / "sys", DataDir(), others / "sys" / "vessora.log",
         "the folder " + o + ownedBy, UserLog()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(c.written);
        auto env = Env();
        env["VSO_SYSTEM_LOG_DIR"] = c.sysDir.string();
        env["XDG_DATA_HOME"] = c.dataDir.string();
        const ChildRun run = RunChild(env);
        ExpectClean(run);
        EXPECT_EQ(run.err, "Log file '" + c.refusedLog.string() + "' cannot be written: " + c.why + ".\n");
        EXPECT_EQ(Messages(ReadFile(c.written)), All());
        EXPECT_EQ(Messages(run.out), All());
        EXPECT_FALSE(fs::exists(c.refusedLog));
        EXPECT_FALSE(fs::exists(others / "chosen" / "vessora.log"));
        EXPECT_FALSE(fs::exists(open / "Vessora"));
    }
}

enum class OptsKind { None, File, Symlink, Fifo };

struct OptsCase {
    const char* name;
    OptsKind kind;
    const char* text;
    mode_t mode;
    bool otherOwner;
    const char* env;  // VSO_LOGGING_OPTS, null = unset
    std::vector<std::string> expected;
    const char* notice = nullptr;  // why the file is not used, on standard error and in the log once
};

TEST_F(LogFilesTest, OptionsFileOrEnvironment)
{
    const std::vector<std::string> all = All();
    const std::vector<std::string> reportOnly = {kMessages[2]};
    // A rule that would silence everything, padded past the options file's cap.
    const std::string oversized = "t:*=DBG_NONE;" + std::string(64 * 1024, ' ');
    const OptsCase cases[] = {
        {"neither: everything passes", OptsKind::None, "", 0, false, nullptr, all},
        {"environment without file", OptsKind::None, "", 0, false, "t:vso_obj=DBG_FATAL;",
         {kMessages[0], kMessages[2]}},
        {"file wins over environment", OptsKind::File, "t:vso_obj=DBG_NONE;", 0600, false, "t:*=DBG_NONE;",
         reportOnly},
        {"empty file counts as read", OptsKind::File, "", 0600, false, "t:*=DBG_NONE;", all},
        {"readable by others is fine", OptsKind::File, "t:*=DBG_NONE;", 0644, false, nullptr, {}},
        {"rules over several lines", OptsKind::File, "t:vso_obj=DBG_NONE;\nt:vso_report=DBG_NONE;\n", 0600, false,
         nullptr, {}},
        {"writable by others: ignored", OptsKind::File, "t:*=DBG_NONE;", 0666, false, "t:vso_obj=DBG_NONE;",
         reportOnly, "is not used: it is not trusted: group or others may write it; the rules of VSO_LOGGING_OPTS apply."},
        {"writable by others, no environment", OptsKind::File, "t:*=DBG_NONE;", 0666, false, nullptr, all,
         "is not used: it is not trusted: group or others may write it; no rules apply."},
        {"writable by group: ignored", OptsKind::File, "t:*=DBG_NONE;", 0620, false, "t:vso_obj=DBG_NONE;",
         reportOnly, "is not used: it is not trusted: group or others may write it"},
        {"owned by another user: ignored", OptsKind::File, "t:*=DBG_NONE;", 0600, true, "t:vso_obj=DBG_NONE;",
         reportOnly, "is not used: it is not trusted: it belongs to another user"},
        {"symbolic link: not followed", OptsKind::Symlink, "t:*=DBG_NONE;", 0600, false, "t:vso_obj=DBG_NONE;",
         reportOnly, "is not used: it is a symbolic link"},
        {"FIFO: not read, no hang", OptsKind::Fifo, "", 0600, false, "t:vso_obj=DBG_NONE;", reportOnly,
         "is not used: it is not a regular file"},
        {"larger than 64 KiB: not read", OptsKind::File, oversized.c_str(), 0600, false, "t:vso_obj=DBG_NONE;",
         reportOnly, "is not used: it is larger than 65536 bytes"},
    };
    for (const OptsCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) {
            RecordProperty("skipped_case", c.name);  // handing a file to another user needs root
            continue;
        }
        TempDir sys;
        const fs::path opts = sys.Path() / "vessora.log.opts";
        switch (c.kind) {
        case OptsKind::None: break;
        case OptsKind::File:
            WriteFile(opts, c.text);
            ASSERT_EQ(chmod(opts.c_str(), c.mode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(chown(opts.c_str(), 65534, 65534), 0);
            }
            break;
        case OptsKind::Symlink: {
            const fs::path real = sys.Path() / "real.opts";
            WriteFile(real, c.text);
            ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
            fs::create_symlink(real, opts);
            break;
        }
        case OptsKind::Fifo: ASSERT_EQ(mkfifo(opts.c_str(), c.mode), 0); break;
        }
        auto env = Env();
        env["VSO_SYSTEM_LOG_DIR"] = sys.Path().string();
        if (c.env)
            env["VSO_LOGGING_OPTS"] = std::string(c.env);
        const ChildRun run = RunChild(env);
        ExpectClean(run);
        EXPECT_EQ(Messages(run.out), c.expected);
        const std::string log = ReadFile(sys.Path() / "vessora.log");
        EXPECT_EQ(Messages(log), c.expected);
        if (c.notice) {
            const std::string notice = "Log options file '" + opts.string() + "' " + c.notice;
            EXPECT_EQ(LinesWith(run.err, notice), 1) << run.err;
            EXPECT_EQ(LinesWith(log, notice), 1) << log;
        }
        EXPECT_EQ(LinesWith(run.err, "Log "), c.notice ? 1 : 0) << run.err;
    }
}

// A log the running user may write but not read (mode 0200) gets its lines: the
// open for reading and writing is refused, the one for writing alone is not. Run
// as an ordinary user (nobody, when the test runs as root), to whom the mode applies.
TEST(LogWriteOnly, ALogTheUserMayOnlyWriteGetsItsLines)
{
    TempDir dir;
    const fs::path sysDir = dir.Path() / "sys";
    const fs::path userDir = dir.Path() / "user";
    const fs::path log = sysDir / "vessora.log";
    fs::create_directories(sysDir);
    fs::create_directories(userDir);
    WriteFile(log, "before\n");
    const bool root = geteuid() == 0;
    const uid_t user = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    for (const fs::path& p : {dir.Path(), sysDir, userDir, log})
        ASSERT_EQ(chown(p.c_str(), user, group), 0) << p;
    ASSERT_EQ(chmod(log.c_str(), 0200), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && (setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0))
            _exit(3);
        Logger* logger = Logger::Instance();
        logger->m_vecRules.clear();
        logger->m_iGlobalLevel = -1;
        logger->SetConsoleOutput(0);
        logger->SetLogDir(0, sysDir.c_str());
        logger->SetLogDir(1, userDir.c_str());
        WriteLogEntry(".\\report\\CReporter.cpp", 20, "CReporter::Send", "", "vso_report", DBG_FATAL, "%s", kMessages[2]);
        WriteLogEntry(".\\report\\CBaseNode.cpp", 10, "CBaseNode::saveToFile", "", "vso_obj", DBG_FATAL, "%s",
                      kMessages[0]);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(chmod(log.c_str(), 0600), 0);  // for reading it here, as an ordinary user too
    const std::string text = ReadFile(log);
    EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
    EXPECT_EQ(Messages(text), (std::vector<std::string>{kMessages[2], kMessages[0]})) << text;
    EXPECT_EQ(Messages(ReadFile(userDir / "vessora.log")), (std::vector<std::string>{kMessages[2], kMessages[0]}));
}

// In this process: the per-user folder is looked for again on each line until it is found.
TEST(LogUserFolder, RetriedUntilUsable)
{
    TempDir dir;
    Logger* logger = Logger::Instance();
    const Logger saved = *logger;
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;

    const fs::path blocker = dir.Path() / "blocker";
    WriteFile(blocker, "x");
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    logger->SetLogDir(1, "");
    EXPECT_STREQ(logger->GetLogFilePath(1), "");
    EXPECT_TRUE(logger->m_sUserLogDir.empty());

    const fs::path good = dir.Path() / "good";
    setenv("XDG_DATA_HOME", good.c_str(), 1);
    EXPECT_EQ(std::string(logger->GetLogFilePath(1)), (good / "Vessora" / "vessora.log").string());
    EXPECT_TRUE(fs::is_directory(good / "Vessora"));

    if (savedXdg)
        setenv("XDG_DATA_HOME", savedXdg->c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    *logger = saved;
}

} // namespace
