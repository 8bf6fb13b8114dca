#include "CHttpClient.h"

#include "SocketSendState.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// How often the connection's progress and the time limits are looked at.
constexpr int kWatchIntervalMs = 100;
// The system's CA bundle is a few hundred KiB.
constexpr qint64 kMaxCaBundleBytes = 16 * 1024 * 1024;

void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whose answer a part belongs to: the report server's, or the proxy's (its answer to
// CONNECT, or any answer on a plain proxied request, which the proxy sends us).
enum class Side { Server, Proxy };
enum class Part { None, Body, Head, ChunkSize, ChunkExtension, TrailerLine, Trailer };

QString tooLargeText(Side side, Part part)
{
    if (part == Part::Body)
        return QStringLiteral("The server's answer is longer than %1 bytes; it was not read further")
            .arg(CHttpClient::kMaxAnswerSize);
    QString what;
    switch (part) {
    case Part::Head:
        what = QStringLiteral("is longer than %1 bytes before its body").arg(CHttpClient::kMaxHeadBytes);
        break;
    case Part::ChunkSize:
        what = QStringLiteral("has a chunk size of more than %1 hex digits").arg(CHttpClient::kMaxChunkSizeDigits);
        break;
    case Part::ChunkExtension:
        what = QStringLiteral("has a chunk extension longer than %1 bytes").arg(CHttpClient::kMaxChunkExtensionBytes);
        break;
    case Part::TrailerLine:
        what = QStringLiteral("has a trailer line longer than %1 bytes").arg(CHttpClient::kMaxTrailerLineBytes);
        break;
    default:
        what = QStringLiteral("has a trailer longer than %1 bytes").arg(CHttpClient::kMaxTrailerBytes);
        break;
    }
    return QStringLiteral("The %1's answer %2; it was not read further")
        .arg(side == Side::Proxy ? QStringLiteral("proxy") : QStringLiteral("report server"), what);
}

uint64_t hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint64_t>(c - '0');
    return static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Follows a chunked body as it arrives, before libcurl decodes it, and names the
// first part that passes its bound. libcurl itself discards a chunk extension
// without limit and keeps every trailer line.
class ChunkWatch {
public:
    Part feed(const char* data, size_t size)
    {
        size_t i = 0;
        while (i < size) {
            if (m_state == Data) {
                const uint64_t take = std::min<uint64_t>(m_left, size - i);
                i += static_cast<size_t>(take);
                m_left -= take;
                if (m_left == 0)
                    m_state = DataEnd;
                continue;
            }
            const char c = data[i++];
            switch (m_state) {
            case SizeDigits:
                if (std::isxdigit(static_cast<unsigned char>(c))) {
                    if (++m_digits > CHttpClient::kMaxChunkSizeDigits)
                        return Part::ChunkSize;
                    m_size = m_size * 16 + hexValue(c);
                } else if (c == '\n') {
                    lineEnded();
                } else if (c != '\r') {
                    m_state = Extension;
                    m_extension = 1;
                }
                break;
            case Extension:
                if (c == '\n')
                    lineEnded();
                else if (++m_extension > CHttpClient::kMaxChunkExtensionBytes)
                    return Part::ChunkExtension;
                break;
            case DataEnd:
                // libcurl checks the line end itself.
                if (c == '\n') {
                    m_state = SizeDigits;
                    m_digits = 0;
                    m_size = 0;
                }
                break;
            case TrailerLines:
                if (c == '\n') {
                    if (m_line == 0)
                        m_state = Done;
                    m_line = 0;
                } else if (c != '\r') {
                    if (++m_line > CHttpClient::kMaxTrailerLineBytes)
                        return Part::TrailerLine;
                    if (++m_trailer > CHttpClient::kMaxTrailerBytes)
                        return Part::Trailer;
                }
                break;
            case Data:
            case Done:
                return Part::None;
            }
        }
        return Part::None;
    }
    // The last chunk has come: what libcurl passes on as header lines now is the trailer.
    bool trailerBegun() const { return m_bTrailer; }
    bool ended() const { return m_state == Done; }

private:
    enum State { SizeDigits, Extension, Data, DataEnd, TrailerLines, Done };

    void lineEnded()
    {
        if (m_digits == 0) {
            m_state = Done;  // no size: libcurl refuses the body
        } else if (m_size == 0) {
            m_state = TrailerLines;
            m_bTrailer = true;
            m_line = 0;
        } else {
            m_left = m_size;
            m_state = Data;
        }
    }

    State m_state = SizeDigits;
    int m_digits = 0;
    uint64_t m_size = 0;
    uint64_t m_left = 0;
    qint64 m_extension = 0;
    qint64 m_line = 0;
    qint64 m_trailer = 0;
    bool m_bTrailer = false;
};

QSslError::SslError sslErrorOf(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QSslError::HostNameMismatch;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return QSslError::SelfSignedCertificate;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return QSslError::SelfSignedCertificateInChain;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return QSslError::UnableToGetLocalIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return QSslError::UnableToVerifyFirstCertificate;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return QSslError::UnableToGetIssuerCertificate;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QSslError::CertificateNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QSslError::CertificateExpired;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return QSslError::CertificateSignatureFailed;
    case X509_V_ERR_CERT_REVOKED:
        return QSslError::CertificateRevoked;
    case X509_V_ERR_INVALID_CA:
        return QSslError::InvalidCaCertificate;
    case X509_V_ERR_INVALID_PURPOSE:
        return QSslError::InvalidPurpose;
    case X509_V_ERR_CERT_UNTRUSTED:
        return QSslError::CertificateUntrusted;
    case X509_V_ERR_CERT_REJECTED:
        return QSslError::CertificateRejected;
    default:
        return QSslError::UnspecifiedError;
    }
}

