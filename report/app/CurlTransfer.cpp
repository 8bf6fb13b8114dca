/*
 * Posts one request over libcurl's multi socket interface from the Qt event loop and turns the
 * result into a client status, error and body. start() sets up the handles; libcurl then names
 * sockets and a timeout, and their signals come back through drive(). Callbacks running inside
 * libcurl record heads, body bytes, upload counts and the first passed bound in members, and
 * afterCurl() acts on them once libcurl has returned. watch() applies the time limits beside this.
 * finish() is the common way out: it takes the outcome while the easy handle still exists, closes
 * everything, then tells the client.
 */
#include "CurlTransfer.h"

#include "CHttpClient.h"
#include "SocketSendState.h"

#include <QPointer>

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

// How often the connection's progress and the time limits are looked at.
constexpr int kWatchIntervalMs = 100;

// The side matters for each part but Body, whose text names no sender. AnswerPart::Trailer is
// worded by the default branch.
QString tooLargeText(AnswerSide side, AnswerPart part)
{
    if (part == AnswerPart::Body)
        return QStringLiteral("The server's answer is longer than %1 bytes; it was not read further")
            .arg(CHttpClient::kMaxAnswerSize);
    QString what;
    switch (part) {
    case AnswerPart::Head:
        what = QStringLiteral("is longer than %1 bytes before its body").arg(CHttpClient::kMaxHeadBytes);
        break;
    case AnswerPart::ChunkSize:
        what = QStringLiteral("has a chunk size of more than %1 hex digits").arg(CHttpClient::kMaxChunkSizeDigits);
        break;
    case AnswerPart::ChunkExtension:
        what = QStringLiteral("has a chunk extension longer than %1 bytes").arg(CHttpClient::kMaxChunkExtensionBytes);
        break;
    case AnswerPart::TrailerLine:
        what = QStringLiteral("has a trailer line longer than %1 bytes").arg(CHttpClient::kMaxTrailerLineBytes);
        break;
    default:
        what = QStringLiteral("has a trailer longer than %1 bytes").arg(CHttpClient::kMaxTrailerBytes);
        break;
    }
    return QStringLiteral("The %1's answer %2; it was not read further")
        .arg(side == AnswerSide::Proxy ? QStringLiteral("proxy") : QStringLiteral("report server"), what);
}


// X509_V_OK has no case of its own, so a failure without a verify code comes out as
// UnspecifiedError.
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

// Drops the version and the code and joins the rest again: "HTTP/1.1 503 Service Unavailable\r\n"
// gives "Service Unavailable". A line without a reason gives an empty string.
QString statusReason(const QByteArray& statusLine)
{
    const QList<QByteArray> words = statusLine.trimmed().split(' ');
    return QString::fromLatin1(words.mid(2).join(' '));
}

// Returns 0 for a line that is no status line or has no number as its second word; takeOutcome()
// reads a final status of 0 as no usable response.
int statusCode(const QByteArray& statusLine)
{
    if (!statusLine.startsWith("HTTP/"))
        return 0;
    bool ok = false;
    const int code = statusLine.trimmed().split(' ').value(1).toInt(&ok);
    return ok ? code : 0;
}

} // namespace

