/*
 * Checks how folder paths are derived from environment variables, from the password database and
 * from fixed defaults, and how missing directories are created. The fixture gives each test a
 * fresh temporary HOME and clears the other variables. A table then sets variables row by row and
 * compares one folder function's result with a short pattern that is expanded first. Lookups by
 * user id must ignore that environment. Since the environment belongs to the whole process, every
 * change has to be undone before the next test.
 */
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace platform;

// A variable used in the table below must also be listed here. Otherwise its value would carry
// over into later rows and would not be restored after the test.
const char* const kVars[] = {"HOME",           "XDG_DATA_HOME",       "XDG_CACHE_HOME",
                             "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR",   "TMPDIR",
                             "VSO_COMMON_DATA_DIR", "VSO_COMMON_DOCUMENTS_DIR", "VSO_WINDOWS_DIR",
                             "VSO_SYSTEM_LOG_DIR"};

std::string PasswdHome()
{
    // Looks up the effective user. Without an entry the result is an empty string, and the path is
    // copied out of storage that the library owns.
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_dir : "";
}

// A temporary home with every variable of the table unset, restored afterwards.
class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR has to be read before the loop below unsets it. Only an absolute value is used,
        // and anything else falls back to /tmp.
        std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vso-folders-XXXXXX";
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            // An empty optional records that the variable was unset, which TearDown must tell
            // apart from one set to an empty string.
            m_saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
            unsetenv(v);
        }
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and
        // tmpl holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_home = tmpl;
        setenv("HOME", m_home.c_str(), 1);
    }
    void TearDown() override
    {
        for (auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::string cmd = "rm -rf '" + m_home + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string m_home;
    std::map<std::string, std::optional<std::string>> m_saved;
};

struct FolderCase {
    std::vector<std::pair<const char*, const char*>> env;  // value null: unset
    std::string (*folder)();
    const char* name;
    std::string expected;  // "~" at the start: the temporary home; "@" the password database's home
};

TEST_F(FoldersTest, EnvironmentSettingsGiveTheseFolders)
{
    // A relative or empty value counts as unset, and trailing slashes are dropped. The system temp
    // folder is derived from the Windows folder: /srv/win gives /srv/win/tmp, and the root gives
    // /tmp with no doubled slash.
    const FolderCase cases[] = {
        {{}, UserHomeDir, "UserHomeDir", "~"},
        {{}, UserAppDataDir, "UserAppDataDir", "~/.local/share"},
        {{}, UserLocalDataDir, "UserLocalDataDir", "~/.cache"},
        {{}, UserConfigDir, "UserConfigDir", "~/.config"},
        {{}, UserDocumentsDir, "UserDocumentsDir", "~/Documents"},
        {{}, TempDir, "TempDir", "/tmp"},
        {{}, CommonAppDataDir, "CommonAppDataDir", "/var/lib"},
        {{}, CommonDocumentsDir, "CommonDocumentsDir", "/var/lib"},
        {{}, WindowsDir, "WindowsDir", "/var"},
        {{}, SystemTempDir, "SystemTempDir", "/var/tmp"},
        {{}, SystemLogDir, "SystemLogDir", "/var/log"},
        {{{"XDG_DATA_HOME", "/srv/data"}}, UserAppDataDir, "UserAppDataDir", "/srv/data"},
        {{{"XDG_DATA_HOME", "/srv/data///"}}, UserAppDataDir, "UserAppDataDir", "/srv/data"},
        {{{"XDG_DATA_HOME", "relative/data"}}, UserAppDataDir, "UserAppDataDir", "~/.local/share"},
        {{{"XDG_DATA_HOME", ""}}, UserAppDataDir, "UserAppDataDir", "~/.local/share"},
        {{{"XDG_CACHE_HOME", "/srv/cache"}}, UserLocalDataDir, "UserLocalDataDir", "/srv/cache"},
        {{{"XDG_CACHE_HOME", "./cache"}}, UserLocalDataDir, "UserLocalDataDir", "~/.cache"},
        {{{"XDG_CONFIG_HOME", "/srv/conf/"}}, UserConfigDir, "UserConfigDir", "/srv/conf"},
        {{{"XDG_CONFIG_HOME", "conf"}}, UserConfigDir, "UserConfigDir", "~/.config"},
        {{{"XDG_DOCUMENTS_DIR", "/srv/docs"}}, UserDocumentsDir, "UserDocumentsDir", "/srv/docs"},
        {{{"TMPDIR", "/srv/tmp"}}, TempDir, "TempDir", "/srv/tmp"},
        {{{"TMPDIR", "tmp"}}, TempDir, "TempDir", "/tmp"},
        {{{"TMPDIR", ""}}, TempDir, "TempDir", "/tmp"},
        {{{"VSO_COMMON_DATA_DIR", "/srv/common"}}, CommonAppDataDir, "CommonAppDataDir", "/srv/common"},
        {{{"VSO_COMMON_DOCUMENTS_DIR", "/srv/cdocs"}}, CommonDocumentsDir, "CommonDocumentsDir", "/srv/cdocs"},
        {{{"VSO_WINDOWS_DIR", "/srv/win"}}, WindowsDir, "WindowsDir", "/srv/win"},
        {{{"VSO_WINDOWS_DIR", "/srv/win"}}, SystemTempDir, "SystemTempDir", "/srv/win/tmp"},
        {{{"VSO_WINDOWS_DIR", "/"}}, SystemTempDir, "SystemTempDir", "/tmp"},
        {{{"VSO_WINDOWS_DIR", "win"}}, SystemTempDir, "SystemTempDir", "/var/tmp"},
        {{{"VSO_SYSTEM_LOG_DIR", "/srv/log"}}, SystemLogDir, "SystemLogDir", "/srv/log"},
        {{{"VSO_SYSTEM_LOG_DIR", "log"}}, SystemLogDir, "SystemLogDir", "/var/log"},
        // Without a usable HOME the password database decides.
        {{{"HOME", nullptr}}, UserHomeDir, "UserHomeDir", "@"},
        {{{"HOME", "relative/home"}}, UserHomeDir, "UserHomeDir", "@"},
        {{{"HOME", nullptr}}, UserConfigDir, "UserConfigDir", "@/.config"},
        {{{"HOME", "/srv/home/"}}, UserAppDataDir, "UserAppDataDir", "/srv/home/.local/share"},
    };
    const std::string passwdHome = PasswdHome();
    for (const FolderCase& c : cases) {
        // Every row starts from the same state, since the row before may have changed or removed
        // HOME and set any of the others.
        setenv("HOME", m_home.c_str(), 1);
        for (const char* v : kVars) {
            if (std::string(v) != "HOME")
                unsetenv(v);
        }
        std::string desc;
        for (auto [name, value] : c.env) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
            desc += std::string(name) + "=" + (value ? value : "(unset)") + " ";
        }
        std::string expected = c.expected;
        // "~/.cache" becomes the temporary home plus "/.cache". For "@/.config" a password home of
        // "/" is replaced by nothing, giving "/.config" and not "//.config", while "@" alone stays
        // "/".
        if (!expected.empty() && expected[0] == '~')
            expected = m_home + expected.substr(1);
        else if (!expected.empty() && expected[0] == '@')
            expected = (passwdHome == "/" && expected.size() > 1 ? "" : passwdHome) + expected.substr(1);
        EXPECT_EQ(c.folder(), expected) << c.name << " with " << desc;
    }
}