// A host for a URL: an address literal (IPv6 in brackets) or a name in its ASCII
// form; empty when the text is neither, so that nothing else can reach the URL.
QByteArray urlHost(const QString& host)
{
    QHostAddress address;
    if (address.setAddress(host)) {
        const QByteArray text = address.toString().toLatin1();
        return address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + text + "]" : text;
    }
    const QByteArray ace = QUrl::toAce(host);
    if (ace.isEmpty())
        return {};
    for (const char c : ace) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return {};
    }
    return ace;
}

QString statusReason(const QByteArray& statusLine)
{
    const QList<QByteArray> words = statusLine.trimmed().split(' ');
    return QString::fromLatin1(words.mid(2).join(' '));
}

int statusCode(const QByteArray& statusLine)
{
    if (!statusLine.startsWith("HTTP/"))
        return 0;
    bool ok = false;
    const int code = statusLine.trimmed().split(' ').value(1).toInt(&ok);
    return ok ? code : 0;
}

} // namespace

// One post on libcurl: its handles, the sockets it watches, what it has seen of the
// answer. A child of the client; after the post it closes its connection at once
// and is deleted from the event loop (or with the client).
class CurlTransfer : public QObject {
public:
    explicit CurlTransfer(CHttpClient* client)
        : QObject(client), m_client(client), m_curlTimer(new QTimer(this)), m_watch(new QTimer(this))
    {
        initCurl();
        m_curlTimer->setSingleShot(true);
        connect(m_curlTimer, &QTimer::timeout, this, [this] { drive(CURL_SOCKET_TIMEOUT, 0); });
        connect(m_watch, &QTimer::timeout, this, &CurlTransfer::watch);
    }
    ~CurlTransfer() override { closeConnection(); }

    // False with the reason when the handles cannot be set up.
    bool start(const QByteArray& url, const QByteArray& body, QString* why);

    // Ends the transfer: the connection closes now, the object goes later.
    void dispose()
    {
        closeConnection();
        deleteLater();
    }

    // The outcome, once the transfer has ended.
    void takeOutcome(CURLcode code);

    bool m_bTunnel = false;      // HTTPS through the proxy
    bool m_bPlainProxy = false;  // plain HTTP through the proxy
    QByteArray m_connectTo;      // "name:port:address:port" or empty
    QByteArray m_proxyUrl;
    QByteArray m_proxyUser;
    QByteArray m_proxyPassword;
    QByteArray m_caBundle;
    QList<QByteArray> m_headers;

