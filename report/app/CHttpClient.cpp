/*
 * Sends HTTP and HTTPS posts one at a time through libcurl. Proxy changes, host changes and posts
 * all go into one queue and take effect in call order, from the event loop, so a post uses the
 * settings queued before it. The head request stays in the queue while it runs; a post resolves
 * its names, starts a transfer and is completed by transferEnded. finishHead then removes the
 * head, emits requestFinished and schedules the next. A failure or an abort empties the queue, and
 * the requests dropped behind the head get no signal of their own.
 */
#include "CHttpClient.h"

#include "CurlTransfer.h"
#include "HostLookup.h"

#include <QAuthenticator>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QUrl>

#include <curl/curl.h>

#include <cctype>

namespace {

// The system's CA bundle is a few hundred KiB.
constexpr qint64 kMaxCaBundleBytes = 16 * 1024 * 1024;

// A host for a URL: an address literal (IPv6 in brackets) or a name in its ASCII
// form; empty when the text is neither, so that nothing else can reach the URL.
QByteArray urlHost(const QString& host)
{
    QHostAddress address;
    if (address.setAddress(host)) {
        // "::1" becomes "[::1]"; without brackets its colons would run into the port.
        const QByteArray text = address.toString().toLatin1();
        return address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + text + "]" : text;
    }
    const QByteArray ace = QUrl::toAce(host);
    if (ace.isEmpty())
        return {};
    // The result is pasted into URLs and colon-separated libcurl entries, where a '/', '@' or ':'
    // inside a name would change the meaning.
    for (const char c : ace) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return {};
    }
    return ace;
}


} // namespace

CHttpClient::CHttpClient(QObject* parent) : QObject(parent)
{
    CurlTransfer::initGlobal();
}

CHttpClient::~CHttpClient()
{
    // No signals from here on: the receivers may already be half gone.
    blockSignals(true);
    delete m_pTransfer;
}

bool CHttpClient::supportsSsl()
{
    // This is static and may be called before a client exists, so it cannot count on the
    // constructor's call.
    CurlTransfer::initGlobal();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && (info->features & CURL_VERSION_SSL) != 0;
}

int CHttpClient::setProxy(const QString& host, int port, const QString& user, const QString& password)
{
    Request r;
    r.kind = KindSetProxy;
    r.host = host;
    r.port = port;
    r.user = user;
    r.password = password;
    return enqueue(std::move(r));
}

int CHttpClient::setHost(const QString& host, ConnectionMode mode, quint16 port, const QString& peerVerifyName)
{
    Request r;
    r.kind = KindSetHost;
    r.host = host;
    r.mode = mode;
    // Port 0 stands for the scheme's default: 443 for HTTPS, else 80.
    r.port = port != 0 ? port : (mode == ConnectionModeHttps ? 443 : 80);
    r.peerVerifyName = peerVerifyName;
    return enqueue(std::move(r));
}

int CHttpClient::post(const QString& path, const QByteArray& data)
{
    Request r;
    r.kind = KindPost;
    r.path = path;
    r.data = data;
    return enqueue(std::move(r));
}

void CHttpClient::abort()
{
    if (m_queue.empty())
        return;
    if (m_pTransfer) {
        m_pTransfer->dispose();
        m_pTransfer = nullptr;
    }
    // Taken before the queue is cleared; this is the one id reported, even if more requests were
    // waiting.
    const int id = m_queue.front().id;
    m_queue.clear();
    m_bRunning = false;
    setError(Aborted, tr("Request aborted"));
    m_eState = Unconnected;
    // Emitted last, with the state already reset, so a receiver may queue new requests at once.
    emit requestFinished(id, true);
}

QByteArray CHttpClient::readAll()
{
    // The swap hands the body over and leaves the member empty, so a second call returns nothing.
    QByteArray body;
    body.swap(m_baBody);
    return body;
}

