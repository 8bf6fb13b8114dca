// The hives tools/setup.sh writes for its demos (the resource library's and the
// shell library's path, as an installer leaves them) read back through the
// store for any bytes of the path: a TAB, DEL, a byte that is not UTF-8.
#include "platform/process/Process.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs write_hive from setup.sh in a new bash for each path, then opens the hive it wrote with the
// C++ store. The shell writer and the C++ reader are separate code, so this round trip holds their
// escaping together: a change to one side alone shows up here.
TEST(SetupHives, AnyPathBytesReadBackThroughTheStore)
{
    char base[] = "/tmp/setup-hive-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const fs::path dir = base;
    struct Case {
        const char* name;
        std::string key, value;
    };
    // The DEL literal is split before its b because a hex escape takes every hex digit that
    // follows: unsplit, \x7Fb would be one number too large for a char.
    const Case cases[] = {
        {"a TAB", "SOFTWARE\\Corvath\\KestrionHome\\CommonComponents", "/opt/Kestrion\tHome/lib/libknresource.so"},
        {"DEL and control bytes", "SOFTWARE\\Kestrion\\Shell", "/opt/a\x7F" "b\x01\x1F/libknshell32.so"},
        {"Latin-1, not UTF-8", "SOFTWARE\\Kestrion\\Shell", "/opt/Caf\xE9/lib/libknshell32.so"},
        {"cut and overlong UTF-8", "SOFTWARE\\Kestrion\\Shell", "/opt/\xC3/\xC0\xAF/\xED\xA0\x80/x.so"},
        {"what the store escapes anyway", "SOFTWARE\\Kestrion\\Shell", "/opt/50%25 \"beta\"\r\n/x.so"},
        {"UTF-8 stays", "SOFTWARE\\Kestrion\\Shell", "/opt/K\xC3\xA9strion \xE2\x82\xAC \xF0\x9F\x98\x80/x.so"},
        {"odd bytes in the key", "SOFTWARE\\Caf\xE9\\Tab\tKey", "/opt/x.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path hive = dir / "HKEY_LOCAL_MACHINE.hive";
        // Without this a write that did nothing could pass on the hive of the case before.
        fs::remove(hive);
        platform::ProcessResult run;
        // After -c and the command text, "setup" becomes $0 and the script's path $1; shift drops
        // that path, so write_hive gets the hive, key, name and value as "$@". The odd bytes
        // travel as arguments and are not parsed as shell text.
        ASSERT_TRUE(platform::RunProcess(
            "/bin/bash",
            {"bash", "-c", "source \"$1\" && shift && write_hive \"$@\"", "setup", VSO_SOURCE_DIR "/tools/setup.sh",
             hive.string(),
             c.key, "resource.dll", c.value},
            60000, &run));
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(fs::status(hive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        std::string read;
        EXPECT_EQ(platform::RegistryStore(dir.string(), "").GetString(platform::RegistryRoot::LocalMachine, c.key,
                                                                       "resource.dll", &read),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(read, c.value);
    }
    fs::remove_all(dir);
}

} // namespace