void CurlTransfer::initGlobal()
{
    // Each transfer's constructor comes through here; call_once lets the first one do the setup
    // and makes a concurrent one wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// When this returns false, whatever was already created stays in the members; closeConnection()
// copes with a partial setup and frees it.
bool CurlTransfer::start(const QByteArray& url, const QByteArray& body, QString* why)
{
    m_url = url;
    // libcurl keeps just a pointer to the post data, so this copy must stay unchanged until the
    // easy handle is cleaned up.
    m_body = body;
    m_multi = curl_multi_init();
    m_easy = curl_easy_init();
    if (!m_multi || !m_easy) {
        *why = QStringLiteral("The HTTP transport cannot be set up");
        return false;
    }
    // Both callbacks must be in place before the handle is added below: through them libcurl says
    // which sockets to watch and when to be called again, and without them nothing would drive the
    // transfer.
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlTransfer::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlTransfer::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);

    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_URL, m_url.constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The connection is closed after this post instead of being kept for another one.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorBuffer);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body.constData());
    // With the size given, libcurl does not measure the body as a C string, so a NUL byte inside
    // it does not cut the post short.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
    // The request is exactly ours: nothing libcurl would add on its own.
    for (const QByteArray& header : m_headers)
        m_headerList = curl_slist_append(m_headerList, header.constData());
    // A header name with nothing after its colon tells libcurl to leave out its own header of that
    // name. Without "Expect:" here, libcurl could hold back a large body while waiting for a 100
    // answer.
    for (const char* removed : {"Accept:", "Expect:", "Content-Type:", "User-Agent:", "Proxy-Connection:"})
        m_headerList = curl_slist_append(m_headerList, removed);
    // The list is not copied. It has to outlive the easy handle, which is why closeConnection()
    // frees it after the cleanup.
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
            // With several methods allowed, libcurl first has to learn from a 407 which ones the
            // proxy takes. This is why headEnded() lets a first 407 pass when there is a user
            // name.
            curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
        }
    }
    if (!m_resolve.isEmpty()) {
        m_resolveList = curl_slist_append(nullptr, m_resolve.constData());
        curl_easy_setopt(e, CURLOPT_RESOLVE, m_resolveList);
    }
    if (!m_connectTo.isEmpty()) {
        m_connectToList = curl_slist_append(nullptr, m_connectTo.constData());
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, m_connectToList);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl check that the certificate is for the host asked for; VERIFYPEER
    // alone checks the chain.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caBundle.isEmpty()) {
        // NOCOPY leaves the certificate bytes in m_caBundle, which therefore must not change while
        // the easy handle lives.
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
    // The debug callback is called only in verbose mode. Without it m_bRequestOut would stay false
    // and chunk lines would go uncounted.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default. They supply m_uploaded, and they stop the transfer once a
    // bound has been passed.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    // The idle clock has to run before the first watch() tick, which already compares it with the
    // limit.
    m_sinceProgress.start();
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
        *why = QStringLiteral("The HTTP transport cannot start the request");
        return false;
    }
    m_watch->start(kWatchIntervalMs);
    return true;
}

// Called by libcurl, often from within drive(), whenever its interest in a socket changes.
void CurlTransfer::watchSocket(curl_socket_t fd, int what)
{
    // closeConnection() has already dropped the notifiers, and libcurl may still report sockets
    // while its handles are cleaned up; no new entry may arise then.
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
    // Creates the entry on first sight of the socket; a null read notifier marks it as new.
    Watched& w = m_sockets[fd];
    if (!w.read) {
        w.read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        w.write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        // The descriptor is captured by value, not the map entry, because the entry can be erased
        // while a notifier still awaits deletion.
        connect(w.read, &QSocketNotifier::activated, this, [this, fd] { drive(fd, CURL_CSELECT_IN); });
        connect(w.write, &QSocketNotifier::activated, this, [this, fd] { drive(fd, CURL_CSELECT_OUT); });
    }
    // The values are bits: IN is 1, OUT is 2 and INOUT is 3, so 3 enables both notifiers and 2 the
    // write one alone.
    w.read->setEnabled((what & CURL_POLL_IN) != 0);
    w.write->setEnabled((what & CURL_POLL_OUT) != 0);
}

// The entry for socket events and for libcurl's timer. The check stops a late signal from reaching
// handles that are already gone.
void CurlTransfer::drive(curl_socket_t fd, int events)
{
    if (m_bEnded || !m_multi)
        return;
    int running = 0;
    // The header, body, debug and progress callbacks run inside this call. They must not free the
    // handles, so they leave their findings in members for afterCurl().
    curl_multi_socket_action(m_multi, fd, events, &running);
    afterCurl();
}

void CurlTransfer::afterCurl()
{
    if (m_bEnded)
        return;
    // m_uploadReported starts at -1 and then holds the last count told, so an unchanged count is
    // not signalled again.
    if (m_uploaded != m_uploadReported && m_uploaded > 0) {
        m_uploadReported = m_uploaded;
        if (m_client->m_eState == CHttpClient::Connecting)
            m_client->m_eState = CHttpClient::Sending;
        // A receiver of the signal may end or delete this transfer, so neither this object nor its
        // handles may be used before the check after it.
        const QPointer<CurlTransfer> self(this);
        emit m_client->dataSendProgress(static_cast<int>(m_uploaded), static_cast<int>(m_body.size()));
        if (!self || m_bEnded)
            return;
    }
    // Looked at before libcurl's own messages, so a passed bound ends the transfer even if libcurl
    // has not reported the end yet.
    if (m_failure != AnswerPart::None) {
        finish(CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            // The result is passed by value, and finish() frees the handles the message belongs
            // to, so the loop must not go on after it.
            finish(message->data.result);
            return;
        }
    }
}

