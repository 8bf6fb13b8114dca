// The platform's virtual adapters (enumeration library and installer) and its
// networking service (service manager and event-log source).
#include "VsoNetInternal.h"

#include "Logging.h"
#include "VessoraDirs.h"
#include "platform/lasterror/LastError.h"
#include "platform/netenum/NetEnum.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/scm/ServiceManager.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char* kCategory = "vso_net";
// Each message sent through this macro goes out at level DBG_FATAL under the category above; the
// first argument names the function, the rest is a printf format with its values.
#define NET_LOG(function, ...) VSO_LOG(kCategory, DBG_FATAL, function, __VA_ARGS__)

// HardwareId spells the same prefix out in its format string, so the two must change together;
// otherwise the adapters would be installed under one identifier and searched for under another.
constexpr const char* kHardwareIdPrefix = "*vsovnic";
constexpr const char* kInstallerName = "vso_net_inst";
constexpr const char* kDriverPackageName = "vso_vnic.inf";
// The exit code by which the installer reports failure. Signals cannot collide with it, because
// startProcess turns them into negative numbers.
constexpr int kInstallerFailure = 2;

// Serves as service name, display name, name of the event-log key and entry in the "Sources" list.
// After a change, a service or source registered under the old text is no longer found by the
// functions here.
constexpr const char* kServiceName = "Vessora Networking Service";
constexpr const char* kServiceDescription =
    "Provides the Host-Only and Shared types of networking for Vessora virtual machines. If this service is "
    "stopped, your virtual machines will fail to connect to the network if they are in the Host-Only or Shared "
    "networking modes.";
constexpr const char* kServiceProgram = "vso_naptd";
// Lies within 128 to 255, the range that the Windows service manager leaves to a service's own
// control codes.
constexpr uint32_t kNotifyControl = 129;
constexpr const char* kEventLogApplicationKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Builds the identifier for one adapter, for example "*vsovnic3" for 3. Bits outside
// kAdapterNumberMask are dropped first, so the marker of a virtual adapter cannot get into the
// text.
QString HardwareId(int adapterNumber)
{
    return QString::asprintf("*vsovnic%d", adapterNumber & static_cast<int>(VsoNet::kAdapterNumberMask));
}

// Lets callers pass either the bare adapter number or an index that carries kVirtualAdapterBit;
// the public functions below apply it before they compare or build anything.
int ClearMarker(int adapterNumber) { return adapterNumber & static_cast<int>(VsoNet::kAdapterNumberMask); }

// The texts of a zero-terminated list ended by an empty text, within `length`.
QStringList SplitIdList(const char16_t* ids, uint32_t length)
{
    QStringList out;
    uint32_t i = 0;
    // An empty text ends the list, so a list that begins with a zero gives no entries. The length
    // is tested before the character, which keeps the read in bounds when the final zero is
    // absent.
    while (i < length && ids[i] != 0) {
        const uint32_t start = i;
        while (i < length && ids[i] != 0)
            ++i;
        out.append(QString::fromUtf16(ids + start, static_cast<qsizetype>(i - start)));
        // Steps over the terminator. If the text ran up to the end of the data, i is now length +
        // 1, which still ends the outer loop because the test is "less than".
        ++i;
    }
    return out;
}

// The number after the identifier prefix, or -1 when the rest is not a number.
int NumberAfterPrefix(const QString& id)
{
    bool ok = false;
    const QString digits = id.mid(static_cast<qsizetype>(std::char_traits<char>::length(kHardwareIdPrefix)));
    // toInt alone would also accept a sign or surrounding blanks, so the characters are checked
    // one by one first.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= '0' && c <= '9'; }))
        return -1;
    const int n = digits.toInt(&ok);
    // A digit string too long for an int clears ok, and a number above the mask would lose bits in
    // HardwareId; both are answered with -1.
    return ok && n <= static_cast<int>(VsoNet::kAdapterNumberMask) ? n : -1;
}

