// Reading and writing the registry store through QSettings.
#include "platform/qt/RegistrySettings.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace platform;

// Values stored through RegistryStore are read back through QSettings objects, and changes made
// through QSettings are checked byte for byte in the store. The fixture points the registry's
// directories at a fresh temporary directory through two environment variables, and the tests make
// their stores and settings objects after that. A test seeds a hive with the store, or overwrites
// it with raw text, then opens a key path with OpenRegistrySettings and compares both sides. A
// settings object holds a snapshot from when it was made; its changes reach the hive on sync() or
// when it is destroyed.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class RegistrySettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // An unset, empty or relative TMPDIR falls back to /tmp, so paths built from m_base do not
        // depend on the working directory.
        std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vso-regqt-test-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_base = tmpl;
        for (const char* v : {"VSO_REGISTRY_DIR", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            // The old value is copied because the setenv calls below may invalidate getenv's
            // pointer. nullopt stands for "was not set", which TearDown must tell apart from an
            // empty value.
            m_saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv("VSO_REGISTRY_DIR", (m_base + "/system").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_base + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        for (auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        EXPECT_EQ(std::system(("rm -rf '" + m_base + "'").c_str()), 0);
    }

    std::string m_base;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// No root name in front: the store takes the root as a separate argument, while
// OpenRegistrySettings expects it as the first part of the path.
constexpr char kReporter[] = "Software\\Vessora\\Reporter";

TEST_F(RegistrySettingsTest, ReadsWhatTheStoreWrote)
{
    RegistryStore store;
    ASSERT_EQ(store.SetMultiString(RegistryRoot::LocalMachine, kReporter, "ReportServerEndpoints",
                                   {"reports.vessora.example", "192.0.2.10"}),
              ERROR_SUCCESS);
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, kReporter, "Name", "Reporter"), ERROR_SUCCESS);
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, kReporter, "Home", "%HOME%/x", REG_EXPAND_SZ),
              ERROR_SUCCESS);
    ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, kReporter, "Timeout", 0xFFFFFFFF), ERROR_SUCCESS);
    ASSERT_EQ(store.SetQword(RegistryRoot::LocalMachine, kReporter, "Big", 1ull << 40), ERROR_SUCCESS);
    ASSERT_EQ(store.SetBinary(RegistryRoot::LocalMachine, kReporter, "Blob", {0, 1, 2}), ERROR_SUCCESS);
    // An empty name is the key's unnamed value; QSettings shows it as "Default".
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, kReporter, "", "the default"), ERROR_SUCCESS);
    // QSettings uses the slash to separate groups, so this name would look like value "b" in
    // subkey "a". It is left out of the view instead.
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, kReporter, "a/b", "hidden"), ERROR_SUCCESS);
    for (const char* cpu : {"0", "1"}) {
        std::string key = std::string("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\") + cpu;
        ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, key, "~MHz", 2400), ERROR_SUCCESS);
        ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, key, "ProcessorNameString", "Example CPU"),
                  ERROR_SUCCESS);
    }

    // The key path goes by registry rules: case does not matter, either separator works.
    auto settings = OpenRegistrySettings("HKEY_LOCAL_MACHINE\\SOFTWARE\\vessora/REPORTER");
    ASSERT_EQ(settings->status(), QSettings::NoError);
    EXPECT_EQ(settings->value("ReportServerEndpoints").toStringList(),
              (QStringList{"reports.vessora.example", "192.0.2.10"}));
    EXPECT_EQ(settings->value("Name").toString(), "Reporter");
    // The text comes back unexpanded, although it was stored as REG_EXPAND_SZ.
    EXPECT_EQ(settings->value("Home").toString(), "%HOME%/x");
    EXPECT_EQ(settings->value("Timeout").toInt(), -1);
    EXPECT_EQ(settings->value("Timeout").toUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(settings->value("Big").toLongLong(), 1ll << 40);
    // The length is given because the first byte is zero; without it the expected array would be
    // empty.
    EXPECT_EQ(settings->value("Blob").toByteArray(), QByteArray("\0\1\2", 3));
    EXPECT_EQ(settings->value("Default").toString(), "the default");
    EXPECT_FALSE(settings->contains("a/b"));
    // Eight values were stored under this key: "a/b" is hidden and the unnamed one counts as
    // "Default", which leaves seven.
    EXPECT_EQ(settings->childKeys().size(), 7);

    auto cpus = OpenRegistrySettings("HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
    EXPECT_EQ(cpus->childGroups(), (QStringList{"0", "1"}));
    cpus->beginGroup("1");
    EXPECT_EQ(cpus->value("~MHz").toInt(), 2400);
    EXPECT_EQ(cpus->value("ProcessorNameString").toString(), "Example CPU");
    cpus->endGroup();

    // A missing key reads as empty, quietly.
    auto none = OpenRegistrySettings("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                                     "Settings");
    EXPECT_EQ(none->status(), QSettings::NoError);
    EXPECT_TRUE(none->allKeys().isEmpty());
    EXPECT_EQ(none->value("ProxyEnable", 0).toInt(), 0);

    // A settings object shows the registry as it was when it was made; a new one sees later changes.
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, kReporter, "Later", "yes"), ERROR_SUCCESS);
    EXPECT_FALSE(settings->contains("Later"));
    // The older object is still alive here, so a new one for the same key must load the hive again
    // rather than share the old snapshot.
    EXPECT_EQ(OpenRegistrySettings("HKLM\\Software\\Vessora\\Reporter")->value("Later").toString(), "yes");
}

