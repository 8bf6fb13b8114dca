#pragma once
// The service control manager on systemd. A service is a unit file
// "<escaped name>.service" in the unit folder ($VSO_SYSTEMD_UNIT_DIR, default
// /etc/systemd/system); start, stop, state and control codes go through
// systemctl ($VSO_SYSTEMCTL, default /usr/bin/systemctl), started by absolute
// path with an argument vector and a time limit of 30 s. Where systemd does not
// run (no HostPath("/run/systemd/system") folder, or no systemctl program) the
// manager cannot be opened: RPC_S_SERVER_UNAVAILABLE (1722), as when Windows
// cannot reach its service manager.
//
// Calls return false or null and set the last error, as the Windows calls do.
#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;

inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
// Codes 128 + k (k up to 30) reach the service's main process as the signal
// SIGRTMIN + k (129: SIGRTMIN + 1).
inline constexpr uint32_t kFirstUserControl = 128;
inline constexpr uint32_t kLastUserControl = 158;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

struct SERVICE_STATUS {
    uint32_t dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

struct ServiceHandle;
typedef ServiceHandle* SC_HANDLE;

// The local manager only (`machine` null or empty); `database` is ignored.
SC_HANDLE OpenSCManager(const char* machine, const char* database, uint32_t access);
// `binaryPath` is the program, one absolute path (no arguments): it is written
// quoted, so blanks stay inside it. Group, dependencies and account must be null
// or empty (the service runs as root, as Windows services run as LocalSystem).
// An automatic service is enabled; the units are reloaded.
SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName, uint32_t access,
                        uint32_t serviceType, uint32_t startType, uint32_t errorControl, const char* binaryPath,
                        const char* loadOrderGroup, const char* dependencies, const char* account,
                        const char* password);
// ChangeServiceConfig2 with SERVICE_CONFIG_DESCRIPTION: the unit's Description.
bool ChangeServiceDescription(SC_HANDLE service, const char* description);
SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, uint32_t access);
// Disables and stops nothing: removes the unit file and reloads.
bool DeleteService(SC_HANDLE service);
// Arguments are not supported (count must be 0).
bool StartService(SC_HANDLE service, uint32_t argc, const char** argv);
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
bool CloseServiceHandle(SC_HANDLE handle);

// The settings and names above, for callers and tests.
std::string SystemctlPath();
std::string SystemdUnitDir();
// "Vessora Networking Service" -> "Vessora\x20Networking\x20Service.service"
std::string UnitNameForService(const std::string& serviceName);
// The unit file text CreateService writes.
std::string UnitFileText(const std::string& description, const std::string& binaryPath, uint32_t startType);

} // namespace platform
