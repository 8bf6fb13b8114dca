// The host's Ethernet interfaces from the network driver, the default bridged
// adapter from the route table, and the IP Helper lookups of the platform's
// virtual adapters.
#include "VsoNetInternal.h"

#include "Logging.h"
#include "platform/devices/DeviceRegistry.h"
#include "platform/lasterror/LastError.h"
#include "platform/lasterror/SystemMessage.h"
#include "platform/netlinks/HostLinks.h"
#include "platform/vsonet/VsoNetDriver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kCategory = "vso_net";
constexpr uint32_t kIoctlEthList = 0x226004;
constexpr uint32_t kFirstBufferBytes = 1024;
// Inclusive: 32 is accepted and 33 is not, both for the number in a link's name and for the one
// read from a display name.
constexpr int kMaxAdapterNumber = 32;

// Keeps its value until the next setLastSysError; a successful call does not clear it, so a reader
// must first know that a call failed.
int g_iLastSysError = 0;

#define NET_LOG(function, ...) VSO_LOG(kCategory, DBG_FATAL, function, __VA_ARGS__)

// Closes the driver's handle on every path; keeps the open's error.
class DeviceGuard {
public:
    explicit DeviceGuard(const char* path)
        : m_handle(platform::OpenDevice(path))
        , m_dwOpenError(m_handle == platform::INVALID_DEVICE_HANDLE ? platform::GetLastError() : 0)
    {
    }
    ~DeviceGuard()
    {
        if (m_handle != platform::INVALID_DEVICE_HANDLE) {
            // Declared before the close, so it outlives it: the last error a failing
            // makeEthIfacesList has set still stands when its caller asks for it.
            platform::LastErrorKeeper keep;
            platform::CloseDevice(m_handle);
        }
    }
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;
    platform::DeviceHandle Handle() const { return m_handle; }
    uint32_t OpenError() const { return m_dwOpenError; }

private:
    // Must stay ahead of m_dwOpenError: members are initialized in declaration order, and the
    // error is read from the outcome of the open.
    platform::DeviceHandle m_handle;
    uint32_t m_dwOpenError;
};

// Reads one zero-terminated UTF-16LE text. The zero must lie within the bytes
// left: a text running to the end of the answer makes the answer damaged.
bool ReadText(const std::vector<uint8_t>& buf, size_t* pos, size_t* left, QString* text)
{
    const size_t maxChars = *left / 2;
    for (size_t i = 0; i < maxChars; ++i) {
        const size_t at = *pos + 2 * i;
        // Both bytes of a pair must be zero: in 41 00 00 00 the first pair is the letter A, the
        // second ends the text, and the position moves on by 4.
        if (buf[at] == 0 && buf[at + 1] == 0) {
            QString out;
            out.reserve(static_cast<qsizetype>(i));
            for (size_t k = 0; k < i; ++k) {
                const size_t b = *pos + 2 * k;
                out.append(QChar(static_cast<char16_t>(buf[b] | (buf[b + 1] << 8))));
            }
            *text = out;
            *pos += 2 * i + 2;
            *left -= 2 * i + 2;
            return true;
        }
    }
    return false;
}

uint32_t ParseIpv4(const std::string& text)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

// The system's 8-bit text, as a driver name is compared with it.
bool SameText(const std::string& systemText, const QString& name)
{
    return QString::fromLocal8Bit(systemText.c_str()) == name;
}

} // namespace

// The one name fills both name and description, and enabled is set without asking the system.
// isVirtual follows from the marker bit alone, so the index must be final before the conversion.
BindableAdapter ToBindableAdapter(const EthIface& iface)
{
    BindableAdapter a;
    a.name = iface.name;
    a.description = iface.name;
    a.index = iface.index;
    a.isVirtual = (static_cast<uint32_t>(iface.index) & VsoNet::kVirtualAdapterBit) != 0;
    a.id = iface.id;
    a.vlan = iface.vlan;
    std::memcpy(a.mac, iface.mac, sizeof a.mac);
    a.enabled = true;
    return a;
}

