#pragma once
// Runs a test again in a child process of its own, inside a private mount
// namespace, so that it may bind files over the system's (an id list, a file of
// /proc that fails with EIO) without touching the host. Use at the top of a test:
//
//     RUN_IN_PRIVATE_MOUNT_NAMESPACE();
//
// The parent waits for the child and takes over its outcome; the child goes on
// with the test. The test is skipped only when the system refuses the namespace.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <utility>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

enum class MountNamespace { Child, Refused, Failed, ParentDone };

inline constexpr const char* kMountNamespaceChildMark = "VSO_TEST_MOUNT_NAMESPACE_CHILD";
inline constexpr const char* kRefusedMark = "private mount namespace refused: ";

inline MountNamespace EnterPrivateMountNamespace(std::string* why)
{
    if (std::getenv(kMountNamespaceChildMark)) {
        if (::unshare(CLONE_NEWNS) != 0) {
            const int err = errno;
            *why = std::string(kRefusedMark) + std::strerror(err);
            return err == EPERM || err == EINVAL || err == ENOSYS ? MountNamespace::Refused : MountNamespace::Failed;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = std::string("private propagation of / failed: ") + std::strerror(errno);
            return MountNamespace::Failed;
        }
        return MountNamespace::Child;
    }
    if (::geteuid() != 0) {
        *why = "needs root for a private mount namespace";
        return MountNamespace::Refused;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char outputName[] = "/tmp/mount-namespace-child-XXXXXX";
    const int output = ::mkstemp(outputName);
    if (output < 0) {
        *why = std::string("no file for the child's output: ") + std::strerror(errno);
        return MountNamespace::Failed;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output, 1);
        ::dup2(output, 2);
        ::setenv(kMountNamespaceChildMark, "1", 1);
        ::execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::stringstream text;
    text << std::ifstream(outputName).rdbuf();
    ::unlink(outputName);
    const std::string out = text.str();
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "the test failed in its child process:\n" + out;
        return MountNamespace::Failed;
    }
    const size_t refused = out.find(kRefusedMark);
    if (refused != std::string::npos && out.find("[  SKIPPED ]") != std::string::npos) {
        *why = out.substr(refused, out.find('\n', refused) - refused);
        return MountNamespace::Refused;
    }
    if (out.find("[  PASSED  ] 1 test") == std::string::npos) {
        *why = "the child process ran no test:\n" + out;
        return MountNamespace::Failed;
    }
    return MountNamespace::ParentDone;
}

// Binds `source` over `target` (which must exist) in the private namespace, for
// as long as it lives, so that the folder holding `target` can be removed after.
class BoundOver {
public:
    BoundOver(const std::string& source, std::string target) : m_Target(std::move(target))
    {
        if (::mount(source.c_str(), m_Target.c_str(), nullptr, MS_BIND, nullptr) == 0)
            m_Bound = true;
        else
            m_Why = "binding " + source + " over " + m_Target + " failed: " + std::strerror(errno);
    }
    ~BoundOver()
    {
        if (m_Bound)
            ::umount2(m_Target.c_str(), MNT_DETACH);
    }
    BoundOver(const BoundOver&) = delete;
    BoundOver& operator=(const BoundOver&) = delete;

    bool Bound() const { return m_Bound; }
    const std::string& Why() const { return m_Why; }

private:
    std::string m_Target;
    bool m_Bound = false;
    std::string m_Why;
};

} // namespace testsupport

#define RUN_IN_PRIVATE_MOUNT_NAMESPACE()                                                 \
    do {                                                                                 \
        std::string why_;                                                                \
        switch (::testsupport::EnterPrivateMountNamespace(&why_)) {                      \
        case ::testsupport::MountNamespace::Child:                                       \
            break;                                                                       \
        case ::testsupport::MountNamespace::Refused:                                     \
            GTEST_SKIP() << why_;                                                        \
        case ::testsupport::MountNamespace::Failed:                                      \
            FAIL() << why_;                                                              \
        case ::testsupport::MountNamespace::ParentDone:                                  \
            return;                                                                      \
        }                                                                                \
    } while (0)
