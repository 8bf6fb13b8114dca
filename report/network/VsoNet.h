#pragma once
// The host virtual-adapter library: the host's bindable Ethernet adapters, the
// default adapter for bridged networking, the platform's virtual adapters
// (numbered; index n | 0x10000000) and its networking service.
#include "VsoResult.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <sys/types.h>

// One host adapter as the library hands it out.
struct BindableAdapter {
    QString name;
    QString description;
    int32_t index = 0;       // ordinary adapters 0, 1, ...; virtual ones n | 0x10000000
    bool isVirtual = false;
    QString id;              // the system's identifier
    int16_t vlan = -1;       // -1: no tag
    uint8_t mac[6] = {};
    bool enabled = false;

    bool operator<(const BindableAdapter& other) const { return index < other.index; }
};

namespace VsoNet {

inline constexpr uint32_t kVirtualAdapterBit = 0x10000000u;
inline constexpr uint32_t kAdapterNumberMask = 0x0FFFFFFFu;

// Service states of getVsoNetServiceStatus.
inline constexpr int kServiceRunning = 0;
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceNotAvailable = 2;
// Operations of startVsoNetService.
inline constexpr int kServiceStart = 0;
inline constexpr int kServiceStop = 1;

// ---- host adapters ----------------------------------------------------------

// The driver's adapters, converted, in the driver list's order. The flag does not
// change the list. VSO_NET_ETHLIST_CREATE_ERROR (list empty, error slot set) when
// the driver cannot be asked.
VSO_RESULT makeBindableAdapterList(QList<BindableAdapter>* list, bool flag);
// Sets `*position` to the record of `list` that carries the host's default route
// (lowest metric), else to the first ordinary adapter; list.cend() on failure.
VSO_RESULT getDefaultBridgedAdapter(const QList<BindableAdapter>& list,
                                    QList<BindableAdapter>::const_iterator* position);
bool isAltTypeAdapter(const BindableAdapter& adapter);

// The library's last system error (Win32 numbering) and its text.
int getLastSysError();
void setLastSysError(int error);
QString getSysErrorText();

// First IPv4 address and mask of virtual adapter n (first octet most significant).
VSO_RESULT getVsoAdapterIpAddress(int adapterNumber, uint32_t* address, uint32_t* mask);
// Releases and renews the DHCP lease of virtual adapter n.
VSO_RESULT renewVsoAdapterIpAddress(int adapterNumber);

// ---- the platform's virtual adapters (numbers may carry the marker bit) ------

VSO_RESULT makeVsoAdaptersList(QList<BindableAdapter>* list);
VSO_RESULT enableVsoAdapter(int adapterNumber, bool enable);
VSO_RESULT renameVsoAdapter(int adapterNumber, const QString& newName);
// `userToken`: the user to run the installer as, or null for the caller; only the
// caller's own uid can be honoured here.
VSO_RESULT installVsoAdapter(const uid_t* userToken, const QString& installerDir, int adapterNumber,
                             const QString& furtherArgument, BindableAdapter* adapter);
VSO_RESULT uninstallVsoAdapter(const QString& installerDir, int adapterNumber);
VSO_RESULT setVsoAdapterIpAddress(int adapterNumber, uint32_t address, uint32_t mask);
void getDefaultVsoAdapterAddress(int adapterNumber, uint32_t* first, uint32_t* last, uint32_t* mask);

// ---- the networking service -------------------------------------------------

VSO_RESULT installVsoService(const QString& directory);
VSO_RESULT uninstallVsoService();
VSO_RESULT getVsoNetServiceStatus(int* state);
VSO_RESULT startVsoNetService(const QString& directory, int operation);
VSO_RESULT notifyVsoNetService(const QString& directory);

} // namespace VsoNet

// Runs `program` (absolute path) with `args` and waits up to `timeoutMs`.
// 0 with the exit code (negative: the signal that ended it); VSO_NET_INSTALL_TIMEOUT
// when it overran (it is then killed with its process group);
// VSO_NET_SYSTEM_ERROR when it could not be started.
VSO_RESULT startProcess(const QString& program, const QStringList& args, const uid_t* userToken, int* exitCode,
                        int timeoutMs = 30000);
