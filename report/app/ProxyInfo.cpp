#include "ProxyInfo.h"

#include "LogText.h"
#include "Logging.h"
#include "platform/lasterror/LastError.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace Vessora {
namespace {

bool s_bWinhttpBound = false;

platform::ProxyEntryShown shown(const QString& entry)
{
    return platform::ProxyEntryWithoutCredentials(entry.toStdString());
}

void logCannotParse(const QString& list, const QString& scheme)
{
    VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::parseWinProxyHostList",
            " Error, cannot parse proxy host list!! '%s' names no %s proxy of the form host:port",
            EscapeLogText(listWithoutCredentials(list)).constData(), EscapeLogText(scheme).constData());
}

bool getProxyForUrl(platform::WinHttpSession* session, const std::string& url,
                    const platform::WinHttpAutoProxyOptions& options, std::string* list)
{
    std::string bypass;
    return platform::WinHttpGetProxyForUrl(session, url, options, list, &bypass);
}

} // namespace

bool isWinhttpSupported()
{
    if (s_bWinhttpBound)
        return true;
    VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::isWinhttpSupported", "WINHTTP functions was loaded!");
    s_bWinhttpBound = true;
    return true;
}

bool parseWinProxyHostList(const QString& list, QString& host, int& port, const QString& scheme)
{
    // A list without an entry for the scheme only says there is no such proxy; only an
    // entry for it that is not of the list's forms is an error in the list.
    bool malformed = false;
    const QStringList entries = list.split(QLatin1Char(';'));
    for (const QString& entry : entries) {
        if (entry.isEmpty())
            continue;
        const qsizetype firstColon = entry.indexOf(QLatin1Char(':'));
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        qsizetype start = 0;
        if (eq >= 0 && (firstColon < 0 || eq < firstColon)) {
            const QString entryScheme = entry.left(eq);
            if (entryScheme.compare(scheme, Qt::CaseInsensitive) != 0)
                continue;  // another scheme's proxy
            if (entryScheme != scheme) {
                malformed = true;
                continue;
            }
            start = eq + 1;
        }
        // A URL ("socks5://...") or credentials ("user@host") cannot be carried in the list;
        // unusableProxyEntries names them.
        const QString address = entry.mid(start);
        if (address.contains(QLatin1String("://")) || address.contains(QLatin1Char('@')))
            continue;
        malformed = true;  // unless it is taken below
        if (firstColon < 0)
            continue;
        // The host ends at its first ':', unless it is an IPv6 literal in brackets.
        QString entryHost;
        qsizetype colon = -1;
        if (entry.mid(start, 1) == QLatin1String("[")) {
            const qsizetype close = entry.indexOf(QLatin1Char(']'), start);
            if (close < 0 || entry.mid(close + 1, 1) != QLatin1String(":"))
                continue;
            entryHost = entry.mid(start + 1, close - start - 1);
            if (QHostAddress(entryHost).protocol() != QAbstractSocket::IPv6Protocol)
                continue;
            colon = close + 1;
        } else {
            colon = entry.indexOf(QLatin1Char(':'), start);
            entryHost = entry.mid(start, colon - start);
        }
        bool ok = false;
        const int entryPort = entry.mid(colon + 1).toInt(&ok, 10);
        if (entryHost.isEmpty() || !ok || entryPort < 1 || entryPort > 65535)
            continue;
        host = entryHost;
        port = entryPort;
        return true;
    }
    if (malformed)
        logCannotParse(list, scheme);
    return false;
}

QString listWithoutCredentials(const QString& list)
{
    QStringList texts;
    for (const QString& entry : list.split(QLatin1Char(';')))
        texts << QString::fromStdString(shown(entry).text);
    return texts.join(QLatin1Char(';'));
}

