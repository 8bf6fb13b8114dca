#include "ProxyLink.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {

// What either side may have waiting in our buffers; the rest stays in the kernel.
constexpr qint64 kChunk = 64 * 1024;

// Follows the proxy's answers on one connection: heads are counted up to the limit,
// bodies are skipped by their framing, a tunnel ends the watch.
class AnswerWatch {
public:
    void setConnect(bool connect) { m_connect = connect; }

    // False as soon as a head (or a chunk line, or the trailer) passes the limit.
    bool feed(const char* data, qint64 size)
    {
        qint64 i = 0;
        while (i < size) {
            switch (m_state) {
            case Tunnel:
            case Pass:
                return true;
            case Body:
            case ChunkData: {
                const qint64 take = std::min(m_left, size - i);
                i += take;
                m_left -= take;
                if (m_left == 0)
                    startLine(m_state == Body ? Head : ChunkDataEnd);
                break;
            }
            case Head:
            case ChunkLine:
            case ChunkDataEnd:
            case Trailer: {
                const char c = data[i++];
                if (++m_count > ProxyLink::kMaxHeadBytes)
                    return false;
                if (m_state != ChunkDataEnd && m_state != Trailer)
                    m_text += c;
                if (c == '\n')
                    lineEnded();
                else if (c != '\r')
                    m_lineEmpty = false;
                break;
            }
            }
        }
        return true;
    }

private:
    enum State { Head, Body, ChunkLine, ChunkData, ChunkDataEnd, Trailer, Tunnel, Pass };

    void startLine(State state)
    {
        m_state = state;
        m_count = 0;
        m_text.clear();
        m_lineEmpty = true;
    }

    void lineEnded()
    {
        const bool empty = m_lineEmpty;
        m_lineEmpty = true;
        switch (m_state) {
        case ChunkDataEnd:
            startLine(ChunkLine);
            return;
        case ChunkLine: {
            bool ok = false;
            const qint64 size = m_text.split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                m_state = Pass;  // Qt gives up on such a body itself
                return;
            }
            m_left = size;
            if (size == 0)
                startLine(Trailer);
            else
                m_state = ChunkData;
            return;
        }
        case Trailer:
            if (empty)
                startLine(Head);
            return;
        case Head:
            // Empty lines before the status line count, but end nothing.
            if (empty && !m_text.trimmed().isEmpty())
                headEnded();
            return;
        default:
            return;
        }
    }

    void headEnded()
    {
        const QList<QByteArray> lines = m_text.trimmed().split('\n');
        // The status code as Qt reads it: between the first blank and the next one.
        const QByteArray status = lines.value(0).trimmed();
        const qsizetype blank = status.indexOf(' ');
        const qsizetype next = blank < 0 ? -1 : status.indexOf(' ', blank + 1);
        bool ok = false;
        const int code = blank < 0 ? 0 : status.mid(blank + 1, next < 0 ? -1 : next - blank - 1).toInt(&ok);
        if (!status.startsWith("HTTP/") || !ok) {
            m_state = Pass;  // no HTTP answer: Qt fails on its status line
            return;
        }
        bool chunked = false;
        qint64 length = -1;
        for (qsizetype n = 1; n < lines.size(); ++n) {
            const QByteArray& line = lines.at(n);
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed().toLower();
            if (name == "transfer-encoding" && value.contains("chunked"))
                chunked = true;
            else if (name == "content-length") {
                bool valid = false;
                const qint64 n = value.toLongLong(&valid);
                length = valid && n >= 0 ? n : -1;
            }
        }
        if (code >= 100 && code < 200) {
            startLine(Head);
        } else if (m_connect && code >= 200 && code < 300) {
            m_state = Tunnel;
        } else if (code == 204 || code == 304) {
            startLine(Head);
        } else if (chunked) {
            startLine(ChunkLine);
        } else if (length == 0) {
            startLine(Head);
        } else if (length > 0) {
            m_left = length;
            m_state = Body;
        } else {
            m_state = Pass;  // the body ends with the connection
        }
    }

    State m_state = Head;
    bool m_connect = false;
    qint64 m_count = 0;  // bytes of the current head or line
    QByteArray m_text;   // the current head or chunk line, within the limit
    bool m_lineEmpty = true;
    qint64 m_left = 0;
};

} // namespace

