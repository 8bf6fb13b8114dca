/*
 * Keeps a registry key tree in memory and offers the store's operations on it by root and key
 * path. An operation first has Locate turn its root and path into a Location, the hive file plus
 * the components from the hive's root, then hands that to the registry_detail helpers, usually
 * with a lambda that reads or changes the key found. The typed getters and setters sit on
 * QueryValue and SetValue and only convert between stored bytes and C++ values. Lookup, sort order
 * and hashing share one folding of names, so a change to NextFolded or Upper affects all three at
 * once. Failure codes go through Done, which also records them as the last error.
 */
#include "platform/registry/RegistryStore.h"

#include "platform/folders/Folders.h"
#include "platform/lasterror/LastError.h"
#include "platform/registry/Hive.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <wctype.h>

namespace platform {

using registry_detail::Location;

namespace {

constexpr const char* kDefaultSystemDir = "/var/lib/vessora/registry";
// Both hive names begin with a slash because HivePath appends them to the folder without adding a
// separator.
constexpr const char* kMachineHive = "/HKEY_LOCAL_MACHINE.hive";
constexpr const char* kUserHive = "/HKEY_CURRENT_USER.hive";

// Maps one code point to one code point, so folding never changes how many a name has. The
// explicit locale keeps the result independent of any setlocale call in the program.
char32_t Upper(char32_t c)
{
    // ASCII is folded by arithmetic and needs no locale, so plain names compare the same even
    // where C.UTF-8 is missing.
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
    // Kept for the life of the process: names are also compared from static destructors.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without the locale only ASCII letters fold, and names that differ in the case of other
    // letters count as different.
    if (!utf8)
        return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

// Decodes and folds the character at `i` and moves `i` past it. The caller must ensure i <
// s.size(); `i` advances by at least one byte, which is what ends the callers' loops.
char32_t NextFolded(std::string_view s, size_t& i)
{
    size_t len = registry_detail::Utf8SequenceLength(s, i);
    auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 0) {
        ++i;
        // A byte outside well-formed UTF-8 gets a value above the last code point, 0x10FFFF, so it
        // equals no real character: 0xFF becomes 0x1100FF.
        return 0x110000 + b0;
    }
    // The shift leaves the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which Upper folds to 0xC9.
    char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return Upper(cp);
}

// Three-way comparison by folded code points. Its zero result defines equal names, and its sign is
// the order of `subkeys`, so changing it would make binary searches miss keys in trees sorted the
// old way.
int CompareNames(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = NextFolded(a, i);
        char32_t y = NextFolded(b, j);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // One name is a prefix of the other here, and the shorter sorts first: "Soft" comes before
    // "Software".
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

uint32_t Done(uint32_t rc)
{
    // Success leaves the last error as it was instead of resetting it.
    if (rc != ERROR_SUCCESS)
        SetLastError(rc);
    return rc;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Adds no terminator; SetString appends the NUL itself.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Shifts rather than copies memory, so the stored bytes do not depend on the host's byte order:
// 0x01020304 in 4 bytes becomes 04 03 02 01. `size` must not exceed 8, the width of `v`.
std::vector<uint8_t> LittleEndian(uint64_t v, size_t size)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

} // namespace

bool RegistryNamesEqual(std::string_view a, std::string_view b) { return CompareNames(a, b) == 0; }

size_t RegistryNameLength(std::string_view name)
{
    size_t units = 0;
    size_t i = 0;
    while (i < name.size()) {
        const size_t len = registry_detail::Utf8SequenceLength(name, i);
        // Four UTF-8 bytes encode a code point above 0xFFFF, which takes a surrogate pair in
        // UTF-16. So 127 such characters count 254 and fit the name limit, while 128 count 256 and
        // do not.
        units += len == 4 ? 2 : 1;
        // A malformed byte has length 0 and must still be stepped over, or the loop would never
        // end.
        i += len == 0 ? 1 : len;
    }
    return units;
}

bool WithinRegistryLimits(const std::vector<std::string>& path)
{
    if (path.size() > kMaxRegistryKeyDepth)
        return false;
    for (const std::string& name : path)
        if (RegistryNameLength(name) > kMaxRegistryKeyNameLength)
            return false;
    return true;
}
bool RegistryNameLess(std::string_view a, std::string_view b) { return CompareNames(a, b) < 0; }

// Folds as CompareNames does, so names that compare equal also hash equal. Each step mixes in a
// whole code point, not a byte.
size_t registry_detail::HashName(std::string_view name)
{
    uint64_t h = 0xcbf29ce484222325u;  // FNV-1a over the folded code points
    size_t i = 0;
    while (i < name.size()) {
        h ^= NextFolded(name, i);
        h *= 0x100000001b3u;
    }
    return static_cast<size_t>(h);
}

// Appends without clearing `out` and without a separator. Two names that compare equal add the
// same text.
void registry_detail::AppendFoldedName(std::string_view name, std::u32string* out)
{
    size_t i = 0;
    while (i < name.size())
        *out += NextFolded(name, i);
}

// ---- RegistryKey ----

namespace {

// Where `subName` is or would go among `subkeys`, which AddSubkey keeps sorted.
std::vector<RegistryKey>::iterator SubkeyPlace(std::vector<RegistryKey>& subkeys, std::string_view subName)
{
    // Finds the first subkey not less than the name, which may be a match, the next larger name or
    // the end. Callers therefore test for the end and for equality before using it.
    return std::lower_bound(subkeys.begin(), subkeys.end(), subName,
                            [](const RegistryKey& k, std::string_view n) { return CompareNames(k.name, n) < 0; });
}

} // namespace

// The pointer leads into the `subkeys` vector and is good only until a subkey is added to or
// removed from this key.
RegistryKey* RegistryKey::FindSubkey(std::string_view subName)
{
    auto it = SubkeyPlace(subkeys, subName);
    return it != subkeys.end() && CompareNames(it->name, subName) == 0 ? &*it : nullptr;
}

const RegistryKey* RegistryKey::FindSubkey(std::string_view subName) const
{
    // The other overload changes nothing, so casting const away is harmless, and the result
    // becomes const again on return.
    return const_cast<RegistryKey*>(this)->FindSubkey(subName);
}

RegistryKey& RegistryKey::AddSubkey(std::string_view subName, bool* created)
{
    auto at = SubkeyPlace(subkeys, subName);
    // A match is returned untouched, so the key keeps its first spelling even if `subName` differs
    // in case.
    if (at != subkeys.end() && CompareNames(at->name, subName) == 0) {
        if (created)
            *created = false;
        return *at;
    }
    RegistryKey fresh;
    fresh.name = std::string(subName);
    if (created)
        *created = true;
    // Inserting at the place the search found keeps the vector sorted. Later subkeys shift and the
    // storage may move, which is why earlier references are lost.
    return *subkeys.insert(at, std::move(fresh));
}

bool RegistryKey::RemoveSubkey(std::string_view subName)
{
    auto it = SubkeyPlace(subkeys, subName);
    if (it == subkeys.end() || CompareNames(it->name, subName) != 0)
        return false;
    // Subkeys are held by value, so this drops everything below the key as well; a caller that
    // wants to refuse a key with subkeys must check beforehand.
    subkeys.erase(it);
    return true;
}

// A linear search, because values stay in the order they were first stored and are not sorted by
// name.
RegistryValue* RegistryKey::FindValue(std::string_view valueName)
{
    for (RegistryValue& v : values) {
        if (RegistryNamesEqual(v.name, valueName))
            return &v;
    }
    return nullptr;
}

const RegistryValue* RegistryKey::FindValue(std::string_view valueName) const
{
    return const_cast<RegistryKey*>(this)->FindValue(valueName);
}

void RegistryKey::SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data)
{
    if (RegistryValue* v = FindValue(valueName)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    values.push_back(RegistryValue{std::string(valueName), type, std::move(data)});
}

bool RegistryKey::RemoveValue(std::string_view valueName)
{
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const RegistryValue& v) { return RegistryNamesEqual(v.name, valueName); });
    if (it == values.end())
        return false;
    // The remaining values keep their order, but those after the removed one move down by one
    // index.
    values.erase(it);
    return true;
}

// Clears `components` before checking, so a refused path leaves the list empty.
bool SplitRegistryPath(std::string_view keyPath, std::vector<std::string>* components)
{
    components->clear();
    if (HasNul(keyPath))
        return false;
    size_t start = 0;
    // For "A\B" the passes take "A" and then "B"; the last sets `start` to 4, past the size of 3,
    // and ends the loop. An empty path makes one pass that adds nothing.
    while (start <= keyPath.size()) {
        size_t sep = keyPath.find('\\', start);
        if (sep == std::string_view::npos)
            sep = keyPath.size();
        // Leading, doubled and trailing backslashes give an empty stretch, which is skipped:
        // "\A\\B\" yields "A" and "B".
        if (sep > start)
            components->emplace_back(keyPath.substr(start, sep - start));
        start = sep + 1;
    }
    return true;
}

// ---- RegistryStore ----

RegistryStore::RegistryStore()
{
    const char* sys = std::getenv("VSO_REGISTRY_DIR");
    m_systemDir = (sys && sys[0]) ? sys : kDefaultSystemDir;
    // A relative folder would name another store in every working folder; giving
    // way to the default would put the values where the user did not ask.
    if (m_systemDir[0] != '/')
        m_systemDirRefusal = "VSO_REGISTRY_DIR is not an absolute path: " + m_systemDir;
    // With no configuration folder `m_userDir` stays empty, and calls on the current user's hive
    // then answer ERROR_PATH_NOT_FOUND.
    std::string config = UserConfigDir();
    if (!config.empty())
        m_userDir = config + "/vessora/registry";
}

// Takes both folders as given and does not look at the environment.
RegistryStore::RegistryStore(std::string systemDir, std::string userDir)
    : m_systemDir(std::move(systemDir)), m_userDir(std::move(userDir))
{
}

std::string RegistryStore::HivePath(RegistryRoot root) const
{
    // An empty answer must stay empty: appending the hive name to an unknown folder would point at
    // the file system's root.
    if (root == RegistryRoot::CurrentUser)
        return m_userDir.empty() ? std::string() : m_userDir + kUserHive;
    return m_systemDir + kMachineHive;
}

// Common first step of the store's operations. It passes its own failures through Done, so callers
// return its code as it is.
uint32_t RegistryStore::Locate(RegistryRoot root, std::string_view keyPath, Location* out) const
{
    *out = Location();
    out->hiveFile = HivePath(root);
    if (out->hiveFile.empty())
        return Done(ERROR_PATH_NOT_FOUND);
    // Covers ClassesRoot too, since that root lives in the machine's hive.
    if (root != RegistryRoot::CurrentUser && !m_systemDirRefusal.empty())
        return Done(registry_detail::TellUnusable(out->hiveFile, ERROR_ACCESS_DENIED, m_systemDirRefusal));
    std::vector<std::string> components;
    if (!SplitRegistryPath(keyPath, &components))
        return Done(ERROR_INVALID_PARAMETER);
    // "Foo" under this root becomes SOFTWARE\Classes\Foo. `fixedDepth` counts the two components
    // that come from the root and not from the caller; they use up depth, leaving 510 of the 512
    // levels.
    if (root == RegistryRoot::ClassesRoot) {
        out->path = {"SOFTWARE", "Classes"};
        out->fixedDepth = 2;
    }
    for (std::string& c : components)
        out->path.push_back(std::move(c));
    // What could be written here could not be read back.
    if (!WithinRegistryLimits(out->path))
        return Done(ERROR_INVALID_PARAMETER);
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::KeyExists(RegistryRoot root, std::string_view keyPath) const
{
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    // The callback adds no condition of its own, so the answer is whatever ReadAt gives for
    // reaching the key.
    return Done(registry_detail::ReadAt(loc, [](const RegistryKey&) { return ERROR_SUCCESS; }));
}

uint32_t RegistryStore::CreateKey(RegistryRoot root, std::string_view keyPath, bool* created)
{
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    if (created)
        *created = false;
    // A key that is there is only found: no lock and no write (a read-only store serves it).
    RegistryKey current;
    if (uint32_t rc = registry_detail::LoadHive(loc.hiveFile, &current))
        return Done(rc);
    if (registry_detail::FindKey(current, loc))
        return Done(ERROR_SUCCESS);
    bool made = false;
    // Another process may create the key between the unlocked look above and this update, so it is
    // searched for again here, and `made` tells whether this call added it.
    uint32_t rc = registry_detail::UpdateHive(loc.hiveFile, [&](RegistryKey& hive) {
        registry_detail::FindOrCreateKey(hive, loc, true, &made);
        return ERROR_SUCCESS;
    });
    // `made` is set before the hive is saved, so it counts only when the whole update succeeded.
    if (created)
        *created = rc == ERROR_SUCCESS && made;
    return Done(rc);
}


uint32_t RegistryStore::DeleteKey(RegistryRoot root, std::string_view keyPath)
{
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    return Done(registry_detail::DeleteKeyAt(loc, false));
}

uint32_t RegistryStore::DeleteTree(RegistryRoot root, std::string_view keyPath)
{
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    return Done(registry_detail::DeleteKeyAt(loc, true));
}

uint32_t RegistryStore::QueryValue(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                   RegistryValue* out) const
{
    if (HasNul(valueName))
        return Done(ERROR_INVALID_PARAMETER);
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    // `out` is written only when the value is found; on failure it keeps its old content.
    return Done(registry_detail::ReadAt(loc, [&](const RegistryKey& key) {
        const RegistryValue* v = key.FindValue(valueName);
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        *out = *v;
        return ERROR_SUCCESS;
    }));
}

uint32_t RegistryStore::SetValue(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                 uint32_t type, const void* data, size_t size)
{
    // Null data is accepted with size 0, which stores an empty value. The upper bound keeps sizes
    // within the 32-bit counts of the Windows-named calls.
    if (HasNul(valueName) || (size && !data) || size > UINT32_MAX)
        return Done(ERROR_INVALID_PARAMETER);
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> copy(bytes, bytes + size);
    return Done(registry_detail::UpdateAt(loc, true, [&](RegistryKey& key) {
        key.SetValue(valueName, type, copy);
        return ERROR_SUCCESS;
    }));
}

uint32_t RegistryStore::DeleteValue(RegistryRoot root, std::string_view keyPath, std::string_view valueName)
{
    if (HasNul(valueName))
        return Done(ERROR_INVALID_PARAMETER);
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    // Passing false for `create` keeps a delete from making the missing key it was asked to look
    // in.
    return Done(registry_detail::UpdateAt(loc, false, [&](RegistryKey& key) {
        // Any answer but success abandons the update, so a missing value causes no write.
        return key.RemoveValue(valueName) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }));
}

uint32_t RegistryStore::EnumSubkeys(RegistryRoot root, std::string_view keyPath,
                                    std::vector<std::string>* names) const
{
    // Cleared before anything can fail, so an error leaves no names of an earlier call behind.
    names->clear();
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    return Done(registry_detail::ReadAt(loc, [&](const RegistryKey& key) {
        // The names come out in case-insensitive order because `subkeys` is kept sorted.
        for (const RegistryKey& sub : key.subkeys)
            names->push_back(sub.name);
        return ERROR_SUCCESS;
    }));
}

uint32_t RegistryStore::EnumValues(RegistryRoot root, std::string_view keyPath,
                                   std::vector<RegistryValue>* values) const
{
    values->clear();
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    return Done(registry_detail::ReadAt(loc, [&](const RegistryKey& key) {
        *values = key.values;
        return ERROR_SUCCESS;
    }));
}

// Unlike the two enumerations it does not clear `out` first, so a failure leaves the caller's key
// as it was.
uint32_t RegistryStore::ReadKey(RegistryRoot root, std::string_view keyPath, RegistryKey* out) const
{
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    return Done(registry_detail::ReadAt(loc, [&](const RegistryKey& key) {
        *out = key;
        return ERROR_SUCCESS;
    }));
}

// `change` must keep `subkeys` sorted, so it should add keys through AddSubkey and not rename them
// in place; otherwise later lookups miss them.
uint32_t RegistryStore::Update(RegistryRoot root, std::string_view keyPath, bool create,
                               const std::function<uint32_t(RegistryKey& key)>& change)
{
    Location loc;
    if (uint32_t rc = Locate(root, keyPath, &loc))
        return rc;
    return Done(registry_detail::UpdateAt(loc, create, change));
}

// ---- typed values ----

namespace {

// Records the last error itself, so the typed getters can return its code directly.
uint32_t Expect(const RegistryValue& v, std::initializer_list<uint32_t> types)
{
    return std::find(types.begin(), types.end(), v.type) == types.end() ? Done(ERROR_UNSUPPORTED_TYPE)
                                                                        : ERROR_SUCCESS;
}

uint32_t ReadNumber(const RegistryValue& v, uint32_t type, size_t size, uint64_t* out)
{
    if (uint32_t rc = Expect(v, {type}))
        return rc;
    // Checked before the loop, which reads exactly `size` bytes.
    if (v.data.size() != size)
        return Done(ERROR_INVALID_DATA);
    uint64_t n = 0;
    // Runs from the last byte to the first, undoing LittleEndian: 04 03 02 01 gives 0x01020304.
    // The test precedes the decrement, so the unsigned index stops after 0 without wrapping into
    // the body.
    for (size_t i = size; i-- > 0;)
        n = (n << 8) | v.data[i];
    *out = n;
    return ERROR_SUCCESS;
}

} // namespace

uint32_t RegistryStore::GetString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                  std::string* out) const
{
    RegistryValue v;
    if (uint32_t rc = QueryValue(root, keyPath, valueName, &v))
        return rc;
    if (uint32_t rc = Expect(v, {REG_SZ, REG_EXPAND_SZ}))
        return rc;
    // Data without a NUL, which SetValue can store, is read to its end.
    auto end = std::find(v.data.begin(), v.data.end(), uint8_t{0});
    out->assign(v.data.begin(), end);
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::SetString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                  std::string_view text, uint32_t type)
{
    // An embedded NUL is refused because GetString would cut the text there.
    if (HasNul(text) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return Done(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> data = Bytes(text);
    data.push_back(0);
    return SetValue(root, keyPath, valueName, type, data.data(), data.size());
}

// Reads through a 64-bit number because ReadNumber serves both widths; the narrowing loses
// nothing, as only 4 bytes were accepted.
uint32_t RegistryStore::GetDword(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                 uint32_t* out) const
{
    RegistryValue v;
    uint64_t n = 0;
    if (uint32_t rc = QueryValue(root, keyPath, valueName, &v))
        return rc;
    if (uint32_t rc = ReadNumber(v, REG_DWORD, 4, &n))
        return rc;
    *out = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::SetDword(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                 uint32_t value)
{
    std::vector<uint8_t> data = LittleEndian(value, 4);
    return SetValue(root, keyPath, valueName, REG_DWORD, data.data(), data.size());
}

uint32_t RegistryStore::GetQword(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                 uint64_t* out) const
{
    RegistryValue v;
    if (uint32_t rc = QueryValue(root, keyPath, valueName, &v))
        return rc;
    return ReadNumber(v, REG_QWORD, 8, out);
}

uint32_t RegistryStore::SetQword(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                 uint64_t value)
{
    std::vector<uint8_t> data = LittleEndian(value, 8);
    return SetValue(root, keyPath, valueName, REG_QWORD, data.data(), data.size());
}

uint32_t RegistryStore::GetBinary(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                  std::vector<uint8_t>* out) const
{
    RegistryValue v;
    if (uint32_t rc = QueryValue(root, keyPath, valueName, &v))
        return rc;
    if (uint32_t rc = Expect(v, {REG_BINARY}))
        return rc;
    *out = std::move(v.data);
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::SetBinary(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                  const std::vector<uint8_t>& data)
{
    // An empty vector may hand over a null pointer, which SetValue accepts together with size 0.
    return SetValue(root, keyPath, valueName, REG_BINARY, data.data(), data.size());
}

uint32_t RegistryStore::GetMultiString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                       std::vector<std::string>* out) const
{
    RegistryValue v;
    if (uint32_t rc = QueryValue(root, keyPath, valueName, &v))
        return rc;
    if (uint32_t rc = Expect(v, {REG_MULTI_SZ}))
        return rc;
    // Comes after the query and type checks, so a failure leaves the caller's list alone.
    out->clear();
    auto it = v.data.begin();
    // The bytes 61 00 62 63 00 00 give "a", then "bc", then stop at the empty text.
    while (it != v.data.end()) {
        auto end = std::find(it, v.data.end(), uint8_t{0});
        if (end == it)
            break;  // the empty text that ends the list
        out->emplace_back(it, end);
        // A last text without its NUL ends at the end of the data, and stepping one further would
        // leave the buffer.
        it = end == v.data.end() ? end : end + 1;
    }
    return ERROR_SUCCESS;
}

uint32_t RegistryStore::SetMultiString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                                       const std::vector<std::string>& texts)
{
    std::vector<uint8_t> data;
    for (const std::string& t : texts) {
        if (t.empty() || HasNul(t))
            return Done(ERROR_INVALID_PARAMETER);
        data.insert(data.end(), t.begin(), t.end());
        data.push_back(0);
    }
    // The closing empty text. An empty list is stored as this single zero byte, which
    // GetMultiString reads back as no texts.
    data.push_back(0);
    return SetValue(root, keyPath, valueName, REG_MULTI_SZ, data.data(), data.size());
}

} // namespace platform
