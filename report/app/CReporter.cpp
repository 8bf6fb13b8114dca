/*
 * Runs one report upload from construction to exit code. The constructor wires the HTTP client's
 * signals, fills a report from the command line and the host, and queues the upload; the client's
 * signals then bring the result, which OnRequestFinished turns into the exit code. FillReport has
 * to come before ScheduleToSendReport, because the data file passes between them in m_baDataFile
 * and m_bDataFileRead decides whether anything is sent. m_iRequestId ties the queued post to the
 * finish signal that ends the run. Exits decided in the constructor are posted as queued calls, so
 * they take effect once the event loop runs.
 */
#include "CReporter.h"

#include "CDispInternetExplorerSettings.h"
#include "CDspHostInfo.h"
#include "CHostHardwareInfo.h"
#include "CHwHardDisk.h"
#include "CHwHddPartition.h"
#include "HostHwDevices.h"
#include "CHttpClient.h"
#include "CProblemReport.h"
#include "CProblemReportUtils.h"
#include "CReporterCmd.h"
#include "DataFile.h"
#include "HostUtils.h"
#include "LogText.h"
#include "Logging.h"
#include "VsoResult.h"
#include "WinUtils.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>
#include <limits>
#include <QNetworkProxy>

namespace {
const char kCategory[] = "vso_report";

// The connect results are checked because a lost requestFinished connection would leave a queued
// upload with nothing to end the event loop.
void connectOrStop(bool connected)
{
    VSO_ASSERT(connected, "CReporter::CReporter");
}

// A setting or file the run does not use as asked: one line on standard error and
// in the log (which echoes to standard output).
void Notice(const char* function, const QString& text)
{
    // The text may hold a path or an environment value, so it is escaped once and the same bytes
    // go to both outputs.
    const QByteArray line = EscapeLogText(text);
    // Passed as an argument to "%s", so that a percent sign in the text is not read as a format.
    VSO_LOG(kCategory, DBG_FATAL, function, "%s", line.constData());
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

// A request or answer head for the log: without its closing blank line, and
// without the values of credentials it may carry.
QString HeadForLog(const QString& head)
{
    // A head "POST / HTTP/1.1\r\nHost: a\r\n\r\n" splits into four parts, the last two empty; the
    // loop drops those two and the join gives two lines without a trailing line end.
    QStringList lines = head.split(QStringLiteral("\r\n"));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines) {
        // A line without a colon, such as the request line "POST / HTTP/1.1", gives -1 here;
        // left(-1) then returns the whole line, and the colon > 0 test keeps it unchanged.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString name = line.left(colon).trimmed().toLower();
        // The name was trimmed and lowered first, so any letter case matches. "Authorization:
        // Basic abc" becomes "Authorization: <credentials>"; a further header that carries secrets
        // has to be added to this test.
        if (colon > 0 && (name == QLatin1String("authorization") || name == QLatin1String("proxy-authorization")))
            line = line.left(colon + 1) + QStringLiteral(" <credentials>");
    }
    return lines.join(QStringLiteral("\r\n"));
}

} // namespace

