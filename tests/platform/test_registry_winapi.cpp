// The Windows-named registry calls: handles, the size protocols, access masks.
#include "platform/lasterror/LastError.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace platform;

// The Reg* calls are run against a registry kept in hive files, with exact checks on return codes,
// sizes and buffer contents. The fixture moves the registry's directories into a temporary
// directory, and its helpers create keys and store values with the assertions built in. Handles in
// m_open are closed in TearDown, before the environment is restored and the directory removed; a
// test that closes a handle itself keeps it out of that list. Results are then checked through
// other handles, through RegistryStore, or on the hive and lock files themselves.
class RegistryApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vso-regapi-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_base = tmpl;
        for (const char* v : {"VSO_REGISTRY_DIR", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            m_saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv("VSO_REGISTRY_DIR", (m_base + "/system").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_base + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        // Return codes are not checked, because a handle may belong to a key that the test has
        // deleted.
        for (HKEY k : m_open)
            RegCloseKey(k);
        for (auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        EXPECT_EQ(std::system(("rm -rf '" + m_base + "'").c_str()), 0);
    }

    // The parent may be a predefined root or an open handle, and levels missing from the path are
    // created on the way. A key that exists is simply opened, so calling this twice gives two
    // handles to one key.
    HKEY Create(HKEY parent, const char* path, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        uint32_t disposition = 0;
        // EXPECT and not ASSERT, since fatal assertions work only in functions returning void.
        // After a failure the key is still returned and the test goes on.
        EXPECT_EQ(RegCreateKeyEx(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, &disposition),
                  ERROR_SUCCESS)
            << path;
        m_open.push_back(key);
        return key;
    }
    void SetDword(HKEY key, const char* name, uint32_t v)
    {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        // A fatal failure here ends this helper but not the test that called it.
        ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, b, 4), ERROR_SUCCESS);
    }
    void SetString(HKEY key, const char* name, const std::string& s)
    {
        // The size counts the terminating NUL, so "default" is stored as 8 bytes. Tests that read
        // the data back as a C string rely on that NUL.
        ASSERT_EQ(RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(s.c_str()),
                                static_cast<uint32_t>(s.size() + 1)),
                  ERROR_SUCCESS);
    }

    std::string m_base;
    std::map<std::string, std::optional<std::string>> m_saved;
    std::vector<HKEY> m_open;
};

