/*
 * Holds the process's application mode and builds the product's directory and file paths. Init
 * stores the mode once in globals, and the configuration path getters read it back to pick file
 * names from a table indexed by mode. Directories come from environment variables, platform folder
 * lookups or the executable's location, with an environment value taking precedence where one is
 * read. A failed platform lookup is logged and gives an empty string.
 */
#include "VessoraDirs.h"

#include "CCommandLine.h"
#include "HostUtils.h"
#include "Logging.h"
#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>

namespace {

// Lies beyond the mode table, so FilesOf gives null for it and the getters take their unknown-mode
// branch.
constexpr unsigned kUnknownMode = 65535;
constexpr int32_t kS_OK = 0;
// The literal is above INT32_MAX, hence the cast; as an int32_t the code is negative.
constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
// The one size GetMyDocumetsPathIfDirNotExist accepts. The path itself is a QString and is not cut
// to this length.
constexpr int kMaxPath = 260;

bool g_bInitialized = false;
unsigned g_uAppMode = kUnknownMode;
bool g_bDevelopmentBuild = false;
// Kept apart from the cached answer because false is a valid answer as well as the starting value.
bool g_bDevelopmentBuildComputed = false;
const char* const g_szProductWord = "Vessora";

struct ModeFiles {
    const char* name;
    const char* dispatcher;
    const char* vmCatalogue;
    const char* network;
    const char* keyword;  // word after "--mode" in the ".params" file
};

// Row order is the AppExecuteMode value: FilesOf indexes by it and loadAppExecuteMode returns the
// row number. A new mode must go at the matching position. Modes 1, 4 and 5 share their three
// files and differ only in name and keyword.
const ModeFiles kModeFiles[] = {
    {"HUB", "dispatcher.xml", "vmdirectorylist.xml", "network.xml", "hub"},
    {"STATION_MAC", "dispatcher.station.xml", "vmdirectorylist.station.xml", "network.station.xml", "mac"},
    {"STATION_PRO", "dispatcher.stationpro.xml", "vmdirectorylist.stationpro.xml", "network.stationpro.xml", "pro"},
    {"VIEWER", "dispatcher.viewer.xml", "vmdirectorylist.viewer.xml", "network.viewer.xml", "viewer"},
    {"STATION_STM", "dispatcher.station.xml", "vmdirectorylist.station.xml", "network.station.xml", "stm"},
    {"STATION_WIN/LIN", "dispatcher.station.xml", "vmdirectorylist.station.xml", "network.station.xml", "winlin"},
};
constexpr unsigned kModeCount = sizeof kModeFiles / sizeof kModeFiles[0];

const ModeFiles* FilesOf(unsigned mode) { return mode < kModeCount ? &kModeFiles[mode] : nullptr; }

// The returned array is a temporary that lives until the end of the full expression, so its
// constData() suits a log argument but must not be stored.
QByteArray Utf8(const QString& s) { return s.toUtf8(); }

// Callers rule out an empty folder first, since an empty one would give "/Vessora". Example:
// "/srv/data" becomes "/srv/data/Vessora".
QString ProductFolder(const std::string& folder)
{
    return QDir::fromNativeSeparators(QString::fromStdString(folder) + "/" + g_szProductWord);
}

// Guest OS version codes carry the OS family in bits 8 and up.
unsigned FamilyOf(unsigned osVersion) { return osVersion >> 8; }

// Within family 8 only codes from 0x806 up count as "win": 0x806 with "iso" gives
// "vso-tools-win.iso", while 0x805 and unknown families give "vso-tools-other.iso".
QString ToolsFileName(unsigned osVersion, const char* extension)
{
    const unsigned family = FamilyOf(osVersion);
    const char* kind = "other";
    if (family == 8 && osVersion >= 0x806)
        kind = "win";
    else if (family == 7)
        kind = "mac";
    else if (family == 9)
        kind = "lin";
    return QString("vso-tools-%1.%2").arg(kind, extension);
}

// absolutePath() resolves the "..", so isDevelopmentBuild can read the parent's real name from the
// result.
QString AppDirParent() { return QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath(); }

} // namespace

