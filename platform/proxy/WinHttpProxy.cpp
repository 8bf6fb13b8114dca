#include "platform/proxy/WinHttpProxy.h"

#include "platform/lasterror/LastError.h"
#include "platform/registry/RegistryStore.h"

#include <proxy.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;

struct FactoryDeleter {
    void operator()(pxProxyFactory* f) const { px_proxy_factory_free(f); }
};
using FactoryPtr = std::unique_ptr<pxProxyFactory, FactoryDeleter>;

struct ProxiesDeleter {
    void operator()(char** p) const { px_proxy_factory_free_proxies(p); }
};
using ProxiesPtr = std::unique_ptr<char*, ProxiesDeleter>;

class LibproxySession : public WinHttpSession {
public:
    explicit LibproxySession(FactoryPtr factory) : m_factory(std::move(factory)) {}
    pxProxyFactory* factory() const { return m_factory.get(); }

private:
    FactoryPtr m_factory;
};

constexpr char kCredentials[] = "<credentials>";

// A WinHTTP list's scheme word before its '='; only these count, so that a user
// name with an '=' in it is not shown as one.
bool isListScheme(std::string word)
{
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "http" || word == "https" || word == "ftp" || word == "socks" || word == "gopher";
}

bool isUrlScheme(const std::string& word)
{
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0])))
        return false;
    for (const char c : word) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// libproxy's answer as one entry of a WinHTTP list. A plain HTTP proxy becomes
// "host:port"; any other (credentials in it, SOCKS, TLS to the proxy) keeps its URL
// form, which no list parser takes as a proxy, so that the caller can name it and
// why. Credentials never leave here: they become "<credentials>", or
// kCredentialsWithSlash where the caller must tell that their host is not certain.
std::string listEntryOfLibproxyAnswer(const std::string& proxy)
{
    const size_t sep = proxy.find("://");
    if (sep == std::string::npos)
        return {};
    const std::string scheme = proxy.substr(0, sep);
    const ProxyEntryShown shown = ProxyEntryWithoutCredentials(proxy);
    const std::string marked = std::string(kCredentials) + "@";
    const size_t hostStart = shown.credentials ? shown.text.find(marked) + marked.size() : sep + 3;
    std::string rest = shown.text.substr(hostStart);
    rest = rest.substr(0, rest.find('/'));
    if (shown.credentials)
        return scheme + "://" + (shown.slashInCredentials ? kCredentialsWithSlash : kCredentials) + "@" + rest;
    if (scheme != "http")
        return scheme + "://" + rest;
    if (rest.empty())
        return {};
    const size_t bracket = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!hasPort)
        rest += ":80";
    return rest;
}

// curl's reading of no_proxy "*": every host goes direct. libproxy takes the "*" for
// a host name. no_proxy wins over NO_PROXY, as in both.
bool noProxyForEveryHost()
{
    const char* value = std::getenv("no_proxy");
    if (value == nullptr)
        value = std::getenv("NO_PROXY");
    return value != nullptr && std::string(value) == "*";
}

// Which of the proxy variables libproxy reads hold one of `answers`, for messages
// that name the setting; "libproxy" when none does (the desktop's settings, PAC, WPAD).
std::string libproxySource(const std::vector<std::string>& answers)
{
    static const char* const kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                             "all_proxy",   "ALL_PROXY"};
    const auto trimmed = [](std::string text) {
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        return text;
    };
    std::string names;
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        for (const std::string& answer : answers) {
            if (trimmed(answer) == trimmed(value)) {
                names += (names.empty() ? "" : ", ") + std::string(name);
                break;
            }
        }
    }
    return names.empty() ? std::string("libproxy") : names;
}

// The registry store's Internet settings; false when none of them is set.
bool ReadInternetSettings(WinHttpCurrentUserIEProxyConfig* config)
{
    const RegistryStore store;
    const RegistryRoot root = RegistryRoot::CurrentUser;
    uint32_t proxyEnable = 0;
    uint32_t autoDetect = 0;
    std::string proxyServer;
    std::string proxyOverride;
    std::string autoConfigUrl;
    const bool hasEnable = store.GetDword(root, kInternetSettingsKey, "ProxyEnable", &proxyEnable) == 0;
    const bool hasServer = store.GetString(root, kInternetSettingsKey, "ProxyServer", &proxyServer) == 0;
    const bool hasPac = store.GetString(root, kInternetSettingsKey, "AutoConfigURL", &autoConfigUrl) == 0;
    const bool hasDetect = store.GetDword(root, kInternetSettingsKey, "AutoDetect", &autoDetect) == 0;
    if (!hasEnable && !hasServer && !hasPac && !hasDetect)
        return false;
    store.GetString(root, kInternetSettingsKey, "ProxyOverride", &proxyOverride);
    config->fAutoDetect = autoDetect != 0;
    config->autoConfigUrl = autoConfigUrl;
    if (hasEnable)
        config->proxyEnable = proxyEnable;
    // Like Windows: the manual list counts only while it is switched on.
    if (proxyEnable != 0) {
        config->proxy = proxyServer;
        config->proxyBypass = proxyOverride;
        config->proxySource = std::string("ProxyServer of HKEY_CURRENT_USER\\") + kInternetSettingsKey;
    } else {
        config->proxyOff = proxyServer;
    }
    return true;
}

