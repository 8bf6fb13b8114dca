// Child processes: real programs and small shell scripts written to a temp dir.
#include <gtest/gtest.h>

#include "platform/lasterror/LastError.h"
#include "platform/process/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The expected last-error values as plain numbers, so a change to a constant in the platform
// headers does not move the expectation with it.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorTimeout = 1460;

// A process that is gone or only a zombie no longer runs.
bool HasEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a stat file there is no such process any more.
    if (!std::getline(stat, line))
        return true;
    // The program name stands in parentheses and may contain ')' or blanks itself, so the last ')'
    // is searched. The state letter follows two characters later: in "1234 (sleep) Z" the
    // parenthesis is at 11 and the state at 13.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls /proc every 10 ms, for about ten seconds at most. This also works for processes that are
// not children of the test, which waitpid cannot wait for.
bool WaitUntilEnded(pid_t pid)
{
    for (int i = 0; i < 1000 && !HasEnded(pid); ++i)
        usleep(10000);
    // Asked once more, since the loop also ends when its tries run out.
    return HasEnded(pid);
}

// Gives each test a directory for its scripts, and checks after each one that no child process is
// left over.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "vso_process_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }

    void TearDown() override
    {
        // Every child must have been reaped by the code under test.
        int status;
        // -1 with ECHILD means there is no child at all. A result of 0 would mean one still runs,
        // and a pid that one had ended without being reaped.
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755)
    {
        std::string path = m_dir + "/" + name;
        // The stream is closed by the end of the statement; Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // Sets the mode exactly, whatever the umask; 0644 gives a script that cannot be executed.
        chmod(path.c_str(), mode);
        return path;
    }

    std::string m_dir;
};

struct ScriptCase {
    const char* name;
    const char* body;
    int exitCode;
    int termSignal;
    // A std::string and not a C string, because one case expects a zero byte inside the output.
    std::string output;
};

TEST_F(ProcessTest, ScriptEndsWithItsStatusAndOutput)
{
    // Only the low eight bits of a status survive: 265 - 256 = 9. A child ended by a signal has no
    // exit code, so it is reported as -1 with the signal beside it. "cat" ends at once because its
    // input is empty.
    const ScriptCase cases[] = {
        {"Echo", "echo hello", 0, 0, "hello\n"},
        {"BinaryBytesKept", "printf 'a\\000b\\377'", 0, 0, std::string("a\0b\xff", 4)},
        {"ExitCode", "echo before; exit 3", 3, 0, "before\n"},
        {"ExitCodeLow8Bits", "exit 265", 9, 0, ""},
        {"Signal", "echo x; kill -TERM $$", -1, SIGTERM, "x\n"},
        {"StderrNotCaptured", "echo out; echo err >&2", 0, 0, "out\n"},
        {"StdinIsEmpty", "cat; echo end", 0, 0, "end\n"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ProcessResult r;
        EXPECT_TRUE(platform::RunProcess(Script(c.name, c.body), {c.name}, 20000, &r));
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.termSignal, c.termSignal);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnexpanded)
{
    platform::ProcessResult r;
    // With "sh -c" the first argument after the script becomes $0, here "zero". printf repeats its
    // format for each argument, so the last empty one shows up as "[]" and would be missed if it
    // were dropped.
    ASSERT_TRUE(platform::RunProcess(
        "/bin/sh", {"sh", "-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", "*", "$HOME", ""}, 20000, &r));
    EXPECT_EQ(r.output, "[zero][a b][*][$HOME][]");
}

TEST_F(ProcessTest, EmptyArgumentVectorGivesThePathAsProgramName)
{
    std::string path = Script("self", "printf '%s' \"$0\"");
    platform::ProcessResult r;
    ASSERT_TRUE(platform::RunProcess(path, {}, 20000, &r));
    EXPECT_EQ(r.output, path);
}

TEST_F(ProcessTest, OutputLargerThanThePipeIsReadWhole)
{
    // 65536 bytes is the usual capacity of a Linux pipe. Beyond that the child blocks in its write
    // until someone reads, so the output must be drained while the child runs and not after its
    // end.
    for (size_t size : {size_t(65536), size_t(1) << 20, size_t(5) << 20}) {
        SCOPED_TRACE(size);
        platform::ProcessResult r;
        ASSERT_TRUE(platform::RunProcess("/usr/bin/head", {"head", "-c", std::to_string(size), "/dev/zero"}, 60000, &r));
        EXPECT_EQ(r.exitCode, 0);
        ASSERT_EQ(r.output.size(), size);
        EXPECT_EQ(r.output.find_first_not_of('\0'), std::string::npos);
    }
}

TEST_F(ProcessTest, ChildPastTheLimitIsKilledWithItsDescendantsAndOutputKept)
{
    // The background sleep shares the pipe; killing only the shell would leave it running.
    std::string path = Script("slow", "sleep 60 & echo $!; echo partial; wait; echo late");
    platform::ProcessResult r;
    EXPECT_FALSE(platform::RunProcess(path, {"slow"}, 300, &r));
    EXPECT_EQ(platform::GetLastError(), kErrorTimeout);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(r.exitCode, -1);
    // The first output line is the pid of the background sleep; what follows it must be "partial"
    // alone, as "late" comes only after the limit.
    size_t eol = r.output.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(eol + 1), "partial\n");
    pid_t sleeper = static_cast<pid_t>(std::stol(r.output.substr(0, eol)));
    // The sleep is the shell's child and not the test's, so its end is watched through /proc.
    EXPECT_TRUE(WaitUntilEnded(sleeper));
}

