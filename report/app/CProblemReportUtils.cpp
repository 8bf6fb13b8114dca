#include "CProblemReportUtils.h"

#include "CProblemReport.h"

#include "CHttpClient.h"
#include "HostLookup.h"
#include "LogText.h"
#include "Logging.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/Win32Errors.h"
#include "platform/os/TextFile.h"
#include "ReportEndpoints.h"
#include "VessoraDirs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QStringList>
#include <QUuid>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QByteArray field(const char* key, const QByteArray& value)
{
    return QString::fromLatin1(key).arg(value.size()).toUtf8() + value;
}

bool isUnsafe(char32_t ucs)
{
    const QChar::Category category = QChar::category(ucs);
    return category == QChar::Other_Control || category == QChar::Other_NotAssigned;
}

QString makeFileName(const QString& dir, const char* name, const char* extension)
{
    if (!QFileInfo::exists(dir))
        return {};
    const QString folder = dir + QStringLiteral("/") + QStringLiteral("Problem Reports");
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return {};
    return folder + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral("-")
           + QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd-hh.mm.ss.zzz")) + QStringLiteral(".")
           + QString::fromLatin1(extension);
}

// What the log says, and standard error too: the exit code cannot tell it.
void NoticeOnStderr(const QString& text)
{
    const QByteArray line = EscapeLogText(text);
    VSO_LOG("cmn_utils", DBG_FATAL, "CProblemReportUtils::getCrashReportServerUrl", "%s", line.constData());
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

} // namespace

int CProblemReportUtils::postReport(const QByteArray& xml, CHttpClient* http, const QString& product)
{
    return postReport(xml, http, product, CHttpClient::supportsSsl());
}

int CProblemReportUtils::postReport(const QByteArray& xml, CHttpClient* http, const QString& product, bool ssl)
{
    return postBody(makeReportBody(xml, product), http, ssl);
}

int CProblemReportUtils::postBody(const QByteArray& body, CHttpClient* http, bool ssl, const EndpointHook& beforeHost)
{
    QString peerVerifyName;
    const QUrl url = getCrashReportServerUrl(ssl, &peerVerifyName, http->timeout());
    if (!url.isValid() || url.host().isEmpty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "CProblemReportUtils::postReport",
                "The report cannot be sent: no report server endpoint can be used");
        return -1;
    }

    const QString caFile = ReportEndpoints::configuredCaFile();
    if (ssl && !caFile.isEmpty()) {
        // Read like every other file: no FIFO or device, and a bounded size.
        std::string pem;
        QList<QSslCertificate> ca;
        QString why = QStringLiteral("it holds no certificate");
        if (platform::ReadTextFile(caFile.toStdString(), &pem, kMaxCaFileSize)) {
            ca = QSslCertificate::fromData(QByteArray(pem.data(), static_cast<qsizetype>(pem.size())), QSsl::Pem);
        } else {
            const int error = errno;
            const uint32_t code = platform::GetLastError();
            why = error == ENOENT || error == ENOTDIR ? QStringLiteral("it does not exist")
                  : code == platform::ERROR_BAD_FILE_TYPE ? QStringLiteral("it is not a regular file")
                  : code == platform::ERROR_FILE_TOO_LARGE
                      ? QStringLiteral("it is larger than %1 bytes").arg(kMaxCaFileSize)
                      : QString::fromLocal8Bit(std::strerror(error));
        }
        // The send goes on without it; the line says which file and why, which the
        // certificate failure that follows cannot.
        if (ca.isEmpty()) {
            const QByteArray line = EscapeLogText(QStringLiteral("No CA certificate could be read from %1: %2.").arg(caFile, why));
            VSO_LOG("cmn_utils", DBG_FATAL, "CProblemReportUtils::postReport", "%s", line.constData());
            std::fprintf(stderr, "%s\n", line.constData());
            std::fflush(stderr);
        }
        http->addCaCertificates(ca);
    }

    if (beforeHost) {
        QUrl endpoint = url;
        endpoint.setHost(peerVerifyName.isEmpty() ? url.host() : peerVerifyName);
        beforeHost(endpoint);
    }
    http->setHost(url.host(), ssl ? CHttpClient::ConnectionModeHttps : CHttpClient::ConnectionModeHttp,
                  static_cast<quint16>(url.port()), peerVerifyName);
    return http->post(url.path(), body);
}

