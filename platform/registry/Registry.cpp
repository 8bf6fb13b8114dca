/*
 * Implements the handle-based registry calls on top of hive files. A handle carries only a
 * location and access rights, held in one process-wide table behind a mutex; key contents are not
 * cached, so calls see the hive as it is on disk at that moment. A typical call resolves the
 * handle to a copied location, tests the rights, then passes a lambda to ReadAt or UpdateAt, which
 * runs it on the loaded key. Opening and creating add a handle to the table and RegCloseKey takes
 * it out, while the predefined roots never enter it.
 */
#include "platform/registry/Registry.h"

#include "platform/lasterror/LastError.h"
#include "platform/registry/Hive.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {

using registry_detail::Location;

// An opened key. The predefined handles are never read: they are told apart by address.
struct RegistryHandle {
    // A path, not a link to a loaded key. If the key is deleted and created again at the same
    // path, an old handle reaches the new one.
    Location loc;
    // The rights asked for at open or create, stored as given; later calls test them through
    // Allows.
    REGSAM access = 0;
};

namespace registry_detail {
RegistryHandle predefinedClassesRoot;
RegistryHandle predefinedCurrentUser;
RegistryHandle predefinedLocalMachine;
} // namespace registry_detail

namespace {

// Owns the opened handles; `lock` must be held for any use of `open`.
struct HandleTable {
    std::mutex lock;
    // Keyed by address, so a lookup compares the caller's pointer without reading through it. A
    // closed or unknown handle is therefore just not found.
    std::unordered_map<const RegistryHandle*, std::unique_ptr<RegistryHandle>> open;
};

HandleTable& Handles()
{
    static HandleTable table;
    return table;
}

// Leaves `*root` untouched when it answers false, which tells the caller to look in the handle
// table instead.
bool PredefinedRoot(HKEY key, RegistryRoot* root)
{
    if (key == HKEY_LOCAL_MACHINE)
        *root = RegistryRoot::LocalMachine;
    else if (key == HKEY_CURRENT_USER)
        *root = RegistryRoot::CurrentUser;
    else if (key == HKEY_CLASSES_ROOT)
        *root = RegistryRoot::ClassesRoot;
    else
        return false;
    return true;
}

// What a handle stands for: its key, its access and the answer when that key is gone.
struct Resolved {
    Location loc;
    // The defaults here describe a predefined root; Resolve replaces them for an opened handle.
    REGSAM access = KEY_ALL_ACCESS;
    uint32_t missingKey = ERROR_FILE_NOT_FOUND;
};

// Fills `out` with copies, so the caller works without the table lock and another thread may close
// the handle meanwhile.
uint32_t Resolve(HKEY key, Resolved* out)
{
    RegistryRoot root;
    if (PredefinedRoot(key, &root)) {
        // The folders are taken from the environment on every call, as a fresh
        // process would see them.
        *out = Resolved();
        return RegistryStore().Locate(root, "", &out->loc);
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open.find(key);
    if (it == table.open.end())
        return ERROR_INVALID_HANDLE;
    out->loc = it->second->loc;
    out->access = it->second->access;
    // An opened key existed when its handle was made, so its absence now means it was deleted
    // since.
    out->missingKey = ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

HKEY NewHandle(Location loc, REGSAM access)
{
    auto handle = std::make_unique<RegistryHandle>();
    handle->loc = std::move(loc);
    handle->access = access;
    // Taken before the move below, which leaves `handle` null.
    HKEY raw = handle.get();
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    table.open.emplace(raw, std::move(handle));
    return raw;
}

// Every bit of `needed` must be granted: access 0b01 does not satisfy needed 0b11.
bool Allows(const Resolved& r, REGSAM needed) { return (r.access & needed) == needed; }

// Copies `text` and its NUL when it fits in `*size` bytes; the stored length without the NUL.
bool CopyName(const std::string& text, char* buf, uint32_t* size)
{
    // Room for the NUL is required but not counted in the answer: "Run" needs `*size` of at least
    // 4 and sets it to 3. When it does not fit, `*size` and the buffer stay unchanged.
    if (text.size() + 1 > *size)
        return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    *size = static_cast<uint32_t>(text.size());
    return true;
}

// The size protocol shared by RegQueryValueEx and RegEnumValue.
uint32_t CopyData(const RegistryValue& v, uint32_t* type, uint8_t* data, uint32_t* dataSize)
{
    // Set before the size test, so the caller learns the type even on ERROR_MORE_DATA.
    if (type)
        *type = v.type;
    auto size = static_cast<uint32_t>(v.data.size());
    if (data) {
        // Nothing is copied in part: a 10-byte value with room for 4 sets `*dataSize` to 10 and
        // leaves the buffer alone.
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size)
            std::memcpy(data, v.data.data(), size);
    }
    // Also reached with a null `data`, which is how a caller asks for the size alone.
    if (dataSize)
        *dataSize = size;
    return ERROR_SUCCESS;
}

const char* OrEmpty(const char* s) { return s ? s : ""; }

} // namespace

uint32_t RegOpenKeyEx(HKEY key, const char* subKey, uint32_t /*options*/, REGSAM samDesired, HKEY* result)
{
    LastErrorKeeper keep;
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Resolved base;
    if (uint32_t rc = Resolve(key, &base))
        return rc;
    Location loc;
    if (!registry_detail::Descend(base.loc, OrEmpty(subKey), &loc))
        return ERROR_INVALID_PARAMETER;

    RegistryKey hive;
    if (uint32_t rc = registry_detail::LoadHive(loc.hiveFile, &hive))
        return rc;
    // Tested before the target, so a handle whose own key is gone answers ERROR_KEY_DELETED and
    // not ERROR_FILE_NOT_FOUND.
    if (!registry_detail::FindKey(hive, base.loc))
        return base.missingKey;
    if (!registry_detail::FindKey(hive, loc))
        return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(std::move(loc), samDesired);
    return ERROR_SUCCESS;
}

uint32_t RegCreateKeyEx(HKEY key, const char* subKey, uint32_t reserved, const char* /*className*/,
                        uint32_t /*options*/, REGSAM samDesired, const void* /*securityAttributes*/, HKEY* result,
                        uint32_t* disposition)
{
    LastErrorKeeper keep;
    if (!result || !subKey || reserved != 0)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Resolved base;
    if (uint32_t rc = Resolve(key, &base))
        return rc;
    Location loc;
    if (!registry_detail::Descend(base.loc, subKey, &loc))
        return ERROR_INVALID_PARAMETER;

    // A key that is there is only opened: no lock and no write, so a store on a
    // read-only file system still serves it.
    RegistryKey current;
    if (uint32_t rc = registry_detail::LoadHive(loc.hiveFile, &current))
        return rc;
    if (!registry_detail::FindKey(current, base.loc))
        return base.missingKey;
    // The right to create subkeys is not needed on this path, as nothing is created.
    if (registry_detail::FindKey(current, loc)) {
        if (disposition)
            *disposition = REG_OPENED_EXISTING_KEY;
        *result = NewHandle(std::move(loc), samDesired);
        return ERROR_SUCCESS;
    }

    bool created = false;
    // The hive is loaded again under its lock, and another process may have changed it since the
    // read above. Both lookups are therefore repeated before anything is created.
    uint32_t rc = registry_detail::UpdateHive(loc.hiveFile, [&](RegistryKey& hive) {
        if (!registry_detail::FindKey(hive, base.loc))
            return base.missingKey;
        if (registry_detail::FindKey(hive, loc))
            return ERROR_SUCCESS;
        if (!Allows(base, KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        registry_detail::FindOrCreateKey(hive, loc, true, &created);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    // `created` stays false when another process added the key between the read and the lock, so
    // that case is reported as opened.
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(std::move(loc), samDesired);
    return ERROR_SUCCESS;
}

uint32_t RegCloseKey(HKEY key)
{
    RegistryRoot root;
    if (PredefinedRoot(key, &root))
        return ERROR_SUCCESS;
    // Declared before the guard so that it is destroyed after it: the handle is freed once the
    // table is unlocked.
    std::unique_ptr<RegistryHandle> closing;
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.open.find(key);
    if (it == table.open.end())
        return ERROR_INVALID_HANDLE;
    closing = std::move(it->second);
    table.open.erase(it);
    return ERROR_SUCCESS;
}

uint32_t RegQueryValueEx(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize)
{
    LastErrorKeeper keep;
    if (reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    Resolved r;
    if (uint32_t rc = Resolve(key, &r))
        return rc;
    if (!Allows(r, KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // A missing value answers ERROR_FILE_NOT_FOUND, a missing key `missingKey`; for an opened
    // handle the two can be told apart.
    return registry_detail::ReadAt(
        r.loc,
        [&](const RegistryKey& k) {
            const RegistryValue* v = k.FindValue(OrEmpty(valueName));
            return v ? CopyData(*v, type, data, dataSize) : ERROR_FILE_NOT_FOUND;
        },
        r.missingKey);
}

uint32_t RegSetValueEx(HKEY key, const char* valueName, uint32_t /*reserved*/, uint32_t type, const uint8_t* data,
                       uint32_t dataSize)
{
    LastErrorKeeper keep;
    if (!data && dataSize)
        return ERROR_INVALID_PARAMETER;
    Resolved r;
    if (uint32_t rc = Resolve(key, &r))
        return rc;
    if (!Allows(r, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // Null `data` with size 0 gives an empty vector, which stores a value without data.
    std::vector<uint8_t> bytes(data, data + dataSize);
    // With `create` false, writing through a handle does not bring a deleted key back.
    return registry_detail::UpdateAt(
        r.loc, false,
        [&](RegistryKey& k) {
            k.SetValue(OrEmpty(valueName), type, bytes);
            return ERROR_SUCCESS;
        },
        r.missingKey);
}

uint32_t RegDeleteValue(HKEY key, const char* valueName)
{
    LastErrorKeeper keep;
    Resolved r;
    if (uint32_t rc = Resolve(key, &r))
        return rc;
    if (!Allows(r, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    return registry_detail::UpdateAt(
        r.loc, false,
        [&](RegistryKey& k) { return k.RemoveValue(OrEmpty(valueName)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; },
        r.missingKey);
}

uint32_t RegDeleteKey(HKEY key, const char* subKey)
{
    LastErrorKeeper keep;
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    Resolved r;
    if (uint32_t rc = Resolve(key, &r))
        return rc;
    Location loc;
    if (!registry_detail::Descend(r.loc, subKey, &loc))
        return ERROR_INVALID_PARAMETER;
    // A key that still has subkeys is refused. Handles open on the deleted key stay in the table
    // until closed.
    return registry_detail::DeleteKeyAt(loc, false);
}

uint32_t RegDeleteKeyEx(HKEY key, const char* subKey, REGSAM /*samDesired*/, uint32_t /*reserved*/)
{
    return RegDeleteKey(key, subKey);
}

uint32_t RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* nameSize, uint32_t* reserved,
                      char* className, uint32_t* classSize, uint64_t* lastWriteTime)
{
    LastErrorKeeper keep;
    if (!name || !nameSize || reserved)
        return ERROR_INVALID_PARAMETER;
    Resolved r;
    if (uint32_t rc = Resolve(key, &r))
        return rc;
    if (!Allows(r, KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    return registry_detail::ReadAt(
        r.loc,
        [&](const RegistryKey& k) {
            // The index is a position in the hive as loaded by this call. With three subkeys, 0 to
            // 2 answer and 3 ends the walk; deleting one while counting upwards shifts the later
            // ones down and skips a key.
            if (index >= k.subkeys.size())
                return ERROR_NO_MORE_ITEMS;
            if (!CopyName(k.subkeys[index].name, name, nameSize))
                return ERROR_MORE_DATA;
            // Must come before `*classSize` is zeroed below, or the test would fail and
            // `className` would be left unwritten.
            if (className && classSize && *classSize > 0)
                className[0] = '\0';
            if (classSize)
                *classSize = 0;
            if (lastWriteTime)
                *lastWriteTime = 0;
            return ERROR_SUCCESS;
        },
        r.missingKey);
}

uint32_t RegEnumValue(HKEY key, uint32_t index, char* valueName, uint32_t* valueNameSize, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize)
{
    LastErrorKeeper keep;
    if (!valueName || !valueNameSize || reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    Resolved r;
    if (uint32_t rc = Resolve(key, &r))
        return rc;
    if (!Allows(r, KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    return registry_detail::ReadAt(
        r.loc,
        [&](const RegistryKey& k) {
            if (index >= k.values.size())
                return ERROR_NO_MORE_ITEMS;
            const RegistryValue& v = k.values[index];
            // The name is copied before the data, so `*valueNameSize` is already overwritten if
            // the data then does not fit. With room for 16 and the name "Path" it becomes 4, and a
            // retry needs at least 5: the caller has to set it again before each call.
            if (!CopyName(v.name, valueName, valueNameSize))
                return ERROR_MORE_DATA;
            return CopyData(v, type, data, dataSize);
        },
        r.missingKey);
}

} // namespace platform