QStringList unusableProxyEntries(const QString& list)
{
    QStringList reasons;
    for (const QString& entry : list.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        const qsizetype firstColon = entry.indexOf(QLatin1Char(':'));
        const bool hasScheme = eq >= 0 && (firstColon < 0 || eq < firstColon);
        const QString scheme = hasScheme ? entry.left(eq).trimmed().toLower() : QString();
        const QString address = hasScheme ? entry.mid(eq + 1) : entry;
        // What every line shows of the entry: never its credentials.
        const platform::ProxyEntryShown entryShown = shown(entry);
        const QString text = QString::fromStdString(entryShown.text);
        if (scheme == QLatin1String("socks")) {
            reasons << QStringLiteral("'%1' cannot be used: SOCKS is not spoken").arg(text);
            continue;
        }
        if (hasScheme && scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            continue;  // a proxy for other traffic
        if (entryShown.slashInCredentials) {
            // Spelt out without arg(): "%2F" would read as a place marker.
            reasons << QLatin1Char('\'') + text
                           + QStringLiteral("' cannot be used: a '/' stands before the '@' that ends its credentials "
                                            "(a '/' in a password is written %2F), so its host is not certain");
            continue;
        }
        if (entryShown.credentials) {
            reasons << QStringLiteral("'%1' cannot be used: credentials cannot be carried in the proxy's address")
                           .arg(text);
            continue;
        }
        // A proxy in URL form: what it is spoken to in comes first.
        const qsizetype sep = address.indexOf(QLatin1String("://"));
        const QString kind = sep >= 0 ? address.left(sep).toLower() : QString();
        if (kind.startsWith(QLatin1String("socks"))) {
            reasons << QStringLiteral("'%1' cannot be used: SOCKS is not spoken").arg(text);
            continue;
        }
        if (kind == QLatin1String("https")) {
            reasons << QStringLiteral("'%1' cannot be used: a proxy spoken to over TLS (https://) is not supported")
                           .arg(text);
            continue;
        }
        if (sep >= 0) {
            reasons << QStringLiteral("'%1' cannot be used: a proxy is written host:port, without '%2://'")
                           .arg(text, address.left(sep));
            continue;
        }
        if (!address.startsWith(QLatin1Char('[')) && address.count(QLatin1Char(':')) >= 2)
            reasons << QStringLiteral("'%1' cannot be used: an IPv6 address needs brackets, as in [::1]:3128").arg(text);
    }
    return reasons;
}

bool getHTTPAutoProxySettingsForUrl(const QString& url, QString& host, int& port, const QString& pacUrl)
{
    if (!isWinhttpSupported())
        return false;
    std::unique_ptr<platform::WinHttpSession> session = platform::WinHttpOpen("get auto proxy");
    if (!session)
        return false;

    platform::WinHttpAutoProxyOptions options;
    if (pacUrl.isEmpty()) {
        options.dwFlags = platform::WINHTTP_AUTOPROXY_AUTO_DETECT;
    } else {
        options.dwFlags = platform::WINHTTP_AUTOPROXY_CONFIG_URL;
        options.autoConfigUrl = pacUrl.toStdString();
    }
    options.dwAutoDetectFlags = platform::WINHTTP_AUTO_DETECT_TYPE_DHCP | platform::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.fAutoLogonIfChallenged = false;

    const std::string target = url.toStdString();
    std::string list;
    bool ok = getProxyForUrl(session.get(), target, options, &list);
    if (!ok) {
        const uint32_t firstError = platform::GetLastError();
        if (firstError == platform::ERROR_WINHTTP_LOGIN_FAILURE) {
            options.fAutoLogonIfChallenged = true;
            ok = getProxyForUrl(session.get(), target, options, &list);
        }
        VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::getHTTPAutoProxySettingsForUrl",
                "WinHttpGetProxyForUrl returns error %d", static_cast<int>(firstError));
    }
    if (!ok || list.empty())
        return false;
    // A list that names no usable proxy is no answer.
    return parseWinProxyHostList(QString::fromStdString(list), host, port,
                                 url.startsWith(QLatin1String("https")) ? QStringLiteral("https")
                                                                         : QStringLiteral("http"));
}

bool importHTTPProxySettingsFromIE(const QString& url, QString& host, int& port, bool https)
{
    if (!isWinhttpSupported())
        return false;
    platform::WinHttpCurrentUserIEProxyConfig config;
    if (!platform::WinHttpGetIEProxyConfigForCurrentUser(&config, url.toStdString())) {
        VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::importHTTPProxySettingsFromIE",
                "can not get IE settings by reason error %d", static_cast<int>(platform::GetLastError()));
        return false;
    }
    if (config.fAutoDetect && getHTTPAutoProxySettingsForUrl(url, host, port, QString()))
        return true;
    if (!config.autoConfigUrl.empty()
        && getHTTPAutoProxySettingsForUrl(url, host, port, QString::fromStdString(config.autoConfigUrl)))
        return true;
    if (config.proxy.empty())
        return false;
    return parseWinProxyHostList(QString::fromStdString(config.proxy), host, port,
                                 https ? QStringLiteral("https") : QStringLiteral("http"));
}