TEST_F(RegistryApiTest, CreateOpenAndCloseKeys)
{
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Corvath\\KestrionNotifications", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // closed already
    // The same path in another case must find the key made above; a case-sensitive lookup would
    // report REG_CREATED_NEW_KEY.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\corvath\\kestrionnotifications", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Starts out non-null so that the check below proves the failed open cleared it.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nowhere", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    HKEY parent = nullptr;
    // "Software" was never created by name; it exists as a level on the way to the key made above.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software", 0, KEY_READ, &parent), ERROR_SUCCESS);
    m_open.push_back(parent);
    ASSERT_EQ(RegOpenKeyEx(parent, "Corvath\\KestrionNotifications", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // This test has stored nothing below this root, so a root can be opened without any key having
    // been made in it.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);  // the root itself
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // A valid address that was never handed out as a handle. The calls have to recognise their own
    // handles, not merely reject null.
    int notAKey = 0;
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&notAKey)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyEx(reinterpret_cast<HKEY>(&notAKey), "x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "x", 1, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);  // reserved must be 0
}

TEST_F(RegistryApiTest, QueryValueFollowsTheMoreDataProtocol)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, "Hardware\\Description\\System\\CentralProcessor\\0");
    SetDword(key, "~MHz", 2400);
    SetString(key, "ProcessorNameString", "Example CPU @ 2.40GHz");
    SetString(key, "", "default");
    // sizeof includes the NUL: 21 characters make 22 bytes, the same count SetString stores.
    const uint32_t nameSize = sizeof "Example CPU @ 2.40GHz";

    struct Case {
        const char* what;
        bool withData;
        uint32_t bufSize;
        uint32_t expectedRc;
        uint32_t expectedSize;
    };
    // A null buffer asks for the size and succeeds, while a real buffer of size 0 counts as too
    // small. In all five cases the size comes back as 22, even when 100 bytes were offered.
    const Case cases[] = {
        {"size only", false, 0, ERROR_SUCCESS, nameSize},
        {"too small", true, 4, ERROR_MORE_DATA, nameSize},
        {"empty buffer", true, 0, ERROR_MORE_DATA, nameSize},
        {"exact", true, nameSize, ERROR_SUCCESS, nameSize},
        {"larger", true, 100, ERROR_SUCCESS, nameSize},
    };
    for (const Case& c : cases) {
        uint8_t buf[100];
        // The filler shows whether a call that reports ERROR_MORE_DATA has started to write into
        // the buffer.
        std::memset(buf, '#', sizeof buf);
        uint32_t type = 0;
        uint32_t size = c.bufSize;
        EXPECT_EQ(RegQueryValueEx(key, "processornamestring", nullptr, &type, c.withData ? buf : nullptr, &size),
                  c.expectedRc)
            << c.what;
        EXPECT_EQ(type, REG_SZ) << c.what;
        EXPECT_EQ(size, c.expectedSize) << c.what;
        if (c.expectedRc == ERROR_SUCCESS && c.withData) {
            EXPECT_STREQ(reinterpret_cast<char*>(buf), "Example CPU @ 2.40GHz") << c.what;
        }
        if (c.expectedRc == ERROR_MORE_DATA) {
            EXPECT_EQ(buf[0], '#') << c.what << ": the buffer is left alone";
        }
    }

    uint32_t mhz = 0;
    uint32_t size = sizeof mhz;
    uint32_t type = 0;
    ASSERT_EQ(RegQueryValueEx(key, "~MHz", nullptr, &type, reinterpret_cast<uint8_t*>(&mhz), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(mhz, 2400u);
    char text[16];
    // The size is both input and output: it now holds 4 from the DWORD query and must be set to
    // the new buffer's capacity again.
    size = sizeof text;
    // A null name means the unnamed value, the one stored above under "".
    EXPECT_EQ(RegQueryValueEx(key, nullptr, nullptr, nullptr, reinterpret_cast<uint8_t*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "default");

    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Data without a size pointer is refused, as the call could not know how much room there is.
    EXPECT_EQ(RegQueryValueEx(key, "~MHz", nullptr, &type, reinterpret_cast<uint8_t*>(&mhz), nullptr),
              ERROR_INVALID_PARAMETER);
    // The reserved pointer itself has to be null; pointing at a zero is not enough.
    uint32_t reserved = 0;
    EXPECT_EQ(RegQueryValueEx(key, "~MHz", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApiTest, EnumerationFollowsTheWindowsProtocols)
{
    HKEY ports = Create(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\PARALLEL PORTS");
    // Backslashes are ordinary characters in a value name; they separate levels only in key paths.
    SetString(ports, "\\Device\\Parallel0", "\\DosDevices\\LPT1");
    SetString(ports, "\\Device\\Parallel1", "\\DosDevices\\LPT2");
    Create(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\serialcomm");
    Create(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi");

    // Values, as the parallel-port walk reads them: name buffer of 80, data of 40 bytes.
    std::vector<std::pair<std::string, std::string>> seen;
    uint32_t rc = ERROR_SUCCESS;
    for (uint32_t i = 0; rc != ERROR_NO_MORE_ITEMS; ++i) {
        char name[80];
        uint8_t data[40];
        // Both sizes are overwritten by the call, so they are set again on every pass. Otherwise
        // the length of one name would become the capacity for the next.
        uint32_t nameSize = sizeof name, dataSize = sizeof data, type = 0;
        rc = RegEnumValue(ports, i, name, &nameSize, nullptr, &type, data, &dataSize);
        if (rc == ERROR_SUCCESS) {
            // The returned length leaves out the NUL: "\Device\Parallel0" gives 17, though it
            // needs a buffer of 18.
            EXPECT_EQ(nameSize, std::strlen(name));
            EXPECT_EQ(type, REG_SZ);
            seen.emplace_back(name, reinterpret_cast<char*>(data));
        }
        // Ends the test if ERROR_NO_MORE_ITEMS never comes; with two values it is due at index 2.
        ASSERT_LT(i, 10u);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"\\Device\\Parallel0", "\\DosDevices\\LPT1"},
                                                                      {"\\Device\\Parallel1", "\\DosDevices\\LPT2"}}));

    char name[80];
    uint8_t data[40];
    uint32_t nameSize = 5, dataSize = sizeof data;
    EXPECT_EQ(RegEnumValue(ports, 0, name, &nameSize, nullptr, nullptr, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(nameSize, 5u) << "a short name buffer leaves the count alone";
    nameSize = sizeof name;
    // Now the name fits and the data does not: the name is still delivered, and the data size
    // reports the 17 bytes needed, 16 characters and a NUL.
    dataSize = 4;
    EXPECT_EQ(RegEnumValue(ports, 1, name, &nameSize, nullptr, nullptr, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_STREQ(name, "\\Device\\Parallel1");
    EXPECT_EQ(dataSize, sizeof "\\DosDevices\\LPT2");
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValue(ports, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

    // Subkeys in case-insensitive order.
    HKEY map = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_READ, &map), ERROR_SUCCESS);
    m_open.push_back(map);
    std::vector<std::string> keys;
    for (uint32_t i = 0;; ++i) {
        nameSize = sizeof name;
        // The class buffer starts with text in it, so the checks below show that the call empties
        // it and sets its length to 0.
        char cls[8] = "x";
        uint32_t clsSize = sizeof cls;
        uint64_t written = 1;
        rc = RegEnumKeyEx(map, i, name, &nameSize, nullptr, cls, &clsSize, &written);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(nameSize, std::strlen(name));
        EXPECT_STREQ(cls, "");
        EXPECT_EQ(clsSize, 0u);
        keys.push_back(name);
    }
    // "serialcomm" was created before "Scsi", so this is not the order of creation.
    EXPECT_EQ(keys, (std::vector<std::string>{"PARALLEL PORTS", "Scsi", "serialcomm"}));
    nameSize = 4;  // "Scsi" needs 5 with its NUL
    EXPECT_EQ(RegEnumKeyEx(map, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = 5;
    EXPECT_EQ(RegEnumKeyEx(map, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // Capacity goes in with the NUL and the length comes out without it: 5 in, 4 out.
    EXPECT_EQ(nameSize, 4u);
}

TEST_F(RegistryApiTest, HandlesKeepTheirAccessMask)
{
    HKEY writable = Create(HKEY_CURRENT_USER, "Software\\Vessora");
    SetDword(writable, "v", 1);

    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Vessora", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    m_open.push_back(readOnly);
    uint8_t b[4] = {2, 0, 0, 0};
    // The rights belong to the handle, not the key: the same value was set through the other
    // handle a moment ago.
    EXPECT_EQ(RegSetValueEx(readOnly, "v", 0, REG_DWORD, b, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(readOnly, "v"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // What counts is the parent handle's right to create subkeys; asking for KEY_ALL_ACCESS on the
    // new key does not help.
    EXPECT_EQ(RegCreateKeyEx(readOnly, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);

    HKEY writeOnly = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Vessora", 0, KEY_SET_VALUE, &writeOnly), ERROR_SUCCESS);
    m_open.push_back(writeOnly);
    uint32_t size = 4;
    EXPECT_EQ(RegQueryValueEx(writeOnly, "v", nullptr, nullptr, b, &size), ERROR_ACCESS_DENIED);
    char name[8];
    uint32_t nameSize = sizeof name;
    // The key has no subkeys, so the mask must be checked before the index, or the answer would be
    // ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(RegEnumKeyEx(writeOnly, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueEx(writeOnly, "v", 0, REG_DWORD, b, 4), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, DeletingKeysThroughHandles)
{
    HKEY parent = Create(HKEY_CURRENT_USER, "Software\\Vessora");
    HKEY child = Create(parent, "RecentConnections\\mail.example.org");
    uint8_t hash[20] = {1, 2, 3};
    ASSERT_EQ(RegSetValueEx(child, "CertHash", 0, REG_BINARY, hash, sizeof hash), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKey(parent, "RecentConnections"), ERROR_ACCESS_DENIED);  // still has a subkey
    // The key is deleted while the child handle is still open. That handle stays known, but later
    // calls on it report ERROR_KEY_DELETED rather than ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegDeleteKey(parent, "RECENTCONNECTIONS\\MAIL.EXAMPLE.ORG"), ERROR_SUCCESS);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueEx(child, "CertHash", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    // A write through the old handle must not bring the key back; the delete just below depends on
    // RecentConnections having no subkeys.
    EXPECT_EQ(RegSetValueEx(child, "CertHash", 0, REG_BINARY, hash, sizeof hash), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyEx(parent, "RecentConnections", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(parent, "RecentConnections"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // a root stays

    // Two server names that differ only in case are one key.
    HKEY a = Create(parent, "RecentConnections\\Mail.Example.Org");
    ASSERT_EQ(RegSetValueEx(a, "CertHash", 0, REG_BINARY, hash, sizeof hash), ERROR_SUCCESS);
    HKEY b = Create(parent, "recentconnections\\mail.example.org");
    size = sizeof hash;
    uint8_t back[20] = {};
    // Key path and value name both differ in case from what was stored through the other handle,
    // and the same 20 bytes must come back.
    EXPECT_EQ(RegQueryValueEx(b, "certhash", nullptr, nullptr, back, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(back, hash, sizeof hash), 0);
}

TEST_F(RegistryApiTest, CallsLeaveTheLastErrorAlone)
{
    // A code that none of the calls below is expected to return, so any change to the last error
    // would show. Failing and succeeding calls are both covered.
    SetLastError(ERROR_SHARING_VIOLATION);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    key = Create(HKEY_LOCAL_MACHINE, "Software\\Here");
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueEx(key, "x", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST_F(RegistryApiTest, ClassesRootIsTheMachinesSoftwareClasses)
{
    HKEY server = Create(HKEY_CLASSES_ROOT, "CLSID\\{5A0BC1D2-0000-0000-0000-000000000001}\\LocalServer32");
    SetString(server, "", "\"/opt/vessora/LqxBrowseHelper\"");
    HKEY same = nullptr;
    // The same key by its full path under the machine root, with the identifier in lower case.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                           "SOFTWARE\\Classes\\CLSID\\{5a0bc1d2-0000-0000-0000-000000000001}\\LocalServer32", 0,
                           KEY_READ, &same),
              ERROR_SUCCESS);
    m_open.push_back(same);
    char text[64];
    uint32_t size = sizeof text;
    ASSERT_EQ(RegQueryValueEx(same, "", nullptr, nullptr, reinterpret_cast<uint8_t*>(text), &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "\"/opt/vessora/LqxBrowseHelper\"");

    // This removes the last level alone. The key named by the identifier stays, and the
    // enumeration below finds it in the spelling it was created with.
    EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "CLSID\\{5A0BC1D2-0000-0000-0000-000000000001}\\LocalServer32"),
              ERROR_SUCCESS);
    char name[64];
    uint32_t nameSize = sizeof name;
    HKEY clsid = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
    m_open.push_back(clsid);
    EXPECT_EQ(RegEnumKeyEx(clsid, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "{5A0BC1D2-0000-0000-0000-000000000001}");
}

// Creating a key that is there only opens it: no lock is taken and nothing is
// written, so a store that cannot be written (a read-only file system) still
// serves it. A key that is not there still takes the write.
TEST_F(RegistryApiTest, CreatingAKeyThatIsThereTakesNoLockAndWritesNothing)
{
    const std::string dir = m_base + "/config/vessora/registry";
    const std::string hive = dir + "/HKEY_CURRENT_USER.hive";
    const std::string lock = hive + ".lock";
    HKEY made = Create(HKEY_CURRENT_USER, "Software\\KestrionNotify\\RecentConnections\\127.0.0.1:25");
    SetDword(made, "Seen", 1);
    // The write above left its lock file behind. With it removed, a lock file found later must
    // come from a later call. The assertion also confirms that the path is the right one.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(hive.c_str(), &before), 0);

    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "software\\kestrionnotify\\RecentConnections\\127.0.0.1:25", 0, nullptr,
                             0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    m_open.push_back(key);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    uint32_t value = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueEx(key, "Seen", nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    // The store's own CreateKey has to take the same path, here for a key that exists as a level
    // above the one created.
    EXPECT_EQ(RegistryStore().CreateKey(RegistryRoot::CurrentUser, "Software\\KestrionNotify"), ERROR_SUCCESS);
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "a lock was taken";
    struct stat after {};
    ASSERT_EQ(stat(hive.c_str(), &after), 0);
    // Another inode number would mean that a new file had been put in the hive's place.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A new key is made, under the lock.
    Create(HKEY_CURRENT_USER, "Software\\KestrionNotify\\RecentConnections\\127.0.0.1:26");
    // The counterpart to the check above: a real creation brings the lock file back, so its
    // absence there did mean that no lock was taken.
    EXPECT_EQ(access(lock.c_str(), F_OK), 0);
}

} // namespace
