/*
 * Makes real system calls and platform functions fail in known ways, and checks that the last
 * error each one leaves is the Win32 code expected for that failure. The table in Calls() pairs
 * each failing call with its code, and one test runs the whole table against a temporary folder.
 * Two values travel together through these tests, errno and the last error, so helpers and table
 * entries must hand errno back as the failing call left it. Further tests cover errnos with no
 * counterpart, saving and restoring both values in a scope, and separation between threads.
 */
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"
#include "platform/os/TextFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace platform;

// Each case makes a real call fail the way a caller meets it, then reads the
// last error as such code does: the kernel's errno for that situation must come
// out as the Win32 code callers of the Windows call test for.
struct FailingCall {
    const char* what;
    std::function<bool(const std::string& dir)> call;  // false: it failed, errno set
    // Checked twice: against the last error, and against Win32ErrorFromErrno of the errno the call
    // left.
    uint32_t code;
};

bool Opens(const std::string& path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A listening TCP socket on 127.0.0.1; its port in `port`.
int Listener(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind has the kernel pick a free port, and getsockname below reads back
    // which one. Fixed port numbers could clash with other processes.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    // The caller owns the descriptor and closes it; on failure the result is -1 and `port` is left
    // unwritten.
    return fd;
}

bool ConnectLoopback(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // close may overwrite errno, so connect's value is kept across it; the entries below that
    // clean up after a failure do the same.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

const std::vector<FailingCall>& Calls()
{
    // The entries count on `d` being a folder that holds one file, "file". That makes "/file/x"
    // fail with ENOTDIR, O_EXCL fail with EEXIST and rmdir fail with ENOTEMPTY.
    static const std::vector<FailingCall> calls = {
        {"opening a missing file", [](const std::string& d) { return Opens(d + "/missing", O_RDONLY); },
         ERROR_FILE_NOT_FOUND},
        {"opening below a file", [](const std::string& d) { return Opens(d + "/file/x", O_RDONLY); },
         ERROR_PATH_NOT_FOUND},
        {"creating a file that exists", [](const std::string& d) { return Opens(d + "/file", O_CREAT | O_EXCL | O_WRONLY); },
         ERROR_FILE_EXISTS},
        {"opening a folder for writing", [](const std::string& d) { return Opens(d, O_WRONLY); }, ERROR_ACCESS_DENIED},
        {"a name over 255 bytes", [](const std::string& d) { return Opens(d + "/" + std::string(300, 'n'), O_RDONLY); },
         ERROR_FILENAME_EXCED_RANGE},
        {"removing a folder that is not empty", [](const std::string& d) { return ::rmdir(d.c_str()) == 0; },
         ERROR_DIR_NOT_EMPTY},
        {"writing to a full device", [](const std::string&) {
             // /dev/full opens normally, but a write to it fails with ENOSPC.
             int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
             bool ok = fd >= 0 && ::write(fd, "x", 1) == 1;
             int saved = errno;
             ::close(fd);
             errno = saved;
             return ok;
         },
         ERROR_DISK_FULL},
        {"reading a closed handle", [](const std::string&) {
             char c;
             int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ::close(fd);
             // The number was valid a moment ago and nothing has reopened it, so read gives EBADF.
             return ::read(fd, &c, 1) >= 0;
         },
         ERROR_INVALID_HANDLE},
        {"writing to a pipe nobody reads", [](const std::string&) {
             int p[2];
             // True means "did not fail", so a broken setup stops the test at ASSERT_FALSE instead
             // of passing for the expected error.
             if (::pipe2(p, O_CLOEXEC) != 0)
                 return true;
             ::close(p[0]);
             // By default SIGPIPE would kill the test process; while it is ignored, write returns
             // EPIPE instead. The former handling is put back afterwards.
             struct sigaction ignore {}, old {};
             ignore.sa_handler = SIG_IGN;
             ::sigaction(SIGPIPE, &ignore, &old);
             bool ok = ::write(p[1], "x", 1) == 1;
             int saved = errno;
             ::sigaction(SIGPIPE, &old, nullptr);
             ::close(p[1]);
             errno = saved;
             return ok;
         },
         ERROR_BROKEN_PIPE},
        {"reading an empty pipe without waiting", [](const std::string&) {
             int p[2];
             if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
                 return true;
             char c;
             // The write end must still be open here: with no writer left, read would return 0 for
             // end of file, not fail with EAGAIN.
             bool ok = ::read(p[0], &c, 1) >= 0;
             int saved = errno;
             ::close(p[0]);
             ::close(p[1]);
             errno = saved;
             return ok;
         },
         WSAEWOULDBLOCK},
        {"connecting to a closed port", [](const std::string&) {
             uint16_t port = 0;
             // Opening and closing a listener yields a port that was just free and now has nobody
             // listening, so the connect is refused.
             int fd = Listener(&port);
             ::close(fd);
             return fd < 0 || ConnectLoopback(port);
         },
         WSAECONNREFUSED},
        {"binding a port in use", [](const std::string&) {
             uint16_t port = 0;
             int first = Listener(&port);
             int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             a.sin_port = htons(port);
             // `first` is still listening on this port, so the second bind gets EADDRINUSE.
             bool ok = first < 0 || ::bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
             int saved = errno;
             ::close(first);
             ::close(second);
             errno = saved;
             return ok;
         },
         WSAEADDRINUSE},
        {"seeking with a bad origin", [](const std::string& d) {
             int fd = ::open((d + "/file").c_str(), O_RDONLY | O_CLOEXEC);
             // 99 is no valid origin, so lseek fails with EINVAL.
             bool ok = ::lseek(fd, 0, 99) >= 0;
             int saved = errno;
             ::close(fd);
             errno = saved;
             return ok;
         },
         ERROR_INVALID_PARAMETER},
        // The platform's own readers set the last error themselves.
        {"ReadTextFile of a missing file", [](const std::string& d) {
             std::string text;
             return ReadTextFile(d + "/missing", &text, 16);
         },
         ERROR_FILE_NOT_FOUND},
        {"ReadTextFile below a file", [](const std::string& d) {
             std::string text;
             return ReadTextFile(d + "/file/x", &text, 16);
         },
         ERROR_PATH_NOT_FOUND},
        {"CreateDirectories below a file", [](const std::string& d) { return CreateDirectories(d + "/file/sub"); },
         ERROR_PATH_NOT_FOUND},
    };
    return calls;
}

TEST(LastError, RealFailuresGiveTheCodesCallersTestFor)
{
    testsupport::TempDir dir("lasterror");
    const std::string d = dir.Path().string();
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before the first call runs.
    std::ofstream(dir.Path() / "file") << "x";
    for (const FailingCall& c : Calls()) {
        SCOPED_TRACE(c.what);
        // Clearing both values keeps one entry's error from passing for the next one's; a last
        // error still at success after the call shows that only errno was set.
        SetLastError(ERROR_SUCCESS);
        errno = 0;
        ASSERT_FALSE(c.call(d));
        // Copied at once, since the calls that follow may change errno.
        const int err = errno;
        // Calls of ours have set it already; for plain system calls the caller maps errno.
        if (GetLastError() == ERROR_SUCCESS)
            SetLastErrorFromErrno();
        EXPECT_EQ(GetLastError(), c.code) << "errno " << err << " (" << std::strerror(err) << ")";
        EXPECT_EQ(Win32ErrorFromErrno(err), c.code);
    }
}

// An errno without a Windows counterpart is the catch-all, never success.
TEST(LastError, UnmappedErrnoIsAGeneralFailure)
{
    for (int err : {EHWPOISON, ENOTRECOVERABLE, EDOM}) {
        errno = err;
        SetLastErrorFromErrno();
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << err;
    }
    // Zero is no error, so it must map to success and not to the catch-all.
    errno = 0;
    SetLastErrorFromErrno();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST(LastError, KeeperRestoresLastErrorAndErrno)
{
    // ENOENT does not map to a sharing violation, so a keeper that restored errno alone and
    // derived the last error from it would fail here.
    SetLastError(ERROR_SHARING_VIOLATION);
    errno = ENOENT;
    {
        // Both values are restored when `keep` is destroyed at the closing brace.
        LastErrorKeeper keep;
        SetLastErrorFromErrno(EACCES);
        errno = EIO;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_MORE_DATA);
    // Starts at a value other than ERROR_SUCCESS, so the check below passes only if the thread
    // really stored what it read.
    uint32_t seenInThread = 1;
    std::thread t([&] {
        seenInThread = GetLastError();
        SetLastError(ERROR_TIMEOUT);
    });
    // Joining first makes `seenInThread` safe to read and ensures the thread's ERROR_TIMEOUT was
    // set before this thread's value is checked.
    t.join();
    EXPECT_EQ(seenInThread, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

} // namespace
