#include "CHttpClient.h"

#include "ProxyLink.h"

#include <QAuthenticator>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace {

CHttpClient::Error errorOfReply(QNetworkReply::NetworkError e)
{
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return CHttpClient::ConnectionRefused;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return CHttpClient::HostNotFound;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return CHttpClient::UnexpectedClose;
    case QNetworkReply::OperationCanceledError:
        return CHttpClient::Aborted;
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return CHttpClient::ProxyAuthenticationRequiredError;
    case QNetworkReply::AuthenticationRequiredError:
        return CHttpClient::AuthenticationRequiredError;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return CHttpClient::InvalidResponseHeader;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return CHttpClient::Timeout;
    default:
        return CHttpClient::UnknownError;
    }
}

} // namespace

CHttpClient::CHttpClient(QObject* parent)
    : QObject(parent), m_pManager(new QNetworkAccessManager(this)), m_pTimer(new QTimer(this)),
      m_pDeadline(new QTimer(this))
{
    // Without a setProxy request the connection is direct, whatever the environment says.
    m_pManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_pManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_pTimer->setSingleShot(true);
    connect(m_pTimer, &QTimer::timeout, this, &CHttpClient::slotTimeout);
    m_pDeadline->setSingleShot(true);
    connect(m_pDeadline, &QTimer::timeout, this, &CHttpClient::slotDeadline);
    // Qt knows only our relay; the receivers are told of the user's proxy.
    connect(m_pManager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            [this](const QNetworkProxy& relay, QAuthenticator* authenticator) {
                QNetworkProxy proxy = relay;
                if (m_pProxyLink) {
                    proxy.setHostName(m_pProxyLink->proxyHost());
                    proxy.setPort(m_pProxyLink->proxyPort());
                }
                emit proxyAuthenticationRequired(proxy, authenticator);
            });
}

CHttpClient::~CHttpClient()
{
    // No signals from here on: the receivers may already be half gone.
    blockSignals(true);
    releaseReply();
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
    m_pTimer->stop();
    m_pDeadline->stop();
    releaseReply();
    const int id = m_queue.front().id;
    m_queue.clear();
    m_bRunning = false;
    setError(Aborted, tr("Request aborted"));
    m_eState = Unconnected;
    emit requestFinished(id, true);
}

QByteArray CHttpClient::readAll()
{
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
    if (m_bRunning || m_queue.empty())
        return;
    m_bRunning = true;
    runHead();
}

void CHttpClient::runHead()
{
    const Request& r = m_queue.front();
    setError(NoError, QString());
    switch (r.kind) {
    case KindSetProxy: {
        m_qsCurrentRequest.clear();
        m_pManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        delete m_pProxyLink;
        m_pProxyLink = nullptr;
        if (r.host.isEmpty()) {
            finishHead(false);
            return;
        }
        m_pProxyLink = new ProxyLink(r.host, static_cast<quint16>(r.port), this);
        m_pProxyLink->setFailureHandler([this] {
            if (m_pReply)
                m_pReply->abort();
        });
        QString why;
        if (!m_pProxyLink->listen(&why)) {
            delete m_pProxyLink;
            m_pProxyLink = nullptr;
            setError(UnknownError, tr("No connection to the proxy can be offered on 127.0.0.1: %1").arg(why));
            finishHead(true);
            return;
        }
        m_pManager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                           m_pProxyLink->localPort(), r.user, r.password));
        finishHead(false);
        return;
    }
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
        host = QString::fromLatin1(QUrl::toAce(host));
    }
    if (m_iPort != 80)
        host += QLatin1Char(':') + QString::number(m_iPort);
    return host;
}