// The first call wins; a later one is logged and returns false without touching the mode. The
// value is not range-checked here, so an unknown mode is stored and shows up in the getters'
// fallbacks.
bool VessoraDirs::Init(unsigned mode)
{
    if (g_bInitialized) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::Init",
                "Error: VessoraDirs::Init( %d ) is already called!  This call will be ignored.", static_cast<int>(mode));
        return false;
    }
    g_uAppMode = mode;
    // Must be set before the log line below: getAppExecuteModeName goes through getAppExecuteMode,
    // which would otherwise report a missing Init.
    g_bInitialized = true;
    VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::Init", "VessoraDirs::Init( ) was called. Current app mode = %d ( %s ) ",
            static_cast<int>(g_uAppMode), getAppExecuteModeName());
    return true;
}

unsigned VessoraDirs::getAppExecuteMode()
{
    if (!g_bInitialized)
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getAppExecuteMode",
                "Error: VessoraDirs::getAppExecuteMode() called without initialize!!! You should use "
                "VessoraDirs::Init() before. Return %d",
                static_cast<int>(g_uAppMode));
    return g_uAppMode;
}

const char* VessoraDirs::getAppExecuteModeName()
{
    const ModeFiles* files = FilesOf(getAppExecuteMode());
    return files ? files->name : "UNKNOWN";
}

// Reads the mode from the first line of "<path>.params" and returns it without storing it; passing
// it to Init is left to the caller. An unopenable file or an unlisted keyword gives 65535.
unsigned VessoraDirs::loadAppExecuteMode(const QString& path)
{
    QFile file(path + ".params");
    if (!file.open(QIODevice::ReadOnly))
        return kUnknownMode;
    const QString firstLine = QString::fromUtf8(file.readLine());
    // The two-argument arg() substitutes in one pass, so a "%2" inside the path is not taken for a
    // placeholder.
    const CCommandLine words(QString("%1 %2").arg(path, firstLine));
    const QString keyword = words.getValue("--mode");
    // The match is exact and case-sensitive, and the row index is the mode: "pro" returns 2.
    for (unsigned mode = 0; mode < kModeCount; ++mode)
        if (keyword == QLatin1String(kModeFiles[mode].keyword))
            return mode;
    return kUnknownMode;
}

QString VessoraDirs::getDispatcherConfigDir()
{
    const QString fromEnv = GetEnvValue("VESSORA_CONFIG_DIR");
    if (!fromEnv.isEmpty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDispatcherConfigDir",
                "VVS_DISPATCHER_CONFIG_DIR_ENV: was set from enviroment: '%s'", Utf8(fromEnv).constData());
        // Used as given, without the product folder that the platform directory gets below.
        return fromEnv;
    }
    const std::string folder = platform::CommonAppDataDir();
    if (folder.empty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDispatcherConfigDir", "Can't get profile by error %d",
                static_cast<int>(platform::GetLastError()));
        return QString();
    }
    return ProductFolder(folder);
}

QString VessoraDirs::getDispatcherConfigFilePath()
{
    const unsigned mode = getAppExecuteMode();
    const ModeFiles* files = FilesOf(mode);
    // An unknown mode still yields a full path, with a placeholder file name, and is logged.
    const char* fileName = files ? files->dispatcher : "fake.disp.xml";
    if (!files)
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDispatcherConfigFilePath",
                "%s:  Not supported appMode = %d. config fname = %s", "VessoraDirs::getDispatcherConfigFilePath",
                static_cast<int>(mode), fileName);
    return getDispatcherConfigDir() + "/" + fileName;
}

// Gives the file that goes with the mode, not the virtual machine folder that
// getDefaultVmCatalogue returns.
QString VessoraDirs::getDispatcherVmCatalogueFilePath()
{
    const unsigned mode = getAppExecuteMode();
    const ModeFiles* files = FilesOf(mode);
    const char* fileName = files ? files->vmCatalogue : "fake.vmdirlist.xml";
    if (!files)
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDispatcherVmCatalogueFilePath",
                "%s:  Not supported appMode = %d. config fname = %s", "VessoraDirs::getDispatcherVmCatalogueFilePath",
                static_cast<int>(mode), fileName);
    return getDispatcherConfigDir() + "/" + fileName;
}