namespace VsoNetInternal {

// Takes the first run of digits after the marker, so "Vessora Virtual NIC #2" gives 2. The result
// is -1 when the marker or a number is missing, or the number is above the limit.
int VirtualAdapterNumber(const QString& name)
{
    static const QString kMarker = QStringLiteral("Vessora Virtual NIC");
    const qsizetype at = name.indexOf(kMarker);
    if (at < 0)
        return -1;
    qsizetype i = at + kMarker.size();
    while (i < name.size() && !(name[i] >= QLatin1Char('0') && name[i] <= QLatin1Char('9')))
        ++i;
    if (i == name.size())
        return -1;
    // The whole number: adapters 10 to 32 must not read as 1 to 3.
    int n = 0;
    for (; i < name.size() && name[i] >= QLatin1Char('0') && name[i] <= QLatin1Char('9'); ++i) {
        n = n * 10 + (name[i].unicode() - '0');
        // Checked after each digit, so a long run stops early and n cannot overflow: 320 goes 3,
        // 32, 320 and is refused.
        if (n > kMaxAdapterNumber)
            return -1;
    }
    return n;
}

// Joins three lists: a default route names an interface index, the interface table turns that into
// a description, and the description is matched with a driver name. `chosen` is written on success
// only; when a table cannot be read, the cause is left as the last error.
VSO_RESULT chooseDefaultBridgedIface(const QList<EthIface>& ifaces, EthIface* chosen)
{
    std::vector<platform::MibIfRow> ifRows;
    uint32_t err = platform::GetIfTable(&ifRows);
    if (err != 0) {
        platform::SetLastError(err);
        return VSO_NET_SYSTEM_ERROR;
    }
    std::vector<platform::MibIpForwardRow> routes;
    err = platform::GetIpForwardTable(&routes);
    if (err != 0) {
        platform::SetLastError(err);
        return VSO_NET_SYSTEM_ERROR;
    }

    // A metric must be below this start value to count, and the comparison is strict, so of two
    // equal routes the first in the table wins.
    uint32_t bestMetric = 0x7FFFFFFF;
    const EthIface* candidate = nullptr;
    for (const platform::MibIpForwardRow& route : routes) {
        if (route.dwForwardDest != 0 || route.dwForwardMetric1 >= bestMetric)
            continue;
        auto row = std::find_if(ifRows.begin(), ifRows.end(),
                                [&](const platform::MibIfRow& r) { return r.dwIndex == route.dwForwardIfIndex; });
        if (row == ifRows.end())
            continue;
        for (const EthIface& iface : ifaces) {
            // The metric drops only when an ordinary adapter matches: a route with metric 10 over
            // a virtual adapter does not hide one with metric 100 over an ordinary card.
            if ((static_cast<uint32_t>(iface.index) & VsoNet::kVirtualAdapterBit) == 0 && SameText(row->bDescr, iface.name)) {
                candidate = &iface;
                bestMetric = route.dwForwardMetric1;
                break;
            }
        }
    }
    if (!candidate) {
        // No default route led to an ordinary adapter, for example on a host without a gateway.
        // The list from makeEthIfacesList is sorted by index, so the first ordinary one is number
        // 0.
        for (const EthIface& iface : ifaces) {
            if ((static_cast<uint32_t>(iface.index) & VsoNet::kVirtualAdapterBit) == 0) {
                candidate = &iface;
                break;
            }
        }
    }
    if (!candidate)
        return VSO_NET_ERR_ETH_NO_BINDABLE_ADAPTER;

    // The diagnostic listing goes to the log: a library keeps off standard output.
    const char* const function = "VsoNetInternal::chooseDefaultBridgedIface";
    for (const platform::MibIfRow& row : ifRows)
        NET_LOG(function, "%s", row.bDescr.c_str());
    NET_LOG(function, "------------");
    for (const EthIface& iface : ifaces)
        NET_LOG(function, "%s", iface.name.toLocal8Bit().constData());
    *chosen = *candidate;
    return 0;
}

// Goes from number to driver name to IP Helper record. `*entry` points into `adapters`, so the
// caller must keep that vector unchanged while using it; on failure it is not set.
VSO_RESULT findVsoAdapter(int adapterNumber, const std::vector<platform::IpAdapterInfo>& adapters,
                          const platform::IpAdapterInfo** entry)
{
    QList<EthIface> ifaces;
    if (!makeEthIfacesList(&ifaces))
        return VSO_NET_ETHLIST_CREATE_ERROR;
    // Setting the bit with OR accepts a number with or without it: 3 and 0x10000003 both give
    // 0x10000003.
    const int32_t wanted = static_cast<int32_t>(static_cast<uint32_t>(adapterNumber) | VsoNet::kVirtualAdapterBit);
    auto iface = std::find_if(ifaces.cbegin(), ifaces.cend(), [&](const EthIface& e) { return e.index == wanted; });
    if (iface == ifaces.cend()) {
        NET_LOG("VsoNetInternal::findVsoAdapter", "[VsoNetInternal::getVsoSystemAdapterParams] Vessora Adapter %d doesn't exist",
                wanted);
        return VSO_ERR_FAILURE;
    }
    for (const platform::IpAdapterInfo& info : adapters) {
        if (SameText(info.Description, iface->name)) {
            *entry = &info;
            return 0;
        }
    }
    return VSO_ERR_FAILURE;
}

} // namespace VsoNetInternal