// Owns the enumeration handle for one scope. The handle already stands on the first adapter when
// it is created, which is why the loops below are do-while loops that advance at the end.
class EnumGuard {
public:
    EnumGuard() : m_find(platform::FindFirstNetAdapter()) {}
    ~EnumGuard()
    {
        if (m_find)
            platform::FindCloseAdapter(m_find);
    }
    EnumGuard(const EnumGuard&) = delete;
    EnumGuard& operator=(const EnumGuard&) = delete;
    platform::NetAdapterFind* get() const { return m_find; }

private:
    platform::NetAdapterFind* m_find;
};

// Holds a text that the enumeration library hands out and frees it at the end of the scope.
// Declared inside the loop body, it is released before the next adapter, also on continue. Do not
// copy one: both copies would free the same text.
struct LocalText {
    char16_t* text = nullptr;
    uint32_t length = 0;
    ~LocalText() { platform::LocalFree(text); }
};

// Joins program and arguments with blanks for log messages only. The process itself gets its
// arguments as separate strings, so blanks inside an argument matter only to the reader of the
// log.
QString CommandText(const QString& program, const QStringList& args)
{
    QString text = program;
    for (const QString& a : args)
        text += QLatin1Char(' ') + a;
    return text;
}

// Dir + "/vso_net_inst"; empty when it is not there.
QString LocateInstaller(const QString& installerDir)
{
    const QString path = installerDir + QLatin1Char('/') + QLatin1String(kInstallerName);
    return QFileInfo(path).isFile() ? path : QString();
}

// ---- service manager guard ---------------------------------------------------

class ServiceManagerGuard {
public:
    ServiceManagerGuard() : m_scm(platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS)) {}
    ~ServiceManagerGuard()
    {
        if (m_scm) {
            // Guards the last error during the close, because a caller may still want the code of
            // the operation that came before.
            platform::LastErrorKeeper keep;
            platform::CloseServiceHandle(m_scm);
        }
    }
    ServiceManagerGuard(const ServiceManagerGuard&) = delete;
    ServiceManagerGuard& operator=(const ServiceManagerGuard&) = delete;
    bool IsOpen() const { return m_scm != nullptr; }

    // True when created, or when it exists already.
    bool Create(const std::string& programPath, const char* description)
    {
        platform::SC_HANDLE service = platform::CreateService(
            m_scm, kServiceName, kServiceName, platform::SERVICE_ALL_ACCESS, platform::SERVICE_WIN32_OWN_PROCESS,
            platform::SERVICE_AUTO_START, platform::SERVICE_ERROR_NORMAL, programPath.c_str(), nullptr, nullptr,
            nullptr, nullptr);
        // An existing service counts as success but is not altered: it keeps its program path and
        // description, even when programPath differs.
        if (!service)
            return platform::GetLastError() == platform::ERROR_SERVICE_EXISTS;
        if (description)
            platform::ChangeServiceDescription(service, description);
        Close(service);
        return true;
    }
    bool Delete()
    {
        platform::SC_HANDLE service = Open();
        if (!service)
            return false;
        bool ok = platform::DeleteService(service);
        // A service already marked for deletion is on its way out, so this counts as done, and the
        // error is cleared to match the answer.
        if (!ok && platform::GetLastError() == platform::ERROR_SERVICE_MARKED_FOR_DELETE) {
            platform::SetLastError(0);
            ok = true;
        }
        Close(service);
        return ok;
    }
    bool Start()
    {
        platform::SC_HANDLE service = Open();
        if (!service)
            return false;
        // A service that is already running is the state asked for, so that error counts as
        // success.
        const bool ok = platform::StartService(service, 0, nullptr) ||
                        platform::GetLastError() == platform::ERROR_SERVICE_ALREADY_RUNNING;
        Close(service);
        return ok;
    }
    bool Control(uint32_t code)
    {
        platform::SC_HANDLE service = Open();
        if (!service)
            return false;
        platform::SERVICE_STATUS status;
        const bool ok = platform::ControlService(service, code, &status);
        Close(service);
        return ok;
    }
    bool Stop() { return Control(platform::SERVICE_CONTROL_STOP); }
    bool Query(platform::SERVICE_STATUS* status)
    {
        platform::SC_HANDLE service = Open();
        if (!service)
            return false;
        const bool ok = platform::QueryServiceStatus(service, status);
        Close(service);
        return ok;
    }

