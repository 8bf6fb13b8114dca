#pragma once
// The current user's proxy configuration and per-URL proxy discovery, through the
// WinHTTP stand-in of platform/proxy.
#include "platform/proxy/WinHttpProxy.h"

#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>

namespace Vessora {

// Binds the proxy functions; on this platform it always succeeds.
bool isWinhttpSupported();

// Picks the proxy for `scheme` out of a WinHTTP list ("scheme=host:port;..." or "host:port").
// Malformed entries (no ':' or a port that is no number in 1..65535) are skipped; an IPv6
// host is given in brackets ("[::1]:3128") and comes back without them. Entries in URL form
// or with credentials are passed over (unusableProxyEntries names them). Only a malformed
// entry for `scheme`, with none usable, is logged as an error: a list without an entry
// for it just names no such proxy.
bool parseWinProxyHostList(const QString& list, QString& host, int& port, const QString& scheme);

// A WinHTTP list as lines show it: each entry's user name and password, if any, as
// "<credentials>" (platform::ProxyEntryWithoutCredentials).
QString listWithoutCredentials(const QString& list);

// The entries of a WinHTTP list that name a proxy for our traffic (http, https, any
// scheme, socks) but cannot be used, each as "'entry' cannot be used: why"; an
// entry's credentials are never shown.
QStringList unusableProxyEntries(const QString& list);

// Asks which proxy serves `url`: automatic detection when `pacUrl` is empty, else that script.
bool getHTTPAutoProxySettingsForUrl(const QString& url, QString& host, int& port, const QString& pacUrl);

// The user's configuration for `url`: automatic detection, then the PAC script, then the manual list.
bool importHTTPProxySettingsFromIE(const QString& url, QString& host, int& port, bool https);

// Not available on this platform.
bool getHTTPProxySettings(const QString& url, QString& host, int& port);

// The current user's configuration (WinHttpGetIEProxyConfigForCurrentUser), asked for
// `target`, the report server the upload goes to. On failure the reason is in
// platform::GetLastError().
bool getCurrentUserProxyConfig(platform::WinHttpCurrentUserIEProxyConfig* config, const QUrl& target);

// How long the application's quit waits for a lookup that still runs.
inline constexpr int kQuitWaitMs = 3000;

struct ProxyLookup;
class CInitAutoProxyThread;
// Not started; the caller owns it. Null when the proxy functions cannot be bound.
CInitAutoProxyThread* createAutoProxyThread(const QString& url, const QString& pacUrl);

class CInitAutoProxyThread : public QThread {
    Q_OBJECT
public:
    CInitAutoProxyThread(const QString& url, const QString& pacUrl);

signals:
    void proxyDetected(bool, QString, uint);

protected:
    void run() override;

private:
    // At the application's quit: waits up to kQuitWaitMs for the lookup, else leaves it behind.
    void leaveAtQuit();

    QString m_qsUrl;
    QString m_qsPacUrl;
    // Shared with the worker that runs the lookup, which may outlive this object.
    std::shared_ptr<ProxyLookup> m_lookup;
};

} // namespace Vessora