    bool m_bDeadlineStarted = false;
    // Told to the receivers once the transfer has ended.
    bool m_bAskProxyAuthentication = false;
    QList<QSslError> m_sslErrors;

private:
    struct Watched {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        uint64_t acked = 0;
    };

    static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*)
    {
        static_cast<CurlTransfer*>(user)->watchSocket(fd, what);
        return 0;
    }
    static int onTimer(CURLM*, long timeoutMs, void* user)
    {
        auto* self = static_cast<CurlTransfer*>(user);
        if (timeoutMs < 0)
            self->m_curlTimer->stop();
        else
            self->m_curlTimer->start(static_cast<int>(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
        return 0;
    }
    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        return static_cast<CurlTransfer*>(user)->headerLine(data, size * count);
    }
    static size_t onWrite(char* data, size_t size, size_t count, void* user)
    {
        return static_cast<CurlTransfer*>(user)->bodyBytes(data, size * count);
    }
    static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
    {
        static_cast<CurlTransfer*>(user)->debug(type, data, size);
        return 0;
    }
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
    {
        auto* self = static_cast<CurlTransfer*>(user);
        self->m_uploaded = uploaded;
        return self->m_failure != Part::None ? 1 : 0;
    }

    Side side() const
    {
        if (m_bPlainProxy || (m_bTunnel && !m_bTunnelUp))
            return Side::Proxy;
        return Side::Server;
    }
    void fail(Part part)
    {
        if (m_failure != Part::None)
            return;
        m_failure = part;
        m_failureSide = side();
    }

    void watchSocket(curl_socket_t fd, int what);
    void drive(curl_socket_t fd, int events);
    void afterCurl();
    void watch();
    void startDeadline();
    void timeOut(const QString& text);
    void finish(CURLcode code);
    void closeConnection();

    size_t headerLine(const char* data, size_t size);
    void headEnded();
    size_t bodyBytes(const char* data, size_t size);
    void debug(curl_infotype type, const char* data, size_t size);

    CHttpClient* m_client;
    QTimer* m_curlTimer;
    QTimer* m_watch;
    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    curl_slist* m_connectToList = nullptr;
    QByteArray m_url;
    QByteArray m_body;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    std::map<curl_socket_t, Watched> m_sockets;
    bool m_bClosing = false;
    bool m_bEnded = false;

    QElapsedTimer m_sinceProgress;
    QElapsedTimer m_sinceSent;
    bool m_bTimedOut = false;
    QString m_timeoutText;
    curl_off_t m_uploaded = 0;
    curl_off_t m_uploadReported = -1;
    bool m_bRequestOut = false;

    // What has been seen of the answers.
    bool m_bTunnelUp = false;
    int m_proxyStatus = 0;
    qint64 m_headBytes = 0;
    int m_headLines = 0;
    int m_headStatus = 0;
    bool m_bHeadChunked = false;
    QByteArray m_headText;
    bool m_bBodyStarted = false;
    bool m_bChunked = false;
    ChunkWatch m_chunks;
    int m_finalStatus = 0;
    QByteArray m_finalHead;
    QByteArray m_answer;
    QByteArray m_requestHead;
    Part m_failure = Part::None;
    Side m_failureSide = Side::Server;
};

