// The networking service on the service manager stand-in: a temporary unit
// folder, a recording systemctl and a temporary registry.
#include "VsoNet.h"
#include "report/network/NetTestSupport.h"

#include "platform/registry/Registry.h"
#include "platform/scm/ServiceManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace {

using nettest::ReadAll;
using nettest::ScopedEnv;

// The service name as a systemd unit name: each space becomes \x20, its hex character code. The
// backslashes are doubled only for the C++ literal.
const char* const kUnit = "Vessora\\x20Networking\\x20Service.service";
// The "Sources" value of this key lists the event sources by name; each source also has a subkey
// of its own, such as kSourceKey.
const char* const kAppKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const char* const kSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vessora Networking Service";
// The space in the folder makes the tests depend on the program path being quoted in the unit
// file.
const QString kDir = QStringLiteral("/opt/Vessora Tools");

// Runs the service code against a temporary folder. The environment overrides below point it at a
// fake systemctl, which answers status queries from the "state" file and logs its arguments to
// "calls". Tests set the state, call VsoNet, then compare the calls and the files left behind.
class Service : public ::testing::Test {
protected:
    // The script logs its arguments before it looks at the verb, so verbs without a branch, such
    // as enable or daemon-reload, are recorded too and succeed. Its start and stop branches write
    // only ActiveState, so after them "show" prints no FreezerState line.
    void SetUp() override
    {
        // The service manager can be opened only while this folder exists; the last Service test
        // removes it to make the open fail.
        QDir().mkpath(Path("run/systemd/system"));
        QDir().mkpath(Path("units"));
        SetState("inactive");
        // Every call is one line of bracketed arguments; start and stop change the state.
        nettest::WriteScript(Path("systemctl"),
                             "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" + Path("calls") +
                                 "'\n"
                                 "case \"$1\" in\n"
                                 "show) cat '" + Path("state") + "' ;;\n"
                                 "start) echo ActiveState=active > '" + Path("state") + "' ;;\n"
                                 "stop) echo ActiveState=inactive > '" + Path("state") + "' ;;\n"
                                 "esac\n");
    }