bool getHTTPProxySettings(const QString&, QString&, int&)
{
    VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::getHTTPProxySettings",
            "getHTTPProxySettings was called from windows - this function no released here!");
    return false;
}

bool getCurrentUserProxyConfig(platform::WinHttpCurrentUserIEProxyConfig* config, const QUrl& target)
{
    // libproxy answers per destination (no_proxy, PAC), so it is asked about the
    // server the upload goes to.
    return platform::WinHttpGetIEProxyConfigForCurrentUser(
        config, target.isValid() ? target.toString(QUrl::FullyEncoded).toStdString() : std::string());
}

CInitAutoProxyThread* createAutoProxyThread(const QString& url, const QString& pacUrl)
{
    if (!isWinhttpSupported())
        return nullptr;
    return new CInitAutoProxyThread(url, pacUrl);
}

// One lookup's outcome, shared by the thread object and the worker that asks;
// the worker holds its own reference, so a lookup left behind at the quit
// writes only into what it keeps alive itself.
struct ProxyLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    bool found = false;
    QString host;
    int port = 0;
};

namespace {

void RunLookup(const std::shared_ptr<ProxyLookup>& lookup, const QString& url, const QString& pacUrl)
{
    const bool https = url.startsWith(QLatin1String("https"));
    QString host;
    int port = 0;
    const bool found = pacUrl.isEmpty() ? importHTTPProxySettingsFromIE(url, host, port, https)
                                        : getHTTPAutoProxySettingsForUrl(url, host, port, pacUrl);
    const std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->found = found;
    lookup->host = host;
    lookup->port = port;
    lookup->done = true;
    lookup->changed.notify_all();
}

} // namespace

CInitAutoProxyThread::CInitAutoProxyThread(const QString& url, const QString& pacUrl)
    : QThread(nullptr), m_qsUrl(url), m_qsPacUrl(pacUrl), m_lookup(std::make_shared<ProxyLookup>())
{
    // The quit waits a few seconds for a running lookup, so that it rarely logs
    // while the process tears down, but a lookup that hangs never holds the quit.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const QPointer<CInitAutoProxyThread> self(this);
        connect(
            app, &QCoreApplication::aboutToQuit, app,
            [self] {
                if (self)
                    self->leaveAtQuit();
            },
            Qt::DirectConnection);
    }
}

void CInitAutoProxyThread::leaveAtQuit()
{
    if (!isRunning())
        return;
    bool left = false;
    {
        std::unique_lock<std::mutex> lock(m_lookup->mutex);
        if (!m_lookup->changed.wait_for(lock, std::chrono::milliseconds(kQuitWaitMs), [this] { return m_lookup->done; })) {
            m_lookup->abandoned = true;
            m_lookup->changed.notify_all();
            left = true;
        }
    }
    wait();  // run() returns at once now
    if (!left)
        return;
    VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::CInitAutoProxyThread::leaveAtQuit",
            "The proxy lookup for %s did not end within %d ms of the quit; it is left behind.",
            m_qsUrl.toUtf8().constData(), kQuitWaitMs);
    delete this;  // nobody else will: its run ended without a result
}

void CInitAutoProxyThread::run()
{
    // The lookup itself runs on a worker of its own that nobody waits for without
    // limit; it holds the lookup state and copies of the addresses.
    const std::shared_ptr<ProxyLookup> lookup = m_lookup;
    try {
        std::thread([lookup, url = m_qsUrl, pacUrl = m_qsPacUrl] { RunLookup(lookup, url, pacUrl); }).detach();
    } catch (const std::system_error& error) {
        VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::CInitAutoProxyThread::run",
                "Can't start the proxy lookup on a thread of its own (%s): it runs here", error.what());
        RunLookup(lookup, m_qsUrl, m_qsPacUrl);
    }
    bool found = false;
    QString host;
    int port = 0;
    {
        std::unique_lock<std::mutex> lock(lookup->mutex);
        lookup->changed.wait(lock, [&] { return lookup->done || lookup->abandoned; });
        if (!lookup->done)
            return;  // the application quits without it
        found = lookup->found;
        host = lookup->host;
        port = lookup->port;
    }
    emit proxyDetected(found, host, static_cast<uint>(port));
    VSO_LOG("ProxyInfo", DBG_FATAL, "Vessora::CInitAutoProxyThread::run",
            "<<<<<<<<<<<<<<<<<<<<<<<<auto proxy was detected!");
    // Deleted once the thread has really ended: a deleteLater from here could be
    // served by the owner's loop while run() is still returning.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

} // namespace Vessora