QUrl CProblemReportUtils::getCrashReportServerUrl(bool ssl, QString* peerVerifyName, int lookupLimitMs)
{
    QString problem;
    const QList<ReportEndpoint> endpoints = ReportEndpoints::configured(&problem);
    if (endpoints.isEmpty()) {
        if (!problem.isEmpty())
            NoticeOnStderr(QStringLiteral("Error: no report server endpoint can be used: %1").arg(problem));
        else
            VSO_LOG("cmn_utils", DBG_FATAL, "CProblemReportUtils::getCrashReportServerUrl",
                    "Error: no report server endpoint is configured (%s or %s)", ReportEndpoints::kEndpointsValue,
                    ReportEndpoints::kEndpointsEnv);
        return QUrl();
    }

    for (const ReportEndpoint& endpoint : endpoints) {
        QUrl url;
        url.setScheme(ssl ? QStringLiteral("https") : QStringLiteral("http"));
        url.setHost(endpoint.host);
        url.setPort(endpoint.port != 0 ? endpoint.port : (ssl ? 443 : 8080));
        url.setPath(QString::fromLatin1(kReportPath));

        const QString host = url.host();
        if (!QHostAddress(host).isNull()) {
            if (peerVerifyName)
                *peerVerifyName = host;
            return url;
        }

        // Bounded like the rest of the upload: a name server that never answers
        // costs the time limit, and no look-up outlives it.
        const HostLookup::Result found = HostLookup::resolve(host, lookupLimitMs);
        if (found.outcome != HostLookup::Found) {
            VSO_LOG("cmn_utils", DBG_FATAL, "CProblemReportUtils::getCrashReportServerUrl",
                    "Error: can't do lookup for remote host name: %s, will use IP", EscapeLogText(host).constData());
            const bool last = &endpoint == &endpoints.constLast();
            NoticeOnStderr(QStringLiteral("The report server endpoint %1 cannot be used: %2; %3.")
                               .arg(host, found.reason,
                                    last ? QStringLiteral("no endpoint is left to try")
                                         : QStringLiteral("the next one is tried")));
            continue;
        }
        const QHostAddress chosen = found.addresses.constFirst();
        url.setHost(chosen.toString());
        if (peerVerifyName)
            *peerVerifyName = host;
        return url;
    }

    VSO_LOG("cmn_utils", DBG_FATAL, "CProblemReportUtils::getCrashReportServerUrl",
            "Error: none of the report server endpoints can be used");
    return QUrl();
}

QByteArray CProblemReportUtils::makeReportBody(const QByteArray& xml, const QString& product)
{
    const QByteArray productBytes = (product.isEmpty() ? QString::fromUtf8(kDefaultProduct) : product).toUtf8();
    QByteArray body;
    body += field("problem_report_product(%1,txt)=", productBytes);
    body += field("problem_report_version(%1,txt)=", QByteArray(kReportVersion));
    body += field("problem_report_xml(%1,txt)=", xml);
    return body;
}

void CProblemReportUtils::sanitizeReportText(QString& text)
{
    const QChar replacement = QLatin1Char('?');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Both halves go, so the length stays as it was.
            if (isUnsafe(QChar::surrogateToUcs4(c, text.at(i + 1)))) {
                text[i] = replacement;
                text[i + 1] = replacement;
            }
            ++i;
            continue;
        }
        // A lone surrogate cannot be written as XML at all.
        if (c.isSurrogate()) {
            text[i] = replacement;
            continue;
        }
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            continue;
        if (isUnsafe(c.unicode()))
            text[i] = replacement;
    }
}

namespace {

// What each Latin-1 byte becomes in the uploaded XML: the model's XML character
// rule, then the report's sanitising, in UTF-8. Both work character by character,
// so applying them byte by byte gives the same text as the whole string would.
const std::array<QByteArray, 256>& Latin1ToReportText()
{
    static const std::array<QByteArray, 256> table = [] {
        std::array<QByteArray, 256> t;
        for (int b = 1; b < 256; ++b) {
            QString one = vso::model::ToXmlChars(QString(QChar(char16_t(b))));
            CProblemReportUtils::sanitizeReportText(one);
            t[size_t(b)] = one.toUtf8();
        }
        return t;
    }();
    return table;
}

// "]]>" inside CDATA: the section is cut after "]]", as the model writes it.
constexpr char kCDataEnd[] = "]]>";
constexpr char kCDataCut[] = "]]]]><![CDATA[>";

qsizetype CDataSize(const QByteArray& latin1)
{
    const auto& table = Latin1ToReportText();
    qsizetype size = 0;
    for (char c : latin1)
        size += table[uchar(c)].size();
    qsizetype ends = 0;
    for (qsizetype at = latin1.indexOf(kCDataEnd); at >= 0; at = latin1.indexOf(kCDataEnd, at + 2))
        ++ends;
    return size + ends * qsizetype(sizeof kCDataCut - sizeof kCDataEnd);
}

} // namespace

