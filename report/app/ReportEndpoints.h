#pragma once
// The report server's addresses: the deployment setting ReportServerEndpoints.
//
// The list is read from the registry store (HKEY_LOCAL_MACHINE\kRegistryKey, value
// kEndpointsValue: a multi-string or a comma-separated string); the environment
// variable VSO_REPORT_ENDPOINTS (comma-separated) overrides it for one run.
// Each entry is a host name or an address literal with an optional port:
// "reports.example.com", "reports.example.com:8443", "192.0.2.7", "::1", "[::1]:8443".
// No address is built into the program.
#include <QList>
#include <QString>
#include <QStringList>

struct ReportEndpoint {
    QString host;  // a name or an address literal (IPv6 without brackets)
    int port = 0;  // 0: the scheme's port
};

namespace ReportEndpoints {

// Below HKEY_LOCAL_MACHINE.
inline constexpr char kRegistryKey[] = "Software\\Vessora\\Report";
inline constexpr char kEndpointsValue[] = "ReportServerEndpoints";
inline constexpr char kCaFileValue[] = "ReportServerCaFile";
inline constexpr char kEndpointsEnv[] = "VSO_REPORT_ENDPOINTS";
inline constexpr char kCaFileEnv[] = "VSO_REPORT_CA_FILE";

// One entry; false for a text that is no host name or address, or a bad port.
bool parseEntry(const QString& entry, ReportEndpoint* endpoint);
// Entries in order; empty ones are skipped silently, unusable ones with a log line.
QList<ReportEndpoint> parseList(const QStringList& entries);
// Splits comma-separated text into trimmed entries (empty ones kept for parseList).
QStringList splitText(const QString& text);

// The entries that count for this run: the environment's, else the registry store's.
// `problem`, when given, says why the store could not be read (damaged, not trusted,
// not readable); it stays empty when the store simply holds no setting.
QStringList configuredEntries(QString* problem = nullptr);
QList<ReportEndpoint> configured(QString* problem = nullptr);
// The private CA file of the report server (PEM): VSO_REPORT_CA_FILE, else the
// registry store's kCaFileValue; empty when none is set.
QString configuredCaFile();

} // namespace ReportEndpoints