private:
    platform::SC_HANDLE Open() { return platform::OpenService(m_scm, kServiceName, platform::SERVICE_ALL_ACCESS); }
    static void Close(platform::SC_HANDLE service)
    {
        // The operations above close the service before they return, so the error of a failed call
        // has to outlast this close.
        platform::LastErrorKeeper keep;
        platform::CloseServiceHandle(service);
    }

    platform::SC_HANDLE m_scm;
};

// Copies the last error into the module's own error value. Call it straight after the failing
// call, before logging or cleanup can replace the code.
void StoreSysError() { VsoNet::setLastSysError(static_cast<int>(platform::GetLastError())); }

// ---- event-log source ----------------------------------------------------------

// The texts of a multi-string value, up to its empty text or its end.
std::vector<std::string> SplitMultiString(const std::vector<uint8_t>& data)
{
    std::vector<std::string> texts;
    size_t i = 0;
    while (i < data.size() && data[i] != 0) {
        const size_t start = i;
        while (i < data.size() && data[i] != 0)
            ++i;
        texts.emplace_back(reinterpret_cast<const char*>(&data[start]), i - start);
        ++i;
    }
    return texts;
}

// The reverse of SplitMultiString: each text gets its zero and one more zero closes the list. With
// no texts the result is a single zero byte.
std::vector<uint8_t> JoinMultiString(const std::vector<std::string>& texts)
{
    std::vector<uint8_t> out;
    for (const std::string& t : texts) {
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// Reads the "Sources" value in two calls, first for the size and then for the data. The type is
// passed back so that the callers can write the changed list with the type it had. False means the
// callers leave the value alone.
bool ReadSources(platform::HKEY key, uint32_t* type, std::vector<uint8_t>* data)
{
    uint32_t size = 0;
    if (platform::RegQueryValueEx(key, "Sources", nullptr, type, nullptr, &size) != 0)
        return false;
    data->assign(size, 0);
    // An existing but empty value is a valid list without entries, so a source can still be added
    // to it.
    if (size == 0)
        return true;
    // The second call sets size to the bytes really delivered, and the buffer is cut to that, so
    // no filler zeros reach the splitting.
    return platform::RegQueryValueEx(key, "Sources", nullptr, type, data->data(), &size) == 0 &&
           (data->resize(size), true);
}

// Writes the source's own key first and then adds its name to the "Sources" list of the
// Application log. Failures are not reported, so the installation of the service does not depend
// on them.
void RegisterEventSource(const std::string& programPath)
{
    const std::string sourceKey = std::string(kEventLogApplicationKey) + "\\" + kServiceName;
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, nullptr, 0,
                                 platform::KEY_ALL_ACCESS, nullptr, &key, nullptr) == 0) {
        const uint32_t types = 7;
        // The + 1 counts the terminating zero, which belongs to the stored data of a registry
        // string.
        platform::RegSetValueEx(key, "EventMessageFile", 0, platform::REG_EXPAND_SZ,
                                reinterpret_cast<const uint8_t*>(programPath.c_str()),
                                static_cast<uint32_t>(programPath.size() + 1));
        platform::RegSetValueEx(key, "TypesSupported", 0, platform::REG_DWORD,
                                reinterpret_cast<const uint8_t*>(&types), sizeof types);
        platform::RegCloseKey(key);
    }
    platform::HKEY app = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kEventLogApplicationKey, 0, platform::KEY_ALL_ACCESS,
                               &app) != 0)
        return;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (ReadSources(app, &type, &data)) {
        std::vector<std::string> texts = SplitMultiString(data);
        // The name is added only when absent, so repeated installations do not pile up duplicates,
        // and the other sources keep their order.
        if (std::find(texts.begin(), texts.end(), kServiceName) == texts.end()) {
            texts.emplace_back(kServiceName);
            const std::vector<uint8_t> joined = JoinMultiString(texts);
            platform::RegSetValueEx(app, "Sources", 0, type, joined.data(), static_cast<uint32_t>(joined.size()));
        }
    }
    platform::RegCloseKey(app);
}