QByteArray CProblemReportUtils::makeReportBody(CProblemReport* report, QByteArray hostStatistic)
{
    // A NUL would end the text; it cannot be carried (and would break the sizes below).
    const qsizetype nul = hostStatistic.indexOf('\0');
    if (nul >= 0)
        hostStatistic.truncate(nul);
    // The file's text stands in the model as a marker while the rest is serialised.
    const QString saved = report->getHostStatistic();
    QByteArray marker;
    if (!hostStatistic.isEmpty()) {
        marker = "vso-host-statistic-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        report->setHostStatistic(QString::fromLatin1(marker));
    }
    QString xml = report->toString(false);
    report->setHostStatistic(saved);
    sanitizeReportText(xml);
    // Keep one large copy alive at a time: the text goes once the bytes exist.
    QByteArray bytes = xml.toUtf8();
    xml = QString();
    const QString& product = report->getProductName();
    const qsizetype at = marker.isEmpty() ? -1 : bytes.indexOf(marker);
    if (at < 0)
        return makeReportBody(bytes, product);

    // The fields, with the file's text written into the XML where the marker stands.
    const QByteArray head = makeReportBody(QByteArray(), product);
    const QByteArray xmlKey = "problem_report_xml(";
    const qsizetype xmlField = head.lastIndexOf(xmlKey);
    const qsizetype cdataSize = CDataSize(hostStatistic);
    const qsizetype xmlSize = bytes.size() - marker.size() + cdataSize;
    const QByteArray before = head.left(xmlField) + xmlKey + QByteArray::number(xmlSize) + ",txt)=" + bytes.left(at);
    const QByteArray after = bytes.mid(at + marker.size());
    bytes = QByteArray();

    // The file's own buffer becomes the body, so that its text is held once: it grows
    // in place, and the text is written from its end backwards. Every byte of the
    // file takes at least one byte of the body, so no byte is overwritten before it
    // has been read.
    const qsizetype dataSize = hostStatistic.size();
    QByteArray body = std::move(hostStatistic);
    body.resize(before.size() + cdataSize + after.size());
    char* out = body.data();
    std::memcpy(out + before.size() + cdataSize, after.constData(), static_cast<size_t>(after.size()));
    const auto& table = Latin1ToReportText();
    qsizetype w = before.size() + cdataSize;
    for (qsizetype i = dataSize - 1; i >= 0; --i) {
        const char c = out[i];
        if (c == '>' && i >= 2 && out[i - 1] == ']' && out[i - 2] == ']') {
            // "]]>" inside CDATA: the section is cut after "]]".
            constexpr qsizetype cut = qsizetype(sizeof kCDataCut - 3);  // "]]><![CDATA[>"
            w -= cut;
            std::memcpy(out + w, kCDataCut + 2, static_cast<size_t>(cut));
            continue;
        }
        const QByteArray& text = table[uchar(c)];
        w -= text.size();
        std::memcpy(out + w, text.constData(), static_cast<size_t>(text.size()));
    }
    Q_ASSERT(w == before.size());
    std::memcpy(out, before.constData(), static_cast<size_t>(before.size()));
    return body;
}

int CProblemReportUtils::postReport(CProblemReport* report, CHttpClient* http, QByteArray hostStatistic,
                                    const EndpointHook& beforeHost)
{
    return postBody(makeReportBody(report, std::move(hostStatistic)), http, CHttpClient::supportsSsl(), beforeHost);
}

bool CProblemReportUtils::parseServerAnswer(const QByteArray& body, QString* status, QString* id)
{
    const qsizetype nul = body.indexOf('\0');
    const QString text = QString::fromLatin1(nul < 0 ? body : body.left(nul));
    const QStringList parts = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    QString first;
    QString second;
    if (parts.size() >= 2) {
        first = parts.at(0);
        const qsizetype eq = parts.at(1).indexOf(QLatin1Char('='));
        second = eq < 0 ? parts.at(1) : parts.at(1).mid(eq + 1);
    }
    if (status)
        *status = first;
    if (id)
        *id = second;
    return first == QLatin1String("status=OK");
}

QString CProblemReportUtils::getComputerModel()
{
    return QString();
}

QString CProblemReportUtils::makeReportFileName(const QString& dir)
{
    return makeFileName(dir, "VsoProblemReport", "xml");
}

QString CProblemReportUtils::makeReportScreenFileName(const QString& dir)
{
    return makeFileName(dir, "VsoProblemReportScreen", "png");
}

QString CProblemReportUtils::makeHostScreenFileName(const QString& dir)
{
    return makeFileName(dir, "VsoProblemReportHostScreen", "png");
}

QString CProblemReportUtils::getReportBaseDir()
{
    return VessoraDirs::getCallerUserPreferencesDir();
}