void CHttpClient::addCaCertificates(const QList<QSslCertificate>& certificates)
{
    m_lstExtraCa.append(certificates);
}

void CHttpClient::setTimeout(int milliseconds)
{
    m_iTimeoutMs = milliseconds;
}

int CHttpClient::enqueue(Request request)
{
    request.id = m_iNextId++;
    // Kept aside because the request is moved into the queue before the id is returned.
    const int id = request.id;
    m_queue.push_back(std::move(request));
    scheduleStart();
    return id;
}

void CHttpClient::scheduleStart()
{
    // Requests start from the event loop, never inside the call that queued them.
    if (m_bRunning || m_bStartScheduled)
        return;
    m_bStartScheduled = true;
    QMetaObject::invokeMethod(this, &CHttpClient::slotStartNext, Qt::QueuedConnection);
}

void CHttpClient::slotStartNext()
{
    m_bStartScheduled = false;
    // The queue can be empty here when abort() ran between the scheduling and this call.
    if (m_bRunning || m_queue.empty())
        return;
    m_bRunning = true;
    runHead();
}

void CHttpClient::runHead()
{
    // Refers to the element in the queue. finishHead removes that element, so nothing may use `r`
    // after calling it; the settings are copied out first.
    const Request& r = m_queue.front();
    setError(NoError, QString());
    switch (r.kind) {
    case KindSetProxy:
        m_qsCurrentRequest.clear();
        m_qsProxyHost = r.host;
        m_iProxyPort = r.port;
        m_qsProxyUser = r.user;
        m_qsProxyPassword = r.password;
        finishHead(false);
        return;
    case KindSetHost:
        m_qsCurrentRequest.clear();
        m_qsHost = r.host;
        m_iPort = r.port;
        m_eMode = r.mode;
        m_qsPeerVerifyName = r.peerVerifyName;
        m_eState = Unconnected;
        finishHead(false);
        return;
    case KindPost:
        startPost(r);
        return;
    }
}

QString CHttpClient::hostHeader() const
{
    QString host = m_qsHost;
    QHostAddress address;
    if (address.setAddress(host)) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            host = QLatin1Char('[') + host + QLatin1Char(']');
    } else {
        // The header carries the ASCII form of a name, as the URL does.
        host = QString::fromLatin1(QUrl::toAce(host));
    }
    // Port 80 is left out; 443 is written, so an HTTPS host reads "name:443".
    if (m_iPort != 80)
        host += QLatin1Char(':') + QString::number(m_iPort);
    return host;
}