bool CurlTransfer::start(const QByteArray& url, const QByteArray& body, QString* why)
{
    m_url = url;
    m_body = body;
    m_multi = curl_multi_init();
    m_easy = curl_easy_init();
    if (!m_multi || !m_easy) {
        *why = QStringLiteral("The HTTP transport cannot be set up");
        return false;
    }
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlTransfer::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlTransfer::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);

    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_URL, m_url.constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body.constData());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
    // The request is exactly ours: nothing libcurl would add on its own.
    for (const QByteArray& header : m_headers)
        m_headerList = curl_slist_append(m_headerList, header.constData());
    for (const char* removed : {"Accept:", "Expect:", "Content-Type:", "User-Agent:", "Proxy-Connection:"})
        m_headerList = curl_slist_append(m_headerList, removed);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);
    // Ours go to the report server only, not into a CONNECT.
    curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    // No proxy unless one was set: the environment's is not ours to follow.
    curl_easy_setopt(e, CURLOPT_PROXY, m_proxyUrl.constData());
    if (!m_proxyUrl.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, m_bTunnel ? 1L : 0L);
        if (!m_proxyUser.isEmpty()) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, m_proxyUser.constData());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
            curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
        }
    }
    if (!m_connectTo.isEmpty()) {
        m_connectToList = curl_slist_append(nullptr, m_connectTo.constData());
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, m_connectToList);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caBundle.isEmpty()) {
        curl_blob blob{m_caBundle.data(), static_cast<size_t>(m_caBundle.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // The debug stream carries the body before it is decoded: the chunk lines are
    // counted there. It also shows the request as it went out.
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &CurlTransfer::onDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    m_sinceProgress.start();
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
        *why = QStringLiteral("The HTTP transport cannot start the request");
        return false;
    }
    m_watch->start(kWatchIntervalMs);
    return true;
}

void CurlTransfer::watchSocket(curl_socket_t fd, int what)
{
    if (m_bClosing)
        return;
    if (what == CURL_POLL_REMOVE) {
        auto it = m_sockets.find(fd);
        if (it == m_sockets.end())
            return;
        // Not deleted here: this may run inside one of their own signals.
        for (QSocketNotifier* n : {it->second.read, it->second.write}) {
            n->setEnabled(false);
            n->deleteLater();
        }
        m_sockets.erase(it);
        return;
    }
    Watched& w = m_sockets[fd];
    if (!w.read) {
        w.read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        w.write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(w.read, &QSocketNotifier::activated, this, [this, fd] { drive(fd, CURL_CSELECT_IN); });
        connect(w.write, &QSocketNotifier::activated, this, [this, fd] { drive(fd, CURL_CSELECT_OUT); });
    }
    w.read->setEnabled((what & CURL_POLL_IN) != 0);
    w.write->setEnabled((what & CURL_POLL_OUT) != 0);
}

void CurlTransfer::drive(curl_socket_t fd, int events)
{
    if (m_bEnded || !m_multi)
        return;
    int running = 0;
    curl_multi_socket_action(m_multi, fd, events, &running);
    afterCurl();
}

void CurlTransfer::afterCurl()
{
    if (m_bEnded)
        return;
    if (m_uploaded != m_uploadReported && m_uploaded > 0) {
        m_uploadReported = m_uploaded;
        if (m_client->m_eState == CHttpClient::Connecting)
            m_client->m_eState = CHttpClient::Sending;
        const QPointer<CurlTransfer> self(this);
        emit m_client->dataSendProgress(static_cast<int>(m_uploaded), static_cast<int>(m_body.size()));
        if (!self || m_bEnded)
            return;
    }
    if (m_failure != Part::None) {
        finish(CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            finish(message->data.result);
            return;
        }
    }
}

void CurlTransfer::watch()
{
    if (m_bEnded)
        return;
    const int limit = m_client->m_iTimeoutMs;
    if (m_bDeadlineStarted) {
        if (m_sinceSent.elapsed() >= limit)
            timeOut(QStringLiteral("No complete answer within %1 ms after the request was sent; request given up")
                        .arg(limit));
        return;
    }
    // Progress is what the peer has taken from us; our own queues do not count.
    bool known = false;
    int64_t pending = 0;
    for (auto& [fd, w] : m_sockets) {
        SocketSendState state;
        if (!ReadSocketSendState(fd, &state))
            continue;
        known = true;
        pending += state.pending;
        if (state.acked > w.acked) {
            w.acked = state.acked;
            m_sinceProgress.restart();
        }
    }
    const bool allHandedOver = m_bRequestOut && m_uploaded >= m_body.size();
    if (allHandedOver && (!known || pending == 0)) {
        startDeadline();
        return;
    }
    if (m_sinceProgress.elapsed() >= limit)
        timeOut(QStringLiteral("No progress for %1 ms; request given up").arg(limit));
}

void CurlTransfer::startDeadline()
{
    if (m_bDeadlineStarted)
        return;
    m_bDeadlineStarted = true;
    m_sinceSent.start();
    m_client->m_eState = CHttpClient::Reading;
}

void CurlTransfer::timeOut(const QString& text)
{
    m_bTimedOut = true;
    m_timeoutText = text;
    finish(CURLE_OPERATION_TIMEDOUT);
}

size_t CurlTransfer::headerLine(const char* data, size_t size)
{
    if (m_failure != Part::None)
        return 0;
    // Trailer lines come here too; the raw count bounds them. A status line after the
    // trailer begins the next answer (a proxy's 407 before its retry).
    if (m_bBodyStarted && m_bChunked && m_chunks.trailerBegun()
        && !(m_chunks.ended() && size >= 5 && std::memcmp(data, "HTTP/", 5) == 0))
        return size;
    if (m_headLines == 0) {
        m_headText.clear();
        m_headStatus = statusCode(QByteArray(data, static_cast<qsizetype>(std::min<size_t>(size, 64))));
        m_bHeadChunked = false;
        m_bBodyStarted = false;
    }
    m_headBytes += static_cast<qint64>(size);
    if (m_headBytes > CHttpClient::kMaxHeadBytes) {
        fail(Part::Head);
        return 0;
    }
    ++m_headLines;
    const QByteArray line(data, static_cast<qsizetype>(size));
    m_headText += line;
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty()) {
        headEnded();
        return size;
    }
    const qsizetype colon = trimmed.indexOf(':');
    if (colon > 0 && trimmed.left(colon).trimmed().toLower() == "transfer-encoding"
        && trimmed.mid(colon + 1).toLower().contains("chunked"))
        m_bHeadChunked = true;
    return size;
}

