/*
 * Works out which report servers and which CA file this run uses. The list of entries is taken as
 * text from the environment or the machine hive, and parseList then turns it into host and port
 * pairs, dropping what does not parse. Reads that must explain a failure go through readNoted,
 * which leaves the store's reason in g_hiveReason; storeProblem has to be called before the next
 * such read clears it. That string and the observer belong to the whole process, so these reads
 * must not overlap between threads.
 */
#include "ReportEndpoints.h"

#include "LogText.h"
#include "Logging.h"
#include "platform/registry/RegistryStore.h"

#include <QHostAddress>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes `port` only on success. Leading zeros pass: "00080" gives 80, while "0" and "65536" fail
// the range test.
bool parsePort(QStringView text, int* port)
{
    // Five characters are enough for 65535 and keep toInt far from overflow: the largest text let
    // through is 99999.
    if (text.isEmpty() || text.size() > 5)
        return false;
    // The digits are tested by hand because toInt alone would also take a sign, as in "+80".
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int value = text.toInt();
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

bool isHostName(const QString& host)
{
    if (host.isEmpty())
        return false;
    QUrl url;
    // In strict mode a host with characters that are not allowed leaves the URL invalid, which is
    // what the test below relies on.
    url.setHost(host, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

QString environmentText(const char* name)
{
    // An unset variable and an empty one both give an empty string, so callers cannot tell them
    // apart.
    const char* value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// What the store told of the hive it could not use during one read: its own
// reason (a relative VSO_REGISTRY_DIR, a folder's owner or mode, a link), which
// the code alone does not carry.
std::string g_hiveReason;

void noteHive(const char*, uint32_t, const char* reason)
{
    // The first reason given during a read is kept; later ones do not replace it.
    if (g_hiveReason.empty() && reason)
        g_hiveReason = reason;
}

// One read of the machine hive with the store's reason kept.
template <typename Read> uint32_t readNoted(Read read)
{
    g_hiveReason.clear();
    platform::SetHiveFailureObserver(&noteHive);
    const uint32_t rc = read();
    // With the observer removed, use of the store outside readNoted cannot change the reason
    // before storeProblem takes it.
    platform::SetHiveFailureObserver(nullptr);
    return rc;
}

QString storeProblemKind(const platform::RegistryStore& store, uint32_t rc);

// Why a read of the machine hive failed, when the hive itself is at fault, with
// the store's reason when it gave one; empty when the value is just not there.
QString storeProblem(const platform::RegistryStore& store, uint32_t rc)
{
    // The code decides whether there is a problem at all: with no text for it, a noted reason is
    // dropped too.
    QString why = storeProblemKind(store, rc);
    if (why.isEmpty() || g_hiveReason.empty())
        return why;
    // A link on the way is the folder's, not the hive's: the reason says which.
    if (rc == platform::ERROR_CANT_RESOLVE_FILENAME)
        why = QStringLiteral("the registry store %1 cannot be used")
                  .arg(QString::fromStdString(store.HivePath(platform::RegistryRoot::LocalMachine)));
    return why + QStringLiteral(": ") + QString::fromStdString(g_hiveReason);
}

QString storeProblemKind(const platform::RegistryStore& store, uint32_t rc)
{
    const QString hive = QString::fromStdString(store.HivePath(platform::RegistryRoot::LocalMachine));
    switch (rc) {
    case platform::ERROR_REGISTRY_CORRUPT:
        return QStringLiteral("the registry store %1 is damaged").arg(hive);
    case platform::ERROR_ACCESS_DENIED:
        return QStringLiteral("the registry store %1 is not trusted or not readable").arg(hive);
    case platform::ERROR_BAD_FILE_TYPE:
        return QStringLiteral("the registry store %1 is not a regular file").arg(hive);
    case platform::ERROR_FILE_TOO_LARGE:
        return QStringLiteral("the registry store %1 is too large").arg(hive);
    case platform::ERROR_CANT_RESOLVE_FILENAME:
        return QStringLiteral("the registry store %1 is a symbolic link").arg(hive);
    default:
        // Any other code counts as "no such setting", and callers carry on without reporting a
        // problem.
        return QString();
    }
}

QStringList registryEntries(QString* problem)
{
    const platform::RegistryStore store;
    std::vector<std::string> list;
    const uint32_t rc = readNoted([&] {
        return store.GetMultiString(platform::RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                                    ReportEndpoints::kEndpointsValue, &list);
    });
    if (rc == 0) {
        QStringList entries;
        // Each string of a multi-string may itself hold commas: "a,b" and "c" become three
        // entries.
        for (const std::string& e : list)
            entries += ReportEndpoints::splitText(QString::fromStdString(e));
        return entries;
    }
    // A fault of the hive ends the search here. Otherwise the value may still be there as a single
    // string, which is tried next.
    const QString why = storeProblem(store, rc);
    if (!why.isEmpty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "ReportEndpoints::configuredEntries", "Report server endpoints not read: %s",
                EscapeLogText(why).constData());
        if (problem)
            *problem = why;
        return {};
    }
    std::string text;
    if (store.GetString(platform::RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                        ReportEndpoints::kEndpointsValue, &text) == 0)
        return ReportEndpoints::splitText(QString::fromStdString(text));
    return {};
}

} // namespace

namespace ReportEndpoints {

// The form is chosen by a leading bracket, then by the number of colons. `endpoint` is written at
// the very end, so a refused entry leaves it unchanged.
bool parseEntry(const QString& rawEntry, ReportEndpoint* endpoint)
{
    const QString entry = rawEntry.trimmed();
    if (entry.isEmpty())
        return false;

    QString host;
    int port = 0;
    if (entry.startsWith(QLatin1Char('['))) {
        const qsizetype close = entry.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        // For "[::1]:8443" the bracket closes at index 4, so the host is the three characters
        // "::1" and the rest is ":8443".
        host = entry.mid(1, close - 1);
        const QStringView rest = QStringView(entry).mid(close + 1);
        // After the bracket comes either nothing, which leaves port 0, or a colon with a valid
        // port; "[::1]:" and "[::1]x" are refused.
        if (!rest.isEmpty() && (!rest.startsWith(QLatin1Char(':')) || !parsePort(rest.mid(1), &port)))
            return false;
        QHostAddress address;
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (entry.count(QLatin1Char(':')) > 1) {
        // A bare IPv6 literal; a port needs the brackets.
        QHostAddress address;
        if (!address.setAddress(entry) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        host = entry;
    } else {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        host = colon < 0 ? entry : entry.left(colon);
        // A colon promises a port: "reports.example.com:" is refused because parsePort takes no
        // empty text.
        if (colon >= 0 && !parsePort(QStringView(entry).mid(colon + 1), &port))
            return false;
        QHostAddress address;
        // Address literals are accepted before the host name test. An empty host, as in ":8443",
        // fails both.
        if (!address.setAddress(host) && !isHostName(host))
            return false;
    }
    endpoint->host = host;
    endpoint->port = port;
    return true;
}

QList<ReportEndpoint> parseList(const QStringList& entries)
{
    QList<ReportEndpoint> result;
    for (const QString& entry : entries) {
        // Skipped before parseEntry, which would refuse a blank entry and so cause a log line for
        // a mere stray comma.
        if (entry.trimmed().isEmpty())
            continue;
        ReportEndpoint endpoint;
        if (parseEntry(entry, &endpoint)) {
            result.append(endpoint);
            continue;
        }
        VSO_LOG("cmn_utils", DBG_FATAL, "ReportEndpoints::parseList",
                "Report server endpoint '%s' is not a host name or address with an optional port; ignored",
                EscapeLogText(entry).constData());
    }
    return result;
}

QStringList splitText(const QString& text)
{
    // Empty text gives a list with one empty entry, not an empty list.
    QStringList entries = text.split(QLatin1Char(','));
    for (QString& e : entries)
        e = e.trimmed();
    return entries;
}

QStringList configuredEntries(QString* problem)
{
    // Cleared first, so a reason from an earlier call does not survive when the environment
    // supplies the list.
    if (problem)
        problem->clear();
    const QString env = environmentText(kEndpointsEnv);
    // A variable of blanks alone does not override the store, but "," does: it splits into two
    // empty entries, and parseList then returns no endpoints.
    if (!env.trimmed().isEmpty())
        return splitText(env);
    return registryEntries(problem);
}

QList<ReportEndpoint> configured(QString* problem)
{
    return parseList(configuredEntries(problem));
}

QString configuredCaFile()
{
    const QString env = environmentText(kCaFileEnv);
    // The path is taken as it stands, without trimming or a check that the file exists.
    if (!env.isEmpty())
        return env;
    std::string file;
    const platform::RegistryStore store;
    const uint32_t rc =
        readNoted([&] { return store.GetString(platform::RegistryRoot::LocalMachine, kRegistryKey, kCaFileValue, &file); });
    if (rc == 0)
        return QString::fromStdString(file);
    const QString why = storeProblem(store, rc);
    if (!why.isEmpty()) {
        // The exit code cannot say it: standard error too.
        const QByteArray line = "Report server CA file not read: " + EscapeLogText(why);
        VSO_LOG("cmn_utils", DBG_FATAL, "ReportEndpoints::configuredCaFile", "%s", line.constData());
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
    }
    // A broken hive and a missing setting both end here; the messages above are what tells them
    // apart.
    return {};
}

} // namespace ReportEndpoints