TEST_F(ProcessTest, ChildThatClosesItsOutputIsStillHeldToTheLimit)
{
    // "exec >&-" closes the shell's output, so the reader sees the end of the pipe long before the
    // child ends. The limit has to cover the wait after that as well.
    std::string path = Script("quiet", "echo bye; exec >&-; sleep 60");
    platform::ProcessResult r;
    EXPECT_FALSE(platform::RunProcess(path, {"quiet"}, 300, &r));
    EXPECT_EQ(platform::GetLastError(), kErrorTimeout);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.output, "bye\n");
}

TEST_F(ProcessTest, DescendantHoldingThePipeDoesNotDelayTheEnd)
{
    // No limit: waiting for the pipe's EOF instead of the child would hang here for a minute.
    std::string path = Script("detach", "sleep 60 & echo $!; echo done");
    platform::ProcessResult r;
    // A limit of -1 means no limit.
    ASSERT_TRUE(platform::RunProcess(path, {"detach"}, -1, &r));
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    size_t eol = r.output.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(r.output.substr(eol + 1), "done\n");
    pid_t sleeper = static_cast<pid_t>(std::stol(r.output.substr(0, eol)));
    // The sleep is deliberately left running by RunProcess when the shell ends in time, so the
    // test has to end it itself.
    kill(sleeper, SIGKILL);
}

TEST_F(ProcessTest, ChildInheritsOnlyTheStandardDescriptors)
{
    int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    platform::ProcessResult r;
    // ls lists the descriptors of the shell, its parent, which holds only what it inherited.
    EXPECT_TRUE(platform::RunProcess("/bin/sh", {"sh", "-c", "/usr/bin/ls /proc/$$/fd"}, 20000, &r));
    close(leaky);
    EXPECT_EQ(r.output, "0\n1\n2\n");

    // Shows where the child's standard input comes from: reading /dev/null gives the end of file
    // at once.
    ASSERT_TRUE(platform::RunProcess("/usr/bin/readlink", {"readlink", "/proc/self/fd/0"}, 20000, &r));
    EXPECT_EQ(r.output, "/dev/null\n");
}

// Ignored signals and the blocked mask both survive an exec. The test therefore sets one of each
// in itself first and then lets grep print its own status lines.
TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndEmptyMask)
{
    struct sigaction ignore = {}, oldPipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    platform::ProcessResult r;
    bool ok = platform::RunProcess("/usr/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 20000, &r);
    // Both settings are undone before the first fatal assertion, so a failure cannot carry them
    // into later tests.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);

    ASSERT_TRUE(ok);
    // Signals 1-31 only: glibc's spawn leaves its own internal real-time signals ignored.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.output;
    // Bit n - 1 stands for signal n, so the mask keeps signals 1 to 31. The blocked SIGUSR1,
    // number 10 on x86 and ARM, would show up as 0x200.
    EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << r.output;
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.output;
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreReported)
{
    std::string notExecutable = Script("plain", "echo never", 0644);
    // The path must be absolute: "sh" is not searched for in PATH but refused as an invalid
    // parameter, before the file system's own errors come into play.
    const struct {
        const char* name;
        std::string path;
        uint32_t error;
    } cases[] = {
        {"RelativePath", "bin/sh", kErrorInvalidParameter},
        {"BareName", "sh", kErrorInvalidParameter},
        {"EmptyPath", "", kErrorInvalidParameter},
        {"Missing", m_dir + "/missing", kErrorFileNotFound},
        {"NotExecutable", notExecutable, kErrorAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ProcessResult r;
        // Old output must be cleared even when no program was started.
        r.output = "stale";
        EXPECT_FALSE(platform::RunProcess(c.path, {"x"}, 1000, &r));
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.finished);
        EXPECT_EQ(r.output, "");
    }
    // Cleared so that the code checked below comes from the call with the null result and not from
    // the loop.
    platform::SetLastError(0);
    EXPECT_FALSE(platform::RunProcess("/bin/true", {"true"}, 1000, nullptr));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidParameter);
}

