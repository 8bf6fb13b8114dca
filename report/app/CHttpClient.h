#pragma once
// A small HTTP client with a queue: setProxy, setHost and post each return an id and
// run one after another from the event loop; every one of them ends with
// requestFinished(id, error). After a failure the queued requests are dropped
// without a signal. HTTP/1.1 only, no redirects.
//
// The transport is libcurl's multi interface, driven from the Qt event loop
// (socket notifiers and a timer): no thread of our own, no listening socket, and
// the connection goes once the post has finished.
//
// No server or proxy can hold a request for long or fill our memory:
// - the upload is given up when no byte reaches the peer's socket for the time
//   limit (the proxy's socket, when a proxy carries it); the answer must be
//   complete within the time limit once the last byte of the request has reached it;
// - the answer body is read as it arrives, up to kMaxAnswerSize;
// - every answer head (the proxy's as well as the server's), chunk-size line,
//   chunk extension and trailer is counted as it arrives and bounded (below).
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <deque>

class CurlTransfer;
class QAuthenticator;
class QNetworkProxy;
class QTimer;

class CHttpClient : public QObject {
    Q_OBJECT
public:
    enum State { Unconnected, HostLookup, Connecting, Sending, Reading, Connected, Closing };
    enum Error {
        NoError,
        UnknownError,
        HostNotFound,
        ConnectionRefused,
        UnexpectedClose,
        InvalidResponseHeader,
        WrongContentLength,
        Aborted,
        AuthenticationRequiredError,
        ProxyAuthenticationRequiredError,
        // The server answered with a status outside 2xx; the body is still readable.
        ServerStatusError,
        Timeout,
        // A part of the answer (its body, a head, a chunk line, the trailer) passed
        // its bound; the answer was not read further.
        AnswerTooLarge,
    };
    enum ConnectionMode { ConnectionModeHttp, ConnectionModeHttps };

    static constexpr int kDefaultTimeoutMs = 120000;
    // The server's answer is a short text.
    static constexpr qint64 kMaxAnswerSize = 64 * 1024;
    // One answer head: its status line and header lines together.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    // What follows a chunk's size on its line.
    static constexpr qint64 kMaxChunkExtensionBytes = 64 * 1024;
    // The trailer after the last chunk, all its lines together.
    static constexpr qint64 kMaxTrailerBytes = 64 * 1024;
    // libcurl's own bounds, checked here first so that the reason can be named: a
    // chunk size of more than 16 hex digits, a trailer line of more than 4093 bytes
    // before its line end.
    static constexpr int kMaxChunkSizeDigits = 16;
    static constexpr qint64 kMaxTrailerLineBytes = 4093;

    explicit CHttpClient(QObject* parent = nullptr);
    ~CHttpClient() override;

    // Whether the transport can speak HTTPS.
    static bool supportsSsl();

    // An empty host means a direct connection. An HTTPS post goes through the proxy's
    // CONNECT tunnel, a plain one as an absolute-form request.
    int setProxy(const QString& host, int port, const QString& user = QString(),
                 const QString& password = QString());
    // `peerVerifyName`: the name the server certificate must carry; empty means `host`.
    // It lets the connection go to an address resolved from a name while the
    // certificate is still checked against that name. Port 0 takes the scheme's default.
    int setHost(const QString& host, ConnectionMode mode, quint16 port = 0,
                const QString& peerVerifyName = QString());
    int post(const QString& path, const QByteArray& data);

    // Ends the current request (it finishes with Aborted) and drops the queued ones.
    void abort();

    Error error() const { return m_eError; }
    QString errorString() const { return m_qsErrorString; }
    State state() const { return m_eState; }
    // Request line and the headers of the request being run (or last run), as text.
    QString currentRequest() const { return m_qsCurrentRequest; }
    // Status line and headers of the last response, as text.
    QString lastResponse() const { return m_qsLastResponse; }
    int lastStatusCode() const { return m_iLastStatus; }
    // Whether the last failure was the proxy's: its answer, its silence or no way to it.
    bool errorFromProxy() const { return m_bErrorFromProxy; }
    // The body of the last response; it is handed out once.
    QByteArray readAll();

    // Trusted in addition to the system's roots (a private report server's CA).
    void addCaCertificates(const QList<QSslCertificate>& certificates);
    // An upload with no progress for this long is given up, and so is a request
    // whose answer is not complete this long after it was sent.
    void setTimeout(int milliseconds);
    int timeout() const { return m_iTimeoutMs; }

signals:
    void requestFinished(int id, bool error);
    void dataSendProgress(int done, int total);
    void sslErrors(const QList<QSslError>& errors);
    void proxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);

private slots:
    void slotStartNext();

private:
    friend class CurlTransfer;

    enum Kind { KindSetProxy, KindSetHost, KindPost };
    struct Request {
        int id = 0;
        Kind kind = KindPost;
        QString host;
        int port = 0;
        QString user;
        QString password;
        ConnectionMode mode = ConnectionModeHttp;
        QString peerVerifyName;
        QString path;
        QByteArray data;
    };

    int enqueue(Request request);
    void scheduleStart();
    void runHead();
    void startPost(const Request& request);
    // The transfer has ended; the outcome is already set.
    void transferEnded();
    void finishHead(bool error);
    void setError(Error error, const QString& text);
    QString hostHeader() const;
    // "host:port" of the proxy, IPv6 in brackets.
    QString proxyText() const;

    CurlTransfer* m_pTransfer = nullptr;  // while a post runs; a child of ours
    std::deque<Request> m_queue;
    bool m_bRunning = false;
    bool m_bStartScheduled = false;
    int m_iNextId = 1;
    int m_iTimeoutMs = kDefaultTimeoutMs;

    QString m_qsProxyHost;  // empty: direct
    int m_iProxyPort = 0;
    QString m_qsProxyUser;
    QString m_qsProxyPassword;

    QString m_qsHost;
    int m_iPort = 80;
    ConnectionMode m_eMode = ConnectionModeHttp;
    QString m_qsPeerVerifyName;
    QList<QSslCertificate> m_lstExtraCa;

    Error m_eError = NoError;
    QString m_qsErrorString;
    State m_eState = Unconnected;
    QString m_qsCurrentRequest;
    QString m_qsLastResponse;
    int m_iLastStatus = 0;
    bool m_bErrorFromProxy = false;
    QByteArray m_baBody;
};