void CHttpClient::startPost(const Request& r)
{
    // Clears what the previous post left, so a failure before the transfer starts cannot show an
    // old status or body.
    m_iLastStatus = 0;
    m_qsLastResponse.clear();
    m_baBody.clear();
    m_bErrorFromProxy = false;

    const bool https = m_eMode == ConnectionModeHttps;
    const QByteArray address = urlHost(m_qsHost);
    const QByteArray port = QByteArray::number(m_iPort);
    QUrl pathUrl;
    pathUrl.setPath(r.path);
    // Percent-encoded, so a blank becomes "%20" and cannot break the request line or the URL.
    const QByteArray path = pathUrl.path(QUrl::FullyEncoded).toLatin1();
    const QByteArray host = hostHeader().toLatin1();
    m_qsCurrentRequest = QStringLiteral("POST ") + QString::fromLatin1(path) + QStringLiteral(" HTTP/1.1\r\nHost: ")
                         + QString::fromLatin1(host) + QStringLiteral("\r\nConnection: Keep-Alive\r\nContent-Length: ")
                         + QString::number(r.data.size()) + QStringLiteral("\r\n\r\n");
    // The path is appended straight after the port in the URL, so it has to begin with '/'.
    if (m_qsHost.isEmpty() || address.isEmpty() || !path.startsWith('/')) {
        setError(HostNotFound, tr("No valid host set for the request"));
        finishHead(true);
        return;
    }
    // Over HTTPS the URL names the host the certificate must carry; the connection
    // goes to the address all the same.
    QByteArray urlName = address;
    QByteArray connectTo;
    if (https && !m_qsPeerVerifyName.isEmpty()) {
        urlName = urlHost(m_qsPeerVerifyName);
        if (urlName.isEmpty()) {
            setError(HostNotFound, tr("The name to verify, %1, is no host name").arg(m_qsPeerVerifyName));
            finishHead(true);
            return;
        }
        if (urlName != address)
            connectTo = urlName + ":" + port + ":" + address + ":" + port;
    }

    // Names are looked up here, within the time limit, so that libcurl's resolver
    // (a thread that cannot be stopped) is never asked.
    const auto lookUp = [this](const QString& name, const QString& what, QByteArray* literal) {
        const HostLookup::Result found = HostLookup::resolve(name, m_iTimeoutMs);
        if (found.outcome == HostLookup::Found) {
            *literal = urlHost(found.addresses.constFirst().toString());
            return true;
        }
        // Running out of time is kept apart from a name that cannot be resolved, so callers can
        // tell the two errors apart.
        setError(found.outcome == HostLookup::TimedOut ? Timeout : HostNotFound,
                 tr("The %1 cannot be reached: %2").arg(what, found.reason));
        return false;
    };
    QByteArray proxyAddress;
    if (!m_qsProxyHost.isEmpty()) {
        // Set while the proxy is checked and looked up, so a failure in between is put down to the
        // proxy; cleared once its address is known.
        m_bErrorFromProxy = true;
        if (urlHost(m_qsProxyHost).isEmpty() || m_iProxyPort < 1 || m_iProxyPort > 65535) {
            setError(HostNotFound, tr("The proxy %1:%2 is no host and port").arg(m_qsProxyHost).arg(m_iProxyPort));
            finishHead(true);
            return;
        }
        if (!lookUp(m_qsProxyHost, tr("proxy %1").arg(proxyText()), &proxyAddress)) {
            finishHead(true);
            return;
        }
        m_bErrorFromProxy = false;
    }
    // Direct, the connection goes to `address`; through a proxy the proxy looks it up.
    QByteArray resolve;
    // An address literal needs no lookup.
    if (m_qsProxyHost.isEmpty() && QHostAddress(m_qsHost).isNull()) {
        QByteArray resolved;
        if (!lookUp(m_qsHost, tr("report server %1").arg(m_qsHost), &resolved)) {
            finishHead(true);
            return;
        }
        // libcurl's resolve form, host:port:address. It is keyed by `address` and not by the name
        // to verify, since connectTo has already led the connection to `address`.
        resolve = address + ":" + port + ":" + resolved;
    }

    auto* transfer = new CurlTransfer(this);
    transfer->m_resolve = resolve;
    if (!m_qsProxyHost.isEmpty()) {
        transfer->m_proxyUrl = "http://" + proxyAddress + ":" + QByteArray::number(m_iProxyPort);
        transfer->m_proxyUser = m_qsProxyUser.toUtf8();
        transfer->m_proxyPassword = m_qsProxyPassword.toUtf8();
        // HTTPS runs through a tunnel, so the TLS session is with the server itself; plain HTTP is
        // handed to the proxy as a request.
        transfer->m_bTunnel = https;
        transfer->m_bPlainProxy = !https;
    }
    transfer->m_connectTo = connectTo;
    if (https && !m_lstExtraCa.isEmpty()) {
        // The private CA beside the system's roots, in one bundle.
        CURL* probe = curl_easy_init();
        char* systemBundle = nullptr;
        if (probe)
            curl_easy_getinfo(probe, CURLINFO_CAINFO, &systemBundle);
        // When libcurl names no bundle or it cannot be opened, the bundle holds just the added
        // certificates.
        QFile system(QString::fromLocal8Bit(systemBundle ? systemBundle : ""));
        if (systemBundle && system.open(QIODevice::ReadOnly))
            transfer->m_caBundle = system.read(kMaxCaBundleBytes);
        if (probe)
            curl_easy_cleanup(probe);
        // The leading newline keeps a certificate from being glued to a last line that lacks one.
        for (const QSslCertificate& certificate : m_lstExtraCa)
            transfer->m_caBundle += "\n" + certificate.toPem();
    }
    transfer->m_headers = {"Host: " + host, "Connection: Keep-Alive"};

    const QByteArray url = (https ? "https://" : "http://") + urlName + ":" + port + path;
    m_eState = Connecting;
    m_pTransfer = transfer;
    QString why;
    if (!transfer->start(url, r.data, &why)) {
        // A transfer that did not start is disposed of here and the request finished directly,
        // without going through transferEnded.
        m_pTransfer = nullptr;
        delete transfer;
        setError(UnknownError, why);
        m_eState = Unconnected;
        finishHead(true);
    }
}