// Works from its argument alone, so Init is not needed. The overload without arguments relies on
// the empty result to recognise an unknown mode.
QString VessoraDirs::getNetworkConfigFilePath(AppExecuteMode mode)
{
    const ModeFiles* files = FilesOf(mode);
    if (!files) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getNetworkConfigFilePath", "Not supported appMode = %d",
                static_cast<int>(mode));
        return QString();
    }
    return getDispatcherConfigDir() + "/" + files->network;
}

QString VessoraDirs::getNetworkConfigFilePath()
{
    const unsigned mode = getAppExecuteMode();
    // The enum has a fixed underlying type, so casting 65535 to it is well defined. A known mode's
    // path holds at least a slash and a file name, so empty can only mean an unknown mode.
    const QString path = getNetworkConfigFilePath(static_cast<AppExecuteMode>(mode));
    if (!path.isEmpty())
        return path;
    const QString fake = getDispatcherConfigDir() + "/" + "fake.network.xml";
    VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getNetworkConfigFilePath",
            "%s:  Not supported appMode = %d. config fname = %s", "VessoraDirs::getNetworkConfigFilePath",
            static_cast<int>(mode), Utf8(QFileInfo(fake).fileName()).constData());
    return fake;
}

// The older INI-style network configuration has no location here.
QString VessoraDirs::getLegacyNetworkConfigFilePath() { return QString(); }

QString VessoraDirs::getDispatcherTesterConfigFilePath()
{
    return getDispatcherConfigDir() + "/" + "dispatcher.tester.conf";
}

QString VessoraDirs::getCallerUserPreferencesDir()
{
    const std::string folder = platform::UserAppDataDir();
    if (folder.empty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getCallerUserPreferencesDir", "Can't get profile by error %d",
                static_cast<int>(platform::GetLastError()));
        return QString();
    }
    return ProductFolder(folder);
}

QString VessoraDirs::getDefaultVmCatalogue() { return getDefaultVmCatalogue(VAM_HUB, nullptr); }

// Passing a user selects the per-user folder, whatever mode the process runs in.
QString VessoraDirs::getDefaultVmCatalogue(UserInfo* user) { return getDefaultVmCatalogue(VAM_STATION_MAC, user); }

// Here the mode only chooses between the machine-wide folder (VAM_HUB) and a user's own documents
// folder (VAM_STATION_MAC); other values give an empty string.
QString VessoraDirs::getDefaultVmCatalogue(unsigned mode, UserInfo* user)
{
    VSO_ASSERT(VAM_HUB == mode || VAM_STATION_MAC == mode, "VessoraDirs::getDefaultVmCatalogue");
    if (mode != VAM_HUB && mode != VAM_STATION_MAC) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDefaultVmCatalogue", "Wrong mode parameter [=%d]",
                static_cast<int>(mode));
        return QString();
    }
    // Token 0 has to be stopped here: UidOfToken subtracts one and would turn it into the largest
    // uid_t.
    if (mode == VAM_STATION_MAC && (!user || !user->hasToken())) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDefaultVmCatalogue", "Wrong userInfo parameter for desktop mode");
        return QString();
    }

    QString folder;
    if (mode == VAM_HUB) {
        // The same variable overrides getDispatcherConfigDir, so when it is set the hub's
        // catalogue and configuration share one directory.
        const QString fromEnv = GetEnvValue("VESSORA_CONFIG_DIR");
        if (!fromEnv.isEmpty()) {
            VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDefaultVmCatalogue",
                    "VVS_VMCATALOGUE_DIR_ENV: was set from enviroment: '%s'", Utf8(fromEnv).constData());
            return fromEnv;
        }
        folder = QString::fromStdString(platform::CommonDocumentsDir());
    } else {
        // The password database is the only source, so asking again for the
        // default value would give the same answer.
        folder = QString::fromStdString(platform::UserDocumentsDirOf(UserInfo::UidOfToken(user->m_hToken)));
        if (folder.isEmpty()) {
            VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDefaultVmCatalogue",
                    "Can't get My Documents folder for user. We try get it by another way.");
            // The helper can return kS_OK and leave folder empty, so the check after this branch
            // covers that case too.
            if (GetMyDocumetsPathIfDirNotExist(user->m_hToken, &folder, kMaxPath) != kS_OK)
                folder.clear();
        }
    }
    if (folder.isEmpty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getDefaultVmCatalogue", "Can't SHGetFolderPath by error %d",
                static_cast<int>(platform::GetLastError()));
        return QString();
    }
    return ProductFolder(folder.toStdString());
}