CReporter::CReporter(CReporterCmd* command, QObject* parent)
    : QObject(parent), m_pCommand(command), m_pHttp(std::make_unique<CHttpClient>())
{
    VSO_ASSERT(m_pCommand, "CReporter::CReporter");
    // An upload without progress for this long, or an answer not complete this
    // long after the request was sent, ends the run.
    const QString timeoutText = qEnvironmentVariable("VSO_REPORT_TIMEOUT_MS");
    // Unset and empty are treated alike: the client keeps its default time limit and nothing is
    // written.
    if (!timeoutText.isEmpty()) {
        const QString trimmed = timeoutText.trimmed();
        bool ok = false;
        const int timeoutMs = trimmed.toInt(&ok, 10);
        // A number too large for an int is still a positive number: say what is wrong with it.
        static const QRegularExpression positiveDigits(QStringLiteral("^\\+?[0-9]*[1-9][0-9]*$"));
        // Zero and negative numbers convert well but fail the second test. "3000000000" does not
        // fit an int, so ok is false, yet it matches the pattern and gets the first message; "0",
        // "-5" and "10s" do not match and get the second.
        if (ok && timeoutMs > 0)
            m_pHttp->setTimeout(timeoutMs);
        else if (positiveDigits.match(trimmed).hasMatch())
            Notice("CReporter::CReporter",
                   QStringLiteral("VSO_REPORT_TIMEOUT_MS='%1' is more than the %2 milliseconds the program can wait; %3 is used.")
                       .arg(timeoutText)
                       .arg(std::numeric_limits<int>::max())
                       .arg(CHttpClient::kDefaultTimeoutMs));
        else
            Notice("CReporter::CReporter",
                   QStringLiteral("VSO_REPORT_TIMEOUT_MS='%1' is not a positive number of milliseconds; %2 is used.")
                       .arg(timeoutText)
                       .arg(CHttpClient::kDefaultTimeoutMs));
    }

    // Connected before anything is queued, so that no signal of the upload can be missed.
    connectOrStop(connect(m_pHttp.get(), &CHttpClient::requestFinished, this, &CReporter::OnRequestFinished));
    connectOrStop(connect(m_pHttp.get(), &CHttpClient::dataSendProgress, this, &CReporter::OnProgressChanged));
    // The direct connection runs the slot inside the client's emit, so the errors are in the log
    // before the client goes on.
    connectOrStop(connect(m_pHttp.get(), &CHttpClient::sslErrors, this, &CReporter::OnSslErrors, Qt::DirectConnection));
    connectOrStop(connect(m_pHttp.get(), &CHttpClient::proxyAuthenticationRequired, this,
                          &CReporter::OnProxyAuthenticationRequired));

    {
        // The report lives only in this block. That is enough because postReport serialises it
        // into the request body before it returns.
        CProblemReport report;
        FillReport(&report);
        if (!m_bDataFileRead) {
            // No report without the data asked for; the data path counts as refused.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            // Leaves m_iRequestId at -1 and skips the test below, which would otherwise post a
            // second exit.
            return;
        }
        m_iRequestId = ScheduleToSendReport(&report);
    }
    if (m_iRequestId == -1) {
        // No usable report server: nothing was queued, so end the loop ourselves.
        VSO_LOG(kCategory, DBG_FATAL, "CReporter::CReporter", "The report was not queued: no report server to send it to.");
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(VSO_ERR_FAILURE); }, Qt::QueuedConnection);
    }
}

CReporter::~CReporter()
{
    // Done in the destructor body, while the members are still alive, so that a slot called during
    // the abort can still use them.
    m_pHttp->abort();
}

// Needs FillReport before each call: the data file's bytes are moved out of m_baDataFile here, so
// a second call alone would not have them. Returns the post's id, or -1 when nothing was queued.
int CReporter::ScheduleToSendReport(CProblemReport* report)
{
    VSO_LOG(kCategory, DBG_FATAL, "CReporter::ScheduleToSendReport", "Try to send stat report...");
    // The proxy rule is asked for the endpoint the upload goes to, once it is chosen.
    CProblemReportUtils::EndpointHook proxy;
    // Without the option the hook stays empty and SetProxy is never called. With it, postReport
    // calls the hook before it queues setHost, so the proxy is set ahead of the connection it is
    // meant for.
    if (m_pCommand->IsOptionPresent(CReporterCmd::OPT_PROXY))
        proxy = [this](const QUrl& endpoint) { SetProxy(endpoint); };
    // The data file goes into the request body and is dropped there.
    return CProblemReportUtils::postReport(report, m_pHttp.get(), std::move(m_baDataFile), proxy);
}

QByteArray CReporter::ReadDataFile(const QString& path, bool* read)
{
    *read = true;
    // The data path is optional: no path counts as read, with no bytes, and the report is sent
    // without a host statistic.
    if (path.isEmpty())
        return QByteArray();
    QByteArray bytes;
    QString why;
    // On failure the caller has to go by the flag and not by the returned bytes, since an empty
    // result is also what a missing option gives.
    if (!DataFile::Read(path, &bytes, &why)) {
        // The command line's check passed: it changed since.
        Notice("CReporter::FillReport", DataFile::RefusalLine(path, why));
        *read = false;
    }
    return bytes;
}

