/*
 * Lists the network links over route netlink and lets callers walk, describe, switch and rename
 * them. FindFirstNetAdapter has Snapshot copy the links into a NetAdapterFind; the per-adapter
 * calls reach the entry at its position through Current, FindNextAdapter moves that position on,
 * and FindCloseAdapter deletes the whole. The two Hr calls use no such handle: they take a fresh
 * snapshot and search it by hardware identifier. Changes open their own netlink socket and address
 * the link by its index. Netlink errors become Win32 codes, handed out as the last error or inside
 * an HRESULT.
 */
#include "platform/netenum/NetEnum.h"

#include "platform/lasterror/LastError.h"
#include "platform/netlinks/HostLinks.h"

#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct platform::NetAdapterFind {
    struct Adapter {
        int ifindex = 0;
        std::string name;
        std::string alias;
        bool up = false;
        int platformNumber = -1;  // n for the platform's adapter "vsonic<n>"
    };
    std::vector<Adapter> adapters;
    // Index of the current adapter. It starts on the first one, so callers read that before
    // calling FindNextAdapter.
    size_t position = 0;
};

namespace platform {

namespace {

constexpr int32_t kHresultNotFound = static_cast<int32_t>(0x80070490u);
constexpr int32_t kHresultTooLong = static_cast<int32_t>(0x8007007Au);
constexpr size_t kMaxAliasBytes = 256;  // IFALIASZ of the kernel

// Puts the low 16 bits of the code under 0x8007: ERROR_ACCESS_DENIED (5) gives 0x80070005,
// negative as int32_t. A code of 0 would still come out as a failure.
int32_t HresultFromWin32(uint32_t code) { return static_cast<int32_t>(0x80070000u | (code & 0xFFFFu)); }

struct SockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
// For links from rtnl_link_alloc, whose reference the holder must drop. Links inside a cache
// belong to the cache and must not be put here.
struct LinkDeleter {
    void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;

// Takes libnl errors with either sign, since the library returns them negated.
uint32_t Win32FromNl(int nlError)
{
    switch (nlError < 0 ? -nlError : nlError) {
    case NLE_PERM:
        return ERROR_ACCESS_DENIED;
    case NLE_NODEV:
    case NLE_OBJ_NOTFOUND:
        return ERROR_NOT_FOUND;
    case NLE_INVAL:
    case NLE_RANGE:
        return ERROR_INVALID_PARAMETER;
    case NLE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// On failure the result is null and *err holds a negative libnl code; callers test the socket and
// pass *err to Win32FromNl.
Sock Connect(int* err)
{
    Sock sock(nl_socket_alloc());
    if (!sock) {
        *err = -NLE_NOMEM;
        return nullptr;
    }
    *err = nl_connect(sock.get(), NETLINK_ROUTE);
    return *err < 0 ? nullptr : std::move(sock);
}

bool Snapshot(std::vector<NetAdapterFind::Adapter>* out)
{
    int err = 0;
    Sock sock = Connect(&err);
    nl_cache* raw = nullptr;
    // A null socket skips the second call, so err still holds the code from Connect.
    if (!sock || (err = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw)) < 0) {
        SetLastError(Win32FromNl(err));
        return false;
    }
    std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
    // The objects stay owned by the cache, which is freed on return; hence every text is copied
    // into the Adapter.
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        NetAdapterFind::Adapter a;
        a.ifindex = rtnl_link_get_ifindex(link);
        a.name = rtnl_link_get_name(link) ? rtnl_link_get_name(link) : "";
        a.alias = rtnl_link_get_ifalias(link) ? rtnl_link_get_ifalias(link) : "";
        a.up = (rtnl_link_get_flags(link) & IFF_UP) != 0;
        // The kind can be null. Only tun/tap links are asked for a platform number, so a link of
        // another kind with such a name keeps -1 and gets a "net\" identifier.
        const char* kind = rtnl_link_get_type(link);
        if (kind && std::strcmp(kind, "tun") == 0)
            a.platformNumber = PlatformAdapterNumber(a.name);
        out->push_back(std::move(a));
    }
    return true;
}

std::u16string Widen(const std::string& s) { return Utf16FromUtf8(s); }

std::string Narrow(const char16_t* s) { return Utf8FromUtf16(s); }

std::u16string HardwareId(const NetAdapterFind::Adapter& a)
{
    if (a.platformNumber >= 0)
        return u"*vsovnic" + Widen(std::to_string(a.platformNumber));
    return u"net\\" + Widen(a.name);
}

// Folds only A to Z, so the result does not depend on the locale.
bool EqualsNoCase(const std::u16string& a, const char16_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char16_t>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char16_t>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    // Both texts must end together; otherwise "*vsovnic1" would match "*vsovnic12".
    return i == a.size() && b[i] == 0;
}

// The copy comes from malloc because LocalFree uses free, and it outlives the enumeration. The
// length counts the final zero: "eth0" gives 5.
char16_t* CopyOut(const std::u16string& text, uint32_t* length)
{
    auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (!out)
        return nullptr;
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    out[text.size()] = 0;
    if (length)
        *length = static_cast<uint32_t>(text.size() + 1);
    return out;
}

// The pointer leads into the enumeration's own vector, so it is valid only until FindCloseAdapter.
const NetAdapterFind::Adapter* Current(const NetAdapterFind* find)
{
    if (!find || find->position >= find->adapters.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &find->adapters[find->position];
}

bool FindByHardwareId(const char16_t* hardwareId, NetAdapterFind::Adapter* out)
{
    std::vector<NetAdapterFind::Adapter> adapters;
    if (!hardwareId || !Snapshot(&adapters))
        return false;
    for (const auto& a : adapters) {
        if (EqualsNoCase(HardwareId(a), hardwareId)) {
            *out = a;
            return true;
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return false;
}

} // namespace

NetAdapterFind* FindFirstNetAdapter()
{
    auto find = std::make_unique<NetAdapterFind>();
    if (!Snapshot(&find->adapters))
        return nullptr;
    return find.release();  // with no adapter at all, the per-adapter calls fail
}

int FindNextAdapter(NetAdapterFind* find)
{
    // Adding 1 to the position, not subtracting 1 from the size, keeps an empty list from wrapping
    // around. At the end the position stays on the last adapter.
    if (!find || find->position + 1 >= find->adapters.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return 0;
    }
    ++find->position;
    return 1;
}

void FindCloseAdapter(NetAdapterFind* find) { delete find; }

int GetAdapterHardwareIds(NetAdapterFind* find, char16_t** ids, uint32_t* length)
{
    const NetAdapterFind::Adapter* a = Current(find);
    if (!a || !ids)
        return 0;
    std::u16string list = HardwareId(*a);
    // For "net\eth0" the list is 8 characters plus this zero, and CopyOut makes the length 10.
    list.push_back(0);  // CopyOut adds the zero of the final empty text
    *ids = CopyOut(list, length);
    return *ids ? 1 : 0;
}

int GetAdapterDescription(NetAdapterFind* find, char16_t** text, uint32_t* length)
{
    const NetAdapterFind::Adapter* a = Current(find);
    if (!text)
        return 0;
    *text = nullptr;
    // Both outputs are cleared before the adapter is checked, so a failed call leaves null and 0
    // behind.
    if (length)
        *length = 0;
    if (!a)
        return 0;
    *text = CopyOut(Widen(a->name), length);
    return *text ? 1 : 0;
}

int AdapterIsEnabled(NetAdapterFind* find, int* enabled)
{
    const NetAdapterFind::Adapter* a = Current(find);
    if (!a || !enabled)
        return 0;
    *enabled = a->up ? 1 : 0;
    return 1;
}

int EnableAdapter(NetAdapterFind* find, int enable)
{
    const NetAdapterFind::Adapter* a = Current(find);
    if (!a)
        return 0;
    int err = 0;
    Sock sock = Connect(&err);
    std::unique_ptr<rtnl_link, LinkDeleter> orig(rtnl_link_alloc());
    std::unique_ptr<rtnl_link, LinkDeleter> change(rtnl_link_alloc());
    if (!sock || !orig || !change) {
        // With a working connection err is 0, so the failure must be an allocation.
        SetLastError(Win32FromNl(err ? err : -NLE_NOMEM));
        return 0;
    }
    // One object names the link by index, the other carries only what is to change; the flag calls
    // mark IFF_UP alone, leaving the other flags as they are.
    rtnl_link_set_ifindex(orig.get(), a->ifindex);
    if (enable)
        rtnl_link_set_flags(change.get(), IFF_UP);
    else
        rtnl_link_unset_flags(change.get(), IFF_UP);
    if ((err = rtnl_link_change(sock.get(), orig.get(), change.get(), 0)) < 0) {
        SetLastError(Win32FromNl(err));
        return 0;
    }
    // Keeps the snapshot in step, so AdapterIsEnabled on the same enumeration reports the new
    // state.
    find->adapters[find->position].up = enable != 0;
    return 1;
}

int32_t HrGetNetAdapterName(const char16_t* hardwareId, int /*netClass*/, char16_t* name)
{
    NetAdapterFind::Adapter a;
    if (!FindByHardwareId(hardwareId, &a))
        return GetLastError() == ERROR_NOT_FOUND ? kHresultNotFound : HresultFromWin32(GetLastError());
    const std::u16string text = Widen(a.alias.empty() ? a.name : a.alias);
    // The zero needs a place too, so at most 127 UTF-16 units fit.
    if (!name || text.size() >= static_cast<size_t>(kNetAdapterNameChars))
        return kHresultTooLong;
    std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return 0;
}

int32_t HrStoreNetAdapterName(const char16_t* hardwareId, int /*netClass*/, const char16_t* newName)
{
    if (!newName)
        return HresultFromWin32(ERROR_INVALID_PARAMETER);
    NetAdapterFind::Adapter a;
    if (!FindByHardwareId(hardwareId, &a))
        return GetLastError() == ERROR_NOT_FOUND ? kHresultNotFound : HresultFromWin32(GetLastError());
    const std::string alias = Narrow(newName);
    // The limit applies to UTF-8 bytes, not characters: 255 bytes pass, so 127 two-byte letters
    // fit but 128 do not.
    if (alias.size() >= kMaxAliasBytes)
        return kHresultTooLong;
    int err = 0;
    Sock sock = Connect(&err);
    std::unique_ptr<rtnl_link, LinkDeleter> orig(rtnl_link_alloc());
    std::unique_ptr<rtnl_link, LinkDeleter> change(rtnl_link_alloc());
    if (!sock || !orig || !change)
        return HresultFromWin32(Win32FromNl(err ? err : -NLE_NOMEM));
    rtnl_link_set_ifindex(orig.get(), a.ifindex);
    rtnl_link_set_ifalias(change.get(), alias.c_str());
    if ((err = rtnl_link_change(sock.get(), orig.get(), change.get(), 0)) < 0)
        return HresultFromWin32(Win32FromNl(err));
    return 0;
}

void LocalFree(void* memory) { std::free(memory); }

} // namespace platform