void CurlTransfer::headEnded()
{
    const int status = m_headStatus;
    m_headBytes = 0;
    m_headLines = 0;
    if (m_bTunnel && !m_bTunnelUp) {
        m_proxyStatus = status;
        m_finalHead = m_headText;  // shown when the tunnel is refused
        if (status >= 200 && status < 300)
            m_bTunnelUp = true;
        return;
    }
    if (status >= 100 && status < 200)
        return;
    // The answer has begun: from here only the clock counts.
    startDeadline();
    m_finalStatus = status;
    m_finalHead = m_headText;
    m_answer.clear();
    m_bBodyStarted = true;
    m_bChunked = m_bHeadChunked;
    m_chunks = ChunkWatch();
}

size_t CurlTransfer::bodyBytes(const char* data, size_t size)
{
    if (m_failure != Part::None)
        return 0;
    const qint64 room = CHttpClient::kMaxAnswerSize + 1 - m_answer.size();
    m_answer.append(data, static_cast<qsizetype>(std::min<qint64>(room, static_cast<qint64>(size))));
    if (m_answer.size() > CHttpClient::kMaxAnswerSize) {
        fail(Part::Body);
        return 0;
    }
    return size;
}

void CurlTransfer::debug(curl_infotype type, const char* data, size_t size)
{
    switch (type) {
    case CURLINFO_HEADER_OUT: {
        const QByteArray head(data, static_cast<qsizetype>(size));
        if (head.startsWith("POST ")) {
            m_requestHead = head;
            m_bRequestOut = true;
        }
        break;
    }
    case CURLINFO_DATA_IN:
        if (m_bBodyStarted && m_bChunked && m_failure == Part::None) {
            const Part part = m_chunks.feed(data, size);
            if (part != Part::None)
                fail(part);
        }
        break;
    default:
        break;
    }
}

