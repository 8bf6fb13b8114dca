#pragma once
// The application mode of the process and the product's directories and file paths.
// Nothing here creates a directory or a file.
#include <QString>

#include <cstdint>
#include <sys/types.h>

// Which edition of the product the process runs as. Any other value (65535 before
// VessoraDirs::Init) is an unknown mode.
enum AppExecuteMode : unsigned {
    VAM_HUB = 0,
    VAM_STATION_MAC = 1,
    VAM_STATION_PRO = 2,
    VAM_VIEWER = 3,
    VAM_STATION_STM = 4,
    VAM_STATION_WIN_LIN = 5,
};

class VessoraDirs {
public:
    // A user whose folders are asked for. The token stands for a user id:
    // token = uid + 1, so 0 means no user.
    struct UserInfo {
        UserInfo() : m_hToken(0) {}
        UserInfo(int token, const QString& homePath) : m_hToken(token), m_qsHomePath(homePath) {}
        UserInfo(const UserInfo& other) = default;
        UserInfo& operator=(const UserInfo& other) = default;

        bool hasToken() const { return m_hToken != 0; }

        static int TokenOfUid(uid_t uid) { return static_cast<int>(uid) + 1; }
        static uid_t UidOfToken(int token) { return static_cast<uid_t>(token - 1); }

        int m_hToken;
        QString m_qsHomePath;
    };

    // Mode.
    static bool Init(unsigned mode);
    static unsigned getAppExecuteMode();
    static const char* getAppExecuteModeName();
    static unsigned loadAppExecuteMode(const QString& path);

    // Configuration files.
    static QString getDispatcherConfigDir();
    static QString getDispatcherConfigFilePath();
    static QString getDispatcherVmCatalogueFilePath();
    static QString getNetworkConfigFilePath(AppExecuteMode mode);
    static QString getNetworkConfigFilePath();
    static QString getLegacyNetworkConfigFilePath();
    static QString getDispatcherTesterConfigFilePath();

    // Folders of users and machines.
    static QString getCallerUserPreferencesDir();
    static QString getDefaultVmCatalogue();
    static QString getDefaultVmCatalogue(UserInfo* user);
    static QString getDefaultBackupsDir();
    static QString getCurrentUserHomeDir();
    static QString getUserDefaultLogPath(UserInfo* pUserInfo);
    static QString getSystemLogPath();
    static QString getCurrentUserLogPath();
    static QString getWindowsApplicationsDir(const QString& base);
    static QString getWindowsDisksDir(const QString& base);
    static QString getSnapshotsDir(const QString& base);

    // Host and installation.
    static QString getSystemTempDir();
    static QString getCrashDumpsDir();
    static QString getCeipEnableFlagPath();
    static QString getCeipDisableFlagPath();
    static QString getInstallDir();
    static QString getCertificatesDir();
    static QString getDriversDir();
    static bool isDevelopmentBuild();
    static QString getProductName();
    static QString getToolsDir(int unused = 0);
    static QString getToolsIsoName(unsigned osVersion);
    static QString getToolsIsoPath(int unused, unsigned osVersion);
    static QString getToolsArchivePath(int unused, unsigned osVersion);
    static QString getToolsFloppyName(unsigned osType);
    static QString getToolsFloppyPath(int unused, unsigned osType);

private:
    static QString getDefaultVmCatalogue(unsigned mode, UserInfo* user);
};

// The My Documents folder of the user behind `token`, made from the calling user's
// Documents folder with its parent component replaced by that user's name.
// `buffer` receives the path; `size` must be 260. Returns an HRESULT: 0 on success
// (the buffer is left alone when the folder has no parent component to replace),
// 0x80070057 for a null token or another size, 0x80004005 when the folder or the
// user's name cannot be found.
int32_t GetMyDocumetsPathIfDirNotExist(int token, QString* buffer, int size);
