#include "platform/proxy/WinHttpProxy.h"

#include "platform/lasterror/LastError.h"
#include "platform/registry/RegistryStore.h"

#include <proxy.h>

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

// "http://user:pass@host:port/" -> "host:port"; empty for anything but a plain HTTP proxy.
std::string hostPortOfHttpProxy(const std::string& proxy)
{
    static const char kPrefix[] = "http://";
    if (proxy.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0)
        return {};
    std::string rest = proxy.substr(sizeof(kPrefix) - 1);
    rest = rest.substr(0, rest.find('/'));
    // Credentials have no place in a WinHTTP list.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    if (rest.empty())
        return {};
    const size_t bracket = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!hasPort)
        rest += ":80";
    return rest;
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
    // Like Windows: the manual list counts only while it is switched on.
    if (proxyEnable != 0) {
        config->proxy = proxyServer;
        config->proxyBypass = proxyOverride;
        config->proxySource = std::string("ProxyServer of HKEY_CURRENT_USER\\") + kInternetSettingsKey;
    }
    return true;
}

std::string withScheme(const std::string& url, const char* scheme)
{
    const size_t sep = url.find("://");
    return std::string(scheme) + "://" + (sep == std::string::npos ? url : url.substr(sep + 3));
}

} // namespace

std::string ProxyListFromLibproxy(const char* const* proxies, const std::string& scheme)
{
    if (!proxies)
        return {};
    for (size_t i = 0; proxies[i]; ++i) {
        const std::string entry = proxies[i];
        if (entry.compare(0, 9, "direct://") == 0)
            return {};
        const std::string hostPort = hostPortOfHttpProxy(entry);
        // SOCKS and TLS proxies cannot carry our requests; the next choice may.
        if (hostPort.empty())
            continue;
        return scheme.empty() ? hostPort : scheme + "=" + hostPort;
    }
    return {};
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
    if (targetUrl.empty())
        return true;

    FactoryPtr factory(px_proxy_factory_new());
    if (!factory) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    std::string list;
    for (const char* scheme : {"http", "https"}) {
        ProxiesPtr proxies(px_proxy_factory_get_proxies(factory.get(), withScheme(targetUrl, scheme).c_str()));
        const std::string part = ProxyListFromLibproxy(proxies.get(), scheme);
        if (part.empty())
            continue;
        if (!list.empty())
            list += ';';
        list += part;
    }
    config->proxy = list;
    config->proxySource = "libproxy";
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
    ProxiesPtr proxies(px_proxy_factory_get_proxies(libproxy->factory(), url.c_str()));
    if (!proxies) {
        SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
        return false;
    }
    *proxyList = ProxyListFromLibproxy(proxies.get(), std::string());
    return true;
}

} // namespace platform