QString CReporter::CollectHostInfo()
{
    CDspHostInfo collector;
    collector.RefreshHostInfo();
    CHostHardwareInfo copy(collector.GetHostHwInfo());

    // Free space comes from a separate look-up keyed by the partition's system name and is merged
    // into the collected hardware before it becomes text. A partition without an entry keeps the
    // value it had.
    const QMap<QString, qint64> freeSpace = HostUtils::GetPartitionsFreeSpace();
    if (HardDisks* disks = copy.getHardDisks()) {
        for (CHwHardDisk* disk : disks->m_lstHardDisk) {
            if (disk == nullptr)
                continue;
            for (CHwHddPartition* partition : CHwHardDisk::collectAllPartitions(disk->m_lstPartition)) {
                auto it = freeSpace.constFind(partition->getSystemName());
                if (it != freeSpace.constEnd())
                    partition->setFreeSize(it.value());
            }
        }
    }
    return copy.toString(false);
}

void CReporter::FillReport(CProblemReport* report)
{
    // The parts this run gathers nothing for are set explicitly, text to an empty string and
    // objects to null.
    report->setClientVersion(QString());
    report->setAutoupdate(QString());
    report->setGuestOs(QString());
    report->setMonitorData(QString());
    report->setPerformanceCounters(QString());
    report->setAppConfig(QString());
    report->setNetConfig(QString());
    report->setCurrentVm(QString());
    report->setAdvancedVmInfo(nullptr);
    report->setKeyboardMouseProfiles(QString());
    report->setSystemLogs(nullptr);
    report->setAutoStatisticInfo(nullptr);
    // No check of the conversion, because CReporterCmd::CheckReportType has tried the same one.
    // Without that check, text that is no number would be sent as type 0.
    report->setType(m_pCommand->GetOptionValue(CReporterCmd::OPT_REPORT_TYPE).toInt(nullptr, 10));
    report->setComputerModel(CProblemReportUtils::getComputerModel());
    report->setServerVersion(m_pCommand->GetOptionValue(CReporterCmd::OPT_SERVER_VERSION));
    report->setProductName(m_pCommand->GetOptionValue(CReporterCmd::OPT_PRODUCT_NAME));
    report->setHostInfo(CollectHostInfo());
    report->setMoreHostInfo(HostUtils::GetMoreHostInfo());
    report->setAllProcesses(HostUtils::GetAllProcesses());
    // The bytes are not put into the report but kept aside for ScheduleToSendReport; the
    // constructor tests the flag before it sends.
    m_baDataFile = ReadDataFile(m_pCommand->GetOptionValue(CReporterCmd::OPT_DATA_PATH), &m_bDataFileRead);

    auto* contact = new CRepContactInfo;
    contact->setName(m_pCommand->GetOptionValue(CReporterCmd::OPT_USER_NAME));
    contact->setEMail(m_pCommand->GetOptionValue(CReporterCmd::OPT_EMAIL));
    report->setContactInfo(contact);
}

void CReporter::SetProxy(const QUrl& endpoint)
{
    CDispInternetExplorerSettings settings;
    QStringList unusable;
    WinUtils::getSettingsFromIE(&settings, endpoint, &unusable);
    // Each proxy passed over is named; the next one, or a direct connection, follows.
    for (const QString& reason : unusable)
        Notice("CReporter::SetProxy", reason);

    // Reached with the flag set when only a PAC script is left to go by. Its address is logged,
    // setProxy is not called, and the upload goes on without a proxy.
    if (settings.getUseAutoPacScript()) {
        const QString pac = settings.getAutoPacScript();
        if (!pac.isEmpty())
            VSO_LOG(kCategory, DBG_DEBUG, "CReporter::SetProxy", "qsPacUrlFromIE = %s", EscapeLogText(pac).constData());
        VSO_LOG(kCategory, DBG_DEBUG, "CReporter::SetProxy", "proxy host = '' port = 0 user = ''");
        Notice("CReporter::SetProxy", QStringLiteral("No proxy could be taken from the current user's settings for %1 "
                                                     "(a PAC script is not run): the report goes direct.")
                                          .arg(endpoint.host()));
        return;
    }
    // The upload goes over HTTPS whenever SSL is available: then the user's HTTPS
    // proxy is the one that carries it, the HTTP proxy only when none is set.
    CDispUserSettings* user = settings.getUserSettings();
    // One choice made once, so that host, port, user and password come from the same entry. With
    // no HTTPS proxy set and an HTTP proxy "gate" on port 3128, ssl is false and all four values
    // are the HTTP ones, even when the client supports SSL.
    const bool ssl = user != nullptr && CHttpClient::supportsSsl() && !user->getHttpSslProxyName().isEmpty();
    QString host, name, password;
    quint32 port = 0;
    if (user != nullptr) {
        host = ssl ? user->getHttpSslProxyName() : user->getHttpProxyName();
        port = ssl ? user->getHttpSslProxyPort() : user->getHttpProxyPort();
        name = ssl ? user->getHttpsProxyUser() : user->getHttpProxyUser();
        password = ssl ? user->getHttpsProxyPassword() : user->getHttpProxyPassword();
    }
    // Also called with an empty host, which stands for a direct connection; the notice below then
    // tells the user so.
    m_pHttp->setProxy(host, static_cast<int>(port), name, password);
    if (host.isEmpty())
        Notice("CReporter::SetProxy",
               QStringLiteral("No proxy could be taken from the current user's settings for %1: the report goes direct.")
                   .arg(endpoint.host()));
    // Never the password.
    VSO_LOG(kCategory, DBG_DEBUG, "CReporter::SetProxy", "proxy host = '%s' port = %u user = '%s'",
            EscapeLogText(host).constData(), port, EscapeLogText(name).constData());
}

