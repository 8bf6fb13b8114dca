// The report server endpoint setting: entry syntax and where the list comes from.
#include "test_http_support.h"

#include "ReportEndpoints.h"
#include "platform/registry/RegistryStore.h"

using namespace uploadtest;

namespace {

// Points the registry store at a temporary directory of the test's own and clears both environment
// settings, so that nothing configured on the machine reaches a result. m_registry is declared
// after m_tmp and is therefore destroyed first, while the directory still exists.
class EndpointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_registry = std::make_unique<ScopedEnv>("VSO_REGISTRY_DIR", m_tmp.filePath("registry"));
        unsetenv("VSO_REPORT_ENDPOINTS");
        unsetenv("VSO_REPORT_CA_FILE");
    }
    // Builds a new store on each call, so it has to be called after SetUp() has set the directory
    // variable.
    platform::RegistryStore store() const { return platform::RegistryStore(); }

    QTemporaryDir m_tmp;
    std::unique_ptr<ScopedEnv> m_registry;
};

} // namespace

TEST_F(EndpointsTest, EntrySyntax)
{
    // In a result, port 0 means that the entry named none, which is why "host:0" is refused and 1
    // to 65535 is the accepted range. Text with several colons and no brackets is one IPv6
    // address: "2001:db8::7" is a host without a port, not port 7. A port after an IPv6 address
    // needs brackets, and brackets around an IPv4 address are refused.
    struct Case {
        const char* entry;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"reports.example.com", true, "reports.example.com", 0},
        {"reports.example.com:8443", true, "reports.example.com", 8443},
        {"  spaced.example.org  ", true, "spaced.example.org", 0},
        {"localhost:1", true, "localhost", 1},
        {"192.0.2.7", true, "192.0.2.7", 0},
        {"192.0.2.7:65535", true, "192.0.2.7", 65535},
        {"::1", true, "::1", 0},
        {"2001:db8::7", true, "2001:db8::7", 0},
        {"[::1]:8443", true, "::1", 8443},
        {"[2001:db8::7]", true, "2001:db8::7", 0},
        {"", false, "", 0},
        {"   ", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12a", false, "", 0},
        {"host:-1", false, "", 0},
        {":443", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]8443", false, "", 0},
        {"[::1]:", false, "", 0},
        {"[192.0.2.7]:80", false, "", 0},
        {"[]:80", false, "", 0},
        {"2001:db8::zz", false, "", 0},
        {"http://reports.example.com", false, "", 0},
        {"bad host", false, "", 0},
        {"a/b", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ReportEndpoint e;
        // A host filled in beforehand makes an accepted entry prove that parseEntry() wrote its
        // own.
        e.host = "untouched";
        ASSERT_EQ(ReportEndpoints::parseEntry(QString::fromLatin1(c.entry), &e), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(e.host.toStdString(), c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

TEST_F(EndpointsTest, ListKeepsOrderAndSkipsWhatCannotBeUsed)
{
    // Has to exist before parseList() runs, or the line about the refused entry would be missed.
    LogCapture log;
    // The commas cut this text into six pieces: three usable entries, two blank ones and "bad
    // host". The three come back in their written order, with the blanks around them gone.
    const QList<ReportEndpoint> list =
        ReportEndpoints::parseList(ReportEndpoints::splitText(" first.example:81, ,bad host,[::1]:82,,192.0.2.9 "));
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].host, "first.example");
    EXPECT_EQ(list[0].port, 81);
    EXPECT_EQ(list[1].host, "::1");
    EXPECT_EQ(list[1].port, 82);
    EXPECT_EQ(list[2].host, "192.0.2.9");
    EXPECT_EQ(list[2].port, 0);
    // Only the unusable entry is worth a line; empty ones are just separators.
    EXPECT_EQ(log.count("Report server endpoint"), 1) << log.all();
    EXPECT_EQ(log.count("'bad host'"), 1) << log.all();
}

TEST_F(EndpointsTest, EnvironmentOverridesTheRegistryStore)
{
    using platform::RegistryRoot;
    struct Case {
        const char* name;
        const char* env;  // null: unset
        int registryKind; // 0 none, 1 multi-string, 2 comma-separated string
        QStringList expected;
    };
    const Case cases[] = {
        {"nothing configured", nullptr, 0, {}},
        {"registry multi-string", nullptr, 1, {"a.example", "[::1]:9", "b.example"}},
        {"registry string", nullptr, 2, {"c.example:7", "192.0.2.1"}},
        {"environment wins", "env.example:5, 127.0.0.1", 1, {"env.example:5", "127.0.0.1"}},
        {"blank environment is no override", "  ", 2, {"c.example:7", "192.0.2.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one registry directory, so a value stored by the case before has to go
        // first, or it could decide this case's result.
        store().DeleteTree(RegistryRoot::LocalMachine, "Software\\Vessora");  // absent the first time
        if (c.registryKind == 1) {
            // The second string holds two entries itself, so two stored strings must come out as
            // three entries: the strings of a multi-string are split at commas too.
            ASSERT_EQ(store().SetMultiString(RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                                             ReportEndpoints::kEndpointsValue, {"a.example", "[::1]:9, b.example"}),
                      0u);
        }
        if (c.registryKind == 2) {
            ASSERT_EQ(store().SetString(RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                                        ReportEndpoints::kEndpointsValue, "c.example:7,192.0.2.1"),
                      0u);
        }
        // Lives until the end of this pass of the loop, so the override is gone before the next
        // case starts.
        std::unique_ptr<ScopedEnv> env;
        if (c.env)
            env = std::make_unique<ScopedEnv>(ReportEndpoints::kEndpointsEnv, QString::fromLatin1(c.env));
        // The entries are compared as text, not parsed: "[::1]:9" keeps its brackets and port.
        EXPECT_EQ(ReportEndpoints::configuredEntries(), c.expected);
    }
}

TEST_F(EndpointsTest, CaFileFromEnvironmentElseRegistryStore)
{
    using platform::RegistryRoot;
    EXPECT_TRUE(ReportEndpoints::configuredCaFile().isEmpty());
    ASSERT_EQ(store().SetString(RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                                ReportEndpoints::kCaFileValue, "/etc/vessora/report-ca.pem"),
              0u);
    EXPECT_EQ(ReportEndpoints::configuredCaFile(), "/etc/vessora/report-ca.pem");
    // The registry value is still stored at this point, so the changed answer shows that the
    // environment comes first and not merely that it is read.
    ScopedEnv env(ReportEndpoints::kCaFileEnv, "/tmp/other-ca.pem");
    EXPECT_EQ(ReportEndpoints::configuredCaFile(), "/tmp/other-ca.pem");
}