TEST_F(ProcessTest, ChildProcessWaitReportsItsExitCode)
{
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(Script("seven", "exit 7"), {"seven"}));
    EXPECT_GT(child.Pid(), 0);
    int code = -1;
    EXPECT_TRUE(child.Wait(-1, &code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(child.TermSignal(), 0);
    // Reset so that the second Wait has to deliver the code again.
    code = -1;
    EXPECT_TRUE(child.Wait(0, &code));  // an ended child answers again
    EXPECT_EQ(code, 7);
}

TEST_F(ProcessTest, ChildProcessWaitTimesOutThenKillEndsIt)
{
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start("/usr/bin/sleep", {"sleep", "60"}));
    int code = -1;
    EXPECT_FALSE(child.Wait(100, &code));
    EXPECT_EQ(platform::GetLastError(), kErrorTimeout);
    // A limit of 0 only looks and does not wait; the child still runs, so this fails too.
    EXPECT_FALSE(child.Wait(0, &code));
    ASSERT_TRUE(child.Kill(SIGTERM));
    EXPECT_TRUE(child.Wait(-1, &code));
    // ChildProcess reports a signal the way shells do, as 128 plus its number: 143 for SIGTERM.
    // RunProcess gives -1 for the same end.
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_EQ(child.TermSignal(), SIGTERM);
    // The pid may be reused once reaped, so it is no longer signalled.
    EXPECT_FALSE(child.Kill(SIGKILL));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidHandle);
}

TEST_F(ProcessTest, ChildProcessEnvironment)
{
    setenv("VSO_PROCESS_TEST_INHERITED", "yes", 1);
    // The third argument of Start replaces the whole environment: FOO must be there and the
    // variable set above must not. Without that argument, as in the second block, the child
    // inherits everything.
    const std::string check = "test \"$FOO\" = 'a b' && test -z \"$VSO_PROCESS_TEST_INHERITED\"";
    int code = -1;
    {
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start("/bin/sh", {"sh", "-c", check}, {"FOO=a b"}));
        EXPECT_TRUE(child.Wait(-1, &code));
        EXPECT_EQ(code, 0);
    }
    {
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start("/bin/sh", {"sh", "-c", "test \"$VSO_PROCESS_TEST_INHERITED\" = yes"}));
        EXPECT_TRUE(child.Wait(-1, &code));
        EXPECT_EQ(code, 0);
    }
    unsetenv("VSO_PROCESS_TEST_INHERITED");
}

TEST_F(ProcessTest, ChildProcessMisuse)
{
    platform::ChildProcess child;
    int code = 0;
    // No child has been started yet, so Wait and Kill have nothing to act on and report an invalid
    // handle.
    EXPECT_FALSE(child.Wait(0, &code));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(child.Kill(SIGTERM));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidHandle);

    EXPECT_FALSE(child.Start("sleep", {"sleep", "1"}));
    EXPECT_EQ(platform::GetLastError(), kErrorInvalidParameter);
    // A failed start leaves the object free: it reports the new error here, and the next Start
    // succeeds.
    EXPECT_FALSE(child.Start(m_dir + "/missing", {"missing"}));
    EXPECT_EQ(platform::GetLastError(), kErrorFileNotFound);

    ASSERT_TRUE(child.Start("/usr/bin/sleep", {"sleep", "60"}));
    // One object holds one child at a time. The refused start leaves the first sleep untouched,
    // and the Kill and Wait below still reach it.
    EXPECT_FALSE(child.Start("/usr/bin/sleep", {"sleep", "60"}));
    EXPECT_EQ(platform::GetLastError(), kErrorBusy);
    EXPECT_TRUE(child.Kill(SIGKILL));
    EXPECT_TRUE(child.Wait(-1, &code));
    // Reaped: the object may start the next child.
    ASSERT_TRUE(child.Start("/bin/true", {"true"}));
    EXPECT_TRUE(child.Wait(-1, &code));
    EXPECT_EQ(code, 0);
}

TEST_F(ProcessTest, ChildProcessDestructorReapsAnEndedChild)
{
    // Kept outside the block, because the check comes after the object is gone.
    pid_t pid = -1;
    {
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start("/bin/true", {"true"}));
        pid = child.Pid();
        ASSERT_TRUE(WaitUntilEnded(pid));  // a zombie now, ours to reap
    }
    // A zombie keeps its /proc entry until it is reaped. No Wait was called, so the missing entry
    // shows that the destructor did it.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

} // namespace