// Undoes both parts of RegisterEventSource. A key that cannot be deleted does not stop the cleanup
// of the list.
void RemoveEventSource()
{
    const std::string sourceKey = std::string(kEventLogApplicationKey) + "\\" + kServiceName;
    platform::RegDeleteKey(platform::HKEY_LOCAL_MACHINE, sourceKey.c_str());
    platform::HKEY app = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kEventLogApplicationKey, 0, platform::KEY_ALL_ACCESS,
                               &app) != 0)
        return;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (ReadSources(app, &type, &data)) {
        std::vector<std::string> texts = SplitMultiString(data);
        const auto kept = std::remove(texts.begin(), texts.end(), kServiceName);
        // The list is written back only if the name was in it; std::remove takes out every
        // occurrence, so duplicates disappear together.
        if (kept != texts.end()) {
            texts.erase(kept, texts.end());
            const std::vector<uint8_t> joined = JoinMultiString(texts);
            platform::RegSetValueEx(app, "Sources", 0, type, joined.data(), static_cast<uint32_t>(joined.size()));
        }
    }
    platform::RegCloseKey(app);
}

} // namespace

// Runs a program and waits up to timeoutMs for it. A return of 0 says only that the program ended;
// how it ended is in *exitCode, which stays unset on the error returns. A null userToken means the
// caller's own identity.
VSO_RESULT startProcess(const QString& program, const QStringList& args, const uid_t* userToken, int* exitCode,
                        int timeoutMs)
{
    const QString command = CommandText(program, args);
    // No impersonation here: a token can only name the caller.
    if (userToken && *userToken != ::geteuid()) {
        platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
        VsoNet::setLastSysError(static_cast<int>(platform::GetLastError()));
        NET_LOG("startProcess", "Failed to execute %s: error %x\n", qPrintable(command), VsoNet::getLastSysError());
        return VSO_NET_SYSTEM_ERROR;
    }
    const std::string path = program.toStdString();
    // The first entry is the program path itself, as a program expects in argv[0]; the arguments
    // follow unsplit.
    std::vector<std::string> argv = {path};
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    platform::ProcessResult result;
    // Only a program that never started is a system error here. If RunProcess fails after the
    // start, the test of finished below decides.
    if (!platform::RunProcess(path, argv, timeoutMs, &result) && !result.started) {
        VsoNet::setLastSysError(static_cast<int>(platform::GetLastError()));
        NET_LOG("startProcess", "Failed to execute %s: error %x\n", qPrintable(command), VsoNet::getLastSysError());
        return VSO_NET_SYSTEM_ERROR;
    }
    // Reached with a started program that did not end in time, which gets its own code so that
    // callers can tell it from a failed start.
    if (!result.finished) {
        NET_LOG("startProcess", "Timeout waiting while command %s is completed.\n", qPrintable(command));
        return VSO_NET_INSTALL_TIMEOUT;
    }
    *exitCode = result.termSignal != 0 ? -result.termSignal : result.exitCode;
    return 0;
}