void CHttpClient::startPost(const Request& r)
{
    m_iLastStatus = 0;
    m_qsLastResponse.clear();
    m_baBody.clear();
    m_bTimedOut = false;
    m_bSent = false;
    m_bDeadlinePassed = false;
    m_bTooLarge = false;
    if (m_pProxyLink)
        m_pProxyLink->clearFailure();

    QUrl url;
    url.setScheme(m_eMode == ConnectionModeHttps ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_qsHost);
    url.setPort(m_iPort);
    url.setPath(r.path);
    if (m_qsHost.isEmpty() || !url.isValid()) {
        m_qsCurrentRequest.clear();
        setError(HostNotFound, tr("No valid host set for the request"));
        finishHead(true);
        return;
    }

    QNetworkRequest request(url);
    const QByteArray host = hostHeader().toLatin1();
    const QByteArray length = QByteArray::number(r.data.size());
    // Qt sends a content type in any case; the body is no form.
    const QByteArray contentType = "application/octet-stream";
    request.setRawHeader("Host", host);
    request.setRawHeader("Connection", "Keep-Alive");
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setHeader(QNetworkRequest::ContentLengthHeader, r.data.size());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (m_eMode == ConnectionModeHttps) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_lstExtraCa.isEmpty())
            ssl.addCaCertificates(m_lstExtraCa);
        request.setSslConfiguration(ssl);
        if (!m_qsPeerVerifyName.isEmpty())
            request.setPeerVerifyName(m_qsPeerVerifyName);
    }

    m_qsCurrentRequest = QStringLiteral("POST ") + QString::fromLatin1(url.path(QUrl::FullyEncoded).toLatin1())
                         + QStringLiteral(" HTTP/1.1\r\n") + QStringLiteral("Host: ") + QString::fromLatin1(host)
                         + QStringLiteral("\r\nConnection: Keep-Alive\r\nContent-Type: ")
                         + QString::fromLatin1(contentType) + QStringLiteral("\r\nContent-Length: ")
                         + QString::fromLatin1(length) + QStringLiteral("\r\n\r\n");

    m_eState = Connecting;
    m_pReply = m_pManager->post(request, r.data);
    // Qt buffers no more of the answer than we are willing to keep.
    m_pReply->setReadBufferSize(kMaxAnswerSize + 1);
    connect(m_pReply, &QNetworkReply::finished, this, &CHttpClient::slotReplyFinished);
    connect(m_pReply, &QNetworkReply::uploadProgress, this, &CHttpClient::slotUploadProgress);
    connect(m_pReply, &QNetworkReply::downloadProgress, this, &CHttpClient::slotDownloadProgress);
    connect(m_pReply, &QNetworkReply::sslErrors, this, &CHttpClient::slotSslErrors);
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &CHttpClient::startDeadline);
    connect(m_pReply, &QNetworkReply::readyRead, this, &CHttpClient::slotReadyRead);
    m_pTimer->start(m_iTimeoutMs);
}

void CHttpClient::startDeadline()
{
    // Once the request is out, only the clock counts: a server that trickles its
    // answer must not keep the run alive.
    if (m_bSent || !m_pReply)
        return;
    m_bSent = true;
    m_pTimer->stop();
    m_pDeadline->start(m_iTimeoutMs);
}

bool CHttpClient::takeAnswerBytes()
{
    const qint64 room = kMaxAnswerSize + 1 - m_baBody.size();
    if (room > 0)
        m_baBody += m_pReply->read(room);
    if (m_baBody.size() <= kMaxAnswerSize)
        return true;
    m_bTooLarge = true;
    m_baBody.clear();
    return false;
}

void CHttpClient::slotReadyRead()
{
    if (!m_pReply || sender() != m_pReply)
        return;
    startDeadline();
    if (!takeAnswerBytes())
        m_pReply->abort();
}

void CHttpClient::slotDeadline()
{
    if (!m_pReply)
        return;
    m_bDeadlinePassed = true;
    m_pReply->abort();
}

void CHttpClient::slotUploadProgress(qint64 done, qint64 total)
{
    // Qt reports (0, 0) once the upload is over; that is no progress of ours.
    if (total <= 0 || done >= total) {
        startDeadline();
    } else if (!m_bSent) {
        m_pTimer->start(m_iTimeoutMs);
    }
    if (total <= 0)
        return;
    m_eState = done < total ? Sending : Reading;
    emit dataSendProgress(static_cast<int>(done), static_cast<int>(total));
}

void CHttpClient::slotDownloadProgress(qint64, qint64)
{
    startDeadline();
    m_eState = Reading;
}

void CHttpClient::slotSslErrors(const QList<QSslError>& errors)
{
    // Reported, never ignored: the handshake then fails and the request with it.
    emit sslErrors(errors);
}

