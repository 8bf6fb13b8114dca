#pragma once
// A small HTTP client with a queue: setProxy, setHost and post each return an id and
// run one after another from the event loop; every one of them ends with
// requestFinished(id, error). After a failure the queued requests are dropped
// without a signal. Built on QNetworkAccessManager; HTTP/1.1 only, no redirects.
// No server can hold a request for long or fill our memory: the upload is given
// up after a while without progress, the answer must be complete within a fixed
// time once the request is sent, and it is read as it arrives, up to a cap.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <deque>

class ProxyLink;
class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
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
        // The answer, or a proxy's answer head, is longer than kMaxAnswerSize; it is
        // not read further.
        AnswerTooLarge,
    };
    enum ConnectionMode { ConnectionModeHttp, ConnectionModeHttps };

    static constexpr int kDefaultTimeoutMs = 120000;
    // The server's answer is a short text.
    static constexpr qint64 kMaxAnswerSize = 64 * 1024;

    explicit CHttpClient(QObject* parent = nullptr);
    ~CHttpClient() override;

    // An empty host means a direct connection. The proxy is reached through a relay
    // of our own on 127.0.0.1 that bounds its answer heads (ProxyLink).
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
    // The body of the last response; it is handed out once.
    QByteArray readAll();

    // Trusted in addition to the system's roots (a private report server's CA).
    void addCaCertificates(const QList<QSslCertificate>& certificates);
    // An upload with no progress for this long is given up, and so is a request
    // whose answer is not complete this long after it was sent.
    void setTimeout(int milliseconds);

signals:
    void requestFinished(int id, bool error);
    void dataSendProgress(int done, int total);
    void sslErrors(const QList<QSslError>& errors);
    void proxyAuthenticationRequired(const QNetworkProxy& proxy, QAuthenticator* authenticator);

private slots:
    void slotStartNext();
    void slotReplyFinished();
    void slotUploadProgress(qint64 done, qint64 total);
    void slotDownloadProgress(qint64 done, qint64 total);
    void slotSslErrors(const QList<QSslError>& errors);
    void slotTimeout();
    void slotDeadline();
    void slotReadyRead();

private:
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
    void finishHead(bool error);
    void setError(Error error, const QString& text);
    void releaseReply();
    void startDeadline();
    bool takeAnswerBytes();
    QString hostHeader() const;

    QNetworkAccessManager* m_pManager;
    ProxyLink* m_pProxyLink = nullptr;  // while a proxy is set
    QTimer* m_pTimer;     // no progress while connecting and uploading
    QTimer* m_pDeadline;  // the whole exchange once the request is sent
    QNetworkReply* m_pReply = nullptr;
    std::deque<Request> m_queue;
    bool m_bRunning = false;
    bool m_bStartScheduled = false;
    bool m_bTimedOut = false;
    bool m_bSent = false;  // the deadline runs
    bool m_bDeadlinePassed = false;
    bool m_bTooLarge = false;
    int m_iNextId = 1;
    int m_iTimeoutMs = kDefaultTimeoutMs;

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
    QByteArray m_baBody;
};
