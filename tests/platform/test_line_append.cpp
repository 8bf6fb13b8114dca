// Whole lines in a log that many processes append to at once, on a full disk and
// beside a holder of the log's lock that never lets go.
#include "platform/os/LineAppend.h"

#include <gtest/gtest.h>

#include "support/PrivateMountNamespace.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The log is opened for each line, as both programs' loggers do.
int AppendLine(const fs::path& log, const std::string& line)
{
    const int fd = ::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return errno;
    const int error = platform::AppendWholeLines(fd, line.data(), line.size());
    ::close(fd);
    return error;
}

// "<writer> <seq> " and letters up to `length` bytes with its line end.
std::string LineOf(int writer, int seq, size_t length)
{
    std::string line = std::to_string(writer) + " " + std::to_string(seq) + " ";
    line.append(length - 1 - line.size(), static_cast<char>('a' + (writer + seq) % 26));
    return line + "\n";
}

// 8 processes append at once; every line in the log is one of theirs, whole, once
// and in each writer's order, and none is only the part-line mark: no line was cut,
// so none may be marked.
TEST(LineAppend, ConcurrentAppendersNeverMakeUpALine)
{
    constexpr int kWriters = 8;
    const struct {
        size_t length;
        int lines;  // per writer
    } cases[] = {{300, 2000}, {4000, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE("lines of " + std::to_string(c.length) + " bytes");
        testsupport::TempDir dir("vso_lineappend");
        const fs::path log = dir.Path() / "vessora.log";
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char b;
                (void)!::read(go[0], &b, 1);  // all start together
                for (int i = 0; i < c.lines; ++i)
                    if (AppendLine(log, LineOf(w, i, c.length)) != 0)
                        ::_exit(2);
                ::_exit(0);
            }
            writers.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (pid_t pid : writers) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        std::istringstream in(ReadFile(log));
        std::string line;
        std::map<int, int> next;
        int madeUp = 0, torn = 0, total = 0;
        while (std::getline(in, line)) {
            ++total;
            if (line.find(platform::kCutLineMark) != std::string::npos) {
                ++madeUp;
                continue;
            }
            std::istringstream fields(line);
            int w = -1, seq = -1;
            fields >> w >> seq;
            if (w < 0 || w >= kWriters || seq != next[w] || line + "\n" != LineOf(w, seq, c.length)) {
                ++torn;
                continue;
            }
            ++next[w];
        }
        EXPECT_EQ(madeUp, 0) << "lines marked as cut, though no writer left a part line";
        EXPECT_EQ(torn, 0) << "lines not whole, or out of their writer's order";
        EXPECT_EQ(total, kWriters * c.lines);
        for (int w = 0; w < kWriters; ++w)
            EXPECT_EQ(next[w], c.lines) << "writer " << w;
    }
}

// On a full disk a write goes in part, then fails: the part is taken back, the log
// is as it was, and the next line once there is room is whole, with no mark.
TEST(LineAppend, AWriteThatFailsPartWayIsTakenBack)
{
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    testsupport::TempDir dir("vso_lineappend");
    testsupport::SmallDisk disk(dir.Path().string(), 64 * 1024);
    ASSERT_TRUE(disk.Mounted()) << disk.Why();
    const fs::path log = dir.Path() / "vessora.log";
    const std::string before = "12:00:00.000 F  /vso_report:1:1/ whole\n";
    ASSERT_EQ(AppendLine(log, before), 0);
    ASSERT_TRUE(disk.Fill());
    // The log's first page has room for most of a page; the rest finds none.
    const std::string big = LineOf(1, 1, 3 * 4096);
    EXPECT_EQ(AppendLine(log, big), ENOSPC);
    EXPECT_EQ(ReadFile(log), before) << "part of a failed line was left in the log";

    ASSERT_TRUE(disk.Free());
    const std::string after = LineOf(2, 2, 100);
    ASSERT_EQ(AppendLine(log, after), 0);
    EXPECT_EQ(ReadFile(log), before + after);
}

// A part line that a run truly left is marked once, before the next line.
TEST(LineAppend, APartLineLeftIsMarkedOnce)
{
    testsupport::TempDir dir("vso_lineappend");
    const fs::path log = dir.Path() / "vessora.log";
    std::ofstream(log, std::ios::binary) << "whole\npart of a li";
    ASSERT_EQ(AppendLine(log, "next\n"), 0);
    ASSERT_EQ(AppendLine(log, "last\n"), 0);
    EXPECT_EQ(ReadFile(log), std::string("whole\npart of a li") + platform::kCutLineMark + "\nnext\nlast\n");
}

// Anyone who can open the log may lock it; one who never lets go does not stop
// the writers: after a bounded wait the line is appended as it is, and the lines
// after it are not held up again (100 waits would pass the alarm).
TEST(LineAppend, AHolderOfTheLockThatNeverLetsGoStopsNoWriter)
{
    testsupport::TempDir dir("vso_lineappend");
    const fs::path log = dir.Path() / "vessora.log";
    ASSERT_EQ(AppendLine(log, "first\n"), 0);
    const int holder = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);  // a writer that waits for ever ends here, and the test says so
        for (int i = 0; i < 100; ++i)
            if (AppendLine(log, "line " + std::to_string(i) + "\n") != 0)
                ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "the writer waited for the lock for ever; " : "")
        << status;
    std::string expected = "first\n";
    for (int i = 0; i < 100; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(ReadFile(log), expected);
}

} // namespace