// Assumes both users' folders have the same layout, and does not check that the result exists. For
// user bob, a caller's "/home/ann/Documents" has last = 9 and before = 5, so 3 characters from
// index 6 are replaced, giving "/home/bob/Documents".
int32_t GetMyDocumetsPathIfDirNotExist(int token, QString* buffer, int size)
{
    if (token == 0 || size != kMaxPath || !buffer)
        return kE_INVALIDARG;
    QString path = QString::fromStdString(platform::UserDocumentsDir());
    if (path.isEmpty())
        return kE_FAIL;
    // With a trailing slash, last would point at the end of the path and the documents folder's
    // own name would be replaced.
    if (path.endsWith('/'))
        path.chop(1);
    const qsizetype last = path.lastIndexOf('/');
    // Also keeps last - 1 from going negative, which lastIndexOf would count from the end of the
    // string.
    if (last <= 0)
        return kS_OK;
    const qsizetype before = path.lastIndexOf('/', last - 1);
    if (before < 0)
        return kS_OK;
    const QString userName =
        QString::fromStdString(platform::UserNameOf(VessoraDirs::UserInfo::UidOfToken(token)));
    // An empty name would produce a path such as "/home//Documents".
    if (userName.isEmpty())
        return kE_FAIL;
    path.replace(before + 1, last - before - 1, userName);
    *buffer = path;
    return kS_OK;
}

// Follows the hub catalogue, so VESSORA_CONFIG_DIR moves the backups as well.
QString VessoraDirs::getDefaultBackupsDir() { return getDefaultVmCatalogue() + "/Backups"; }

QString VessoraDirs::getCurrentUserHomeDir()
{
    const std::string home = platform::UserHomeDir();
    if (home.empty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getCurrentUserHomeDir", "Can't get profile by error %d",
                static_cast<int>(platform::GetLastError()));
        return QString();
    }
    return QDir::fromNativeSeparators(QString::fromStdString(home));
}

QString VessoraDirs::getUserDefaultLogPath(UserInfo* pUserInfo)
{
    VSO_ASSERT(pUserInfo, "VessoraDirs::getUserDefaultLogPath");
    if (!pUserInfo)
        return QString();
    // Only the file name of the calling user's log is kept; it is then placed in the product
    // folder of the user asked for.
    const QString fileName = QFileInfo(QString::fromUtf8(Logger::Instance()->GetLogFilePath(1))).fileName();
    // No token: the calling user, as the shell does for a null token.
    const std::string folder = pUserInfo->hasToken()
                                   ? platform::UserAppDataDirOf(UserInfo::UidOfToken(pUserInfo->m_hToken))
                                   : platform::UserAppDataDir();
    if (folder.empty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getUserDefaultLogPath", "userHomePath is empty !!!");
        return QString();
    }
    return QString("%1/%2").arg(QString::fromStdString(folder) + "/" + g_szProductWord, fileName);
}

QString VessoraDirs::getSystemLogPath() { return QString::fromUtf8(Logger::Instance()->GetLogFilePath(0)); }

QString VessoraDirs::getCurrentUserLogPath() { return QString::fromUtf8(Logger::Instance()->GetLogFilePath(1)); }