    QByteArray Path(const char* rel) const { return (root.path() + QLatin1Char('/') + QLatin1String(rel)).toUtf8(); }
    // Replaces the whole state file, so a property written earlier never lingers. It returns void
    // because the ASSERT macros need that, and a failed ASSERT leaves only this helper, not the
    // calling test.
    void SetState(const QByteArray& active, const QByteArray& freezer = "running") const
    {
        QFile f(QString::fromUtf8(Path("state")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("ActiveState=" + active + "\nFreezerState=" + freezer + "\n");
    }
    // The calls made since the last look, without the status queries.
    std::vector<std::string> Calls(bool withShow = false)
    {
        const QByteArray all = ReadAll(QString::fromUtf8(Path("calls")));
        std::vector<std::string> out;
        // The log ends with a newline, so the split yields an empty last piece, which is dropped
        // below.
        for (const QByteArray& line : all.split('\n')) {
            if (!line.isEmpty() && (withShow || !line.startsWith("[show]")))
                out.push_back(line.toStdString());
        }
        // Removing the file makes the next call return only newer entries; the script's >> creates
        // it again. Tests therefore also call this just to discard what has been logged so far.
        QFile::remove(QString::fromUtf8(Path("calls")));
        return out;
    }
    QString UnitFile() const { return QString::fromUtf8(Path("units/")) + QLatin1String(kUnit); }

    static std::string Show() { return std::string("[show][--property=ActiveState][--property=FreezerState][") + kUnit + "]"; }
    // Builds a log line as the script writes it: Call("stop") is "[stop][" followed by the unit
    // name and "]".
    static std::string Call(const char* verb) { return std::string("[") + verb + "][" + kUnit + "]"; }

    // Reads the registered event sources in order. A missing key gives an empty list rather than a
    // failure.
    static std::vector<std::string> Sources()
    {
        platform::HKEY key = nullptr;
        std::vector<std::string> out;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kAppKey, 0, platform::KEY_READ, &key) != 0)
            return out;
        uint8_t data[1024] = {};
        uint32_t size = sizeof data, type = 0;
        EXPECT_EQ(0u, platform::RegQueryValueEx(key, "Sources", nullptr, &type, data, &size));
        EXPECT_EQ(platform::REG_MULTI_SZ, type);
        // The value is a run of NUL-terminated strings closed by an empty one. For
        // "First\0Last\0\0" the loop reads at 0 and 6, then stops at 11, where the byte is 0. The
        // size check ends it if the closing NUL is missing.
        for (uint32_t i = 0; i < size && data[i] != 0;) {
            out.emplace_back(reinterpret_cast<const char*>(data + i));
            i += static_cast<uint32_t>(out.back().size()) + 1;
        }
        platform::RegCloseKey(key);
        return out;
    }
    // Writes the list in the layout that Sources reads: a NUL after each text and one more at the
    // end. {"First"} is stored as 7 bytes. The size passed on counts these NULs.
    static void SetSources(const std::vector<std::string>& texts)
    {
        std::string data;
        for (const std::string& t : texts)
            data += t + '\0';
        data += '\0';
        platform::HKEY key = nullptr;
        ASSERT_EQ(0u, platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kAppKey, 0, nullptr, 0,
                                               platform::KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(0u, platform::RegSetValueEx(key, "Sources", 0, platform::REG_MULTI_SZ,
                                              reinterpret_cast<const uint8_t*>(data.data()),
                                              static_cast<uint32_t>(data.size())));
        platform::RegCloseKey(key);
    }

    // The status call must return 0 even when the service is not installed; that case is reported
    // through the state value. Starting from -1 keeps an unwritten result from looking like 0,
    // which means running.
    int State()
    {
        int state = -1;
        EXPECT_EQ(0, VsoNet::getVsoNetServiceStatus(&state));
        return state;
    }

    // Must stay the first member: the overrides below use its path in their initialisers, and
    // members are built in declaration order. They are also destroyed in reverse, so the folder
    // outlives the overrides that point into it.
    QTemporaryDir root;
    ScopedEnv hostRoot{"VSO_HOST_ROOT", root.path()};
    ScopedEnv systemctl{"VSO_SYSTEMCTL", QString::fromUtf8(Path("systemctl"))};
    ScopedEnv unitDir{"VSO_SYSTEMD_UNIT_DIR", QString::fromUtf8(Path("units"))};
    ScopedEnv registry{"VSO_REGISTRY_DIR", QString::fromUtf8(Path("registry"))};
};

TEST_F(Service, InstallWritesTheUnitRegistersTheSourceAndStarts)
{
    // Another program's source is there beforehand, to show that installing adds to the list
    // instead of replacing it.
    SetSources({"Application Error"});
    ASSERT_EQ(0, VsoNet::installVsoService(kDir));
    EXPECT_EQ(ReadAll(QStringLiteral(VSO_SOURCE_DIR "/tests/report/network/data/networking_service.unit")),
              ReadAll(UnitFile()));
    // systemd has to reload before it knows the new unit file, so the first reload comes before
    // enable, and start comes last.
    const std::vector<std::string> installCalls = {"[daemon-reload]", Call("enable"), "[daemon-reload]", Call("start")};
    EXPECT_EQ(installCalls, Calls());
    // 0 means running: the fake start has just written "active" to the state file.
    EXPECT_EQ(0, State());

    platform::HKEY key = nullptr;
    ASSERT_EQ(0u, platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kSourceKey, 0, platform::KEY_READ, &key));
    char text[256] = {};
    uint32_t size = sizeof text, type = 0;
    EXPECT_EQ(0u, platform::RegQueryValueEx(key, "EventMessageFile", nullptr, &type, reinterpret_cast<uint8_t*>(text), &size));
    EXPECT_EQ(platform::REG_EXPAND_SZ, type);
    EXPECT_STREQ("/opt/Vessora Tools/vso_naptd", text);
    // The stored size counts the terminating NUL, as sizeof does for the literal: 28 characters
    // plus 1.
    EXPECT_EQ(sizeof("/opt/Vessora Tools/vso_naptd"), size);
    uint32_t types = 0;
    // The size is both input and output. The query above left the length of the text in it, so it
    // must be set to the new buffer's size again.
    size = sizeof types;
    EXPECT_EQ(0u, platform::RegQueryValueEx(key, "TypesSupported", nullptr, &type, reinterpret_cast<uint8_t*>(&types), &size));
    EXPECT_EQ(platform::REG_DWORD, type);
    EXPECT_EQ(7u, types);
    platform::RegCloseKey(key);
    const std::vector<std::string> sources = {"Application Error", "Vessora Networking Service"};
    EXPECT_EQ(sources, Sources());

    // Installing again finds the service: no new unit, the source listed once, a start.
    SetState("inactive");
    EXPECT_EQ(0, VsoNet::installVsoService(QStringLiteral("/elsewhere")));
    EXPECT_EQ(std::vector<std::string>{Call("start")}, Calls());
    // The folder given to the second install is ignored; the unit still names the program from the
    // first one.
    EXPECT_TRUE(ReadAll(UnitFile()).contains("ExecStart=\"/opt/Vessora Tools/vso_naptd\""));
    EXPECT_EQ(sources, Sources());
}