namespace VsoNet {

// Fills the list with the adapters whose hardware identifiers carry the prefix, whether enabled or
// not. The list is cleared first, so it is empty after a failure. Installation relies on this to
// look up the new adapter.
VSO_RESULT makeVsoAdaptersList(QList<BindableAdapter>* list)
{
    list->clear();
    EnumGuard find;
    if (!find.get()) {
        StoreSysError();
        NET_LOG("VsoNet::makeVsoAdaptersList", "[VsoNet]  Error creating list of Vessora Adapters: %d", getLastSysError());
        return VSO_NET_SYSTEM_ERROR;
    }
    do {
        LocalText ids;
        // In a do-while loop, continue jumps to the condition, so an adapter without identifiers
        // is skipped and the search still advances.
        if (!platform::GetAdapterHardwareIds(find.get(), &ids.text, &ids.length) || !ids.text)
            continue;
        LocalText description;
        platform::GetAdapterDescription(find.get(), &description.text, &description.length);
        const QStringList idList = SplitIdList(ids.text, ids.length);
        auto match = std::find_if(idList.begin(), idList.end(), [](const QString& id) {
            return id.startsWith(QLatin1String(kHardwareIdPrefix), Qt::CaseInsensitive);
        });
        if (match == idList.end())
            continue;
        // The starting value makes an adapter count as enabled if the query below does not fill
        // the variable in.
        int enabled = 1;
        platform::AdapterIsEnabled(find.get(), &enabled);
        char16_t name[platform::kNetAdapterNameChars] = {};
        // The pointer from utf16() stays valid because match points into idList, which lives until
        // the end of this pass.
        const bool named = platform::HrGetNetAdapterName(reinterpret_cast<const char16_t*>(match->utf16()), 0, name) >= 0;

        BindableAdapter adapter;
        adapter.name = named ? QString::fromUtf16(name) : QStringLiteral("error");
        adapter.description = description.text ? QString::fromUtf16(description.text) : QStringLiteral("error");
        // The whole number after the prefix: "*vsovnic12" is adapter 12, not 2.
        const int n = NumberAfterPrefix(*match);
        // An adapter whose number cannot be read stays in the list with index -1. Otherwise the
        // marker bit is added, the same form that installVsoAdapter searches for.
        adapter.index = n < 0 ? -1 : static_cast<int32_t>(static_cast<uint32_t>(n) | kVirtualAdapterBit);
        adapter.isVirtual = true;
        adapter.id = QStringLiteral("{does-not-matter}");
        adapter.vlan = -1;
        adapter.enabled = enabled != 0;
        list->append(adapter);
    } while (platform::FindNextAdapter(find.get()));
    // The sort is stable, so adapters that compare equal keep the order in which they were
    // enumerated.
    std::stable_sort(list->begin(), list->end());
    return 0;
}

// Searches for the adapter by its full identifier and switches it only if its state differs from
// the wanted one. An adapter already in that state gives 0 without a call to the driver side.
VSO_RESULT enableVsoAdapter(int adapterNumber, bool enable)
{
    const int n = ClearMarker(adapterNumber);
    const QString wanted = HardwareId(n);
    uint32_t error = 0;
    bool found = false;
    {
        EnumGuard find;
        if (!find.get()) {
            StoreSysError();
            NET_LOG("VsoNet::enableVsoAdapter", "[VsoNet] Error enabling adapter: search failed %d", getLastSysError());
            return VSO_NET_SYSTEM_ERROR;
        }
        do {
            LocalText ids;
            if (!platform::GetAdapterHardwareIds(find.get(), &ids.text, &ids.length) || !ids.text)
                continue;
            const QStringList idList = SplitIdList(ids.text, ids.length);
            // Compares whole identifiers, not prefixes: a search for "*vsovnic1" does not stop at
            // "*vsovnic12".
            if (!idList.contains(wanted, Qt::CaseInsensitive))
                continue;
            found = true;
            int enabled = 1;
            platform::AdapterIsEnabled(find.get(), &enabled);
            if ((enabled != 0) != enable && !platform::EnableAdapter(find.get(), enable ? 1 : 0)) {
                StoreSysError();
                // Kept in a local variable because closing the enumeration at the end of this
                // block may change the last error.
                error = platform::GetLastError();
                NET_LOG("VsoNet::enableVsoAdapter", "[VsoNet] Error enabling adapter: %d", getLastSysError());
            }
            break;
        } while (platform::FindNextAdapter(find.get()));
    }
    // Set only after the guard has closed its handle. On success, and when the adapter was not
    // found, both error values become 0, so no code from an earlier call is left behind.
    platform::SetLastError(error);
    setLastSysError(static_cast<int>(error));
    if (!found) {
        NET_LOG("VsoNet::enableVsoAdapter", "[VsoNet] Error enabling adapter: Adapter %d is not installed", n);
        return VSO_NET_ADAPTER_NOT_EXIST;
    }
    return error == 0 ? 0 : VSO_NET_SYSTEM_ERROR;
}

VSO_RESULT renameVsoAdapter(int adapterNumber, const QString& newName)
{
    const int n = ClearMarker(adapterNumber);
    // The temporary string from HardwareId lives until the end of this full expression, so its
    // pointer is valid during the call. Do not move the pointer into a variable of its own.
    const int32_t hr = platform::HrStoreNetAdapterName(reinterpret_cast<const char16_t*>(HardwareId(n).utf16()), 0, reinterpret_cast<const char16_t*>(newName.utf16()));
    // Any result other than 0 counts as a failure here, positive ones included. The code goes to
    // the log only; the stored system error is not changed.
    if (hr != 0) {
        NET_LOG("VsoNet::renameVsoAdapter", "Failed to change name of the adapter %d: error 0x%x", n,
                static_cast<unsigned>(hr));
        return VSO_NET_RENAME_FAILED;
    }
    return 0;
}

// Runs the installer for one adapter and then confirms the result by listing the adapters.
// *adapter is written only when the function returns 0. Through startProcess, a userToken other
// than the caller's effective user is refused.
VSO_RESULT installVsoAdapter(const uid_t* userToken, const QString& installerDir, int adapterNumber,
                             const QString& furtherArgument, BindableAdapter* adapter)
{
    const int n = ClearMarker(adapterNumber);
    const QString installer = LocateInstaller(installerDir);
    if (installer.isEmpty())
        return VSO_ERR_INSTALLATION_PROBLEM;
    const QStringList args = {QStringLiteral("-InstallNet"), installerDir + QLatin1Char('/') + QLatin1String(kDriverPackageName),
                              HardwareId(n), furtherArgument};
    int exitCode = 0;
    const VSO_RESULT result = startProcess(installer, args, userToken, &exitCode);
    if (VSO_FAILED(result))
        return result;
    // A crashed or killed installer has not done its work either.
    if (exitCode == kInstallerFailure || exitCode < 0) {
        NET_LOG("VsoNet::installVsoAdapter", "vso_net_install returned FAILURE while installing net adapter");
        return VSO_NET_INSTALL_FAILED;
    }
    QList<BindableAdapter> adapters;
    // The result needs no check: a failed listing leaves the list empty, and the search below then
    // reports the adapter as missing.
    makeVsoAdaptersList(&adapters);
    const int32_t wanted = static_cast<int32_t>(static_cast<uint32_t>(n) | kVirtualAdapterBit);
    auto it = std::find_if(adapters.cbegin(), adapters.cend(), [&](const BindableAdapter& a) { return a.index == wanted; });
    if (it == adapters.cend()) {
        NET_LOG("VsoNet::installVsoAdapter", "[VsoNet] Adapter %d is not present after its installation", n);
        return VSO_NET_ADAPTER_NOT_EXIST;
    }
    *adapter = *it;
    return 0;
}

VSO_RESULT uninstallVsoAdapter(const QString& installerDir, int adapterNumber)
{
    const int n = ClearMarker(adapterNumber);
    const QString installer = LocateInstaller(installerDir);
    if (installer.isEmpty())
        return VSO_ERR_INSTALLATION_PROBLEM;
    int exitCode = 0;
    const VSO_RESULT result = startProcess(installer, {QStringLiteral("-RemoveNet"), HardwareId(n)}, nullptr, &exitCode);
    if (VSO_FAILED(result))
        return result;
    if (exitCode == kInstallerFailure || exitCode < 0) {
        NET_LOG("VsoNet::uninstallVsoAdapter", "vso_net_install returned FAILURE while uninstalling net adapter");
        return VSO_NET_UNINSTALL_FAILED;
    }
    return 0;
}

// Takes address and mask in host byte order, finds the adapter in the driver's list and sets the
// address only if it differs from the present one.
VSO_RESULT setVsoAdapterIpAddress(int adapterNumber, uint32_t address, uint32_t mask)
{
    QList<EthIface> ifaces;
    if (!makeEthIfacesList(&ifaces)) {
        StoreSysError();
        NET_LOG("VsoNet::setVsoAdapterIpAddress", "[setVsoAdapterIpAddress]  makeEthIfacesList returned error: %d",
                getLastSysError());
        return VSO_NET_ETHLIST_CREATE_ERROR;
    }
    const int n = ClearMarker(adapterNumber);
    auto iface = std::find_if(ifaces.cbegin(), ifaces.cend(), [&](const EthIface& e) {
        const auto index = static_cast<uint32_t>(e.index);
        // The marker bit is required because a physical interface may have the same low bits in
        // its index. The length test ensures that something remains after the first 8 characters
        // are cut off below.
        return (index & kVirtualAdapterBit) != 0 && static_cast<int>(index & kAdapterNumberMask) == n && e.id.size() > 8;
    });
    if (iface == ifaces.cend()) {
        NET_LOG("VsoNet::setVsoAdapterIpAddress", "[setVsoAdapterIpAddress] Adapter %x was not found", adapterNumber);
        return VSO_ERR_FAILURE;
    }
    const std::string adapterName = iface->id.mid(8).toLocal8Bit().toStdString();
    uint32_t currentAddress = 0, currentMask = 0;
    // If the current address cannot be read, the comparison is skipped and the address is set
    // anyway.
    if (VSO_SUCCEEDED(getVsoAdapterIpAddress(n, &currentAddress, &currentMask)) && currentAddress == address &&
        currentMask == mask)
        return 0;
    // The conversion to network byte order happens only here. The error comes back as the return
    // value, not as the last error, and is therefore stored directly.
    const uint32_t err = platform::SetAdapterIpAddress(adapterName, 0, htonl(address), htonl(mask), 0);
    if (err != 0) {
        setLastSysError(static_cast<int>(err));
        NET_LOG("VsoNet::setVsoAdapterIpAddress", "[setVsoAdapterIpAddress] Failed to setup ip addres: error 0x%08x.", err);
        return VSO_NET_SYSTEM_ERROR;
    }
    return 0;
}

void getDefaultVsoAdapterAddress(int adapterNumber, uint32_t* first, uint32_t* last, uint32_t* mask)
{
    const auto n = static_cast<uint32_t>(ClearMarker(adapterNumber));
    const unsigned mode = VessoraDirs::getAppExecuteMode();
    const bool macLike = mode == VAM_STATION_MAC || mode == VAM_STATION_STM;
    *mask = 0xFFFFFF00u;
    uint32_t subnet = 0x0A258200u + n * 256;  // 10.37.130.0 + n * 256
    // Two modes have their own networks for adapters 0 and 1. From adapter 2 on, the general
    // formula holds in every mode.
    if (macLike && n == 0)
        subnet = 0x0AD33700u;  // 10.211.55.0
    else if (macLike && n == 1)
        subnet = 0x0A258100u;  // 10.37.129.0
    *first = subnet + 1;
    *last = (subnet | ~*mask) - 1;
}

// ---- the networking service ------------------------------------------------------

VSO_RESULT installVsoService(const QString& directory)
{
    ServiceManagerGuard scm;
    if (!scm.IsOpen()) {
        StoreSysError();
        NET_LOG("VsoNet::installVsoService", "[VsoNet] Error Installing Service: ServiceManager open failed: %d",
                getLastSysError());
        return VSO_NET_WINSCM_OPEN_ERROR;
    }
    // One path, never split on blanks: the service manager stores it quoted.
    const std::string program = (directory + QLatin1Char('/') + QLatin1String(kServiceProgram)).toStdString();
    if (!scm.Create(program, kServiceDescription)) {
        StoreSysError();
        NET_LOG("VsoNet::installVsoService", "Error Installing Vessora Networking service: %d", getLastSysError());
        return VSO_NET_SYSTEM_ERROR;
    }
    // The event source is registered before the start, so it is in place when the service begins
    // to run. This also happens for a service that existed already. The outcome of the start does
    // not change the answer.
    RegisterEventSource(program);
    scm.Start();
    return 0;
}

VSO_RESULT uninstallVsoService()
{
    ServiceManagerGuard scm;
    if (!scm.IsOpen()) {
        StoreSysError();
        NET_LOG("VsoNet::uninstallVsoService", "[VsoNet] Error uninstalling Service: ServiceManager open failed: %d",
                getLastSysError());
        return VSO_NET_WINSCM_OPEN_ERROR;
    }
    // Stops the service before its source and its entry are removed. None of the three results is
    // examined, so uninstalling a service that is not there also gives 0.
    scm.Stop();
    RemoveEventSource();
    scm.Delete();
    return 0;
}

// Maps the service manager's states to three. A failed query is reported as kServiceNotAvailable
// with return value 0; only a service manager that cannot be opened is an error.
VSO_RESULT getVsoNetServiceStatus(int* state)
{
    ServiceManagerGuard scm;
    if (!scm.IsOpen()) {
        StoreSysError();
        NET_LOG("VsoNet::getVsoNetServiceStatus", "[VsoNet] Error obtaining service status: ServiceManager open failed: %d",
                getLastSysError());
        return VSO_NET_WINSCM_OPEN_ERROR;
    }
    platform::SERVICE_STATUS status;
    // A service still starting counts as running, so it is not started a second time. The
    // remaining states, such as paused or stopping, count as stopped.
    if (!scm.Query(&status))
        *state = kServiceNotAvailable;
    else if (status.dwCurrentState == platform::SERVICE_RUNNING || status.dwCurrentState == platform::SERVICE_START_PENDING)
        *state = kServiceRunning;
    else
        *state = kServiceStopped;
    return 0;
}

// Brings the service to the requested state. The state is queried before the operation is looked
// at, so a service manager error takes precedence over an unknown operation.
VSO_RESULT startVsoNetService(const QString& directory, int operation)
{
    ServiceManagerGuard scm;
    if (!scm.IsOpen()) {
        StoreSysError();
        NET_LOG("VsoNet::startVsoNetService", "[VsoNet] Error starting Service: ServiceManager open failed: %d",
                getLastSysError());
        return VSO_NET_WINSCM_OPEN_ERROR;
    }
    int state = kServiceNotAvailable;
    const VSO_RESULT result = getVsoNetServiceStatus(&state);
    if (VSO_FAILED(result))
        return result;
    switch (operation) {
    case kServiceStart:
        // A running service needs nothing. A missing one is installed, and installVsoService
        // starts it as well, so no separate start follows.
        if (state == kServiceStopped)
            scm.Start();
        else if (state == kServiceNotAvailable)
            return installVsoService(directory);
        return 0;
    case kServiceStop:
        if (state != kServiceNotAvailable)
            scm.Stop();
        return 0;
    default:
        StoreSysError();
        NET_LOG("VsoNet::startVsoNetService", "Vessora Networking service: unknown operation requested: %d", operation);
        return VSO_NET_SRV_NOTIFY_ERROR;
    }
}

// Sends the notify code to a running service. A service that is not running cannot receive it and
// is started instead, or installed first if it is missing; no code is sent in that case.
VSO_RESULT notifyVsoNetService(const QString& directory)
{
    ServiceManagerGuard scm;
    if (!scm.IsOpen()) {
        StoreSysError();
        NET_LOG("VsoNet::notifyVsoNetService", "[VsoNet] Error notifying Service: ServiceManager open failed: %d",
                getLastSysError());
        return VSO_NET_WINSCM_OPEN_ERROR;
    }
    int state = kServiceNotAvailable;
    const VSO_RESULT result = getVsoNetServiceStatus(&state);
    if (VSO_FAILED(result))
        return result;
    if (state != kServiceRunning)
        return startVsoNetService(directory, kServiceStart);
    if (!scm.Control(kNotifyControl)) {
        StoreSysError();
        return VSO_NET_SYSTEM_ERROR;
    }
    return 0;
}

} // namespace VsoNet
