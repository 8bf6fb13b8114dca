#pragma once
// The user's proxy configuration and per-URL proxy answers, with the meaning of
// WinHTTP's WinHttpGetIEProxyConfigForCurrentUser, WinHttpOpen and WinHttpGetProxyForUrl.
//
// Where the configuration comes from, first match wins:
//  1. the registry store's Internet settings (HKCU kInternetSettingsKey: DWORD ProxyEnable,
//     text ProxyServer, text ProxyOverride, text AutoConfigURL, DWORD AutoDetect), when any
//     of ProxyEnable, ProxyServer, AutoConfigURL and AutoDetect is set;
//  2. libproxy, which knows what a Linux user sets: http_proxy, https_proxy and no_proxy,
//     the desktop's proxy settings, PAC scripts and WPAD. Its answer for the target
//     comes back as a manual list. no_proxy (else NO_PROXY) "*" means direct for every
//     target, as curl reads it (libproxy does not).
// Failures set the last error (platform/lasterror).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Below HKEY_CURRENT_USER.
inline constexpr char kInternetSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

inline constexpr uint32_t WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr uint32_t WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

inline constexpr uint32_t ERROR_WINHTTP_LOGIN_FAILURE = 12015;
inline constexpr uint32_t ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr uint32_t ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr uint32_t ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG; an empty text stands for a null pointer.
struct WinHttpCurrentUserIEProxyConfig {
    bool fAutoDetect = false;
    std::string autoConfigUrl;  // PAC script address
    std::string proxy;          // "scheme=host:port;..." or "host:port"
    std::string proxyBypass;
    // Where `proxy` came from, for messages that name the setting (not in WinHTTP):
    // the registry value, the proxy variables that hold libproxy's answers, or "libproxy".
    std::string proxySource;
    // The registry store's manual list when ProxyEnable does not switch it on, and
    // ProxyEnable as set (none: not set), for the message that says why it is not
    // used (not in WinHTTP).
    std::string proxyOff;
    std::optional<uint32_t> proxyEnable;
};

// A proxy entry ("[scheme=][kind://][user:pass@]host:port[/...]") as lists and lines may
// show it: a user name and password become "<credentials>". They end at the entry's last
// '@', also where a '/' stands before it (a '/' in a password not written %2F), so that
// the user part is never shown, nor taken for the host.
struct ProxyEntryShown {
    std::string text;
    bool credentials = false;
    // The credentials held a '/' before their '@': which host was meant is not certain.
    bool slashInCredentials = false;
};
ProxyEntryShown ProxyEntryWithoutCredentials(const std::string& entry);

// In a list made from libproxy's answers, what stands for credentials that held a '/'
// (ProxyEntryWithoutCredentials tells them so and shows them as "<credentials>").
inline constexpr char kCredentialsWithSlash[] = "<credentials with a '/'>";

// WINHTTP_AUTOPROXY_OPTIONS.
struct WinHttpAutoProxyOptions {
    uint32_t dwFlags = 0;
    uint32_t dwAutoDetectFlags = 0;
    std::string autoConfigUrl;
    bool fAutoLogonIfChallenged = false;
};

// The session handle of WinHttpOpen; closing it is destroying it.
class WinHttpSession {
public:
    virtual ~WinHttpSession() = default;
};

// `targetUrl` is where the traffic is going: libproxy answers per destination (no_proxy,
// PAC); with an empty one only the registry store is read.
bool WinHttpGetIEProxyConfigForCurrentUser(WinHttpCurrentUserIEProxyConfig* config,
                                           const std::string& targetUrl);

// Null on failure. The access type is always "no proxy" for the session itself.
std::unique_ptr<WinHttpSession> WinHttpOpen(const std::string& userAgent);

// The proxies for `url`. Automatic detection asks libproxy (the user's environment,
// desktop settings, PAC and WPAD); a given PAC address cannot be run here and fails
// with ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT. Success with an empty list means
// a direct connection.
bool WinHttpGetProxyForUrl(WinHttpSession* session, const std::string& url,
                           const WinHttpAutoProxyOptions& options, std::string* proxyList,
                           std::string* proxyBypass);

// libproxy's answers ("http://host:port", "direct://", ...) as a WinHTTP list for
// `scheme` ("http=host:port"), or without the scheme part when `scheme` is empty,
// up to the first plain HTTP proxy or direct connection. Answers before it that
// cannot carry a request (SOCKS, TLS to the proxy, credentials in the address) stay
// in the list in URL form ("https=socks5://host:port", "http://<credentials>@host:port",
// "http://<credentials with a '/'>@host:port"), which names them for messages and which
// no list parser takes as a proxy.
std::string ProxyListFromLibproxy(const char* const* proxies, const std::string& scheme);

} // namespace platform
