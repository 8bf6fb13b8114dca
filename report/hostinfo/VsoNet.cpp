// The interface list is read from sysfs; the numbering rules are those of the
// network driver's list, so the platform's own adapters keep their marked index.
#include "VsoNet.h"

#include "Logging.h"
#include "platform/hostroot/HostRoot.h"
#include "platform/lasterror/LastError.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

// A successful listing does not reset this, so its value means something only after an error
// return.
int g_iLastSysError = 0;

constexpr int kArphrdEther = 1;
constexpr unsigned kIffUp = 0x1;

// Gives false only when the file cannot be opened; an empty one gives true and empty text, which
// the callers then fail to parse. Trimming drops the newline sysfs adds, which would make the last
// part of a MAC address three characters long.
bool ReadSmallFile(const QString& path, QByteArray* out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *out = file.read(4096).trimmed();
    return true;
}

// Bytes are stored as they are parsed, so a failure can leave mac partly filled. The length test
// refuses a part such as 01c, whose value 28 would fit a byte.
bool ParseMac(const QByteArray& text, uint8_t mac[6])
{
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const uint v = parts[i].toUInt(&ok, 16);
        if (!ok || v > 0xFF || parts[i].size() > 2)
            return false;
        mac[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The adapter number of one of the platform's virtual adapters, or -1 when the
// name does not yield one (the interface is then left out).
int VirtualAdapterNumber(const QString& name)
{
    static const QString kMarker = QStringLiteral("Vessora Virtual NIC");
    const int at = name.indexOf(kMarker);
    if (at < 0)
        return -1;
    for (int i = at + kMarker.size(); i < name.size(); ++i) {
        // The first ASCII digit after the marker is the number, so a name ending in NIC #3 gives
        // 3. isDigit also accepts digits of other scripts, for which subtracting '0' would go
        // wrong, hence the second test.
        if (name[i].isDigit() && name[i].unicode() < 128) {
            const int n = name[i].unicode() - '0';
            return n <= 32 ? n : -1;
        }
    }
    return -1;
}

bool makeEthIfacesList(QList<EthIface>* list)
{
    list->clear();
    const QString root = QString::fromStdString(platform::HostPath("/sys/class/net"));
    QDir dir(root);
    if (!dir.exists()) {
        // makeBindableAdapterList reads this code back to report the failure.
        platform::SetLastError(2);  // ERROR_FILE_NOT_FOUND
        return false;
    }
    // Sorting by name matters, because ordinary interfaces are numbered in this order.
    QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    int32_t counter = 0;
    for (const QString& name : names) {
        const QString base = root + QLatin1Char('/') + name + QLatin1Char('/');
        QByteArray type, address, flags;
        if (!ReadSmallFile(base + QStringLiteral("type"), &type) || type.toInt() != kArphrdEther)
            continue;
        EthIface iface;
        if (!ReadSmallFile(base + QStringLiteral("address"), &address) || !ParseMac(address, iface.mac))
            continue;
        bool ok = false;
        // Base 0 accepts the 0x prefix: 0x1003 has bit 0 set and gives 1. Unreadable flags leave
        // the interface listed as not up.
        if (ReadSmallFile(base + QStringLiteral("flags"), &flags))
            iface.enabled = (flags.toUInt(&ok, 0) & kIffUp) != 0 && ok ? 1 : 0;
        iface.name = name;
        iface.id = name;
        if (name.contains(QStringLiteral("Vessora"))) {
            const int n = VirtualAdapterNumber(name);
            if (n < 0)
                continue;
            // Adapter 2 becomes 0x10000002. The counter stays put here, so ordinary interfaces
            // number without gaps.
            iface.index = static_cast<int32_t>(static_cast<uint32_t>(n) | VsoNet::kVirtualAdapterBit);
        } else {
            iface.index = counter++;
        }
        list->append(iface);
    }
    // The marker bit puts virtual adapters after the ordinary ones; equal numbers stay in name
    // order.
    std::stable_sort(list->begin(), list->end(),
                     [](const EthIface& a, const EthIface& b) { return a.index < b.index; });
    return true;
}

} // namespace

namespace VsoNet {

int makeBindableAdapterList(QList<EthIface>* list, bool /*flag*/)
{
    if (makeEthIfacesList(list))
        return 0;
    list->clear();
    setLastSysError(static_cast<int>(platform::GetLastError()));
    VSO_LOG("vso_net", DBG_FATAL, "VsoNet::makeBindableAdapterList", "[VsoNet]  makeEthIfacesList returned error: %d",
            getLastSysError());
    return VSO_NET_ETHLIST_CREATE_ERROR;
}

int getLastSysError() { return g_iLastSysError; }
void setLastSysError(int error) { g_iLastSysError = error; }

QString getSysErrorText()
{
    // The platform keeps no message table for its error numbers.
    return QStringLiteral("Unable to obtain system message text. Original error: %1").arg(g_iLastSysError);
}

bool isAltTypeAdapter(const EthIface& /*iface*/) { return false; }

} // namespace VsoNet