void CurlTransfer::closeConnection()
{
    m_bEnded = true;
    m_watch->stop();
    m_curlTimer->stop();
    m_bClosing = true;
    for (auto& [fd, w] : m_sockets) {
        for (QSocketNotifier* n : {w.read, w.write}) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_sockets.clear();
    if (m_multi && m_easy)
        curl_multi_remove_handle(m_multi, m_easy);
    if (m_easy)
        curl_easy_cleanup(m_easy);
    if (m_multi)
        curl_multi_cleanup(m_multi);
    m_easy = nullptr;
    m_multi = nullptr;
    curl_slist_free_all(m_headerList);
    curl_slist_free_all(m_connectToList);
    m_headerList = nullptr;
    m_connectToList = nullptr;
}

void CurlTransfer::finish(CURLcode code)
{
    if (m_bEnded)
        return;
    takeOutcome(code);
    closeConnection();
    m_client->transferEnded();
}

void CurlTransfer::takeOutcome(CURLcode code)
{
    CHttpClient* c = m_client;
    long verifyResult = 0;
    if (m_easy)
        curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    if (!m_requestHead.isEmpty())
        c->m_qsCurrentRequest = QString::fromLatin1(m_requestHead);
    c->m_iLastStatus = m_bTunnel && !m_bTunnelUp ? m_proxyStatus : m_finalStatus;
    c->m_qsLastResponse = QString::fromLatin1(m_finalHead);
    c->m_baBody.clear();
    const QString curlText = QString::fromLocal8Bit(m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(code));
    const bool proxyRefusedAuth = m_proxyStatus == 407 || (m_bPlainProxy && m_finalStatus == 407);

    if (m_failure != Part::None) {
        c->setError(CHttpClient::AnswerTooLarge, tooLargeText(m_failureSide, m_failure));
    } else if (m_bTimedOut) {
        c->setError(CHttpClient::Timeout, m_timeoutText);
    } else if (code == CURLE_OUT_OF_MEMORY && !m_bBodyStarted) {
        // libcurl's own bound on one head line (100 KiB) was passed.
        c->setError(CHttpClient::AnswerTooLarge, tooLargeText(side(), Part::Head));
    } else if (code == CURLE_RECV_ERROR && side() == Side::Proxy && curlText.contains(QLatin1String("too large"))) {
        c->setError(CHttpClient::AnswerTooLarge, tooLargeText(Side::Proxy, Part::Head));
    } else if (proxyRefusedAuth) {
        c->setError(CHttpClient::ProxyAuthenticationRequiredError,
                    QStringLiteral("Proxy requires authentication"));
        m_bAskProxyAuthentication = true;
    } else if (code != CURLE_OK) {
        const bool viaProxy = !m_proxyUrl.isEmpty() && !(m_bTunnel && m_bTunnelUp);
        switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            c->setError(CHttpClient::HostNotFound, QStringLiteral("Proxy host %1 not found").arg(c->m_qsProxyHost));
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            c->setError(CHttpClient::HostNotFound, curlText);
            break;
        case CURLE_COULDNT_CONNECT:
            if (viaProxy && m_proxyStatus == 0)
                c->setError(CHttpClient::ConnectionRefused, QStringLiteral("Proxy connection refused"));
            else if (viaProxy)
                c->setError(CHttpClient::UnknownError,
                            QStringLiteral("The proxy refused the tunnel: %1 %2")
                                .arg(m_proxyStatus)
                                .arg(statusReason(m_finalHead.left(m_finalHead.indexOf('\n')))));
            else
                c->setError(CHttpClient::ConnectionRefused, curlText);
            break;
        case CURLE_PEER_FAILED_VERIFICATION: {
            c->setError(CHttpClient::UnknownError, curlText);
            // libcurl checks the name itself and leaves no verify code of its own for it.
            const bool nameMismatch = curlText.contains(QLatin1String("target host name"));
            m_sslErrors = {QSslError(nameMismatch ? QSslError::HostNameMismatch : sslErrorOf(verifyResult))};
            break;
        }
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            c->setError(CHttpClient::UnexpectedClose, curlText);
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            c->setError(CHttpClient::InvalidResponseHeader, curlText);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            c->setError(CHttpClient::Timeout, curlText);
            break;
        default:
            c->setError(CHttpClient::UnknownError, curlText);
            break;
        }
    } else if (m_finalStatus == 401) {
        c->setError(CHttpClient::AuthenticationRequiredError, QStringLiteral("Server requires authentication"));
    } else if (m_finalStatus == 0) {
        c->setError(CHttpClient::InvalidResponseHeader, QStringLiteral("No response from the server"));
    } else if (m_finalStatus < 200 || m_finalStatus > 299) {
        c->setError(CHttpClient::ServerStatusError,
                    QStringLiteral("Server answered %1 %2")
                        .arg(m_finalStatus)
                        .arg(statusReason(m_finalHead.left(static_cast<qsizetype>(m_finalHead.indexOf('\n'))))));
        c->m_baBody = m_answer;
    } else {
        c->setError(CHttpClient::NoError, QString());
        c->m_baBody = m_answer;
    }
    m_answer.clear();
}