// Asks the driver for one packed answer and splits it into records of identifier, name and six MAC
// bytes. False leaves the cause in the last error, and the list may then hold old entries or part
// of the new ones, so use it only after true.
bool makeEthIfacesList(QList<EthIface>* list)
{
    DeviceGuard device("\\\\.\\vso_net");
    if (device.Handle() == platform::INVALID_DEVICE_HANDLE) {
        platform::SetLastError(device.OpenError());
        return false;
    }
    list->clear();
    std::vector<uint8_t> buf(kFirstBufferBytes);
    uint32_t returned = 0;
    bool cut = false;
    while (!platform::DeviceIoControl(device.Handle(), kIoctlEthList, nullptr, 0, buf.data(),
                                      static_cast<uint32_t>(buf.size()), &returned)) {
        const uint32_t error = platform::GetLastError();
        if (error != platform::ERROR_INSUFFICIENT_BUFFER && error != platform::ERROR_MORE_DATA)
            return false;
        if (buf.size() < kMaxEthListBytes) {
            buf.assign(buf.size() * 2, 0);
            continue;
        }
        // Past the bound the adapters that came whole are listed; only an answer
        // without any of them fails.
        if (error != platform::ERROR_MORE_DATA)
            return false;
        cut = true;
        break;
    }

    size_t pos = 0;
    size_t left = std::min<size_t>(returned, buf.size());
    int32_t ordinary = 0;
    // An empty identifier, two zero bytes, ends the list, as does an answer with no bytes left.
    while (left >= 2 && (buf[pos] != 0 || buf[pos + 1] != 0)) {
        EthIface iface;
        if (!ReadText(buf, &pos, &left, &iface.id) || !ReadText(buf, &pos, &left, &iface.name) || left < 6) {
            platform::SetLastError(platform::ERROR_INVALID_DATA);
            return false;
        }
        std::memcpy(iface.mac, &buf[pos], 6);
        pos += 6;
        left -= 6;
        // Our driver names the kernel link in the identifier: the platform's adapters
        // are the links "vsonic<n>" whatever alias the user gives them, and no
        // other link becomes ours by its alias. Only an identifier of another form
        // leaves the decision to the name's marker text.
        const std::string link = platform::VsoNetLinkOfId(iface.id.toStdU16String());
        int n = -1;
        if (!link.empty()) {
            n = platform::PlatformAdapterNumber(link);
            if (n > kMaxAdapterNumber)
                continue;
        } else if (iface.name.contains(QStringLiteral("Vessora"))) {
            // A name with the word but without a usable number is left out altogether, rather than
            // listed as an ordinary card.
            n = VsoNetInternal::VirtualAdapterNumber(iface.name);
            if (n < 0)
                continue;
        }
        if (n >= 0) {
            iface.index = static_cast<int32_t>(static_cast<uint32_t>(n) | VsoNet::kVirtualAdapterBit);
        } else {
            // Counts ordinary adapters only, so virtual or skipped ones leave no gap: card,
            // virtual 3, card get 0, 0x10000003, 1.
            iface.index = ordinary++;
            // A VLAN link carries its tag, so that a network bound to card and tag finds it.
            iface.vlan = static_cast<int16_t>(platform::VsoNetLinkVlan(link));
        }
        list->append(iface);
    }
    // The marker bit lies above the ordinary numbers, so ordinary adapters come first, then the
    // virtual ones by number; records with an equal index keep the driver's order.
    std::stable_sort(list->begin(), list->end(), [](const EthIface& a, const EthIface& b) { return a.index < b.index; });
    if (cut)
        NET_LOG("makeEthIfacesList",
                "The adapter list is longer than %u bytes: the first %lld adapters are listed, the others left out.",
                kMaxEthListBytes, static_cast<long long>(list->size()));
    return true;
}