TEST_F(Service, StatesReportedFromTheUnit)
{
    EXPECT_EQ(VsoNet::kServiceNotAvailable, State());
    ASSERT_EQ(0, VsoNet::installVsoService(kDir));
    // One pair of unit properties and the state it must give: 0 for running, 1 for stopped.
    struct Case {
        const char* active;
        const char* freezer;
        int state;
    };
    // Activating and reloading count as running, deactivating already counts as stopped. An active
    // unit that is frozen or freezing counts as stopped as well, so ActiveState alone does not
    // decide.
    const Case cases[] = {{"active", "running", 0},      {"activating", "running", 0}, {"reloading", "running", 0},
                          {"deactivating", "running", 1}, {"inactive", "running", 1},   {"failed", "running", 1},
                          {"active", "frozen", 1},        {"active", "freezing", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.active) + "/" + c.freezer);
        SetState(c.active, c.freezer);
        EXPECT_EQ(c.state, State());
    }
    // A service manager that cannot answer leaves the service not available.
    QFile::remove(QString::fromUtf8(Path("state")));
    // The unit file is still in place here, so the result comes from the failing status query and
    // not from a missing service.
    nettest::WriteScript(QString::fromUtf8(Path("systemctl")), "exit 1\n");
    EXPECT_EQ(VsoNet::kServiceNotAvailable, State());
}

TEST_F(Service, StartAndStopFollowTheState)
{
    // Stop without the service: nothing happens.
    EXPECT_EQ(0, VsoNet::startVsoNetService(kDir, VsoNet::kServiceStop));
    EXPECT_TRUE(Calls().empty());
    // Start without the service installs and starts it.
    EXPECT_EQ(0, VsoNet::startVsoNetService(kDir, VsoNet::kServiceStart));
    EXPECT_TRUE(QFile::exists(UnitFile()));
    // Installing logs several calls, so only the last is compared. Reading them also empties the
    // log for the next check.
    EXPECT_EQ(Call("start"), Calls().back());
    // Running: start does nothing, stop stops.
    EXPECT_EQ(0, VsoNet::startVsoNetService(kDir, VsoNet::kServiceStart));
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(0, VsoNet::startVsoNetService(kDir, VsoNet::kServiceStop));
    EXPECT_EQ(std::vector<std::string>{Call("stop")}, Calls());
    // Stopped: start starts.
    EXPECT_EQ(0, VsoNet::startVsoNetService(kDir, VsoNet::kServiceStart));
    EXPECT_EQ(std::vector<std::string>{Call("start")}, Calls());

    nettest::LogCapture log;
    EXPECT_EQ(VSO_NET_SRV_NOTIFY_ERROR, VsoNet::startVsoNetService(kDir, 2));
    EXPECT_TRUE(log.Contains("Vessora Networking service: unknown operation requested: 2"));
    // Status queries are filtered out here, so this shows that no call that changes the service
    // was made.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Service, NotifySignalsARunningServiceAndStartsAStoppedOne)
{
    ASSERT_EQ(0, VsoNet::notifyVsoNetService(kDir));  // not installed: installed and started
    EXPECT_TRUE(QFile::exists(UnitFile()));
    EXPECT_EQ(Call("start"), Calls().back());

    // The signal number is computed because the C library sets SIGRTMIN at run time; where it is
    // 34, the text reads "--signal=35". Only the unit's main process is to receive it.
    const std::string kill = "[kill][--kill-whom=main][--signal=" + std::to_string(SIGRTMIN + 1) + "][" + kUnit + "]";
    EXPECT_EQ(0, VsoNet::notifyVsoNetService(kDir));
    EXPECT_EQ(std::vector<std::string>{kill}, Calls());

    SetState("inactive");
    EXPECT_EQ(0, VsoNet::notifyVsoNetService(kDir));
    // A stopped service is started and gets no signal.
    EXPECT_EQ(std::vector<std::string>{Call("start")}, Calls());

    // A notification the service manager refuses.
    nettest::WriteScript(QString::fromUtf8(Path("systemctl")),
                         "case \"$1\" in show) echo ActiveState=active ;; kill) exit 1 ;; esac\n");
    // The replaced script still reports the unit as active, so the code takes the signalling path
    // and meets the failure there.
    EXPECT_EQ(VSO_NET_SYSTEM_ERROR, VsoNet::notifyVsoNetService(kDir));
    EXPECT_EQ(static_cast<int>(platform::ERROR_SERVICE_SPECIFIC_ERROR), VsoNet::getLastSysError());
}

TEST_F(Service, UninstallStopsRemovesTheSourceAndTheUnit)
{
    // The service's source is already listed, between two others. Installing must neither add it
    // twice nor move it, and uninstalling must keep both neighbours in order.
    SetSources({"First", "Vessora Networking Service", "Last"});
    ASSERT_EQ(0, VsoNet::installVsoService(kDir));
    EXPECT_EQ((std::vector<std::string>{"First", "Vessora Networking Service", "Last"}), Sources());
    // Discards the calls made by the install, so the next comparison sees only those of the
    // uninstall.
    Calls();
    ASSERT_EQ(0, VsoNet::uninstallVsoService());
    // The service is stopped and disabled while its unit still exists; the reload comes last, so
    // that systemd forgets the removed file.
    EXPECT_EQ((std::vector<std::string>{Call("stop"), Call("disable"), "[daemon-reload]"}), Calls());
    EXPECT_FALSE(QFile::exists(UnitFile()));
    EXPECT_EQ((std::vector<std::string>{"First", "Last"}), Sources());
    platform::HKEY key = nullptr;
    // The source's own subkey must go too, not just its entry in the list.
    EXPECT_NE(0u, platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kSourceKey, 0, platform::KEY_READ, &key));
    EXPECT_EQ(VsoNet::kServiceNotAvailable, State());
    // Nothing left to remove: still 0.
    EXPECT_EQ(0, VsoNet::uninstallVsoService());
}

