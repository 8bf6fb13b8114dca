// What a newcomer meets setting up the browse helper: each failure of the
// client or the helper names its reason and the path it concerns, and the
// helper refuses a registration switch with anything beside it.
#include "ToolRun.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using tooltest::RunTool;

namespace {

const std::string kBin = VSO_BIN_DIR;

class BrowseFailures : public ::testing::Test {
protected:
    testsupport::TempDir dir {"browse_failures"};
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        fs::create_directories(dir.Path() / "com");
        fs::permissions(dir.Path() / "com", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir.Path() / "tmp");
        fs::create_directories(dir.Path() / "archives/Weekly/1");
        std::ofstream(dir.Path() / "archives/Weekly/1/a.txt") << "a\n";
        env = {{"VSO_REGISTRY_DIR", (dir.Path() / "registry").string()},
               {"VSO_COM_RUNTIME_DIR", (dir.Path() / "com").string()},
               {"VSO_ARCHIVE_DIR", (dir.Path() / "archives").string()},
               {"XDG_DATA_HOME", (dir.Path() / "data").string()},
               {"TMPDIR", (dir.Path() / "tmp").string()},
               {"VSO_BROWSE_IDLE_MS", "200"},
               {"VSO_BROWSE_EXIT_PAUSE_MS", "0"}};
    }
    tooltest::Run Helper(std::vector<std::string> args) const
    {
        args.insert(args.begin(), helperPath);
        return RunTool(args, env);
    }
    tooltest::Run Client(std::vector<std::string> args) const
    {
        args.insert(args.begin(), kBin + "/lqx_browse_client");
        return RunTool(args, env);
    }
    void SetLibrary(const std::string& path) const
    {
        ASSERT_EQ(RunTool({kBin + "/vso_reg", "set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", path}, env).exitCode, 0);
    }
    std::string Log() const { return tooltest::ReadAll(dir.Path() / "data/Vessora/LqxBrowseHelper.log"); }
    std::string helperPath = kBin + "/LqxBrowseHelper";
};

TEST_F(BrowseFailures, ARegistrationSwitchWithAnythingBesideItIsRefused)
{
    const std::vector<std::vector<std::string>> refused = {
        {"/RegServer", "extra"}, {"/UnregServer", "/RegServer"}, {"-Embedding", "/RegServer"}, {"/RegServer extra"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        const tooltest::Run run = Helper(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind("usage: LqxBrowseHelper", 0), 0u) << run.err;
        EXPECT_FALSE(fs::exists(dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive"));
    }
    EXPECT_EQ(Helper({"-regserver"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive"));
}

TEST_F(BrowseFailures, NoShellLibraryIsNamedByTheClientAndInTheHelpersLog)
{
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    const std::string hive = (dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive").string();
    const tooltest::Run none = Client({"archives"});
    EXPECT_EQ(none.exitCode, 1);
    const std::string because = "no shell library is registered: HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrion\\Shell (" + hive
                                + ") has no value LibraryPath; set it with: vso_reg set 'HKLM\\SOFTWARE\\Kestrion\\Shell' "
                                  "LibraryPath /path/to/libknshell32.so";
    EXPECT_EQ(none.err, "lqx_browse_client: GetLqxArchives failed (0x8007007E): " + because + "\n");
    EXPECT_NE(Log().find(because), std::string::npos) << Log();

    // A registered library that is not there: its path and the reason, here and in the log.
    const std::string missing = (dir.Path() / "lib/libknshell32.so").string();
    SetLibrary(missing);
    const tooltest::Run gone = Client({"archives"});
    EXPECT_EQ(gone.err, "lqx_browse_client: GetLqxArchives failed (0x8007007E): the shell library " + missing
                            + " cannot be loaded: No such file or directory\n");
    EXPECT_NE(Log().find("the shell library " + missing + " cannot be loaded: " + missing), std::string::npos) << Log();
}

TEST_F(BrowseFailures, AHelperMovedAfterItsRegistrationIsNamedWithTheWayBack)
{
    fs::create_directories(dir.Path() / "bin");
    helperPath = (dir.Path() / "bin/LqxBrowseHelper").string();
    fs::copy_file(kBin + "/LqxBrowseHelper", helperPath);
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    SetLibrary(KNSHELL32_LIBRARY);
    fs::rename(helperPath, dir.Path() / "bin/moved");
    const tooltest::Run run = Client({"archives"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: creating ProvideBrowseInfo failed (0x80080005): the registered helper "
                           + helperPath + " cannot be run (No such file or directory); register it again with: " + kBin
                           + "/LqxBrowseHelper /RegServer\n");
}

TEST_F(BrowseFailures, ASocketFolderOthersMayEnterIsNamedWithTheRule)
{
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    SetLibrary(KNSHELL32_LIBRARY);
    const fs::path com = dir.Path() / "com";
    fs::permissions(com, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                              | fs::perms::others_exec,
                    fs::perm_options::replace);
    const tooltest::Run run = Client({"archives"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: creating ProvideBrowseInfo failed (0x80070005): access denied: the helper's "
                       "socket folder " + com.string() + " (mode 0755, owner " + std::to_string(::geteuid())
                           + ") must be a folder of this user's own of mode 0700 (chmod 700 it, or set "
                             "VSO_COM_RUNTIME_DIR to such a folder)\n");
}

TEST_F(BrowseFailures, ACopyIntoAFolderThatIsNotThereSaysSo)
{
    ASSERT_EQ(Helper({"/RegServer"}).exitCode, 0);
    SetLibrary(KNSHELL32_LIBRARY);
    const std::string folder = (dir.Path() / "tmp/nosuchdir").string();
    const tooltest::Run run = Client({"open", "Weekly", "1", "/a.txt", folder + "/x"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "lqx_browse_client: CreateTmpFileForOpen failed (0x80070003): the folder of TEMPFILE does not "
                       "exist: " + folder + "\n");
    // A folder outside the temporary folder is still refused as such when it is there.
    const tooltest::Run outside = Client({"open", "Weekly", "1", "/a.txt", dir.Path().string() + "/x"});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_NE(outside.err.find("(0x80070005): access denied: TEMPFILE is not in the temporary folder"), std::string::npos)
        << outside.err;
}

TEST_F(BrowseFailures, AFailedRegistrationNamesTheStoreAndWhy)
{
    // A hive others may write is refused by the store: the registration says which and why.
    fs::create_directories(dir.Path() / "registry");
    SetLibrary(KNSHELL32_LIBRARY);
    const std::string hive = (dir.Path() / "registry/HKEY_LOCAL_MACHINE.hive").string();
    ::chmod(hive.c_str(), 0666);
    const tooltest::Run run = Helper({"/RegServer"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("; the registry hive " + hive + " cannot be read: others than its owner may write it (mode 0666)"),
              std::string::npos)
        << run.err;
}

} // namespace
