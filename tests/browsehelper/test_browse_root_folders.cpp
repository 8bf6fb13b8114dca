// The browse helper and its client among folders another user chose: root's log
// never goes into them, and a store folder that is refused is named with why.
#include "BrowseServerFixture.h"

#include "BrowseTestSupport.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using browsetest::ReadText;

class BrowseRootFolders : public browsetest::BrowseServerFixture {
protected:
    BrowseRootFolders() : BrowseServerFixture("browse_root_folders") {}

    // A command as user 65534 (nobody), standard error joined to the output.
    platform::ProcessResult AsNobody(const std::string& command)
    {
        platform::ProcessResult run;
        EXPECT_TRUE(platform::RunProcess("/usr/bin/setpriv",
                                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                          "-c", command},
                                         30000, &run));
        return run;
    }
};

// Root's /RegServer with another user's XDG_DATA_HOME, whose Vessora is that user's
// link to a folder of theirs: the log is not written there, one line says which
// folder and why, and the registration's own line still comes.
TEST_F(BrowseRootFolders, RootsLogIsNotWrittenThroughAnotherUsersLink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folders need root";
    // Nobody may pass through the test's folder to make theirs.
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
    const fs::path others = m_dir.Path() / "others";
    fs::create_directories(others);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    const platform::ProcessResult made =
        AsNobody("mkdir '" + others.string() + "/data' '" + others.string() + "/chosen' && ln -s ../chosen '" +
                 others.string() + "/data/Vessora'");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    m_env.Set("XDG_DATA_HOME", (others / "data").string());
    // A registration that fails, so that the helper has something to log.
    m_env.Set("VSO_REGISTRY_DIR", "relreg");

    platform::ProcessResult run;
    ASSERT_TRUE(platform::RunProcess("/bin/sh", {"sh", "-c", std::string("exec '") + LQX_BROWSE_HELPER_BIN + "' /RegServer 2>&1"},
                                     30000, &run));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_FALSE(fs::exists(others / "chosen" / "LqxBrowseHelper.log"));
    EXPECT_NE(run.output.find("LqxBrowseHelper: the log '" + (others / "data" / "Vessora" / "LqxBrowseHelper.log").string() +
                              "' cannot be written: the folder " + others.string() +
                              " is owned by user 65534, neither root nor the running user\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("VSO_REGISTRY_DIR is not an absolute path: relreg"), std::string::npos) << run.output;
}

// A store folder others may write is named as the store says it, not as "access denied".
TEST_F(BrowseRootFolders, AStoreFolderOthersMayWriteIsNamedWithWhy)
{
    ASSERT_EQ(RunHelper("/RegServer"), 0);
    const fs::path registry = m_dir.Path() / "registry";
    ASSERT_EQ(::chmod(registry.c_str(), 0777), 0);
    const platform::ProcessResult run = Shell(std::string("exec '") + LQX_BROWSE_CLIENT_BIN + "' list 2>&1");
    ::chmod(registry.c_str(), 0700);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "lqx_browse_client: the registry store " + m_store.HivePath(platform::RegistryRoot::ClassesRoot) +
                              " cannot be read (0x80070005): others than its owner may write the folder " +
                              registry.string() + " (mode 0777)\n");
}

} // namespace