TEST_F(FoldersTest, OtherUsersComeFromThePasswordDatabase)
{
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string home = pw->pw_dir;
    EXPECT_EQ(UserNameOf(geteuid()), pw->pw_name);
    EXPECT_EQ(CurrentUserName(), pw->pw_name);
    EXPECT_EQ(UserHomeDirOf(geteuid()), home);
    // A home of "/" contributes no text, so the joined path keeps a single leading slash.
    EXPECT_EQ(UserAppDataDirOf(geteuid()), (home == "/" ? "" : home) + "/.local/share");
    EXPECT_EQ(UserDocumentsDirOf(geteuid()), (home == "/" ? "" : home) + "/Documents");
    // The current user's environment does not leak into the lookup.
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(UserAppDataDirOf(geteuid()), (home == "/" ? "" : home) + "/.local/share");

    // The lookup below first confirms that no account has this id. Without that, the empty results
    // would prove nothing.
    const uid_t nobodyKnows = 0x7FFFFFF0;
    ASSERT_EQ(getpwuid(nobodyKnows), nullptr);
    SetLastError(0);
    EXPECT_EQ(UserNameOf(nobodyKnows), "");
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    EXPECT_EQ(UserHomeDirOf(nobodyKnows), "");
    // With no home known the result is empty. It must not turn into "/.local/share" below the root
    // directory.
    EXPECT_EQ(UserAppDataDirOf(nobodyKnows), "");
}

TEST_F(FoldersTest, CreateDirectoriesMakesPrivateParents)
{
    std::string deep = m_home + "/a/b/c";
    ASSERT_TRUE(CreateDirectories(deep));
    // Checks the parents as well as the last directory: each one made on the way must be 0700,
    // open to its owner only.
    for (const std::string& d : {m_home + "/a", m_home + "/a/b", deep}) {
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_TRUE(CreateDirectories(deep + "/"));  // existing: success

    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the next call looks at it.
    std::ofstream(m_home + "/file") << "x";
    // An existing path counts as success only if it is a directory. A plain file fails with the
    // same error whether it is the last component or a parent.
    EXPECT_FALSE(CreateDirectories(m_home + "/file"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CreateDirectories(m_home + "/file/below"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CreateDirectories(""));
}

} // namespace
