// The network configuration file's lifecycle: read, write, recover from the
// location used before, create with the defaults, and move a damaged file aside.
#include "LegacyNetConfig.h"
#include "NetConfig.h"

#include "CBaseNode.h"
#include "Logging.h"
#include "VessoraDirs.h"
#include "VsoStringifyConsts.h"

#include "XmlBounds.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/os/TextFile.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#define NETCFG_LOG(function, ...) WriteLogEntry("netconfig", __LINE__, function, "", "netconfig", DBG_FATAL, __VA_ARGS__)

namespace {

QByteArray Utf8(const QString& text)
{
    return text.toUtf8();
}

bool IsStationMode(unsigned mode)
{
    return mode == VAM_STATION_MAC || mode == VAM_STATION_STM;
}

QString PathOfMode(int mode)
{
    return mode == kCurrentMode ? VessoraDirs::getNetworkConfigFilePath()
                                : VessoraDirs::getNetworkConfigFilePath(static_cast<AppExecuteMode>(mode));
}

// Moves `from` to `to` unless `to` exists; errno EEXIST then.
bool RenameNoReplace(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    ::unlink(a.constData());
    return true;
}

} // namespace

QString networkConfigBackupName(const QString& path)
{
    return path + QStringLiteral(".BACKUP.") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss"));
}

bool networkConfigExists()
{
    return QFile::exists(VessoraDirs::getNetworkConfigFilePath());
}

namespace {

void LogLoadFailure(int rc, const QString& path, const QString& detail)
{
    QString text = QStringLiteral("Failed to load network configuration file %1.").arg(path);
    if (!detail.isEmpty())
        text += QLatin1Char(' ') + detail;
    NETCFG_LOG("readNetworkConfig", "(%#x : %s  ): %s", static_cast<unsigned>(rc), VsoResultToString(rc),
               Utf8(text).constData());
}

} // namespace

int readNetworkConfig(CVessoraNetworkConfig* config, int mode)
{
    const QString path = PathOfMode(mode);
    // The file is saved safely: what a killed save left beside it goes first.
    if (!path.isEmpty())
        vso::model::RemoveDeadSaveTemporaries(path);
    if (path.isEmpty() || !QFile::exists(path)) {
        NETCFG_LOG("readNetworkConfig",
                   "ReadNetworkConfig: failed to read networking configuration: file %s doesn't exist",
                   Utf8(path).constData());
        return VSO_ERR_FILE_NOT_FOUND;
    }

    // Read in one bounded go: a file that cannot be read is the caller's error and
    // stays as it is; only a text that was read and found unfit counts as damaged.
    std::string data;
    if (!platform::ReadTextFile(QFile::encodeName(path).toStdString(), &data,
                                static_cast<size_t>(vso::xml::kMaxDocumentBytes))) {
        const uint32_t error = platform::GetLastError();
        if (error == platform::ERROR_FILE_TOO_LARGE) {
            config->m_qsErrorMessage = vso::xml::TooLargeText();
            config->m_iLoadResult = VSO_ERR_PARSE_VM_CONFIG;
            LogLoadFailure(VSO_ERR_PARSE_VM_CONFIG, path, config->m_qsErrorMessage);
            return VSO_ERR_PARSE_VM_CONFIG;
        }
        const int rc = error == platform::ERROR_ACCESS_DENIED ? VSO_ERR_ACCESS_DENIED : VSO_ERR_READ_XML_CONTENT;
        std::string reason;
        if (!platform::SystemMessageText(error, &reason))
            reason = "error " + std::to_string(error);
        config->m_qsErrorMessage = QStringLiteral("Error: cannot read XML file '%1': %2")
                                       .arg(path, QString::fromLocal8Bit(reason.c_str()).trimmed());
        config->m_iLoadResult = rc;
        LogLoadFailure(rc, path, config->m_qsErrorMessage);
        return rc;
    }

    // The model's own parse keeps the bounds of the text.
    const QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const int rc = config->parseDocument(QString(), QString(), &buffer, nullptr, nullptr, nullptr) != 0
                       ? config->m_iLoadResult
                       : 0;
    if (rc < 0) {
        LogLoadFailure(rc, path, rc == VSO_ERR_PARSE_VM_CONFIG ? config->getErrorMessage() : QString());
        return rc;
    }
    config->m_qsFileName = path;
    // Values refused for their range took their defaults; each is said once.
    for (const QString& warning : config->getWarnings()) {
        if (warning.startsWith(QLatin1String("Error in class")))
            NETCFG_LOG("readNetworkConfig", "%s: %s", Utf8(path).constData(), Utf8(warning).constData());
    }
    return 0;
}