// Two limits of the same length follow each other: until the request is out, the time without
// progress counts; afterwards, the whole time since then. With a limit of 5000 ms, a slow upload
// may take a minute as long as no pause reaches 5000 ms, but the answer must then be complete
// within 5000 ms.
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
        // A socket whose state cannot be read is passed over. If that holds for all of them, known
        // stays false and libcurl's upload count alone decides.
        if (!ReadSocketSendState(fd, &state))
            continue;
        known = true;
        pending += state.pending;
        if (state.acked > w.acked) {
            w.acked = state.acked;
            m_sinceProgress.restart();
        }
    }
    // m_bRequestOut is needed for an empty body, where 0 >= 0 would hold before the request had
    // been sent.
    const bool allHandedOver = m_bRequestOut && m_uploaded >= m_body.size();
    // Bytes handed to the system may still wait there: with a body of 1000 bytes, 1000 uploaded
    // and 300 pending, the idle limit still applies.
    if (allHandedOver && (!known || pending == 0)) {
        startDeadline();
        return;
    }
    if (m_sinceProgress.elapsed() >= limit)
        timeOut(QStringLiteral("No progress for %1 ms; request given up").arg(limit));
}

// Reached from watch() when the request is out, or from headEnded() when the answer starts
// earlier. The first call sets the clock; a later one must not extend it.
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
    // Set before finish(), because takeOutcome() picks the error and its text from these members.
    m_bTimedOut = true;
    m_timeoutText = text;
    finish(CURLE_OPERATION_TIMEDOUT);
}

// Gets one line per call, the blank line that ends a head included. Returning anything but the
// given size makes libcurl abort the transfer.
size_t CurlTransfer::headerLine(const char* data, size_t size)
{
    if (m_failure != AnswerPart::None)
        return 0;
    // Trailer lines come here too; the raw count bounds them. A status line after the
    // trailer begins the next answer (a proxy's 407 before its retry).
    if (m_bBodyStarted && m_bChunked && m_chunks.trailerBegun()
        && !(m_chunks.ended() && size >= 5 && std::memcmp(data, "HTTP/", 5) == 0))
        return size;
    // headEnded() sets the count back to 0, so every head starts here afresh: a CONNECT answer, an
    // interim 1xx, the final one. Clearing m_bBodyStarted keeps raw bytes away from the chunk
    // counter until the next body.
    if (m_headLines == 0) {
        m_headText.clear();
        m_headStatus = statusCode(QByteArray(data, static_cast<qsizetype>(std::min<size_t>(size, 64))));
        m_bHeadChunked = false;
        m_headContentLength = -1;
        m_bBodyStarted = false;
    }
    m_headBytes += static_cast<qint64>(size);
    // Tested before the line is stored, so m_headText does not grow past the bound.
    if (m_headBytes > CHttpClient::kMaxHeadBytes) {
        fail(AnswerPart::Head);
        return 0;
    }
    ++m_headLines;
    const QByteArray line(data, static_cast<qsizetype>(size));
    m_headText += line;
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return headEnded() ? size : 0;
    const qsizetype colon = trimmed.indexOf(':');
    // A line with no colon, such as the status line, or with nothing before it gets an empty name
    // and matches neither test below.
    const QByteArray name = colon > 0 ? trimmed.left(colon).trimmed().toLower() : QByteArray();
    if (name == "transfer-encoding" && trimmed.mid(colon + 1).toLower().contains("chunked"))
        m_bHeadChunked = true;
    if (name == "content-length") {
        bool ok = false;
        const qint64 length = trimmed.mid(colon + 1).trimmed().toLongLong(&ok);
        // An unreadable or negative length becomes the largest number, not -1, which stands for no
        // length given. Either way headEnded() finds no acceptable length and does not wait for
        // the body.
        m_headContentLength = ok && length >= 0 ? length : std::numeric_limits<qint64>::max();
    }
    return size;
}

