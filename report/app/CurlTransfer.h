#pragma once
// One post of CHttpClient on libcurl's multi interface, driven from the Qt event loop.
#include "CHttpClient.h"
#include "ChunkWatch.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QSslError>
#include <QString>
#include <QTimer>

#include <curl/curl.h>

#include <map>

// Whose answer a part belongs to: the report server's, or the proxy's (its answer to
// CONNECT, or any answer on a plain proxied request, which the proxy sends us).
enum class AnswerSide { Server, Proxy };

// One post on libcurl: its handles, the sockets it watches, what it has seen of the
// answer. A child of the client; after the post it closes its connection at once
// and is deleted from the event loop (or with the client).
class CurlTransfer : public QObject {
public:
    explicit CurlTransfer(CHttpClient* client)
        : QObject(client), m_client(client), m_curlTimer(new QTimer(this)), m_watch(new QTimer(this))
    {
        initGlobal();
        m_curlTimer->setSingleShot(true);
        connect(m_curlTimer, &QTimer::timeout, this, [this] { drive(CURL_SOCKET_TIMEOUT, 0); });
        connect(m_watch, &QTimer::timeout, this, &CurlTransfer::watch);
    }
    ~CurlTransfer() override { closeConnection(); }

    // libcurl's global state, set up once for the process.
    static void initGlobal();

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
    QByteArray m_resolve;        // "name:port:address" or empty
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
        return self->m_failure != AnswerPart::None ? 1 : 0;
    }

    AnswerSide side() const
    {
        if (m_bPlainProxy || (m_bTunnel && !m_bTunnelUp))
            return AnswerSide::Proxy;
        return AnswerSide::Server;
    }
    void fail(AnswerPart part)
    {
        if (m_failure != AnswerPart::None)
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
    // False when the transfer is to end here.
    bool headEnded();
    size_t bodyBytes(const char* data, size_t size);
    void debug(curl_infotype type, const char* data, size_t size);

    CHttpClient* m_client;
    QTimer* m_curlTimer;
    QTimer* m_watch;
    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    curl_slist* m_connectToList = nullptr;
    curl_slist* m_resolveList = nullptr;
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
    qint64 m_headContentLength = -1;  // -1: none given
    int m_proxyRefusals = 0;          // CONNECT answers other than 2xx
    bool m_bTunnelRefused = false;    // ended at the proxy's refusal
    QByteArray m_headText;
    bool m_bBodyStarted = false;
    bool m_bChunked = false;
    ChunkWatch m_chunks;
    int m_finalStatus = 0;
    QByteArray m_finalHead;
    QByteArray m_answer;
    QByteArray m_requestHead;
    AnswerPart m_failure = AnswerPart::None;
    AnswerSide m_failureSide = AnswerSide::Server;
};

