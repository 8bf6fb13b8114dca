// The WinHTTP proxy stand-in: the user's configuration from the registry store or,
// failing that, from libproxy (here: the proxy environment variables).
#include <gtest/gtest.h>

#include "platform/lasterror/LastError.h"
#include "platform/proxy/WinHttpProxy.h"
#include "platform/registry/RegistryStore.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::RegistryRoot;
using platform::RegistryStore;

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "no_proxy",   "NO_PROXY",   "ftp_proxy",   "FTP_PROXY"};

class ProxyConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vso_proxy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_env.push_back(std::make_unique<EnvVar>("VSO_REGISTRY_DIR", (m_dir + "/system").c_str()));
        m_env.push_back(std::make_unique<EnvVar>("XDG_CONFIG_HOME", (m_dir + "/config").c_str()));
        // No desktop: libproxy answers from the environment alone.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            m_env.push_back(std::make_unique<EnvVar>(name, nullptr));
        for (const char* name : kProxyVariables)
            m_env.push_back(std::make_unique<EnvVar>(name, nullptr));
    }
    void TearDown() override
    {
        m_env.clear();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void set(const char* name, const char* value) { m_env.push_back(std::make_unique<EnvVar>(name, value)); }

    std::string m_dir;
    std::vector<std::unique_ptr<EnvVar>> m_env;
};

platform::WinHttpCurrentUserIEProxyConfig readConfig(const std::string& target)
{
    platform::WinHttpCurrentUserIEProxyConfig config;
    config.proxy = "stale";
    EXPECT_TRUE(platform::WinHttpGetIEProxyConfigForCurrentUser(&config, target));
    return config;
}

} // namespace

