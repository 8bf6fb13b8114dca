// The demo of tools/setup.sh, run on the programs built here: it must succeed,
// show whole mail header fields, and leave the bin folder and the system's
// exim4 folders as it found them.
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every entry below `dir` (not following links) with its kind, size and change time.
std::map<std::string, std::string> Listing(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    if (!fs::exists(dir, ec))
        return entries;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::ostringstream s;
        s << (st.st_mode & S_IFMT) << " " << st.st_size << " " << st.st_ino << " " << st.st_mtim.tv_sec << "."
          << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
        entries[it->path().string()] = s.str();
    }
    return entries;
}

// The lines of `text` from the one that starts with `first` on.
std::string From(const std::string& text, const std::string& first)
{
    size_t at = text.find("\n" + first);
    return at == std::string::npos ? std::string() : text.substr(at + 1);
}

TEST(Demo, RunsAndLeavesTheBuildAndTheSystemAsTheyWere)
{
    const fs::path bin = VSO_BIN_DIR;
    const fs::path watched[] = {bin, "/run/exim4", "/var/spool/exim4", "/var/log/exim4", "/etc/exim4"};
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const fs::path& dir : watched)
        before[dir.string()] = Listing(dir);
    const bool pidFileBefore = fs::exists("/run/exim4/exim.pid");

    platform::ProcessResult run;
    const std::string command = "exec '" VSO_SOURCE_DIR "/tools/setup.sh' demo-run '" + bin.string() + "' 2>&1";
    ASSERT_TRUE(platform::RunProcess("/bin/sh", {"sh", "-c", command}, 280000, &run));
    ASSERT_TRUE(run.finished) << run.output;
    const std::string& out = run.output;
    EXPECT_EQ(run.exitCode, 0) << out;

    // Each program's main road.
    EXPECT_NE(out.find("Version: 5.0.8516.423475"), std::string::npos) << out;
    EXPECT_NE(out.find("successfully delivered"), std::string::npos) << out;
    EXPECT_NE(out.find("archive Weekly backup: 2 slice(s)"), std::string::npos) << out;
    EXPECT_NE(out.find("Nightly backup Task completed successfully."), std::string::npos) << out;

    // Nothing of the demo's stays behind: no engine link beside the agent, no new or changed file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "KestrionHomeService.exe")) &&
                 !before[bin.string()].count((bin / "KestrionHomeService.exe").string()));
    for (const fs::path& dir : watched)
        EXPECT_EQ(Listing(dir), before[dir.string()]) << dir;
    EXPECT_EQ(fs::exists("/run/exim4/exim.pid"), pidFileBefore);

    // The exim4 row: under root (as in CI, where tools/setup.sh installs
    // exim4) it must have run and taken the mail; elsewhere it may be left out.
    const std::string exim = From(out, "== the mail exim4 received");
    const bool eximRan = out.find("\n== KestrionNotify again, through exim4") != std::string::npos;
    if (::geteuid() == 0) {
        ASSERT_EQ(::access("/usr/sbin/exim4", X_OK), 0) << "exim4 is not installed; tools/setup.sh installs it";
        ASSERT_TRUE(eximRan) << out;
    } else if (!eximRan) {
        std::cout << "exim4 did not run here (not root); its part is not checked\n";
        return;
    }
    // The agent's run of that row: it ended well and said no failure.
    std::string eximRun = From(out, "== KestrionNotify again, through exim4");
    eximRun = eximRun.substr(0, eximRun.find("== the mail exim4 received"));
    EXPECT_NE(eximRun.find("\nexit code: 0\n"), std::string::npos) << eximRun;
    EXPECT_EQ(eximRun.find("failed at"), std::string::npos) << eximRun;
    ASSERT_FALSE(exim.empty()) << out;
    EXPECT_EQ(exim.find("(queued as nothing)"), std::string::npos) << exim;
    EXPECT_NE(exim.find("(queued as "), std::string::npos) << exim;
    EXPECT_EQ(exim.find("(no mail arrived"), std::string::npos) << exim;
    // A folded field shows with its continuation line; the envelope does not show.
    const size_t type = exim.find("\nContent-Type: text/plain;");
    ASSERT_NE(type, std::string::npos) << exim;
    const size_t next = exim.find('\n', type + 1);
    ASSERT_NE(next, std::string::npos);
    EXPECT_TRUE(exim[next + 1] == ' ' || exim[next + 1] == '\t') << exim;
    EXPECT_NE(exim.find("charset=", next), std::string::npos) << exim;
    EXPECT_NE(exim.find("\nSubject: "), std::string::npos) << exim;
    EXPECT_NE(exim.find("Nightly backup Task completed successfully."), std::string::npos) << exim;
    EXPECT_EQ(exim.find("-ident "), std::string::npos) << exim;
}

} // namespace
