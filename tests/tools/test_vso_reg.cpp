// vso_reg, the registry store's command: what it writes reads back through the
// store and through the programs themselves (the browse helper loads the shell
// library it names, KestrionNotify the resource library), whatever bytes the
// path holds; what it prints is escaped as the report log escapes text; each
// failure is one line with its reason, and the exit code tells which.
#include "ToolRun.h"

#include "platform/registry/RegistryStore.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <utmp.h>

namespace fs = std::filesystem;
using tooltest::RunTool;

namespace {

const std::string kBin = VSO_BIN_DIR;
const std::string kVsoReg = kBin + "/vso_reg";
constexpr char kResourceKey[] = "SOFTWARE\\Corvath\\KestrionHome\\CommonComponents";
constexpr char kShellKey[] = "SOFTWARE\\Kestrion\\Shell";

// Gives each test its own machine and user registry below one temporary folder. The command
// reaches them through its environment, the test through a store opened in its own process, so
// what one writes the other can check.
class VsoReg : public ::testing::Test {
protected:
    testsupport::TempDir dir {"vso_reg"};
    fs::path Machine() const { return dir.Path() / "machine"; }
    fs::path Config() const { return dir.Path() / "config"; }
    // Machine keys are kept straight in VSO_REGISTRY_DIR, while the user's are kept in
    // vessora/registry below XDG_CONFIG_HOME. Store() spells out that second path itself, so the
    // two must change together.
    std::map<std::string, std::string> Env() const
    {
        return {{"VSO_REGISTRY_DIR", Machine().string()}, {"XDG_CONFIG_HOME", Config().string()}};
    }
    // Runs vso_reg to its end with the words in args, the program's path put in front, and input
    // as its standard input. The result carries the exit code and both output streams apart.
    tooltest::Run Reg(std::vector<std::string> args, const std::string& input = "") const
    {
        args.insert(args.begin(), kVsoReg);
        return RunTool(args, Env(), input);
    }
    platform::RegistryStore Store() const { return platform::RegistryStore(Machine().string(), (Config() / "vessora/registry").string()); }
};

// Checks each value from three sides: set must be silent, the store must return the raw bytes, and
// query must print the escaped form. A wrong escape in the hive and a wrong escape on the screen
// therefore fail at different lines.
TEST_F(VsoReg, OddBytesRoundTripThroughTheStoreAndPrintEscaped)
{
    struct Case {
        const char* name;
        std::string key, value, printed;
    };
    const Case cases[] = {
        {"a TAB", kResourceKey, "/opt/Kestrion\tHome/lib/libknresource.so", "/opt/Kestrion\\tHome/lib/libknresource.so"},
        {"DEL and control bytes", kShellKey, "/opt/a\x7F" "b\x01\x1F/libknshell32.so", "/opt/a\\x7fb\\x01\\x1f/libknshell32.so"},
        {"Latin-1, not UTF-8", kShellKey, "/opt/Caf\xE9/lib/libknshell32.so", "/opt/Caf\\xe9/lib/libknshell32.so"},
        {"cut and overlong UTF-8", kShellKey, "/opt/\xC3/\xC0\xAF/\xED\xA0\x80/x.so", "/opt/\\xc3/\\xc0\\xaf/\\xed\\xa0\\x80/x.so"},
        {"percent and quotes, the store's own escapes", kShellKey, "/opt/50%25 \"beta\"%/x.so", "/opt/50%25 \"beta\"%/x.so"},
        {"line ends", kShellKey, "/opt/a\r\nb/x.so", "/opt/a\\r\\nb/x.so"},
        {"UTF-8 stays, C1 controls do not", kShellKey, "/opt/K\xC3\xA9strion \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85/x.so",
         "/opt/K\xC3\xA9strion \xE2\x82\xAC \xF0\x9F\x98\x80 \\u0085/x.so"},
        {"odd bytes in the key", "SOFTWARE\\Caf\xE9\\Tab\tKey", "/opt/x.so", "/opt/x.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from no folder at all, so that set has to create the folder and the hive, and the
        // mode checked below is the one vso_reg gives a new file.
        fs::remove_all(Machine());
        const tooltest::Run set = Reg({"set", "HKLM\\" + c.key, "resource.dll", c.value});
        ASSERT_TRUE(set.finished);
        ASSERT_EQ(set.exitCode, 0) << set.err;
        EXPECT_EQ(set.out + set.err, "");
        EXPECT_EQ(fs::status(Machine() / "HKEY_LOCAL_MACHINE.hive").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::string read;
        EXPECT_EQ(Store().GetString(platform::RegistryRoot::LocalMachine, c.key, "resource.dll", &read),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(read, c.value);
        // Set used HKLM and a backslash; this uses the long root name and a slash. Both spellings
        // have to lead to the same key.
        const tooltest::Run query = Reg({"query", "HKEY_LOCAL_MACHINE/" + c.key, "resource.dll"});
        EXPECT_EQ(query.exitCode, 0) << query.err;
        EXPECT_EQ(query.out, "resource.dll\tREG_SZ\t" + c.printed + "\n");
    }
}

// Takes one value of each type through set, query and the store's typed getters, then removes them
// again, first one value and then a whole tree. All of it is below HKCU, which also shows that a
// user key leaves the machine's folder alone.
TEST_F(VsoReg, EachTypeIsStoredAsTheStoreTypesIt)
{
    using platform::RegistryRoot;
    const std::string key = "HKCU\\Software\\Corvath\\KestrionNotifications";
    struct Case {
        std::string name, data, type, printed;
    };
    // The numbers sit at the upper limits: 0xFFFFFFFF is 4294967295, the largest 32-bit value, and
    // 18446744073709551615 the largest 64-bit one. In List the argument holds a backslash and a
    // zero, two characters, as the mark between texts. Blob goes in with mixed case and comes out
    // in lower case.
    const Case cases[] = {
        {"Email", "1", "REG_DWORD", "1"},
        {"Hex", "0xFFFFFFFF", "REG_DWORD", "4294967295"},
        {"Big", "18446744073709551615", "REG_QWORD", "18446744073709551615"},
        {"List", "a\\0b c\\0\xE9", "REG_MULTI_SZ", "a\\0b c\\0\\xe9"},
        {"Blob", "00ff7F", "REG_BINARY", "00ff7f"},
        {"Home", "%HOME%/x", "REG_EXPAND_SZ", "%HOME%/x"},
        {"", "the default value", "REG_SZ", "the default value"},
    };
    // Gathers the single lines in the order the values were set. Querying the key without a name
    // must print exactly these lines, so the order is that of setting, not of the alphabet: Blob
    // comes after List and the unnamed default value last.
    std::string all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tooltest::Run set = Reg({"set", key, c.name, c.data, "--type", c.type});
        ASSERT_EQ(set.exitCode, 0) << set.err;
        const tooltest::Run query = Reg({"query", key, c.name});
        EXPECT_EQ(query.out, c.name + "\t" + c.type + "\t" + c.printed + "\n") << query.err;
        all += query.out;
    }
    EXPECT_EQ(Reg({"query", key}).out, all);
    // The user's hive, where the programs look for it.
    const platform::RegistryStore store = Store();
    const std::string path = "Software\\Corvath\\KestrionNotifications";
    uint32_t dword = 0;
    EXPECT_EQ(store.GetDword(RegistryRoot::CurrentUser, path, "Email", &dword), platform::ERROR_SUCCESS);
    EXPECT_EQ(dword, 1u);
    uint64_t qword = 0;
    EXPECT_EQ(store.GetQword(RegistryRoot::CurrentUser, path, "Big", &qword), platform::ERROR_SUCCESS);
    EXPECT_EQ(qword, UINT64_MAX);
    std::vector<std::string> list;
    EXPECT_EQ(store.GetMultiString(RegistryRoot::CurrentUser, path, "List", &list), platform::ERROR_SUCCESS);
    // The marks between the texts are gone and three separate texts remain, the last being the raw
    // byte that query showed as \xe9.
    EXPECT_EQ(list, (std::vector<std::string> {"a", "b c", "\xE9"}));
    std::vector<uint8_t> blob;
    EXPECT_EQ(store.GetBinary(RegistryRoot::CurrentUser, path, "Blob", &blob), platform::ERROR_SUCCESS);
    EXPECT_EQ(blob, (std::vector<uint8_t> {0x00, 0xFF, 0x7F}));
    platform::RegistryValue home;
    EXPECT_EQ(store.QueryValue(RegistryRoot::CurrentUser, path, "Home", &home), platform::ERROR_SUCCESS);
    EXPECT_EQ(home.type, platform::REG_EXPAND_SZ);
    // The user's hive is where XDG_CONFIG_HOME puts it, and no machine folder was made on the way,
    // which a command opening both hives for writing would have left behind.
    EXPECT_TRUE(fs::exists(Config() / "vessora/registry/HKEY_CURRENT_USER.hive"));
    EXPECT_FALSE(fs::exists(Machine()));

    // delete: a value, then the key with all below it.
    ASSERT_EQ(Reg({"set", key + "\\Sub\\Deeper", "x", "y"}).exitCode, 0);
    // Deleting with a name removes that value alone; the store object made earlier sees the
    // change, so it does not answer from what it read before.
    EXPECT_EQ(Reg({"delete", key, "Blob"}).exitCode, 0);
    EXPECT_EQ(store.QueryValue(RegistryRoot::CurrentUser, path, "Blob", &home), platform::ERROR_FILE_NOT_FOUND);
    // Corvath holds no value of its own, just the keys below it, among them the Sub\Deeper made
    // above. One delete takes the whole branch, and the parent Software stays although nothing is
    // left in it.
    EXPECT_EQ(Reg({"delete", "HKCU/Software/Corvath"}).exitCode, 0);
    EXPECT_EQ(store.KeyExists(RegistryRoot::CurrentUser, "Software\\Corvath"), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store.KeyExists(RegistryRoot::CurrentUser, "Software"), platform::ERROR_SUCCESS);
}

// Exit code 1 means a well-formed command that the registry could not satisfy, with one line of
// reason. Exit code 2 means the words themselves were wrong, and the usage text follows the
// reason. The later steps spoil the hive in three ways and expect code 1 each time.
TEST_F(VsoReg, FailuresAreOneLineAndTheExitCodeSaysWhich)
{
    // The hive must hold a real key, so that a missing value can be told from a missing key, and
    // so that there is a file to spoil further down.
    ASSERT_EQ(Reg({"set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", "/x.so"}).exitCode, 0);
    const std::string hive = (Machine() / "HKEY_LOCAL_MACHINE.hive").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string line;  // the first line on standard error
    };
    // Messages repeat KEY as it was typed, slashes included. The number cases pin a strict
    // reading: the C library's own conversions skip leading blanks and take a sign, and would turn
    // -1 into 18446744073709551615. 4294967296 is one more than a REG_DWORD holds. Data shown in a
    // message is escaped like query's output, so a TAB cannot break the line.
    const Case cases[] = {
        {"a missing key", {"query", "HKLM\\SOFTWARE\\Nobody"}, 1, "vso_reg: the key HKLM\\SOFTWARE\\Nobody does not exist"},
        {"a missing value", {"query", "HKLM\\SOFTWARE\\Kestrion\\Shell", "Nothing"}, 1,
         "vso_reg: the key HKLM\\SOFTWARE\\Kestrion\\Shell has no value \"Nothing\""},
        {"deleting a missing value", {"delete", "HKLM/SOFTWARE/Kestrion/Shell", "Nothing"}, 1,
         "vso_reg: the key HKLM/SOFTWARE/Kestrion/Shell has no value \"Nothing\""},
        {"deleting a missing key", {"delete", "HKLM/SOFTWARE/Nobody"}, 1, "vso_reg: the key HKLM/SOFTWARE/Nobody does not exist"},
        {"no command", {}, 2, "usage: vso_reg query KEY [NAME]"},
        {"an unknown command", {"list", "HKLM\\X"}, 2, "vso_reg: unknown command: list"},
        {"too many words", {"query", "HKLM\\X", "a", "b"}, 2, "vso_reg: wrong number of arguments"},
        {"a root of no hive", {"query", "HKCR\\CLSID"}, 2,
         "vso_reg: KEY does not start with HKLM\\, HKCU\\, HKEY_LOCAL_MACHINE\\ or HKEY_CURRENT_USER\\: HKCR\\CLSID"},
        {"a root without its separator", {"query", "HKLMSOFTWARE"}, 2,
         "vso_reg: KEY does not start with HKLM\\, HKCU\\, HKEY_LOCAL_MACHINE\\ or HKEY_CURRENT_USER\\: HKLMSOFTWARE"},
        {"an unknown type", {"set", "HKLM\\X", "a", "1", "--type", "REG_WORD"}, 2, "vso_reg: unknown type: REG_WORD"},
        {"a number that is none", {"set", "HKLM\\X", "a", "12abc", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex): 12abc"},
        {"a number too wide", {"set", "HKLM\\X", "a", "4294967296", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex): 4294967296"},
        {"odd hex digits", {"set", "HKLM\\X", "a", "abc", "--type", "REG_BINARY"}, 2,
         "vso_reg: DATA is not REG_BINARY hex digits (two a byte): abc"},
        {"a minus before a number", {"set", "HKLM\\X", "a", "-1", "--type", "REG_QWORD"}, 2,
         "vso_reg: DATA is not a REG_QWORD number (decimal or 0x hex): -1"},
        {"a plus before a number", {"set", "HKLM\\X", "a", "+1", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex): +1"},
        {"a blank before a number", {"set", "HKLM\\X", "a", " 1", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex):  1"},
        {"a TAB before a number", {"set", "HKLM\\X", "a", "\t1", "--type", "REG_QWORD"}, 2,
         "vso_reg: DATA is not a REG_QWORD number (decimal or 0x hex): \\t1"},
        {"a line end before a number", {"set", "HKLM\\X", "a", "\n7", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex): \\n7"},
        {"a minus after 0x", {"set", "HKLM\\X", "a", "0x-1", "--type", "REG_QWORD"}, 2,
         "vso_reg: DATA is not a REG_QWORD number (decimal or 0x hex): 0x-1"},
        {"a plus after 0x", {"set", "HKLM\\X", "a", "0x+1", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex): 0x+1"},
        {"a blank after 0x", {"set", "HKLM\\X", "a", "0x 1", "--type", "REG_QWORD"}, 2,
         "vso_reg: DATA is not a REG_QWORD number (decimal or 0x hex): 0x 1"},
        {"a blank after a number", {"set", "HKLM\\X", "a", "1 ", "--type", "REG_DWORD"}, 2,
         "vso_reg: DATA is not a REG_DWORD number (decimal or 0x hex): 1 "},
        {"a password as an argument", {"set-password", "HKCU\\X", "EmailPassword", "s3cret"}, 2,
         "vso_reg: wrong number of arguments"},
        {"deleting a hive's root", {"delete", "HKLM\\"}, 2, "vso_reg: a hive's root cannot be deleted: name a key below it"},
        {"--stdin with another command", {"query", "HKLM\\X", "--stdin"}, 2, "vso_reg: --stdin goes with set only"},
        {"--stdin and DATA too", {"set", "HKLM\\X", "a", "b", "--stdin"}, 2, "vso_reg: wrong number of arguments"},
        {"an empty text inside a list", {"set", "HKLM\\X", "a", "x\\0\\0y", "--type", "REG_MULTI_SZ"}, 2,
         "vso_reg: REG_MULTI_SZ holds no empty text (\\0 at the start, at the end or twice)"},
        {"an empty text first in a list", {"set", "HKLM\\X", "a", "\\0y", "--type", "REG_MULTI_SZ"}, 2,
         "vso_reg: REG_MULTI_SZ holds no empty text (\\0 at the start, at the end or twice)"},
        {"an empty text last in a list", {"set", "HKLM\\X", "a", "x\\0", "--type", "REG_MULTI_SZ"}, 2,
         "vso_reg: REG_MULTI_SZ holds no empty text (\\0 at the start, at the end or twice)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tooltest::Run run = Reg(c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const auto lines = tooltest::Lines(run.err);
        // Stops the case here when nothing was printed, since lines[0] on the next line would read
        // past the end of an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.line) << run.err;
        if (c.exitCode == 1)
            EXPECT_EQ(lines.size(), 1u) << run.err;
        else
            EXPECT_NE(run.err.find("usage: vso_reg"), std::string::npos) << run.err;
        // A failure leaves standard output empty, so a script that captures it does not take an
        // error text for a value.
        EXPECT_EQ(run.out, "");
    }

    // A hive the store refuses: its path and the store's reason, read or written.
    ::chmod(hive.c_str(), 0666);
    // The first word picks the expected verb: the same refusal of the same file reads "read" for
    // query and "written" for set. The mode is refused before anything changes, and the next step
    // relies on that for its line count.
    for (const auto& args : std::vector<std::vector<std::string>> {
             {"query", "HKLM\\SOFTWARE\\Kestrion\\Shell"}, {"set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "a", "b"}}) {
        const tooltest::Run run = Reg(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "vso_reg: the registry hive " + hive + " cannot be " + (args[0] == "set" ? "written" : "read")
                               + ": others than its owner may write it (mode 0666) (error 5)\n");
    }
    ::chmod(hive.c_str(), 0600);
    std::ofstream(hive, std::ios::app) << "garbage\n";
    const tooltest::Run damaged = Reg({"set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "a", "b"});
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_EQ(damaged.err, "vso_reg: the registry hive " + hive
                               + " cannot be written: it is damaged: line 7 follows the END line (error 1015)\n");
    // A folder where the hive's folder should be made.
    fs::remove_all(Machine());
    // With a plain file standing at the folder's path, neither the folder nor a hive in it can be
    // made, whatever rights the test runs with.
    std::ofstream(Machine().string()) << "a file";
    const tooltest::Run blocked = Reg({"set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "a", "b"});
    EXPECT_EQ(blocked.exitCode, 1);
    // rfind with position 0 tests just the start of the text. The reason after it is left open,
    // and the line count makes sure it is still one line.
    EXPECT_EQ(blocked.err.rfind("vso_reg: the registry hive " + hive + " cannot be written: ", 0), 0u) << blocked.err;
    EXPECT_EQ(tooltest::Lines(blocked.err).size(), 1u) << blocked.err;
}

// A folder or lock file the store refuses is named with the command's own verb:
// set and delete say "cannot be written" (they once said "cannot be read" for a
// folder the store refused). A lock file that others may open refuses writes
// only: readers take no lock, since the hive is only ever replaced whole by a
// rename, so all another user can do with the lock, hold it, delays writers; a
// read answers from the hive, whose folder and file are checked as ever.
TEST_F(VsoReg, ARefusedFolderOrLockIsNamedWithTheCommandsVerb)
{
    const std::string key = "HKLM\\SOFTWARE\\Kestrion\\Shell";
    const std::string hive = (Machine() / "HKEY_LOCAL_MACHINE.hive").string();
    const std::string lock = hive + ".lock";
    // These two endings differ in what they name, the folder or the lock file, and in the mode,
    // which shows which check refused. Error 5 is the store's ERROR_ACCESS_DENIED in both.
    const std::string openFolder = "others than its owner may write the folder " + Machine().string() + " (mode 0777) (error 5)\n";
    const std::string openLock = "others than its owner may open its lock file " + lock + " (mode 0666) (error 5)\n";
    struct Case {
        const char* name;
        mode_t folderMode;  // of the machine folder
        bool looseLock;          // the lock file 0666
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    };
    // An open folder stops all three commands, an open lock just set and delete. The query with an
    // open lock is the case to keep in mind when changing the locking: it must still print the
    // value and exit with 0.
    const Case cases[] = {
        {"query, folder all may write", 0777, false, {"query", key, "LibraryPath"}, 1, "",
         "vso_reg: the registry hive " + hive + " cannot be read: " + openFolder},
        {"set, folder all may write", 0777, false, {"set", key, "LibraryPath", "/y.so"}, 1, "",
         "vso_reg: the registry hive " + hive + " cannot be written: " + openFolder},
        {"delete, folder all may write", 0777, false, {"delete", key, "LibraryPath"}, 1, "",
         "vso_reg: the registry hive " + hive + " cannot be written: " + openFolder},
        {"query, lock others may open", 0700, true, {"query", key, "LibraryPath"}, 0, "LibraryPath\tREG_SZ\t/x.so\n", ""},
        {"set, lock others may open", 0700, true, {"set", key, "LibraryPath", "/y.so"}, 1, "",
         "vso_reg: the registry hive " + hive + " cannot be written: " + openLock},
        {"delete, lock others may open", 0700, true, {"delete", key, "LibraryPath"}, 1, "",
         "vso_reg: the registry hive " + hive + " cannot be written: " + openLock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes modes and may change the value, so the folder is built anew. Here set
        // also leaves the lock file behind, whose mode is changed below.
        fs::remove_all(Machine());
        ASSERT_EQ(Reg({"set", key, "LibraryPath", "/x.so"}).exitCode, 0);
        // Replace sets exactly these bits whatever the umask was, so the mode in the expected
        // message is certain.
        fs::permissions(Machine(), fs::perms(c.folderMode), fs::perm_options::replace);
        if (c.looseLock)
            fs::permissions(lock, fs::perms(0666), fs::perm_options::replace);
        const tooltest::Run run = Reg(c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        std::string value;
        // A second look from the test's own process. With the folder at 0700 the store must still
        // give /x.so, loose lock or not, which proves that the refused set and delete changed
        // nothing. With 0777 the store refuses this read as well, so there is no value to compare.
        EXPECT_EQ(platform::RegistryStore(Machine().string(), "").GetString(platform::RegistryRoot::LocalMachine,
                                                                              kShellKey, "LibraryPath", &value),
                  c.folderMode == 0700 ? platform::ERROR_SUCCESS : platform::ERROR_ACCESS_DENIED);
        if (c.folderMode == 0700) {
            EXPECT_EQ(value, "/x.so") << "the refused command changed the hive";
        }
    }
}

// A relative VSO_REGISTRY_DIR is refused with one line naming the setting, for
// reads and writes: once the value landed in the machine's store
// /var/lib/vessora/registry without a word, exit 0 (here /var/lib is a folder
// of the test's, bound over the system's in a mount namespace of its own).
TEST_F(VsoReg, ARelativeRegistryFolderIsRefused)
{
    // Has to come before the mount, which would otherwise cover /var/lib for the rest of the
    // system too.
    RUN_IN_PRIVATE_MOUNT_NAMESPACE();
    const fs::path varLib = dir.Path() / "varlib";
    fs::create_directories(varLib);
    ASSERT_EQ(::mount(varLib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Makes the test's folder the current one, so that a program which took relreg as a relative
    // path would create it there, where the last check of the loop looks for it.
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    std::map<std::string, std::string> env = Env();
    env["VSO_REGISTRY_DIR"] = "relreg";
    // The ending is the same for both commands; just the verb before it changes. The path in front
    // is shown as relative as it was given, not completed with the current folder.
    const std::string why = ": VSO_REGISTRY_DIR is not an absolute path: relreg (error 5)\n";
    for (const char* command : {"set", "query"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {kVsoReg, command, std::string("HKLM\\") + kShellKey, "LibraryPath"};
        if (std::string(command) == "set")
            args.push_back("/x.so");
        const tooltest::Run run = RunTool(args, env);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "vso_reg: the registry hive relreg/HKEY_LOCAL_MACHINE.hive cannot be "
                               + std::string(command == std::string("set") ? "written" : "read") + why);
        // Looks in both places a value could have landed: the default store, here the test's
        // folder mounted over /var/lib, and the relative folder below the current one. Query is
        // held to the same rule, as it must not create folders either.
        EXPECT_FALSE(fs::exists("/var/lib/vessora")) << "the value went into the machine's store";
        EXPECT_FALSE(fs::exists(dir.Path() / "relreg"));
    }
}

// The data of a query line read back: what the escaping stands for.
std::string Unescaped(const std::string& shown)
{
    // Undoes the escaping in one pass from left to right, which is what makes a doubled backslash
    // certain: \\x41 gives a backslash and the text x41, not the letter A, because the pair is
    // used up before x is looked at.
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        // An ordinary byte is copied, and so is a backslash at the very end, which has no letter
        // after it to read.
        if (shown[i] != '\\' || i + 1 == shown.size()) {
            out += shown[i];
            continue;
        }
        const char c = shown[++i];
        if (c == 'x' || (c == 'u' && shown.compare(i + 1, 2, "00") == 0)) {
            i += c == 'u' ? 3 : 1;
            const unsigned v = static_cast<unsigned>(std::stoul(shown.substr(i, 2), nullptr, 16));
            if (c == 'u') {  // a C1 control, U+0080..U+009F
                out += static_cast<char>(0xC2);
                out += static_cast<char>(v);
            } else {
                out += static_cast<char>(v);
            }
            ++i;
            continue;
        }
        // A letter without a meaning of its own stands for itself; this is how the second
        // backslash of a pair becomes one backslash.
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    }
    return out;
}

// The data field of query's one line for NAME.
std::string Shown(const tooltest::Run& query)
{
    const auto lines = tooltest::Lines(query.out);
    // The function returns a value, and GoogleTest's ASSERT macros need a void function, so the
    // failure is added by hand and an empty text returned.
    if (lines.size() != 1) {
        ADD_FAILURE() << "not one line: " << query.out << query.err;
        return "";
    }
    // Takes what follows the second TAB. That is reliable because a TAB inside a name or the data
    // is printed as \t, so the first two real ones are the separators.
    return lines[0].substr(lines[0].find('\t', lines[0].find('\t') + 1) + 1);
}

// What query prints reads back to the very bytes of the value: a backslash is
// not taken for the start of an escape, and a text is shown whole, past an
// embedded NUL and a list's empty text, so that nothing stored hides.
TEST_F(VsoReg, WhatQueryPrintsReadsBackToTheSameBytes)
{
    using platform::RegistryRoot;
    const std::string key = "SOFTWARE\\Odd";
    struct Case {
        const char* name;
        uint32_t type;
        std::string stored;  // the value's bytes, its closing NUL(s) included
        std::string shown;   // without them
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"a backslash and t", platform::REG_SZ, "a\\tb\0"s, "a\\\\tb"},
        {"a TAB", platform::REG_SZ, "a\tb\0"s, "a\\tb"},
        {"a Windows path", platform::REG_SZ, "C:\\Data\\x01\\new\0"s, "C:\\\\Data\\\\x01\\\\new"},
        {"a text past a NUL", platform::REG_SZ, "shown\0hidden\0"s, "shown\\0hidden"},
        {"a text with no closing NUL", platform::REG_EXPAND_SZ, "%HOME%\\x"s, "%HOME%\\\\x"},
        {"two closing NULs", platform::REG_SZ, "a\0\0"s, "a\\0"},
        {"a list past its empty text", platform::REG_MULTI_SZ, "a\0\0b\\c\0\0"s, "a\\0\\0b\\\\c"},
        {"a list of backslashes", platform::REG_MULTI_SZ, "\\\0\\0\0\0"s, "\\\\\\0\\\\0"},
        {"a value name with a backslash", platform::REG_SZ, "x\0"s, "x"},
    };
    platform::RegistryStore store = Store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a backslash into each value's name as well, so the name column is checked for the
        // same escaping as the data.
        const std::string name = std::string("v\\") + c.name;
        // Written through the store because the command cannot make such values: an argument ends
        // at its first NUL, and set refuses a NUL from standard input in a REG_SZ.
        ASSERT_EQ(store.SetValue(RegistryRoot::LocalMachine, key, name, c.type, c.stored.data(), c.stored.size()),
                  platform::ERROR_SUCCESS);
        const tooltest::Run query = Reg({"query", "HKLM\\" + key, name});
        ASSERT_EQ(query.exitCode, 0) << query.err;
        EXPECT_EQ(tooltest::Lines(query.out).at(0).substr(0, query.out.find('\t')), "v\\\\" + std::string(c.name));
        const std::string shown = Shown(query);
        EXPECT_EQ(shown, c.shown);
        std::string bytes = c.stored;
        // Takes off no more closing NULs than the type has, two for a list and one for a text, and
        // none where they are absent. So a\0\0 as REG_SZ keeps one NUL, which query must show as
        // a\0.
        for (int i = 0; i < (c.type == platform::REG_MULTI_SZ ? 2 : 1) && !bytes.empty() && bytes.back() == '\0'; ++i)
            bytes.pop_back();
        EXPECT_EQ(Unescaped(shown), bytes);
    }
    // Every byte, each shown one way only.
    std::string all;
    // Starts at 1 because an argument cannot carry a NUL byte.
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    all += "\xC2\x85\xE2\x82\xAC\xF0\x9F\x98\x80\\x41\\u0085";
    ASSERT_EQ(Reg({"set", "HKLM\\" + key, "all", all}).exitCode, 0);
    EXPECT_EQ(Unescaped(Shown(Reg({"query", "HKLM\\" + key, "all"}))), all);
}

// set --stdin takes DATA from standard input, every byte as it comes: a value
// over the 128 KiB an argument may hold is set whole; one the store cannot hold
// is refused with the store's cap named.
TEST_F(VsoReg, SetTakesTheDataFromStandardInputUpToTheStoresCap)
{
    const std::string key = "HKCU\\Software\\Big";
    std::string big;
    // Grows to at least 307200 bytes, well over what one argument may hold. Each line has
    // backslashes, a TAB and a line end, so the text also exercises the escaping at this size.
    for (size_t i = 0; big.size() < 300 * 1024; ++i)
        big += "line " + std::to_string(i) + " C:\\path\\to\tfile\n";
    const tooltest::Run set = Reg({"set", key, "Big", "--stdin"}, big);
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out + set.err, "");
    std::string read;
    EXPECT_EQ(Store().GetString(platform::RegistryRoot::CurrentUser, "Software\\Big", "Big", &read), platform::ERROR_SUCCESS);
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both long texts on a
    // failure; the two sizes say enough.
    EXPECT_TRUE(read == big) << read.size() << " bytes read of " << big.size();
    EXPECT_TRUE(Unescaped(Shown(Reg({"query", key, "Big"}))) == big) << "query does not read back";

    struct Case {
        const char* name;
        std::string type, input, printed;
    };
    // Data from standard input goes through the same reading by type as an argument does: 0x10
    // becomes 16, and \0 parts a list. A line end at the close is data and is kept, so a caller
    // who does not want one must not send it.
    const Case cases[] = {
        {"a number", "REG_DWORD", "0x10", "16"},
        {"hex digits", "REG_BINARY", "00ff", "00ff"},
        {"a list", "REG_MULTI_SZ", "a\\0b", "a\\0b"},
        {"a text ending in a line end", "REG_SZ", "text\n", "text\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tooltest::Run typed = Reg({"set", key, c.name, "--stdin", "--type", c.type}, c.input);
        ASSERT_EQ(typed.exitCode, 0) << typed.err;
        EXPECT_EQ(Shown(Reg({"query", key, c.name})), c.printed);
    }
    // The length is given because the constructor would otherwise stop at the NUL and send just
    // "a". The refusal has exit code 2, like other data that does not fit its type.
    const tooltest::Run nul = Reg({"set", key, "Nul", "--stdin"}, std::string("a\0b", 3));
    EXPECT_EQ(nul.exitCode, 2);
    EXPECT_EQ(tooltest::Lines(nul.err).at(0),
              "vso_reg: a REG_SZ text holds no NUL byte (the programs read a text up to its first NUL)");

    // Past the store's cap: more than a hive may hold, or a value whose hive text
    // (a control byte takes three characters there) would pass it.
    const std::string hive = (Config() / "vessora/registry/HKEY_CURRENT_USER.hive").string();
    // Kept for the last check: both refusals must leave the hive as it was, byte for byte, with
    // the values set above.
    const std::string before = tooltest::ReadAll(hive);
    // 16 MiB and one byte, the smallest input over the limit. The message speaks of standard input
    // and has no store error, unlike the next case.
    const tooltest::Run huge = Reg({"set", key, "Huge", "--stdin"}, std::string(16 * 1024 * 1024 + 1, 'a'));
    EXPECT_EQ(huge.exitCode, 1);
    EXPECT_EQ(huge.err, "vso_reg: the data on standard input is larger than the 16777216 bytes (16 MiB) a registry hive holds\n");
    // The data is 6291456 bytes and fits by itself, but three characters for each control byte
    // make 18874368, above the limit of 16777216. The size that counts is therefore that of the
    // hive's text, and the message names the value that would pass it.
    const tooltest::Run wide = Reg({"set", key, "Wide", "--stdin"}, std::string(6 * 1024 * 1024, '\x01'));
    EXPECT_EQ(wide.exitCode, 1);
    EXPECT_EQ(wide.err, "vso_reg: the registry hive " + hive
                            + " cannot be written: with \"Wide\" it would be larger than the 16777216 bytes (16 MiB) the "
                              "store reads (error 1816)\n");
    EXPECT_EQ(tooltest::ReadAll(hive), before);
}

// At the "Password:" prompt the echo is off; a signal that ends vso_reg there
// (an interrupt, a kill, a hangup, a quit) leaves the terminal with its echo on,
// and vso_reg ends as the signal ends it.
TEST_F(VsoReg, TheTerminalGetsItsEchoBackWhicheverSignalEndsThePrompt)
{
    // Every signal gets a new terminal and a new process, so a terminal left without echo by one
    // signal cannot spoil the next.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(sig));
        int master = -1, slave = -1;
        // The master end is the test's screen; the slave end becomes the program's terminal. The
        // test keeps its own slave descriptor open to read the terminal's settings while the
        // program runs and after it is gone.
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios mode {};
        ASSERT_EQ(::tcgetattr(slave, &mode), 0);
        // The terminal must start with its echo on, or finding it on at the end would prove
        // nothing.
        ASSERT_TRUE(mode.c_lflag & ECHO);

        // posix_spawn takes the whole environment as one list, so the inherited entries are copied
        // before the fixture's two are added.
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            envText.push_back(*e);
        for (const auto& [name, value] : Env())
            envText.push_back(name + "=" + value);
        // The pointers are taken once envText is complete: adding another string could move the
        // earlier ones and leave the pointers dangling. The null pointer closes the list, as it
        // does for the arguments.
        std::vector<char*> envp;
        for (std::string& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string argText[] = {kVsoReg, "set-password", "HKCU\\Software\\X", "EmailPassword"};
        char* args[] = {argText[0].data(), argText[1].data(), argText[2].data(), argText[3].data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input and standard error are the terminal, while standard output goes to
        // /dev/null. A prompt written to standard output would not reach the screen, and the wait
        // below would run out.
        posix_spawn_file_actions_adddup2(&actions, slave, 0);
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, master);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A child inherits the signal mask. If the test's process had one of these signals
        // blocked, it would stay pending in vso_reg and not end the prompt, so the child starts
        // with nothing blocked.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, kVsoReg.c_str(), &actions, &attr, args, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);

        // The watchdog: 10 s for the prompt, 10 s for the end, then it is killed and the case fails.
        std::string screen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Collects pieces until the whole prompt is there, as one read may bring just a part of
        // it. Polling for 100 ms at a time keeps the deadline in force when nothing arrives.
        while (screen.find("Password: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p {master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[256];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0)
                    screen.append(buffer, size_t(n));
            }
        }
        EXPECT_NE(screen.find("Password: "), std::string::npos) << screen;
        // Read as soon as the prompt is seen, so vso_reg has to switch the echo off before it
        // prints the prompt, not after.
        ASSERT_EQ(::tcgetattr(slave, &mode), 0);
        EXPECT_FALSE(mode.c_lflag & ECHO) << "no echo at the prompt";
        ::kill(pid, sig);
        int status = 0;
        pid_t done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // With WNOHANG waitpid returns 0 while the process still runs, so the loop can give up at
        // the deadline instead of waiting forever.
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Kills and reaps a process that did not end, so that none is left behind. The status is
        // then that of SIGKILL, and the check below fails as well.
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "vso_reg did not end within 10 s of the signal";
        }
        // Demands a real death by the signal. An exit with code 130 after an interrupt would fail
        // here, so putting the echo back must not replace the signal's own effect on the process,
        // which a calling shell sees.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        ASSERT_EQ(::tcgetattr(slave, &mode), 0);
        EXPECT_TRUE(mode.c_lflag & ECHO) << "the echo stays off";
        // An interrupted prompt stores nothing, not even an empty hive.
        EXPECT_FALSE(fs::exists(Config() / "vessora/registry/HKEY_CURRENT_USER.hive"));
        ::close(slave);
        ::close(master);
    }
}

// A copy of the built agent beside the stand-in engine, run on one task, as
// the demo runs it (`extra` adds to its environment, `log` is the engine's log line).
tooltest::Run RunAgent(const fs::path& home, const fs::path& registry, const std::map<std::string, std::string>& extra = {},
                       const std::string& log = "")
{
    // Builds a complete setting for one agent run below home: programs, storage, task and engine
    // script. The home must be new for each call, because creating the engine's link throws when
    // the link is already there.
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    fs::copy_file(kBin + "/KestrionNotify", bin / "KestrionNotify", fs::copy_options::overwrite_existing);
    fs::create_symlink(KN_STANDIN_ENGINE, bin / "KestrionHomeService.exe");
    const fs::path storage = home / "data/Corvath/KestrionHome";
    fs::create_directories(storage / "Logs");
    fs::create_directories(storage / "Scripts");
    fs::create_directories(home / "run");
    // The uuid is the one the command line asks for with /script:T-1, and the display name is the
    // text a caller can look for in the notifications.
    std::ofstream(storage / "Scripts/t.xml") << "<task><uuid>T-1</uuid><display>Odd</display></task>";
    fs::permissions(storage / "Scripts/t.xml", fs::perms::owner_read | fs::perms::owner_write);
    // The log text is put between the engine's lines as it is, so a caller must end it with a line
    // end or it would run into "exit 0".
    std::ofstream(home / "engine.script") << "signal\naccept timeout=20000\n" << log << "exit 0\n";
    std::map<std::string, std::string> env = {{"VSO_REGISTRY_DIR", registry.string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_CONFIG_HOME", (home / "config").string()},
                                              {"VSO_COMMON_DATA_DIR", (home / "common").string()},
                                              {"VSO_ENGINE_RUNTIME_DIR", (home / "run").string()},
                                              {"KN_ARCHIVE_DIR", "\x01unset"},
                                              {"KN_STANDIN_SERVER", "KestrionHomeService"},
                                              {"KN_STANDIN_SCRIPT", (home / "engine.script").string()},
                                              {"KN_STANDIN_LOG_DIR", (storage / "Logs").string()}};
    // Comes after the defaults and overwrites them, which lets a caller point XDG_CONFIG_HOME at
    // the user registry that vso_reg wrote.
    for (const auto& [name, value] : extra)
        env[name] = value;
    const tooltest::Run run = RunTool({(bin / "KestrionNotify").string(), "/script:T-1"}, env);
    EXPECT_TRUE(run.finished);
    return run;
}

// Its exit code (70 when its resource library does not load).
int RunAgentTask(const fs::path& home, const fs::path& registry)
{
    // For callers that need just the code: a run that fails adds the agent's error output to the
    // test's report, which the bare number would not tell.
    const tooltest::Run run = RunAgent(home, registry);
    if (run.exitCode != 0)
        ADD_FAILURE() << "KestrionNotify: exit " << run.exitCode << "\n" << run.err;
    return run.exitCode;
}

// Follows the path all the way: vso_reg stores it, other programs read it and load a library from
// it. A byte changed on the way gives a path that does not exist, so the load itself is the check.
TEST_F(VsoReg, TheProgramsLoadTheLibrariesItNamesWhateverBytesTheFolderHolds)
{
    // The last name is an ordinary one for comparison: if it fails too, the cause is not the bytes
    // in the path.
    const char* folders[] = {"tab\there", "caf\xE9", "50% \"quoted\"", "plain"};
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const fs::path home = dir.Path() / "run";
        // Removes the copies, the registrations and the engine's link of the folder before;
        // RunAgent needs the last of these gone.
        fs::remove_all(home);
        fs::remove_all(Machine());
        const fs::path lib = home / folder;
        fs::create_directories(lib);
        fs::copy_file(KNSHELL32_LIBRARY, lib / "libknshell32.so");
        fs::copy_file(KNRESOURCE_LIBRARY, lib / "libknresource.so");
        ASSERT_EQ(Reg({"set", "HKLM\\SOFTWARE\\Kestrion\\Shell", "LibraryPath", (lib / "libknshell32.so").string()}).exitCode, 0);
        ASSERT_EQ(Reg({"set", "HKLM\\SOFTWARE\\Corvath\\KestrionHome\\CommonComponents", "resource.dll",
                       (lib / "libknresource.so").string()})
                      .exitCode,
                  0);

        // The browse helper, registered and started on demand, answers from the library.
        fs::create_directories(home / "archives/Weekly/1/Documents");
        fs::create_directories(home / "com");
        fs::permissions(home / "com", fs::perms::owner_all);
        const std::map<std::string, std::string> env = {{"VSO_REGISTRY_DIR", Machine().string()},
                                                        {"VSO_ARCHIVE_DIR", (home / "archives").string()},
                                                        {"VSO_COM_RUNTIME_DIR", (home / "com").string()},
                                                        {"XDG_DATA_HOME", (home / "data").string()}};
        // Registration has to come first, since the client on the next step relies on it to have
        // the helper started. Both get the same environment and so the same registry and folders.
        const tooltest::Run reg = RunTool({kBin + "/LqxBrowseHelper", "/RegServer"}, env);
        ASSERT_EQ(reg.exitCode, 0) << reg.err;
        const tooltest::Run list = RunTool({kBin + "/lqx_browse_client", "archives"}, env);
        EXPECT_EQ(list.exitCode, 0) << list.err;
        // The one folder named 1 below Weekly is the single slice counted here.
        EXPECT_NE(list.out.find("archive Weekly: 1 slice(s)"), std::string::npos) << list.out << list.err;

        // The agent loads its resource library by that path and runs the task.
        EXPECT_EQ(RunAgentTask(home, Machine()), 0);
    }
}

// Every e-mail and WinPopup value the agent reads from the registry, each set
// with `vso_reg set` (which stores a text with its terminator, as installers
// do), reaches the agent as the text itself: the mail goes to that server as
// that user to that recipient, the message to that user's terminal.
TEST_F(VsoReg, TheNotificationSettingsItSetsAreTheAgentsOwn)
{
    // One agent run is observed from outside at both ends, by a mail server that files what it
    // gets and by a terminal the test reads. A setting that arrived changed, for instance with its
    // terminator attached, would break the connection, the login or the recipient.
    const fs::path home = dir.Path() / "run";
    ASSERT_EQ(Reg({"set", "HKLM\\SOFTWARE\\Corvath\\KestrionHome\\CommonComponents", "resource.dll", KNRESOURCE_LIBRARY}).exitCode, 0);

    // A mail server with one account, STARTTLS required.
    const fs::path cert = dir.Path() / "smtp.crt", key = dir.Path() / "smtp.key";
    ASSERT_EQ(RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout",
                       key.string(), "-out", cert.string(), "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})
                  .exitCode,
              0);
    const fs::path mail = dir.Path() / "mail";
    fs::create_directories(mail);
    // The server accepts one account, agent with its password, and leaves the first mail's
    // envelope, login and text in the mail folder as 1.env, 1.login and 1.eml. It picks its port
    // at run time, which is why the port is asked for below.
    tooltest::Background smtp({"/usr/bin/python3", VSO_SOURCE_DIR "/tests/agent/network/smtp_server.py", "starttls",
                               mail.string(), cert.string(), key.string(), "agent:s3cret"},
                              dir.Path() / "smtp.port");
    const int port = smtp.Port();
    ASSERT_GT(port, 0);

    // A host whose user alice is logged in on a terminal of the test's own.
    const fs::path host = dir.Path() / "host";
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode stops the terminal from altering what is written to it, such as a line feed turned
    // into carriage return and line feed. Mode 0620 gives the owner read and write and the group
    // write.
    termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fchmod(slave, 0620);
    // Copied at once, as ttyname returns a buffer that its next call reuses. The name has the form
    // /dev/pts/N.
    const std::string device = ::ttyname(slave);
    fs::create_directories(host / "dev");
    fs::create_directories(host / "etc");
    fs::create_directories(host / "run");
    // Below the made-up root, dev/pts leads to the real folder, so the terminal's path inside it
    // reaches the test's own device.
    fs::create_symlink("/dev/pts", host / "dev/pts");
    std::ofstream(host / "etc/passwd") << "alice:x:1001:1001::/home/alice:/bin/sh\n";
    // Zeroed first, so the fields not set here are empty and the copied names are padded with
    // NULs. USER_PROCESS is the type that marks a login session.
    utmp login {};
    login.ut_type = USER_PROCESS;
    login.ut_pid = 1;
    std::strncpy(login.ut_user, "alice", sizeof login.ut_user);
    // Cuts the five characters of "/dev/", since utmp holds the line without them: /dev/pts/7
    // becomes pts/7.
    std::strncpy(login.ut_line, device.substr(5).c_str(), sizeof login.ut_line);
    std::ofstream(host / "run/utmp", std::ios::binary).write(reinterpret_cast<const char*>(&login), sizeof login);

    // The password's stored form as vso_reg shows it, set back as any text.
    const std::string notify = "HKCU\\Software\\Corvath\\KestrionNotifications";
    // The line end closes the password and is not part of it: the server knows the account without
    // one, and the login is expected to succeed.
    ASSERT_EQ(Reg({"set-password", notify, "EmailPassword"}, "s3cret\n").exitCode, 0);
    const auto shown = tooltest::Lines(Reg({"query", notify, "EmailPassword"}).out);
    ASSERT_EQ(shown.size(), 1u);
    // Takes the data after the last TAB as query printed it, without undoing escapes. This works
    // as long as the stored form has no byte that query would escape.
    const std::string stored = shown[0].substr(shown[0].rfind('\t') + 1);
    // Each entry is the tail of a set command: name, data and, for numbers, the type. The mail is
    // set to the long form and the message to the short one.
    const std::vector<std::vector<std::string>> values = {
        {"Email", "1", "--type", "REG_DWORD"},     {"EmailAddress", "ops@example.org"}, {"EmailSmtp", "127.0.0.1"},
        {"EmailUser", "agent"},                    {"EmailPassword", stored},           {"EmailLong", "1", "--type", "REG_DWORD"},
        {"WinPopup", "1", "--type", "REG_DWORD"}, {"WinPopupServer", "alice"},         {"WinPopupLong", "0", "--type", "REG_DWORD"},
    };
    // Taken by copy because the command and the key are put in front of it. After that args[2] is
    // the value's name, which the failure text uses.
    for (std::vector<std::string> args : values) {
        args.insert(args.begin(), {"set", notify});
        const tooltest::Run set = Reg(args);
        ASSERT_EQ(set.exitCode, 0) << args[2] << ": " << set.err;
    }
    // What the registry has no value for: the port and the encryption.
    const fs::path storage = home / "data/Corvath/KestrionHome";
    fs::create_directories(storage);
    // The server's port is known just now, so the file is written here and not kept as fixed text.
    std::ofstream(storage / "common.config")
        << "<config><notify><email server-port=\"" << port << "\" encryption-type=\"tls\"/></notify></config>\n";
    fs::permissions(storage / "common.config", fs::perms::owner_read | fs::perms::owner_write);

    // The agent reads the user's hive from the fixture's folder, not from home, because that is
    // where the settings were stored. SSL_CERT_DIR names a folder that the test does not create,
    // which leaves the test's certificate as the one to verify against.
    const tooltest::Run agent = RunAgent(home, Machine(),
                                         {{"XDG_CONFIG_HOME", Config().string()},
                                          {"VSO_HOST_ROOT", host.string()},
                                          {"SSL_CERT_FILE", cert.string()},
                                          {"SSL_CERT_DIR", (dir.Path() / "none").string()}},
                                         "log id=1 level=2 message=\"Copied 12 files\"\n");
    EXPECT_EQ(agent.exitCode, 0) << agent.err;
    // Texts are stored with a closing NUL. One in the agent's messages would mean that it had been
    // taken as part of a setting.
    EXPECT_EQ(agent.err.find('\0'), std::string::npos) << agent.err;
    const std::string envelope = tooltest::ReadAll(mail / "1.env");
    EXPECT_NE(envelope.find("to ops@example.org\n"), std::string::npos) << envelope << agent.err;
    // The two lines stand together: the connection was encrypted, and the login on it was
    // accepted.
    EXPECT_NE(envelope.find("tls 1\nauth 1"), std::string::npos) << envelope;
    EXPECT_EQ(tooltest::ReadAll(mail / "1.login"), "agent");
    // The engine's log line belongs to the long form, so finding it shows that EmailLong arrived
    // as 1.
    EXPECT_NE(tooltest::ReadAll(mail / "1.eml").find("Copied 12 files"), std::string::npos) << "not the long format";

    std::string screen;
    char buffer[4096];
    // The agent has ended, so its message already waits in the terminal. The loop takes what is
    // there and stops after 200 ms of silence. The slave stays open until then, so the master does
    // not report a hangup in place of the text.
    for (pollfd p {master, POLLIN, 0}; ::poll(&p, 1, 200) > 0;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        screen.append(buffer, size_t(n));
    }
    ::close(slave);
    ::close(master);
    EXPECT_NE(screen.find("Message from "), std::string::npos) << screen << agent.err;
    // The task's display name, which ties the message to the task that was run.
    EXPECT_NE(screen.find("Odd"), std::string::npos) << screen;
}

} // namespace