// The folder name is translated, so the path depends on the translator installed. The disks and
// snapshots folders behave the same way.
QString VessoraDirs::getWindowsApplicationsDir(const QString& base)
{
    return base + "/" + QObject::tr("Windows Applications");
}

QString VessoraDirs::getWindowsDisksDir(const QString& base) { return base + "/" + QObject::tr("Windows Disks"); }

QString VessoraDirs::getSnapshotsDir(const QString& base) { return base + "/" + QObject::tr("Snapshots"); }

QString VessoraDirs::getSystemTempDir()
{
    const std::string dir = platform::SystemTempDir();
    if (dir.empty()) {
        VSO_LOG("cmn_utils", DBG_FATAL, "VessoraDirs::getSystemTempDir", "Can't get windows by error %d",
                static_cast<int>(platform::GetLastError()));
        return QString();
    }
    return QString::fromStdString(dir);
}

QString VessoraDirs::getCrashDumpsDir() { return getSystemTempDir() + "/VessoraCrashDumps"; }

QString VessoraDirs::getCeipEnableFlagPath()
{
    // QFileInfo keeps just the file name; the directory comes from getSystemTempDir, not from the
    // literal's "/tmp".
    return getSystemTempDir() + "/" + QFileInfo("/tmp/vso_ceiprogram_enable").fileName();
}

QString VessoraDirs::getCeipDisableFlagPath()
{
    return getSystemTempDir() + "/" + QFileInfo("/tmp/vso_ceiprogram_disable").fileName();
}

QString VessoraDirs::getInstallDir()
{
    const QString fromEnv = GetEnvValue("VESSORA_VM");
    return fromEnv.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnv;
}

// A sibling of the install directory: "/opt/app/bin" gives "/opt/app/Certificates".
QString VessoraDirs::getCertificatesDir() { return QFileInfo(getInstallDir()).path() + "/Certificates"; }

// Relative to the executable, so VESSORA_VM has no effect here.
QString VessoraDirs::getDriversDir() { return AppDirParent() + "/Drivers"; }

bool VessoraDirs::isDevelopmentBuild()
{
    if (!g_bDevelopmentBuildComputed) {
        // True when the executable's directory sits directly inside "z-Build", as in
        // "z-Build/bin". Computed once, then served from the cache.
        g_bDevelopmentBuild = QDir(AppDirParent()).dirName() == QLatin1String("z-Build");
        g_bDevelopmentBuildComputed = true;
    }
    return g_bDevelopmentBuild;
}

QString VessoraDirs::getProductName() { return QString::fromLatin1(g_szProductWord); }

// Paths here have no drive letter to upper-case.
QString VessoraDirs::getToolsDir(int) { return QFileInfo(getInstallDir()).path() + "/Tools/"; }

// Looks at the family alone, so 0x805 gives the "win" name here, and an unknown family gives an
// empty string instead of an "other" name.
QString VessoraDirs::getToolsIsoName(unsigned osVersion)
{
    switch (FamilyOf(osVersion)) {
    case 8: return "vso-tools-win.iso";
    case 7: return "vso-tools-mac.iso";
    case 9: return "vso-tools-lin.iso";
    default: return QString();
    }
}

QString VessoraDirs::getToolsIsoPath(int unused, unsigned osVersion)
{
    // getToolsDir ends in a slash, so the name is appended directly.
    return getToolsDir(unused) + ToolsFileName(osVersion, "iso");
}

QString VessoraDirs::getToolsArchivePath(int unused, unsigned osVersion)
{
    return getToolsDir(unused) + ToolsFileName(osVersion, "tar.gz");
}

QString VessoraDirs::getToolsFloppyName(unsigned osType)
{
    return osType == 11 ? QString("vso-tools-os2.fdd") : QString();
}

QString VessoraDirs::getToolsFloppyPath(int unused, unsigned osType)
{
    // Other types give an empty string, not the bare tools directory.
    return osType == 11 ? getToolsDir(unused) + "vso-tools-os2.fdd" : QString();
}