CHttpClient::CHttpClient(QObject* parent) : QObject(parent)
{
    initCurl();
}

CHttpClient::~CHttpClient()
{
    // No signals from here on: the receivers may already be half gone.
    blockSignals(true);
    delete m_pTransfer;
}

bool CHttpClient::supportsSsl()
{
    initCurl();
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

    const bool https = m_eMode == ConnectionModeHttps;
    const QByteArray address = urlHost(m_qsHost);
    const QByteArray port = QByteArray::number(m_iPort);
    QUrl pathUrl;
    pathUrl.setPath(r.path);
    const QByteArray path = pathUrl.path(QUrl::FullyEncoded).toLatin1();
    const QByteArray host = hostHeader().toLatin1();
    m_qsCurrentRequest = QStringLiteral("POST ") + QString::fromLatin1(path) + QStringLiteral(" HTTP/1.1\r\nHost: ")
                         + QString::fromLatin1(host) + QStringLiteral("\r\nConnection: Keep-Alive\r\nContent-Length: ")
                         + QString::number(r.data.size()) + QStringLiteral("\r\n\r\n");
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

    auto* transfer = new CurlTransfer(this);
    if (!m_qsProxyHost.isEmpty()) {
        const QByteArray proxyHost = urlHost(m_qsProxyHost);
        if (proxyHost.isEmpty() || m_iProxyPort < 1 || m_iProxyPort > 65535) {
            delete transfer;
            setError(HostNotFound, tr("The proxy %1:%2 is no host and port").arg(m_qsProxyHost).arg(m_iProxyPort));
            finishHead(true);
            return;
        }
        transfer->m_proxyUrl = "http://" + proxyHost + ":" + QByteArray::number(m_iProxyPort);
        transfer->m_proxyUser = m_qsProxyUser.toUtf8();
        transfer->m_proxyPassword = m_qsProxyPassword.toUtf8();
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
        QFile system(QString::fromLocal8Bit(systemBundle ? systemBundle : ""));
        if (systemBundle && system.open(QIODevice::ReadOnly))
            transfer->m_caBundle = system.read(kMaxCaBundleBytes);
        if (probe)
            curl_easy_cleanup(probe);
        for (const QSslCertificate& certificate : m_lstExtraCa)
            transfer->m_caBundle += "\n" + certificate.toPem();
    }
    transfer->m_headers = {"Host: " + host, "Connection: Keep-Alive"};

    const QByteArray url = (https ? "https://" : "http://") + urlName + ":" + port + path;
    m_eState = Connecting;
    m_pTransfer = transfer;
    QString why;
    if (!transfer->start(url, r.data, &why)) {
        m_pTransfer = nullptr;
        delete transfer;
        setError(UnknownError, why);
        m_eState = Unconnected;
        finishHead(true);
    }
}

void CHttpClient::transferEnded()
{
    CurlTransfer* transfer = m_pTransfer;
    m_pTransfer = nullptr;
    if (!transfer)
        return;
    transfer->deleteLater();
    const QList<QSslError> ssl = transfer->m_sslErrors;
    const bool askProxy = transfer->m_bAskProxyAuthentication;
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
    if (!self || m_queue.empty())
        return;  // aborted from a receiver
    if (m_eError != NoError && m_eError != ServerStatusError)
        m_baBody.clear();  // a cut-short answer is no answer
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
