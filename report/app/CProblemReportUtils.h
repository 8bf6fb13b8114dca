#pragma once
// Turns a problem report into the upload request and queues it on the HTTP client;
// reads the report server's answer.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <functional>

class CHttpClient;
class CProblemReport;

class CProblemReportUtils {
public:
    static constexpr const char* kReportVersion = "5.0.8516.423475";
    static constexpr const char* kDefaultProduct = "Vessora Hub/Station (runtime switch)";
    static constexpr const char* kReportPath = "/corvath/crash_report";
    // A CA file holds a few certificates.
    static constexpr size_t kMaxCaFileSize = 1024 * 1024;

    // Report form: serialises and sanitises the report, then the byte form.
    // `hostStatistic` (Latin-1, no NUL), when not empty, is the report's HostStatistic;
    // it is written straight into the body, so that no wide copy of it is made.
    // `beforeHost`, when given, is called with the chosen endpoint's URL (its host the
    // endpoint's own name, not the address it resolved to) before setHost is queued:
    // the reporter asks the user's proxy rule for that server there.
    using EndpointHook = std::function<void(const QUrl& endpoint)>;
    static int postReport(CProblemReport* report, CHttpClient* http, QByteArray hostStatistic = QByteArray(),
                          const EndpointHook& beforeHost = EndpointHook());
    // The body postReport sends for the report.
    static QByteArray makeReportBody(CProblemReport* report, QByteArray hostStatistic);
    // Byte form: queues setHost and post on `http` and returns the post's id,
    // or -1 (nothing queued) when no report server endpoint can be used.
    static int postReport(const QByteArray& xml, CHttpClient* http, const QString& product);
    // The same with the SSL choice made by the caller.
    static int postReport(const QByteArray& xml, CHttpClient* http, const QString& product, bool ssl);

    // The first usable endpoint's URL; a name is replaced by its first address.
    // `peerVerifyName` receives the entry's own host, for certificate checks.
    // Invalid when no entry can be used.
    // Each look-up gives up after `lookupLimitMs`.
    static QUrl getCrashReportServerUrl(bool ssl, QString* peerVerifyName = nullptr, int lookupLimitMs = 120000);

    static QByteArray makeReportBody(const QByteArray& xml, const QString& product);
    // Control and unassigned characters (line breaks excepted) and whatever else
    // XML 1.0 cannot carry become '?'; the length stays.
    static void sanitizeReportText(QString& text);

    // The answer rule: the body up to its first NUL as Latin-1, split at ';' with empty
    // parts dropped; delivered when at least two parts remain and the first is exactly
    // "status=OK". `status` gets the first part and `id` the second after its first '='
    // (both empty with fewer than two parts).
    static bool parseServerAnswer(const QByteArray& body, QString* status, QString* id);

    static QString getComputerModel();

    static QString makeReportFileName(const QString& dir);
    static QString makeReportScreenFileName(const QString& dir);
    static QString makeHostScreenFileName(const QString& dir);
    static QString getReportBaseDir();

private:
    // Queues the finished body on `http`; -1 when no report server can be used.
    static int postBody(const QByteArray& body, CHttpClient* http, bool ssl,
                        const EndpointHook& beforeHost = EndpointHook());
};