TEST(ProxyListFromLibproxy, AnswersBecomeWinHttpLists)
{
    struct Case {
        std::vector<const char*> proxies;
        const char* scheme;
        const char* list;
    };
    const Case cases[] = {
        {{"http://p:3128"}, "", "p:3128"},
        {{"http://p:3128"}, "https", "https=p:3128"},
        {{"http://p:3128/"}, "http", "http=p:3128"},
        {{"http://p"}, "", "p:80"},
        // What cannot carry a request stays in URL form, for the caller to name;
        // credentials never leave.
        {{"http://user:secret@p:3128"}, "", "http://<credentials>@p:3128"},
        {{"http://user:secret@p:3128", "http://p:1"}, "https", "https=http://<credentials>@p:3128;https=p:1"},
        {{"http://[::1]:3128"}, "", "[::1]:3128"},
        {{"http://[::1]"}, "", "[::1]:80"},
        {{"direct://"}, "http", ""},
        {{"direct://", "http://p:1"}, "http", ""},
        {{"socks5://s:1080", "http://p:8080", "direct://"}, "", "socks5://s:1080;p:8080"},
        {{"https://tls:443/"}, "", "https://tls:443"},
        {{"socks5://u:pw@s:1080", "direct://", "http://p:1"}, "http", "http=socks5://<credentials>@s:1080"},
        // A '/' in the password, not written %2F: the credentials still end at the last
        // '@', the user part is not taken for the host, and the list tells the '/'.
        {{"https://alice:S3c/retPW@127.0.0.1:3128"}, "https", "https=https://<credentials with a '/'>@127.0.0.1:3128"},
        {{"http://alice:1234/retPW@127.0.0.1:3128/", "http://p:1"}, "",
         "http://<credentials with a '/'>@127.0.0.1:3128;p:1"},
        {{"http://alice:S3c%2FretPW@127.0.0.1:3128"}, "", "http://<credentials>@127.0.0.1:3128"},
        {{}, "http", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<const char*> list = c.proxies;
        list.push_back(nullptr);
        EXPECT_EQ(platform::ProxyListFromLibproxy(list.data(), c.scheme), c.list);
    }
    EXPECT_EQ(platform::ProxyListFromLibproxy(nullptr, "http"), "");
}

// What every list and line shows of an entry: its user name and password never, in
// the list's forms and in URL forms; where a '/' stands before the last '@', the
// credentials still end there and the entry says so.
TEST(ProxyEntryWithoutCredentials, CredentialsEndAtTheLastAt)
{
    struct Case {
        const char* entry;
        const char* text;
        bool credentials;
        bool slash;
    };
    const Case cases[] = {
        {"p:3128", "p:3128", false, false},
        {"http=p:3128", "http=p:3128", false, false},
        {"http://p:3128/", "http://p:3128/", false, false},
        {"u:pw@p:3128", "<credentials>@p:3128", true, false},
        {"socks=alice:S3cretPW@127.0.0.1:1080", "socks=<credentials>@127.0.0.1:1080", true, false},
        {"HTTPS=u:pw@p:1", "HTTPS=<credentials>@p:1", true, false},
        {"https=http://u:pw@p:1", "https=http://<credentials>@p:1", true, false},
        {"socks5://u:pw@s:1080", "socks5://<credentials>@s:1080", true, false},
        {"http://alice@corp:p@ss@p:1/", "http://<credentials>@p:1/", true, false},
        {"http://alice:S3c%2FretPW@p:1", "http://<credentials>@p:1", true, false},
        {"https://alice:S3c/retPW@127.0.0.1:3128", "https://<credentials>@127.0.0.1:3128", true, true},
        {"http=http://alice:1234/retPW@127.0.0.1:3128", "http=http://<credentials>@127.0.0.1:3128", true, true},
        {"alice:S3c/retPW@127.0.0.1:3128", "<credentials>@127.0.0.1:3128", true, true},
        // An '=' or "://" inside the credentials is theirs, not a scheme.
        {"al=ice:pw@p:1", "<credentials>@p:1", true, false},
        {"alice:p://w@p:1", "<credentials>@p:1", true, true},
        // Already shown: unchanged, and the '/' of the list's mark is told again.
        {"http://<credentials>@p:1", "http://<credentials>@p:1", true, false},
        {"http://<credentials with a '/'>@p:1", "http://<credentials>@p:1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const platform::ProxyEntryShown shown = platform::ProxyEntryWithoutCredentials(c.entry);
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.credentials, c.credentials);
        EXPECT_EQ(shown.slashInCredentials, c.slash);
    }
}

TEST_F(ProxyConfigTest, EnvironmentReachesUsThroughLibproxy)
{
    struct Case {
        const char* name;
        const char* http;
        const char* https;
        const char* noProxy;
        const char* target;
        const char* list;
        const char* source = "libproxy";
        const char* upperNoProxy = nullptr;
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, "https://reports.example/corvath/crash_report", ""},
        {"both schemes", "http://127.0.0.1:3128", "http://127.0.0.1:3129/", nullptr,
         "https://reports.example/corvath/crash_report", "http=127.0.0.1:3128;https=127.0.0.1:3129",
         "https_proxy, http_proxy"},
        // libproxy's rule: without https_proxy, https goes through http_proxy.
        {"http only", "http://127.0.0.1:3128", nullptr, nullptr, "https://reports.example:8443/x",
         "http=127.0.0.1:3128;https=127.0.0.1:3128", "http_proxy"},
        {"credentials kept out", nullptr, "http://u:pw@127.0.0.1:3129", nullptr, "https://reports.example/",
         "https=http://<credentials>@127.0.0.1:3129", "https_proxy"},
        {"SOCKS", nullptr, "socks5://127.0.0.1:1080", nullptr, "https://reports.example/",
         "https=socks5://127.0.0.1:1080", "https_proxy"},
        {"TLS to the proxy", nullptr, "https://127.0.0.1:3129", nullptr, "https://reports.example/",
         "https=https://127.0.0.1:3129", "https_proxy"},
        {"bypassed", "http://127.0.0.1:3128", "http://127.0.0.1:3129", "reports.example",
         "https://reports.example/corvath/crash_report", ""},
        {"other host bypassed", "http://127.0.0.1:3128", "http://127.0.0.1:3129", "elsewhere.example",
         "https://reports.example/corvath/crash_report", "http=127.0.0.1:3128;https=127.0.0.1:3129",
         "https_proxy, http_proxy"},
        {"no target", "http://127.0.0.1:3128", nullptr, nullptr, "", ""},
        // curl's "*": every host direct; no_proxy wins over NO_PROXY.
        {"no_proxy *", "http://127.0.0.1:3128", "http://127.0.0.1:3129", "*", "https://reports.example/", ""},
        {"NO_PROXY *", "http://127.0.0.1:3128", "http://127.0.0.1:3129", nullptr, "https://reports.example/", "",
         "libproxy", "*"},
        {"no_proxy before NO_PROXY *", "http://127.0.0.1:3128", "http://127.0.0.1:3129", "elsewhere.example",
         "https://reports.example/", "http=127.0.0.1:3128;https=127.0.0.1:3129", "https_proxy, http_proxy", "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar http("http_proxy", c.http);
        EnvVar https("https_proxy", c.https);
        EnvVar noProxy("no_proxy", c.noProxy);
        EnvVar upperNoProxy("NO_PROXY", c.upperNoProxy);
        const platform::WinHttpCurrentUserIEProxyConfig config = readConfig(c.target);
        EXPECT_EQ(config.proxy, c.list);
        if (*c.list) {
            EXPECT_EQ(config.proxySource, c.source);
        }
        EXPECT_FALSE(config.fAutoDetect);
        EXPECT_EQ(config.autoConfigUrl, "");
    }
}

TEST_F(ProxyConfigTest, RegistryStoreValuesWin)
{
    set("http_proxy", "http://127.0.0.1:3128");
    set("https_proxy", "http://127.0.0.1:3128");
    const char* key = platform::kInternetSettingsKey;
    struct Case {
        const char* name;
        std::optional<uint32_t> enable;
        std::optional<std::string> server;
        std::optional<std::string> pac;
        std::optional<uint32_t> detect;
        platform::WinHttpCurrentUserIEProxyConfig expected;
    };
    // The list names the setting it came from, for messages.
    const std::string source = std::string("ProxyServer of HKEY_CURRENT_USER\\") + key;
    // A list that is off is kept apart, with ProxyEnable as set, for the line that says why.
    const Case cases[] = {
        {"manual list on", 1u, "http=r1:81;https=r2:82", std::nullopt, std::nullopt,
         {false, "", "http=r1:81;https=r2:82", "<local>", source, "", 1u}},
        {"manual list off", 0u, "http=r1:81", std::nullopt, std::nullopt, {false, "", "", "", "", "http=r1:81", 0u}},
        {"server alone is off", std::nullopt, "r3:3128", std::nullopt, std::nullopt,
         {false, "", "", "", "", "r3:3128", std::nullopt}},
        {"detection and script", std::nullopt, std::nullopt, "http://pac.example/proxy.pac", 1u,
         {true, "http://pac.example/proxy.pac", "", "", "", "", std::nullopt}},
        {"detection off", std::nullopt, std::nullopt, std::nullopt, 0u, {false, "", "", "", "", "", std::nullopt}},
        {"everything", 1u, "r4:8080", "http://pac.example/p.pac", 1u,
         {true, "http://pac.example/p.pac", "r4:8080", "<local>", source, "", 1u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryStore store;
        store.DeleteTree(RegistryRoot::CurrentUser, "Software");
        ASSERT_EQ(store.SetString(RegistryRoot::CurrentUser, key, "ProxyOverride", "<local>"), 0u);
        if (c.enable) {
            ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, key, "ProxyEnable", *c.enable), 0u);
        }
        if (c.server) {
            ASSERT_EQ(store.SetString(RegistryRoot::CurrentUser, key, "ProxyServer", *c.server), 0u);
        }
        if (c.pac) {
            ASSERT_EQ(store.SetString(RegistryRoot::CurrentUser, key, "AutoConfigURL", *c.pac), 0u);
        }
        if (c.detect) {
            ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, key, "AutoDetect", *c.detect), 0u);
        }

        const platform::WinHttpCurrentUserIEProxyConfig config = readConfig("https://reports.example/");
        EXPECT_EQ(config.fAutoDetect, c.expected.fAutoDetect);
        EXPECT_EQ(config.autoConfigUrl, c.expected.autoConfigUrl);
        EXPECT_EQ(config.proxy, c.expected.proxy);
        EXPECT_EQ(config.proxyBypass, c.expected.proxyBypass);
        EXPECT_EQ(config.proxySource, c.expected.proxySource);
        EXPECT_EQ(config.proxyOff, c.expected.proxyOff);
        EXPECT_EQ(config.proxyEnable, c.expected.proxyEnable);
    }

    // Only the bypass list set: not a configuration, so libproxy answers.
    RegistryStore store;
    store.DeleteTree(RegistryRoot::CurrentUser, "Software");
    ASSERT_EQ(store.SetString(RegistryRoot::CurrentUser, key, "ProxyOverride", "<local>"), 0u);
    EXPECT_EQ(readConfig("https://reports.example/").proxy, "http=127.0.0.1:3128;https=127.0.0.1:3128");
}