TEST_F(RegistrySettingsTest, WritesOnlyWhatChangedAndKeepsTypes)
{
    RegistryStore store;
    ASSERT_EQ(store.SetString(RegistryRoot::CurrentUser, kReporter, "Path", "%HOME%", REG_EXPAND_SZ), ERROR_SUCCESS);
    // A type number outside the usual REG_ ones, which must survive a sync that changes its
    // neighbours.
    ASSERT_EQ(store.SetValue(RegistryRoot::CurrentUser, kReporter, "Raw", 0x99, "\x01\x02", 2), ERROR_SUCCESS);
    ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, kReporter, "Gone", 1), ERROR_SUCCESS);
    {
        auto settings = OpenRegistrySettings("HKEY_CURRENT_USER\\Software\\Vessora\\Reporter");
        ASSERT_EQ(settings->status(), QSettings::NoError);
        // Meanwhile another writer adds a value QSettings has not seen.
        ASSERT_EQ(store.SetString(RegistryRoot::CurrentUser, kReporter, "Concurrent", "kept"), ERROR_SUCCESS);

        settings->setValue("Count", 42);
        settings->setValue("Flag", true);
        // 2 to the power 33 does not fit in 32 bits, so this becomes a REG_QWORD while 42 above
        // becomes a REG_DWORD.
        settings->setValue("Huge", qulonglong(1) << 33);
        settings->setValue("Hosts", QStringList{"a.example", "b.example"});
        settings->setValue("Bytes", QByteArray("\xFF\x00", 2));
        // The part after the last slash is the value name; the parts before it become nested
        // subkeys, here Sub and Deeper.
        settings->setValue("Sub/Deeper/Text", QString("deep"));
        settings->setValue("Path", QString("%TEMP%"));
        settings->setValue("Default", QString("unnamed"));
        settings->remove("Gone");
        // The status has to be read after sync(), since that is when the changes are written and
        // can fail.
        settings->sync();
        EXPECT_EQ(settings->status(), QSettings::NoError);
    }

    struct Expect {
        const char* key;
        const char* name;
        uint32_t type;
        std::string data;
    };
    const std::string k = kReporter;
    // Data is compared as raw bytes, so literals with embedded zeros carry explicit lengths.
    // Numbers are little-endian: 42 is 2A 00 00 00, and 2 to the power 33 has its 02 in the fifth
    // byte. The string list takes 9+1 bytes for each host and a final NUL, 21 in all.
    const Expect expected[] = {
        {kReporter, "Count", REG_DWORD, std::string("\x2A\0\0\0", 4)},
        {kReporter, "Flag", REG_DWORD, std::string("\x01\0\0\0", 4)},
        {kReporter, "Huge", REG_QWORD, std::string("\0\0\0\0\x02\0\0\0", 8)},
        {kReporter, "Hosts", REG_MULTI_SZ, std::string("a.example\0b.example\0\0", 21)},
        {kReporter, "Bytes", REG_BINARY, std::string("\xFF\0", 2)},
        {"Software\\Vessora\\Reporter\\Sub\\Deeper", "Text", REG_SZ, std::string("deep\0", 5)},
        {kReporter, "Path", REG_EXPAND_SZ, std::string("%TEMP%\0", 7)},  // stays expandable
        {kReporter, "", REG_SZ, std::string("unnamed\0", 8)},
        {kReporter, "Raw", 0x99, "\x01\x02"},                       // untouched, odd type and all
        {kReporter, "Concurrent", REG_SZ, std::string("kept\0", 5)},  // not lost
    };
    for (const Expect& e : expected) {
        RegistryValue v;
        ASSERT_EQ(store.QueryValue(RegistryRoot::CurrentUser, e.key, e.name, &v), ERROR_SUCCESS) << e.name;
        EXPECT_EQ(v.type, e.type) << e.name;
        EXPECT_EQ(std::string(v.data.begin(), v.data.end()), e.data) << e.name;
    }
    RegistryValue v;
    EXPECT_EQ(store.QueryValue(RegistryRoot::CurrentUser, kReporter, "Gone", &v), ERROR_FILE_NOT_FOUND);

    // A write in another case reaches the value already stored.
    {
        auto settings = OpenRegistrySettings("HKCU\\Software\\Vessora\\Reporter");
        // There is no sync() here: the QSettings destructor at the end of the block writes the
        // change.
        settings->setValue("COUNT", 43);
    }
    std::vector<RegistryValue> values;
    ASSERT_EQ(store.EnumValues(RegistryRoot::CurrentUser, kReporter, &values), ERROR_SUCCESS);
    int counts = 0;
    for (const RegistryValue& value : values) {
        // Comparing without regard to case means a second value stored as "COUNT" would be counted
        // too and make the total 2. The first spelling, "Count", has to stay.
        if (RegistryNamesEqual(value.name, "count")) {
            ++counts;
            EXPECT_EQ(value.name, "Count");
            EXPECT_EQ(value.data, (std::vector<uint8_t>{43, 0, 0, 0}));
        }
    }
    EXPECT_EQ(counts, 1);
}