std::string withScheme(const std::string& url, const char* scheme)
{
    const size_t sep = url.find("://");
    return std::string(scheme) + "://" + (sep == std::string::npos ? url : url.substr(sep + 3));
}

} // namespace

ProxyEntryShown ProxyEntryWithoutCredentials(const std::string& entry)
{
    size_t start = 0;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos && isListScheme(entry.substr(0, eq)))
        start = eq + 1;
    const size_t sep = entry.find("://", start);
    if (sep != std::string::npos && isUrlScheme(entry.substr(start, sep - start)))
        start = sep + 3;
    const size_t at = entry.rfind('@');
    if (at == std::string::npos || at < start)
        return {entry, false, false};
    ProxyEntryShown shown;
    shown.text = entry.substr(0, start) + kCredentials + entry.substr(at);
    shown.credentials = true;
    shown.slashInCredentials = entry.find('/', start) < at;
    return shown;
}

std::string ProxyListFromLibproxy(const char* const* proxies, const std::string& scheme)
{
    if (!proxies)
        return {};
    std::string list;
    for (size_t i = 0; proxies[i]; ++i) {
        const std::string entry = proxies[i];
        if (entry.compare(0, 9, "direct://") == 0)
            break;
        const std::string listEntry = listEntryOfLibproxyAnswer(entry);
        if (listEntry.empty())
            continue;
        list += (list.empty() ? "" : ";") + (scheme.empty() ? listEntry : scheme + "=" + listEntry);
        // A usable proxy ends the answer; those before it cannot carry our requests.
        if (listEntry.find("://") == std::string::npos)
            break;
    }
    return list;
}

bool WinHttpGetIEProxyConfigForCurrentUser(WinHttpCurrentUserIEProxyConfig* config, const std::string& targetUrl)
{
    if (!config) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *config = WinHttpCurrentUserIEProxyConfig();
    if (ReadInternetSettings(config))
        return true;
    if (targetUrl.empty() || noProxyForEveryHost())
        return true;

    FactoryPtr factory(px_proxy_factory_new());
    if (!factory) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    std::string list;
    std::vector<std::string> answers;
    for (const char* scheme : {"http", "https"}) {
        ProxiesPtr proxies(px_proxy_factory_get_proxies(factory.get(), withScheme(targetUrl, scheme).c_str()));
        for (size_t i = 0; proxies && proxies.get()[i]; ++i)
            answers.emplace_back(proxies.get()[i]);
        const std::string part = ProxyListFromLibproxy(proxies.get(), scheme);
        if (part.empty())
            continue;
        if (!list.empty())
            list += ';';
        list += part;
    }
    config->proxy = list;
    config->proxySource = libproxySource(answers);
    return true;
}

std::unique_ptr<WinHttpSession> WinHttpOpen(const std::string&)
{
    FactoryPtr factory(px_proxy_factory_new());
    if (!factory) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return std::make_unique<LibproxySession>(std::move(factory));
}

bool WinHttpGetProxyForUrl(WinHttpSession* session, const std::string& url, const WinHttpAutoProxyOptions& options,
                           std::string* proxyList, std::string* proxyBypass)
{
    auto* libproxy = dynamic_cast<LibproxySession*>(session);
    if (!libproxy || url.empty() || !proxyList) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    proxyList->clear();
    if (proxyBypass)
        proxyBypass->clear();
    // No script engine here: a named PAC file is treated like one that cannot be fetched.
    if (options.dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) {
        SetLastError(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
        return false;
    }
    if (!(options.dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (noProxyForEveryHost())
        return true;
    ProxiesPtr proxies(px_proxy_factory_get_proxies(libproxy->factory(), url.c_str()));
    if (!proxies) {
        SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
        return false;
    }
    *proxyList = ProxyListFromLibproxy(proxies.get(), std::string());
    return true;
}

} // namespace platform