// One connection of Qt's and ours to the proxy.
class ProxyLink::Pair : public QObject {
public:
    Pair(ProxyLink* link, QTcpSocket* down) : QObject(link), m_link(link), m_down(down), m_up(new QTcpSocket(this))
    {
        m_down->setParent(this);
        m_down->setReadBufferSize(kChunk);
        m_up->setReadBufferSize(kChunk);
        for (QTcpSocket* s : {m_down, m_up}) {
            connect(s, &QIODevice::readyRead, this, &Pair::pump);
            connect(s, &QIODevice::bytesWritten, this, &Pair::pump);
            connect(s, &QAbstractSocket::disconnected, this, &Pair::pump);
        }
        connect(m_down, &QAbstractSocket::errorOccurred, this, &Pair::pump);
        connect(m_up, &QAbstractSocket::connected, this, [this] {
            m_upConnected = true;
            pump();
        });
        connect(m_up, &QAbstractSocket::errorOccurred, this, &Pair::upError);
        m_up->connectToHost(link->m_host, link->m_port);
    }

private:
    void upError(QAbstractSocket::SocketError error)
    {
        if (m_upConnected) {
            pump();  // the proxy ended the connection: passed on after its last bytes
            return;
        }
        if (m_done || m_down->state() != QAbstractSocket::ConnectedState)
            return finish();
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            m_link->fail(ProxyRefused, QStringLiteral("Proxy connection refused"));
            break;
        case QAbstractSocket::HostNotFoundError:
            m_link->fail(ProxyNotFound, QStringLiteral("Proxy host %1 not found").arg(m_link->m_host));
            break;
        default:
            m_link->fail(ProxyUnreachable, QStringLiteral("Proxy connection failed: %1").arg(m_up->errorString()));
            break;
        }
        finish();
    }

    void pump()
    {
        if (m_done)
            return;
        if (m_upConnected) {
            while (m_up->state() == QAbstractSocket::ConnectedState && m_up->bytesToWrite() < kChunk
                   && m_down->bytesAvailable() > 0) {
                const QByteArray data = m_down->read(kChunk);
                if (m_start.size() < 8) {
                    m_start += data.left(8 - m_start.size());
                    m_watch.setConnect(m_start.startsWith("CONNECT "));
                }
                m_up->write(data);
            }
        }
        while (m_down->state() == QAbstractSocket::ConnectedState && m_down->bytesToWrite() < kChunk
               && m_up->bytesAvailable() > 0) {
            const QByteArray data = m_up->read(kChunk);
            if (!m_watch.feed(data.constData(), data.size())) {
                m_link->fail(HeadTooLong, QStringLiteral("The proxy's answer is longer than %1 bytes before its "
                                                         "body; it was not read further")
                                              .arg(kMaxHeadBytes));
                return finish();
            }
            m_down->write(data);
        }
        // An end is passed on once what came before it has been. Closing a socket
        // emits its signals at once, and so may run this again.
        const bool upEnded = m_upConnected && m_up->state() == QAbstractSocket::UnconnectedState;
        if (upEnded && m_up->bytesAvailable() == 0 && m_down->state() == QAbstractSocket::ConnectedState)
            m_down->disconnectFromHost();
        if (m_done)
            return;
        const bool downEnded = m_down->state() != QAbstractSocket::ConnectedState;
        if (downEnded && (!m_upConnected || m_down->bytesAvailable() == 0)) {
            if (m_up->state() == QAbstractSocket::ConnectedState)
                m_up->disconnectFromHost();
            else if (!m_upConnected)
                m_up->abort();
        }
        if (m_done)
            return;
        if (m_down->state() == QAbstractSocket::UnconnectedState && m_up->state() == QAbstractSocket::UnconnectedState)
            finish();
    }

    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        disconnect(m_down, nullptr, this, nullptr);
        disconnect(m_up, nullptr, this, nullptr);
        m_up->abort();
        m_down->abort();
        deleteLater();
    }

    ProxyLink* m_link;
    QTcpSocket* m_down;  // Qt's
    QTcpSocket* m_up;    // to the proxy
    bool m_upConnected = false;
    bool m_done = false;
    QByteArray m_start;  // Qt's first bytes: a CONNECT or a plain request
    AnswerWatch m_watch;
};

ProxyLink::ProxyLink(const QString& host, quint16 port, QObject* parent)
    : QObject(parent), m_host(host), m_port(port), m_pServer(new QTcpServer(this))
{
    connect(m_pServer, &QTcpServer::newConnection, this, &ProxyLink::accept);
}

ProxyLink::~ProxyLink() = default;

bool ProxyLink::listen(QString* why)
{
    if (m_pServer->isListening() || m_pServer->listen(QHostAddress::LocalHost, 0))
        return true;
    if (why)
        *why = m_pServer->errorString();
    return false;
}

quint16 ProxyLink::localPort() const
{
    return m_pServer->serverPort();
}

void ProxyLink::clearFailure()
{
    m_failure = NoFailure;
    m_failureText.clear();
}

void ProxyLink::accept()
{
    while (QTcpSocket* down = m_pServer->nextPendingConnection()) {
        if (m_failure != NoFailure) {
            down->abort();
            down->deleteLater();
            continue;
        }
        new Pair(this, down);
    }
}

void ProxyLink::fail(Failure failure, const QString& text)
{
    if (m_failure != NoFailure)
        return;
    m_failure = failure;
    m_failureText = text;
    // Not from inside a pair's work: the handler may end the request and this link.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_failure != NoFailure && m_onFailure)
                m_onFailure();
        },
        Qt::QueuedConnection);
}