QString CHttpClient::proxyText() const
{
    // IPv6 literals get brackets so the port stays readable: "[fd00::1]:8080".
    const QHostAddress address(m_qsProxyHost);
    const bool v6 = !address.isNull() && address.protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? QLatin1Char('[') + m_qsProxyHost + QLatin1Char(']') : m_qsProxyHost) + QLatin1Char(':')
           + QString::number(m_iProxyPort);
}

void CHttpClient::transferEnded()
{
    CurlTransfer* transfer = m_pTransfer;
    // Cleared before any signal goes out, so an abort() from a receiver does not dispose of a
    // transfer that has already ended.
    m_pTransfer = nullptr;
    if (!transfer)
        return;
    // Deletion waits for the event loop, because the transfer may still be executing the code that
    // called this.
    transfer->deleteLater();
    const QList<QSslError> ssl = transfer->m_sslErrors;
    const bool askProxy = transfer->m_bAskProxyAuthentication;
    // A receiver may delete this client during a signal. The guarded pointer turns null then, and
    // no member may be touched afterwards.
    QPointer<CHttpClient> self(this);
    if (!ssl.isEmpty())
        emit sslErrors(ssl);
    if (self && askProxy) {
        // Left unfilled by the receivers the reporter has; the request fails.
        QAuthenticator authenticator;
        emit proxyAuthenticationRequired(QNetworkProxy(QNetworkProxy::HttpProxy, m_qsProxyHost,
                                                       static_cast<quint16>(m_iProxyPort), m_qsProxyUser),
                                         &authenticator);
    }
    // After an abort() the queue is empty and requestFinished has already gone out, so finishing
    // again would read a missing head.
    if (!self || m_queue.empty())
        return;  // aborted from a receiver
    // The body of an answer with an error status is kept, since it arrived whole and may explain
    // the failure.
    if (m_eError != NoError && m_eError != ServerStatusError)
        m_baBody.clear();  // a cut-short answer is no answer
    m_eState = m_eError == NoError ? Connected : Unconnected;
    finishHead(m_eError != NoError);
}

void CHttpClient::finishHead(bool error)
{
    // The queue must not be empty here. The id is copied before the element goes.
    const int id = m_queue.front().id;
    m_queue.pop_front();
    if (error)
        m_queue.clear();  // after a failure the queued requests are dropped
    // Cleared before the signal, so a request queued by a receiver can schedule its own start; the
    // scheduled flag keeps the call below from adding a second one.
    m_bRunning = false;
    QPointer<CHttpClient> self(this);
    emit requestFinished(id, error);
    if (self)
        scheduleStart();
}

void CHttpClient::setError(Error error, const QString& text)
{
    m_eError = error;
    // With NoError the passed text is ignored, and the error string reads "Unknown error" until
    // something fails.
    m_qsErrorString = error == NoError ? tr("Unknown error") : text;
}