void CHttpClient::slotTimeout()
{
    if (!m_pReply)
        return;
    m_bTimedOut = true;
    m_pReply->abort();
}

void CHttpClient::slotReplyFinished()
{
    QNetworkReply* reply = m_pReply;
    if (!reply || sender() != reply)
        return;
    m_pTimer->stop();
    m_pDeadline->stop();

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    m_iLastStatus = statusAttr.isValid() ? statusAttr.toInt() : 0;
    if (m_iLastStatus > 0) {
        QString text = QStringLiteral("HTTP/1.1 ") + QString::number(m_iLastStatus) + QLatin1Char(' ')
                       + reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()
                       + QStringLiteral("\r\n");
        for (const auto& [name, value] : reply->rawHeaderPairs())
            text += QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromLatin1(value) + QStringLiteral("\r\n");
        m_qsLastResponse = text + QStringLiteral("\r\n");
    }
    if (reply->isOpen() && !m_bTooLarge)
        takeAnswerBytes();

    const QNetworkReply::NetworkError e = reply->error();
    // Codes below 200 and in the 300s are network, proxy and protocol failures; the
    // others only restate the HTTP status, which is judged below.
    const bool transportError = e != QNetworkReply::NoError && (e < 200 || (e >= 300 && e < 400));
    // What our relay saw of the proxy is the cause; Qt only saw the relay close.
    const ProxyLink::Failure proxyFailure =
        m_pProxyLink && e != QNetworkReply::NoError ? m_pProxyLink->failure() : ProxyLink::NoFailure;
    if (proxyFailure != ProxyLink::NoFailure) {
        setError(proxyFailure == ProxyLink::HeadTooLong     ? AnswerTooLarge
                 : proxyFailure == ProxyLink::ProxyRefused  ? ConnectionRefused
                 : proxyFailure == ProxyLink::ProxyNotFound ? HostNotFound
                                                            : UnknownError,
                 m_pProxyLink->failureText());
    } else if (m_bTooLarge) {
        setError(AnswerTooLarge, tr("The server's answer is longer than %1 bytes; it was not read further")
                                     .arg(kMaxAnswerSize));
    } else if (m_bDeadlinePassed) {
        setError(Timeout, tr("No complete answer within %1 ms after the request was sent; request given up")
                              .arg(m_iTimeoutMs));
    } else if (m_bTimedOut) {
        setError(Timeout, tr("No progress for %1 ms; request given up").arg(m_iTimeoutMs));
    } else if (e == QNetworkReply::OperationCanceledError) {
        setError(Aborted, tr("Request aborted"));
    } else if (m_iLastStatus == 407 || e == QNetworkReply::ProxyAuthenticationRequiredError) {
        setError(ProxyAuthenticationRequiredError, reply->errorString());
    } else if (transportError) {
        setError(errorOfReply(e), reply->errorString());
    } else if (m_iLastStatus == 401) {
        setError(AuthenticationRequiredError, reply->errorString());
    } else if (m_iLastStatus == 0) {
        setError(InvalidResponseHeader, tr("No response from the server"));
    } else if (m_iLastStatus < 200 || m_iLastStatus > 299) {
        setError(ServerStatusError, tr("Server answered %1 %2")
                                        .arg(m_iLastStatus)
                                        .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    }
    if (m_eError != NoError && m_eError != ServerStatusError)
        m_baBody.clear();  // a cut-short answer is no answer
    releaseReply();
    m_eState = m_eError == NoError ? Connected : Unconnected;
    finishHead(m_eError != NoError);
}

void CHttpClient::finishHead(bool error)
{
    const int id = m_queue.front().id;
    m_queue.pop_front();
    if (error)
        m_queue.clear();  // after a failure the queued requests are dropped
    m_bRunning = false;
    QPointer<CHttpClient> self(this);
    emit requestFinished(id, error);
    if (self)
        scheduleStart();
}

void CHttpClient::setError(Error error, const QString& text)
{
    m_eError = error;
    m_qsErrorString = error == NoError ? tr("Unknown error") : text;
}

void CHttpClient::releaseReply()
{
    if (!m_pReply)
        return;
    QNetworkReply* reply = m_pReply;
    m_pReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}