TEST_F(RegistrySettingsTest, ADamagedHiveIsAFormatErrorAndStaysAsItIs)
{
    RegistryStore store;
    // Creating a key first brings the directory and the hive file into being, so the stream below
    // truncates an existing file and its permissions stay as the store set them.
    ASSERT_EQ(store.CreateKey(RegistryRoot::LocalMachine, "Software"), ERROR_SUCCESS);
    const std::string hive = store.HivePath(RegistryRoot::LocalMachine);
    // The header, the key line and END are well formed; what makes the hive unreadable is the
    // value line.
    const std::string damaged = "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 0x1\nEND\n";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the settings object reads it.
    std::ofstream(hive, std::ios::binary) << damaged;
    {
        auto settings = OpenRegistrySettings("HKEY_LOCAL_MACHINE\\Software");
        EXPECT_EQ(settings->status(), QSettings::FormatError);
        settings->setValue("B", 1);
        settings->sync();
        EXPECT_NE(settings->status(), QSettings::NoError);
    }
    // Compared after the block, so that a further write attempt by the destructor is covered as
    // well as the explicit sync().
    EXPECT_EQ(ReadFile(hive), damaged);

    // An unknown root still yields an object, so callers learn of it from status() and not from a
    // null pointer.
    auto bogus = OpenRegistrySettings("HKEY_NOWHERE\\Software");
    EXPECT_EQ(bogus->status(), QSettings::FormatError);
}

} // namespace