bool CurlTransfer::headEnded()
{
    const int status = m_headStatus;
    m_headBytes = 0;
    m_headLines = 0;
    // Until the tunnel stands, heads come from the proxy and must not start the answer or its
    // deadline.
    if (m_bTunnel && !m_bTunnelUp) {
        m_proxyStatus = status;
        m_finalHead = m_headText;  // shown when the tunnel is refused
        if (status >= 200 && status < 300) {
            m_bTunnelUp = true;
            return true;
        }
        // libcurl reads the body of a refused CONNECT inside one call, as long as
        // bytes keep coming, to retry on the same connection: only a first 407 with
        // credentials to offer and a short body of known length is worth that.
        ++m_proxyRefusals;
        // For example, a first 407 with Content-Length 500 and a user name set is let through if
        // 500 is within the bound; a second 407 makes the refusal count 2 and ends the transfer.
        const bool retry = status == 407 && !m_proxyUser.isEmpty() && m_proxyRefusals == 1 && !m_bHeadChunked
                           && m_headContentLength >= 0 && m_headContentLength <= CHttpClient::kMaxAnswerSize;
        if (retry)
            return true;
        // The false return makes headerLine() return 0, which libcurl reports as an error; this
        // flag lets takeOutcome() name the refusal instead.
        m_bTunnelRefused = true;
        return false;
    }
    // An interim answer leaves the final status and the deadline alone; the next head follows.
    if (status >= 100 && status < 200)
        return true;
    // The answer has begun: from here only the clock counts.
    startDeadline();
    m_finalStatus = status;
    m_finalHead = m_headText;
    // A retry after a plain proxy's 407 brings a second answer, so the body and the chunk count of
    // the earlier one must go.
    m_answer.clear();
    m_bBodyStarted = true;
    m_bChunked = m_bHeadChunked;
    m_chunks = ChunkWatch();
    return true;
}

size_t CurlTransfer::bodyBytes(const char* data, size_t size)
{
    if (m_failure != AnswerPart::None)
        return 0;
    // Leaves room for one byte past the bound, which is enough to notice the excess. With a bound
    // of 1000, 990 bytes held and 50 arriving, 11 are added, making 1001, and the transfer fails;
    // exactly 1000 pass.
    const qint64 room = CHttpClient::kMaxAnswerSize + 1 - m_answer.size();
    m_answer.append(data, static_cast<qsizetype>(std::min<qint64>(room, static_cast<qint64>(size))));
    if (m_answer.size() > CHttpClient::kMaxAnswerSize) {
        fail(AnswerPart::Body);
        return 0;
    }
    return size;
}

void CurlTransfer::debug(curl_infotype type, const char* data, size_t size)
{
    switch (type) {
    case CURLINFO_HEADER_OUT: {
        const QByteArray head(data, static_cast<qsizetype>(size));
        // A CONNECT head comes through here too and must not count as the request being out. After
        // a retry the latest POST head is kept.
        if (head.startsWith("POST ")) {
            m_requestHead = head;
            m_bRequestOut = true;
        }
        break;
    }
    case CURLINFO_DATA_IN:
        // The debug callback cannot stop libcurl by its return value, so fail() just records the
        // part; the other callbacks and afterCurl() act on it.
        if (m_bBodyStarted && m_bChunked && m_failure == AnswerPart::None) {
            const AnswerPart part = m_chunks.feed(data, size);
            if (part != AnswerPart::None)
                fail(part);
        }
        break;
    default:
        break;
    }
}