int VsoNet::WriteNetworkConfig(CVessoraNetworkConfig* config)
{
    const QString path = VessoraDirs::getNetworkConfigFilePath();
    // Never write what the reader would refuse: the file on disk stays as it was.
    if (config->toString(true).toUtf8().size() > vso::xml::kMaxDocumentBytes) {
        NETCFG_LOG("VsoNet::WriteNetworkConfig", "Can't write network configuration to file %s: %s",
                   Utf8(path).constData(), Utf8(vso::xml::TooLargeText()).constData());
        return VSO_ERR_XML_WRITE_FILE;
    }
    config->setSafeSave();
    const int rc = config->saveToFile(path);
    if (rc < 0) {
        NETCFG_LOG("VsoNet::WriteNetworkConfig", "Can't write network configuration to file %s",
                   Utf8(path).constData());
        return rc;
    }
    return 0;
}

int tryToRecoverNetworkConfig(CVessoraNetworkConfig* config)
{
    const int rc = readNetworkConfig(config);
    if (rc != VSO_ERR_FILE_NOT_FOUND)
        return rc;
    if (IsStationMode(VessoraDirs::getAppExecuteMode()) && readNetworkConfig(config, VAM_HUB) == 0) {
        NETCFG_LOG("tryToRecoverNetworkConfig",
                   "Network config file does not exist. Try to load config from previous location to provide "
                   "compatibility.");
        if (VsoNet::WriteNetworkConfig(config) == 0)
            return 0;
    }
    return VSO_ERR_FILE_NOT_FOUND;
}

int VsoNet::InitNetworkConfig(CVessoraNetworkConfig* config, bool* created)
{
    if (created != nullptr)
        *created = false;
    if (config == nullptr)
        return VSO_ERR_FAILURE;
    const unsigned mode = VessoraDirs::getAppExecuteMode();
    const QString path = VessoraDirs::getNetworkConfigFilePath();

    int rc = readNetworkConfig(config);
    if (rc == VSO_ERR_FILE_NOT_FOUND) {
        rc = tryToRecoverNetworkConfig(config);
        if (rc < 0)
            NETCFG_LOG("VsoNet::InitNetworkConfig", "Unable to restore network config by error %s %#x",
                       VsoResultToString(rc), static_cast<unsigned>(rc));
    }

    if (rc == VSO_ERR_FILE_NOT_FOUND) {
        createDefaultNetworkConfig(config, mode == VAM_HUB);
        NETCFG_LOG("VsoNet::InitNetworkConfig", "Network config file does not exist. Trying to create file ... [%s]",
                   Utf8(path).constData());
        if (IsStationMode(mode) && !importLegacyNetworkConfig(config))
            NETCFG_LOG("VsoNet::InitNetworkConfig", "No RI3 configuration exists or conversion failed. Creating new %s",
                       Utf8(path).constData());
        const int written = WriteNetworkConfig(config);
        if (written < 0)
            return written;
        if (created != nullptr)
            *created = true;
        return 0;
    }

    if (rc < 0 && rc != VSO_ERR_PARSE_VM_CONFIG) {
        // The file is there but could not be read (its rights, an I/O error): it is
        // not damaged, so it stays as it is and the caller sees why.
        NETCFG_LOG("VsoNet::InitNetworkConfig", "Network configuration %s cannot be read (%s %#x); it is left as it is.",
                   Utf8(path).constData(), VsoResultToString(rc), static_cast<unsigned>(rc));
        return rc;
    }

    if (rc < 0) {
        // A backup name already taken gets a suffix: no backup replaces another.
        const QString stamped = networkConfigBackupName(path);
        QString backup = stamped;
        bool moved = false;
        for (int attempt = 1; attempt <= 1000; ++attempt) {
            NETCFG_LOG("VsoNet::InitNetworkConfig", "%s",
                       Utf8(QStringLiteral("Current configuration will be stored to %1. Network will start with "
                                           "default configuration.")
                                .arg(backup))
                           .constData());
            if (RenameNoReplace(path, backup)) {
                moved = true;
                break;
            }
            if (errno != EEXIST)
                break;
            backup = stamped + QLatin1Char('.') + QString::number(attempt);
        }
        if (!moved) {
            NETCFG_LOG("VsoNet::InitNetworkConfig", "ERROR in NetworkConfig recovering: Can't rename '%s' ==> '%s'",
                       Utf8(path).constData(), Utf8(backup).constData());
            return VSO_ERR_FAILURE;
        }
        createDefaultNetworkConfig(config, mode == VAM_HUB);
        if (WriteNetworkConfig(config) < 0)
            return VSO_ERR_FAILURE;
        if (created != nullptr)
            *created = true;
        return 0;
    }
    return 0;
}
