#pragma once
// Carries out `vso_report send`: fills the problem report, queues its upload and
// turns the server's answer into the exit code of the event loop.
#include "DataFile.h"

#include <QAuthenticator>
#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslError>
#include <QUrl>
#include <memory>

class CHttpClient;
class CProblemReport;
class CReporterCmd;

class CReporter : public QObject {
    Q_OBJECT
public:
    explicit CReporter(CReporterCmd* command, QObject* parent = nullptr);
    ~CReporter() override;

    int ScheduleToSendReport(CProblemReport* report);
    void FillReport(CProblemReport* report);
    // The user's proxy for `endpoint`, the report server the upload goes to.
    void SetProxy(const QUrl& endpoint);

    // The data file's text: its bytes up to the first NUL (Latin-1). Only a
    // regular file of at most kMaxDataFileSize bytes is read; `read` false
    // (its line written) when it cannot be.
    static QByteArray ReadDataFile(const QString& path, bool* read);
    // The collected host hardware as XML text without a declaration.
    static QString CollectHostInfo();
    static constexpr qint64 kMaxDataFileSize = DataFile::kMaxBytes;

    CHttpClient* http() const { return m_pHttp.get(); }

public slots:
    void OnRequestFinished(int iId, bool bError);
    void OnProgressChanged(int iDone, int iTotal);
    void OnProxyAuthenticationRequired(const QNetworkProxy&, QAuthenticator*);
    void OnSslErrors(const QList<QSslError>& errors);

private:
    CReporterCmd* m_pCommand;
    std::unique_ptr<CHttpClient> m_pHttp;
    int m_iRequestId = -1;
    // The report's host statistic, kept as the file's bytes until the body is built.
    QByteArray m_baDataFile;
    bool m_bDataFileRead = true;
};
