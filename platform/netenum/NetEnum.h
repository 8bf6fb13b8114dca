#pragma once
// Stand-in for the platform's adapter enumeration library, over netlink.
// Every link of the current network namespace is an adapter. The platform's own
// adapters are the tap links "vsonic<n>": their hardware identifier is
// "*vsovnic<n>", their connection name the link's alias. Other links carry the
// identifier "net\<kernel name>". The description is the kernel name; enabled
// means the link is up. Texts are UTF-16; the enumeration is a snapshot taken
// when it starts.
#include <cstdint>

namespace platform {

struct NetAdapterFind;

// Null on failure with the last error set.
NetAdapterFind* FindFirstNetAdapter();
// 0 when there is no further adapter.
int FindNextAdapter(NetAdapterFind* find);
void FindCloseAdapter(NetAdapterFind* find);

// Nonzero on success. `*ids` gets zero-terminated texts ended by an empty text,
// `*length` their count of characters including all zeros; free with LocalFree.
int GetAdapterHardwareIds(NetAdapterFind* find, char16_t** ids, uint32_t* length);
// The description, or a null pointer (and 0) when there is none; free with LocalFree.
int GetAdapterDescription(NetAdapterFind* find, char16_t** text, uint32_t* length);
// Writes 1 or 0 when the adapter's state is known; leaves `*enabled` alone otherwise.
int AdapterIsEnabled(NetAdapterFind* find, int* enabled);
// Brings the link up (1) or down (0); 0 on failure with the last error set.
int EnableAdapter(NetAdapterFind* find, int enable);

inline constexpr int kNetAdapterNameChars = 128;
// The connection name of the adapter whose hardware identifier equals `hardwareId`
// (ignoring ASCII case) into `name` (kNetAdapterNameChars characters with the
// zero). Negative HRESULT on failure: 0x80070490 no such adapter, 0x8007007A a
// name that does not fit.
int32_t HrGetNetAdapterName(const char16_t* hardwareId, int netClass, char16_t* name);
// Sets the link's alias; 0 on success, else a negative HRESULT (0x80070005 without
// the right to change links).
int32_t HrStoreNetAdapterName(const char16_t* hardwareId, int netClass, const char16_t* newName);

// Frees what the calls above handed out.
void LocalFree(void* memory);

} // namespace platform