void CReporter::OnRequestFinished(int iId, bool bError)
{
    // One line: the heads' line ends are escaped, credentials left out.
    VSO_LOG(kCategory, DBG_DEBUG, "CReporter::OnRequestFinished",
            "iId = %d bError = %d m_iRequestId = %d QHttp::Error = %d QHttp::State = %d "
            "m_pHttp->currentRequest().toString() = '%s' m_pHttp->lastResponse().toString() = '%s'",
            iId, bError ? 1 : 0, m_iRequestId, static_cast<int>(m_pHttp->error()), static_cast<int>(m_pHttp->state()),
            EscapeLogText(HeadForLog(m_pHttp->currentRequest())).constData(),
            EscapeLogText(HeadForLog(m_pHttp->lastResponse())).constData());
    // The setHost queued ahead of the post has an id of its own. Only the post's id may end the
    // run; any other finish is just logged above.
    if (iId != m_iRequestId)
        return;

    // Starts as failure, so that each path except an accepted answer ends the run with an error
    // code.
    int code = VSO_ERR_FAILURE;
    if (bError && m_pHttp->errorFromProxy()) {
        // The proxy's answer (or no way to it) is not the report server's.
        VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnRequestFinished", "Proxy returned error %d : %s ",
                static_cast<int>(m_pHttp->error()), EscapeLogText(m_pHttp->errorString()).constData());
    } else if (bError) {
        VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnRequestFinished", "Report server returned error %d : %s ",
                static_cast<int>(m_pHttp->error()), EscapeLogText(m_pHttp->errorString()).constData());
    } else {
        QString status;
        QString id;
        // An answer without a transport error can still be a refusal. "status=OK;id=17" is
        // accepted with id "17"; "status=OK" alone has fewer than two parts, so it is refused and
        // the logged status is empty.
        if (!CProblemReportUtils::parseServerAnswer(m_pHttp->readAll(), &status, &id)) {
            VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnRequestFinished", "Report server returns error %s",
                    EscapeLogText(status).constData());
        } else {
            VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnRequestFinished",
                    "Statistic report was successfully delivered to Corvath Report server. Assigned report id is %s.",
                    EscapeLogText(id).constData());
            code = 0;
        }
    }
    QCoreApplication::exit(code);
}

void CReporter::OnProgressChanged(int iDone, int iTotal)
{
    // Logged only when the counts meet, which marks the change from sending to waiting for the
    // answer; steps in between are not logged.
    if (iDone == iTotal)
        VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnProgressChanged", "Sending done. Begin to wait response.");
}

// The authenticator is left unfilled: the only proxy credentials this class supplies are those
// SetProxy gave to the client.
void CReporter::OnProxyAuthenticationRequired(const QNetworkProxy&, QAuthenticator*)
{
    VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnProxyAuthenticationRequired", "Proxy authentication required.");
}

// Only records the errors. It gives the client no word to ignore them, so whether the upload goes
// on stays the client's decision.
void CReporter::OnSslErrors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors)
        VSO_LOG(kCategory, DBG_FATAL, "CReporter::OnSslErrors", "ssl error == %s",
                EscapeLogText(error.errorString()).constData());
}
