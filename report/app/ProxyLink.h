#pragma once
// Our own connection to the user's HTTP proxy. Qt's network access reads a proxy's
// answer head (the answer to CONNECT, a 407, a plain answer the proxy passes on)
// without any limit, so a proxy that sends header lines without end fills our
// memory until the time-out. Qt is pointed at this relay on 127.0.0.1 instead:
// each connection Qt opens is carried to the proxy byte for byte both ways, and the
// proxy's answer heads are counted on the way. A head longer than kMaxHeadBytes
// cuts the connection at once and the reason is kept for the request's error.
// Inside a CONNECT tunnel nothing is looked at.
#include <QObject>
#include <QString>

#include <functional>

class QTcpServer;

class ProxyLink : public QObject {
public:
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;

    enum Failure { NoFailure, ProxyRefused, ProxyNotFound, ProxyUnreachable, HeadTooLong };

    ProxyLink(const QString& host, quint16 port, QObject* parent = nullptr);
    ~ProxyLink() override;

    // Listens on 127.0.0.1 on a port of the system's choice; false with the reason
    // in `why`.
    bool listen(QString* why);
    quint16 localPort() const;
    const QString& proxyHost() const { return m_host; }
    quint16 proxyPort() const { return m_port; }

    // Called from the event loop once a failure is kept: Qt does not always notice
    // a proxy connection that ends in its handshake, so the caller ends the request.
    void setFailureHandler(std::function<void()> handler) { m_onFailure = std::move(handler); }

    // The first failure since clearFailure(); while one is kept, new connections
    // from Qt are closed at once, so that its retries end quickly.
    Failure failure() const { return m_failure; }
    const QString& failureText() const { return m_failureText; }
    void clearFailure();

private:
    class Pair;
    friend class Pair;

    void accept();
    void fail(Failure failure, const QString& text);

    QString m_host;
    quint16 m_port;
    QTcpServer* m_pServer;
    Failure m_failure = NoFailure;
    QString m_failureText;
    std::function<void()> m_onFailure;
};