TEST_F(ProxyConfigTest, NullConfigIsRefused)
{
    EXPECT_FALSE(platform::WinHttpGetIEProxyConfigForCurrentUser(nullptr, "http://x/"));
    EXPECT_EQ(platform::GetLastError(), 87u);
}

TEST_F(ProxyConfigTest, ProxyForUrl)
{
    std::unique_ptr<platform::WinHttpSession> session = platform::WinHttpOpen("get auto proxy");
    ASSERT_NE(session, nullptr);

    platform::WinHttpAutoProxyOptions detect;
    detect.dwFlags = platform::WINHTTP_AUTOPROXY_AUTO_DETECT;
    detect.dwAutoDetectFlags = platform::WINHTTP_AUTO_DETECT_TYPE_DHCP | platform::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    platform::WinHttpAutoProxyOptions script;
    script.dwFlags = platform::WINHTTP_AUTOPROXY_CONFIG_URL;
    script.autoConfigUrl = "http://127.0.0.1:9/proxy.pac";

    struct Case {
        const char* name;
        const char* httpsProxy;
        platform::WinHttpAutoProxyOptions* options;
        bool ok;
        uint32_t error;
        const char* list;
        const char* noProxy = nullptr;
    };
    const Case cases[] = {
        {"detected", "http://127.0.0.1:3129", &detect, true, 0, "127.0.0.1:3129"},
        {"direct", nullptr, &detect, true, 0, ""},
        {"no_proxy *", "http://127.0.0.1:3129", &detect, true, 0, "", "*"},
        {"named script", "http://127.0.0.1:3129", &script, false, platform::ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar https("https_proxy", c.httpsProxy);
        EnvVar noProxy("no_proxy", c.noProxy);
        std::string list = "stale", bypass = "stale";
        platform::SetLastError(0);
        EXPECT_EQ(platform::WinHttpGetProxyForUrl(session.get(), "https://reports.example/corvath/crash_report",
                                                  *c.options, &list, &bypass),
                  c.ok);
        EXPECT_EQ(list, c.list);
        if (!c.ok) {
            EXPECT_EQ(platform::GetLastError(), c.error);
        }
    }

    std::string list;
    platform::WinHttpAutoProxyOptions none;
    EXPECT_FALSE(platform::WinHttpGetProxyForUrl(session.get(), "https://x/", none, &list, nullptr));
    EXPECT_EQ(platform::GetLastError(), 87u);
    EXPECT_FALSE(platform::WinHttpGetProxyForUrl(nullptr, "https://x/", detect, &list, nullptr));
    EXPECT_EQ(platform::GetLastError(), 87u);
}