// May run more than once, from finish(), dispose() and the destructor; handles and lists are set
// to null, so a second run frees nothing twice.
void CurlTransfer::closeConnection()
{
    m_bEnded = true;
    m_watch->stop();
    m_curlTimer->stop();
    m_bClosing = true;
    for (auto& [fd, w] : m_sockets) {
        for (QSocketNotifier* n : {w.read, w.write}) {
            // Deletion waits for the event loop, but the socket is closed below, so the notifier
            // must stop watching it now.
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_sockets.clear();
    // libcurl wants this order: take the easy handle out of the multi handle, clean it up, then
    // clean up the multi handle.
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
    curl_slist_free_all(m_resolveList);
    m_resolveList = nullptr;
    m_headerList = nullptr;
    m_connectToList = nullptr;
}

// The outcome needs the easy handle, so it is taken before closing. The client is told last, when
// no member is used any more.
void CurlTransfer::finish(CURLcode code)
{
    if (m_bEnded)
        return;
    takeOutcome(code);
    closeConnection();
    m_client->transferEnded();
}

// The order of the tests is the rule here: causes this class found itself come first, because
// libcurl's code for them is merely a general abort or write error.
void CurlTransfer::takeOutcome(CURLcode code)
{
    CHttpClient* c = m_client;
    long verifyResult = 0;
    if (m_easy)
        curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    if (!m_requestHead.isEmpty())
        c->m_qsCurrentRequest = QString::fromLatin1(m_requestHead);
    // Without a tunnel up, the status is the proxy's answer to CONNECT, or 0 if it gave none.
    c->m_iLastStatus = m_bTunnel && !m_bTunnelUp ? m_proxyStatus : m_finalStatus;
    c->m_qsLastResponse = QString::fromLatin1(m_finalHead);
    c->m_baBody.clear();
    // libcurl's detailed message is preferred; when the buffer is empty, the general text for the
    // code is used.
    const QString curlText = QString::fromLocal8Bit(m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(code));
    const bool proxyRefusedAuth = m_proxyStatus == 407 || (m_bPlainProxy && m_finalStatus == 407);

    // Whose answer (or silence) ended the transfer: the proxy's until its tunnel is up.
    c->m_bErrorFromProxy = !m_proxyUrl.isEmpty()
                           && ((m_bTunnel && !m_bTunnelUp) || proxyRefusedAuth
                               || (m_failure != AnswerPart::None && m_failureSide == AnswerSide::Proxy)
                               || (m_bPlainProxy && code == CURLE_COULDNT_CONNECT && m_finalStatus == 0));
    if (m_failure != AnswerPart::None) {
        c->setError(CHttpClient::AnswerTooLarge, tooLargeText(m_failureSide, m_failure));
    } else if (m_bTimedOut) {
        c->setError(CHttpClient::Timeout, m_timeoutText);
    } else if (code == CURLE_OUT_OF_MEMORY && !m_bBodyStarted) {
        // libcurl's own bound on one head line (100 KiB) was passed.
        c->setError(CHttpClient::AnswerTooLarge, tooLargeText(side(), AnswerPart::Head));
    } else if (code == CURLE_RECV_ERROR && side() == AnswerSide::Proxy && curlText.contains(QLatin1String("too large"))) {
        // The code alone is that of any failed receive, so libcurl's wording has to tell this case
        // apart.
        c->setError(CHttpClient::AnswerTooLarge, tooLargeText(AnswerSide::Proxy, AnswerPart::Head));
    } else if (m_bTunnelRefused) {
        const QString proxy = c->proxyText();
        const QString answer = QStringLiteral("%1 %2").arg(m_proxyStatus).arg(
            statusReason(m_finalHead.left(static_cast<qsizetype>(m_finalHead.indexOf('\n')))));
        if (m_proxyStatus == 407) {
            // The last of the three reasons applies when there is a user name but the first 407
            // was chunked, gave no usable length or gave one above the bound.
            c->setError(CHttpClient::ProxyAuthenticationRequiredError,
                        QStringLiteral("The proxy %1 answered CONNECT with %2: %3")
                            .arg(proxy, answer,
                                 m_proxyUser.isEmpty()  ? QStringLiteral("no credentials can be offered")
                                 : m_proxyRefusals > 1 ? QStringLiteral("the credentials offered were not taken")
                                                        : QStringLiteral("its body, of unknown length or longer than %1 "
                                                                         "bytes, is not read to offer credentials")
                                                              .arg(CHttpClient::kMaxAnswerSize)));
            m_bAskProxyAuthentication = true;
        } else {
            c->setError(CHttpClient::UnknownError,
                        QStringLiteral("The proxy %1 refused the tunnel to the report server: %2").arg(proxy, answer));
        }
    } else if (proxyRefusedAuth) {
        // Tested before libcurl's code, so a connection lost after a 407 is still reported as
        // missing authentication, not as a closed connection.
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
            // A proxy status of 0 means no answer to CONNECT was seen, so the proxy itself could
            // not be reached; otherwise its status goes into the text.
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
            // The verify code is used only when the message does not speak of the host name.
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
        // libcurl saw no error, yet no final head with a readable status was recorded.
        c->setError(CHttpClient::InvalidResponseHeader, QStringLiteral("No response from the server"));
    } else if (m_finalStatus < 200 || m_finalStatus > 299) {
        c->setError(CHttpClient::ServerStatusError,
                    QStringLiteral("Server answered %1 %2")
                        .arg(m_finalStatus)
                        .arg(statusReason(m_finalHead.left(static_cast<qsizetype>(m_finalHead.indexOf('\n'))))));
        // The body goes to the client for an error status too, so that the server's explanation is
        // not lost.
        c->m_baBody = m_answer;
    } else {
        c->setError(CHttpClient::NoError, QString());
        c->m_baBody = m_answer;
    }
    m_answer.clear();
}

