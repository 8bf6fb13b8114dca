#include "ReportEndpoints.h"

#include "Logging.h"
#include "platform/registry/RegistryStore.h"

#include <QHostAddress>
#include <QUrl>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool parsePort(QStringView text, int* port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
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
    url.setHost(host, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

QString environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

QStringList registryEntries()
{
    const platform::RegistryStore store;
    std::vector<std::string> list;
    if (store.GetMultiString(platform::RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                             ReportEndpoints::kEndpointsValue, &list) == 0) {
        QStringList entries;
        for (const std::string& e : list)
            entries += ReportEndpoints::splitText(QString::fromStdString(e));
        return entries;
    }
    std::string text;
    if (store.GetString(platform::RegistryRoot::LocalMachine, ReportEndpoints::kRegistryKey,
                        ReportEndpoints::kEndpointsValue, &text) == 0)
        return ReportEndpoints::splitText(QString::fromStdString(text));
    return {};
}

} // namespace

namespace ReportEndpoints {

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
        host = entry.mid(1, close - 1);
        const QStringView rest = QStringView(entry).mid(close + 1);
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
        if (colon >= 0 && !parsePort(QStringView(entry).mid(colon + 1), &port))
            return false;
        QHostAddress address;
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
        if (entry.trimmed().isEmpty())
            continue;
        ReportEndpoint endpoint;
        if (parseEntry(entry, &endpoint)) {
            result.append(endpoint);
            continue;
        }
        VSO_LOG("cmn_utils", DBG_FATAL, "ReportEndpoints::parseList",
                "Report server endpoint '%s' is not a host name or address with an optional port; ignored",
                entry.toUtf8().constData());
    }
    return result;
}

QStringList splitText(const QString& text)
{
    QStringList entries = text.split(QLatin1Char(','));
    for (QString& e : entries)
        e = e.trimmed();
    return entries;
}

QStringList configuredEntries()
{
    const QString env = environmentText(kEndpointsEnv);
    if (!env.trimmed().isEmpty())
        return splitText(env);
    return registryEntries();
}

QList<ReportEndpoint> configured()
{
    return parseList(configuredEntries());
}

QString configuredCaFile()
{
    const QString env = environmentText(kCaFileEnv);
    if (!env.isEmpty())
        return env;
    std::string file;
    if (platform::RegistryStore().GetString(platform::RegistryRoot::LocalMachine, kRegistryKey, kCaFileValue,
                                            &file) == 0)
        return QString::fromStdString(file);
    return {};
}

} // namespace ReportEndpoints