namespace VsoNet {

VSO_RESULT makeBindableAdapterList(QList<BindableAdapter>* list, bool /*flag*/)
{
    list->clear();
    QList<EthIface> ifaces;
    if (!makeEthIfacesList(&ifaces)) {
        setLastSysError(static_cast<int>(platform::GetLastError()));
        NET_LOG("VsoNet::makeBindableAdapterList", "[VsoNet]  makeEthIfacesList returned error: %d", getLastSysError());
        return VSO_NET_ETHLIST_CREATE_ERROR;
    }
    for (const EthIface& iface : ifaces)
        list->append(ToBindableAdapter(iface));
    return 0;
}

// Queries the driver again, so the adapter chosen there must be found anew in the caller's list.
// The iterator belongs to that list and must not be used after the list changes.
VSO_RESULT getDefaultBridgedAdapter(const QList<BindableAdapter>& list, QList<BindableAdapter>::const_iterator* position)
{
    *position = list.cend();
    QList<EthIface> ifaces;
    if (!makeEthIfacesList(&ifaces)) {
        setLastSysError(static_cast<int>(platform::GetLastError()));
        NET_LOG("VsoNet::getDefaultBridgedAdapter", "[VsoNet]  makeEthIfacesList returned error: %d", getLastSysError());
        return VSO_NET_ETHLIST_CREATE_ERROR;
    }
    EthIface chosen;
    const VSO_RESULT result = VsoNetInternal::chooseDefaultBridgedIface(ifaces, &chosen);
    if (VSO_FAILED(result)) {
        NET_LOG("VsoNet::getDefaultBridgedAdapter", "getDefaultBridgedAdapter(): Failed to detect default bridged adapter ");
        return result;
    }
    for (auto it = list.cbegin(); it != list.cend(); ++it) {
        // A card and its VLAN links can share a MAC, so the tag must agree too. The index is no
        // key here: the numbering may have shifted since the caller's list was made.
        if (it->vlan == chosen.vlan && std::memcmp(it->mac, chosen.mac, sizeof chosen.mac) == 0) {
            *position = it;
            return 0;
        }
    }
    NET_LOG("VsoNet::getDefaultBridgedAdapter",
            "Internal errorL getDefaultBridgedAdapter(): Passed list of adapters doesn't contain adaptersList.");
    return VSO_ERR_UNEXPECTED;
}

bool isAltTypeAdapter(const BindableAdapter& /*adapter*/) { return false; }

int getLastSysError() { return g_iLastSysError; }
void setLastSysError(int error) { g_iLastSysError = error; }

QString getSysErrorText()
{
    std::string text;
    if (platform::SystemMessageText(static_cast<uint32_t>(g_iLastSysError), &text))
        return QString::fromLocal8Bit(text.c_str()).left(512);
    return QStringLiteral("Unable to obtain system message text. Original error: %1").arg(g_iLastSysError);
}

VSO_RESULT getVsoAdapterIpAddress(int adapterNumber, uint32_t* address, uint32_t* mask)
{
    std::vector<platform::IpAdapterInfo> adapters;
    const uint32_t err = platform::GetAdaptersInfo(&adapters);
    if (err != 0) {
        platform::SetLastError(err);
        return VSO_NET_SYSTEM_ERROR;
    }
    const platform::IpAdapterInfo* entry = nullptr;
    const VSO_RESULT result = VsoNetInternal::findVsoAdapter(adapterNumber, adapters, &entry);
    if (VSO_FAILED(result))
        return result;
    *address = ParseIpv4(entry->IpAddressList.front().IpAddress);
    *mask = ParseIpv4(entry->IpAddressList.front().IpMask);
    return 0;
}

VSO_RESULT renewVsoAdapterIpAddress(int adapterNumber)
{
    std::vector<platform::IpAdapterInfo> adapters;
    uint32_t err = platform::GetAdaptersInfo(&adapters);
    if (err != 0) {
        platform::SetLastError(err);
        return VSO_NET_SYSTEM_ERROR;
    }
    const platform::IpAdapterInfo* entry = nullptr;
    const VSO_RESULT result = VsoNetInternal::findVsoAdapter(adapterNumber, adapters, &entry);
    if (VSO_FAILED(result))
        return result;
    std::vector<platform::IpAdapterIndexMap> map;
    if (platform::GetInterfaceInfo(&map) != 0)
        return VSO_NET_SYSTEM_ERROR;
    // Release and renew take a record of the interface map, not of the adapter list; the two are
    // joined by the interface index.
    auto it = std::find_if(map.begin(), map.end(), [&](const platform::IpAdapterIndexMap& m) { return m.Index == entry->Index; });
    if (it == map.end()) {
        platform::SetLastError(20);
        return VSO_NET_SYSTEM_ERROR;
    }
    // The old lease is given back before a new one is asked for. The 0 returned means that both
    // were requested, not that a lease was obtained.
    platform::IpReleaseAddress(*it);
    platform::IpRenewAddress(*it);
    return 0;
}

} // namespace VsoNet