TEST_F(Service, WithoutSystemdTheServiceManagerCannotBeOpened)
{
    // Removes the run/systemd/system folder that SetUp made, so each entry point below fails at
    // the same first step.
    QDir(QString::fromUtf8(Path("run"))).removeRecursively();
    nettest::LogCapture log;
    int state = -1;
    EXPECT_EQ(VSO_NET_WINSCM_OPEN_ERROR, VsoNet::installVsoService(kDir));
    EXPECT_EQ(1722, VsoNet::getLastSysError());
    EXPECT_EQ(VSO_NET_WINSCM_OPEN_ERROR, VsoNet::uninstallVsoService());
    EXPECT_EQ(VSO_NET_WINSCM_OPEN_ERROR, VsoNet::getVsoNetServiceStatus(&state));
    EXPECT_EQ(VSO_NET_WINSCM_OPEN_ERROR, VsoNet::startVsoNetService(kDir, 0));
    EXPECT_EQ(VSO_NET_WINSCM_OPEN_ERROR, VsoNet::notifyVsoNetService(kDir));
    // Each operation puts its own text before the shared error, so the log shows which one failed.
    for (const char* line : {"[VsoNet] Error Installing Service: ServiceManager open failed: 1722",
                             "[VsoNet] Error uninstalling Service: ServiceManager open failed: 1722",
                             "[VsoNet] Error obtaining service status: ServiceManager open failed: 1722",
                             "[VsoNet] Error starting Service: ServiceManager open failed: 1722",
                             "[VsoNet] Error notifying Service: ServiceManager open failed: 1722"})
        EXPECT_TRUE(log.Contains(line)) << line;
    // Status queries are included this time: systemctl must not have been run at all.
    EXPECT_TRUE(Calls(true).empty());
    EXPECT_FALSE(QFile::exists(UnitFile()));
}

// Needs no fixture, since both functions only turn text into text.
TEST(ServiceManagerText, UnitNamesAndProgramPathsAreEscaped)
{
    EXPECT_EQ("Vessora\\x20Networking\\x20Service.service", platform::UnitNameForService("Vessora Networking Service"));
    // A dot is escaped only at the start of the name, where it becomes \x2e; the later dot stays.
    // The slash becomes \x2f, so the name cannot reach into another folder.
    EXPECT_EQ("\\x2ehidden\\x2fx.y.service", platform::UnitNameForService(".hidden/x.y"));
    // systemd expands % in both values, so it is doubled in both. The newline in the description
    // becomes a space, as it would otherwise end the setting. The program path is quoted, so its
    // quotes and backslashes get a backslash, and $ is doubled to prevent variable expansion.
    const std::string text = platform::UnitFileText("50% \"on\"\nline", "/opt/a b/$HOME/%n/\"q\"\\x", 3);
    EXPECT_EQ("[Unit]\nDescription=50%% \"on\" line\n\n[Service]\nType=simple\n"
              "ExecStart=\"/opt/a b/$$HOME/%%n/\\\"q\\\"\\\\x\"\n",
              text);
}

} // namespace
