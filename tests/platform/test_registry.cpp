#include "platform/lasterror/LastError.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <locale.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace platform;
using namespace std::string_literals;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A registry of our own: both hive folders in a fresh temporary directory.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vso-registry-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_base = tmpl;
        for (const char* v : {"VSO_REGISTRY_DIR", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            m_saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        m_systemDir = m_base + "/system";
        m_userDir = m_base + "/config/vessora/registry";
        setenv("VSO_REGISTRY_DIR", m_systemDir.c_str(), 1);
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
        std::string cmd = "chmod -R u+rwx '" + m_base + "' && rm -rf '" + m_base + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string MachineHive() const { return m_systemDir + "/HKEY_LOCAL_MACHINE.hive"; }
    std::string UserHive() const { return m_userDir + "/HKEY_CURRENT_USER.hive"; }
    std::vector<std::string> TempFilesIn(const std::string& dir) const
    {
        std::vector<std::string> tmp;
        for (const std::string& n : ListDir(dir)) {
            if (n.find(".tmp.") != std::string::npos)
                tmp.push_back(n);
        }
        return tmp;
    }

    std::string m_base, m_systemDir, m_userDir;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// ---- values and names ----

TEST_F(RegistryTest, TypedValuesRoundTripThroughTheHiveFile)
{
    const char* key = "Software\\Vessora\\Reporter";
    {
        RegistryStore store;
        ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, key, "Name", "Vessora Reporter"), ERROR_SUCCESS);
        ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, key, "Path", "%VESSORA_VM%\\bin", REG_EXPAND_SZ),
                  ERROR_SUCCESS);
        ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, key, "~MHz", 2400), ERROR_SUCCESS);
        ASSERT_EQ(store.SetQword(RegistryRoot::LocalMachine, key, "Big", 0x0123456789ABCDEFull), ERROR_SUCCESS);
        ASSERT_EQ(store.SetBinary(RegistryRoot::LocalMachine, key, "CertHash", {0x00, 0xFF, 0x10, 0x7F}),
                  ERROR_SUCCESS);
        ASSERT_EQ(store.SetMultiString(RegistryRoot::LocalMachine, key, "ReportServerEndpoints",
                                       {"reports.vessora.example", "192.0.2.10"}),
                  ERROR_SUCCESS);
        ASSERT_EQ(store.SetMultiString(RegistryRoot::LocalMachine, key, "Empty", {}), ERROR_SUCCESS);
        // Raw values keep type and bytes exactly, odd sizes included.
        ASSERT_EQ(store.SetValue(RegistryRoot::LocalMachine, key, "ShortDword", REG_DWORD, "\x01\x02", 2),
                  ERROR_SUCCESS);
        ASSERT_EQ(store.SetValue(RegistryRoot::LocalMachine, key, "Unterminated", REG_SZ, "abc", 3), ERROR_SUCCESS);
        ASSERT_EQ(store.SetValue(RegistryRoot::LocalMachine, key, "Odd", 0x12345678u, "\x00\x01", 2), ERROR_SUCCESS);
        ASSERT_EQ(store.SetValue(RegistryRoot::LocalMachine, key, "", REG_NONE, nullptr, 0), ERROR_SUCCESS);
    }

    RegistryStore fresh;  // nothing cached: everything comes from the file
    std::string s;
    uint32_t dw = 0;
    uint64_t qw = 0;
    std::vector<uint8_t> bin;
    std::vector<std::string> multi;
    EXPECT_EQ(fresh.GetString(RegistryRoot::LocalMachine, key, "Name", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, "Vessora Reporter");
    EXPECT_EQ(fresh.GetString(RegistryRoot::LocalMachine, key, "Path", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, "%VESSORA_VM%\\bin");
    EXPECT_EQ(fresh.GetDword(RegistryRoot::LocalMachine, key, "~MHz", &dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 2400u);
    EXPECT_EQ(fresh.GetQword(RegistryRoot::LocalMachine, key, "Big", &qw), ERROR_SUCCESS);
    EXPECT_EQ(qw, 0x0123456789ABCDEFull);
    EXPECT_EQ(fresh.GetBinary(RegistryRoot::LocalMachine, key, "CertHash", &bin), ERROR_SUCCESS);
    EXPECT_EQ(bin, (std::vector<uint8_t>{0x00, 0xFF, 0x10, 0x7F}));
    EXPECT_EQ(fresh.GetMultiString(RegistryRoot::LocalMachine, key, "ReportServerEndpoints", &multi),
              ERROR_SUCCESS);
    EXPECT_EQ(multi, (std::vector<std::string>{"reports.vessora.example", "192.0.2.10"}));
    EXPECT_EQ(fresh.GetMultiString(RegistryRoot::LocalMachine, key, "Empty", &multi), ERROR_SUCCESS);
    EXPECT_TRUE(multi.empty());

    struct Raw {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    const Raw raws[] = {
        {"Name", REG_SZ, Bytes(std::string_view("Vessora Reporter\0", 17))},
        {"~MHz", REG_DWORD, {0x60, 0x09, 0, 0}},
        {"ReportServerEndpoints", REG_MULTI_SZ,
         Bytes(std::string_view("reports.vessora.example\0" "192.0.2.10\0\0", 36))},
        {"ShortDword", REG_DWORD, {1, 2}},
        {"Unterminated", REG_SZ, Bytes("abc")},
        {"Odd", 0x12345678u, {0, 1}},
        {"", REG_NONE, {}},
    };
    for (const Raw& r : raws) {
        RegistryValue v;
        ASSERT_EQ(fresh.QueryValue(RegistryRoot::LocalMachine, key, r.name, &v), ERROR_SUCCESS) << r.name;
        EXPECT_EQ(v.type, r.type) << r.name;
        EXPECT_EQ(v.data, r.data) << r.name;
    }

    // Typed reads refuse values of another type or size.
    EXPECT_EQ(fresh.GetDword(RegistryRoot::LocalMachine, key, "Name", &dw), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(GetLastError(), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(fresh.GetDword(RegistryRoot::LocalMachine, key, "ShortDword", &dw), ERROR_INVALID_DATA);
    EXPECT_EQ(fresh.GetString(RegistryRoot::LocalMachine, key, "CertHash", &s), ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(fresh.GetString(RegistryRoot::LocalMachine, key, "Missing", &s), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(fresh.GetString(RegistryRoot::LocalMachine, "Software\\Nowhere", "Name", &s), ERROR_FILE_NOT_FOUND);
    // A multi-string cannot hold an empty text: readers would stop there.
    EXPECT_EQ(fresh.SetMultiString(RegistryRoot::LocalMachine, key, "Bad", {"a", "", "b"}),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, AnyBytesInNamesAndDataSurviveTheFileFormat)
{
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    const std::string keyNames[] = {"Plain", "with ] bracket [", "per%cent", "quote\"d", "line\nend\r",
                                    "\xC3\x84rger", "bad\xFF\xFEutf8", " spaced ", "#hash", "END"};
    const std::string valueNames[] = {"",           "\\Device\\Parallel0", "a = b", "\"quoted\"", "tab\there",
                                      "%41 literal", "\xE2\x82\xAC euro",  "\xED\xA0\x80 surrogate", "[x]"};
    std::vector<std::string> nulFree;
    {
        RegistryStore store;
        for (const std::string& k : keyNames) {
            std::string path = "Software\\" + k;
            for (const std::string& n : valueNames) {
                ASSERT_EQ(store.SetValue(RegistryRoot::CurrentUser, path, n, REG_SZ, allBytes.data(), allBytes.size()),
                          ERROR_SUCCESS);
            }
            ASSERT_EQ(store.SetValue(RegistryRoot::CurrentUser, path, "bin", REG_BINARY, allBytes.data(),
                                     allBytes.size()),
                      ERROR_SUCCESS);
        }
    }
    std::string text = ReadFile(UserHive());
    ASSERT_EQ(text.rfind("VESSORA-REGISTRY 1\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 4), "END\n");
    for (char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "raw control byte in the hive";

    RegistryStore fresh;
    std::vector<std::string> subkeys;
    ASSERT_EQ(fresh.EnumSubkeys(RegistryRoot::CurrentUser, "Software", &subkeys), ERROR_SUCCESS);
    EXPECT_EQ(subkeys.size(), std::size(keyNames));
    for (const std::string& k : keyNames) {
        EXPECT_NE(std::find(subkeys.begin(), subkeys.end(), k), subkeys.end()) << k;
        std::vector<RegistryValue> values;
        ASSERT_EQ(fresh.EnumValues(RegistryRoot::CurrentUser, "Software\\" + k, &values), ERROR_SUCCESS) << k;
        ASSERT_EQ(values.size(), std::size(valueNames) + 1) << k;
        for (size_t i = 0; i < std::size(valueNames); ++i) {
            EXPECT_EQ(values[i].name, valueNames[i]);
            EXPECT_EQ(values[i].type, REG_SZ);
            EXPECT_EQ(values[i].data, Bytes(allBytes));
        }
        EXPECT_EQ(values.back().data, Bytes(allBytes));
    }
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling)
{
    RegistryStore store;
    ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, "Software\\Vessora", "ReportTimeout", 30), ERROR_SUCCESS);
    uint32_t dw = 0;
    EXPECT_EQ(store.GetDword(RegistryRoot::LocalMachine, "SOFTWARE\\vessora", "reporttimeout", &dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 30u);

    ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, "software\\VESSORA", "REPORTTIMEOUT", 60), ERROR_SUCCESS);
    bool created = true;
    ASSERT_EQ(store.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\VESSORA", &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);
    ASSERT_EQ(store.CreateKey(RegistryRoot::LocalMachine, "software\\vessora\\Sub", &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);

    std::vector<std::string> keys;
    ASSERT_EQ(store.EnumSubkeys(RegistryRoot::LocalMachine, "", &keys), ERROR_SUCCESS);
    EXPECT_EQ(keys, std::vector<std::string>{"Software"});
    ASSERT_EQ(store.EnumSubkeys(RegistryRoot::LocalMachine, "software", &keys), ERROR_SUCCESS);
    EXPECT_EQ(keys, std::vector<std::string>{"Vessora"});
    std::vector<RegistryValue> values;
    ASSERT_EQ(store.EnumValues(RegistryRoot::LocalMachine, "Software\\Vessora", &values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "ReportTimeout");
    EXPECT_EQ(values[0].data, (std::vector<uint8_t>{60, 0, 0, 0}));

    // Beyond ASCII, as far as the C library's Unicode tables go.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8)
        GTEST_SKIP() << "no C.UTF-8 locale";
    freelocale(utf8);
    ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, "Software\\\xC3\x84rger", "\xD0\x96uk", 1), ERROR_SUCCESS);
    EXPECT_EQ(store.GetDword(RegistryRoot::LocalMachine, "Software\\\xC3\xA4RGER", "\xD0\xB6UK", &dw), ERROR_SUCCESS);
    EXPECT_TRUE(RegistryNamesEqual("\xC3\x84rger", "\xC3\xA4RGER"));
    EXPECT_FALSE(RegistryNamesEqual("\xFF", "\xC3\xBF"));  // a stray byte is not the character U+00FF
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrderAndValuesInStoringOrder)
{
    RegistryStore store;
    for (const char* k : {"beta", "Alpha", "gamma", "ALPHA2", "Beta1"})
        ASSERT_EQ(store.CreateKey(RegistryRoot::CurrentUser, std::string("Order\\") + k), ERROR_SUCCESS);
    for (const char* v : {"zeta", "Alpha", "mid"})
        ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, "Order", v, 1), ERROR_SUCCESS);

    std::vector<std::string> keys;
    ASSERT_EQ(store.EnumSubkeys(RegistryRoot::CurrentUser, "Order", &keys), ERROR_SUCCESS);
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "Beta1", "gamma"}));
    std::vector<RegistryValue> values;
    ASSERT_EQ(store.EnumValues(RegistryRoot::CurrentUser, "Order", &values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "zeta");
    EXPECT_EQ(values[1].name, "Alpha");
    EXPECT_EQ(values[2].name, "mid");
}

TEST_F(RegistryTest, DeletingKeysAndValues)
{
    RegistryStore store;
    ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, "A\\B\\C", "v", 1), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteKey(RegistryRoot::CurrentUser, "A\\B"), ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(store.KeyExists(RegistryRoot::CurrentUser, "a\\b\\c"), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteKey(RegistryRoot::CurrentUser, "a\\b\\c"), ERROR_SUCCESS);
    EXPECT_EQ(store.KeyExists(RegistryRoot::CurrentUser, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store.DeleteKey(RegistryRoot::CurrentUser, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, "A\\B\\C\\D", "v", 1), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteTree(RegistryRoot::CurrentUser, "A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(store.KeyExists(RegistryRoot::CurrentUser, "A"), ERROR_SUCCESS);
    EXPECT_EQ(store.KeyExists(RegistryRoot::CurrentUser, "A\\B"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, "A", "v", 1), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteValue(RegistryRoot::CurrentUser, "A", "V"), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteValue(RegistryRoot::CurrentUser, "A", "v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store.DeleteValue(RegistryRoot::CurrentUser, "Nowhere", "v"), ERROR_FILE_NOT_FOUND);
    // The roots themselves stay.
    EXPECT_EQ(store.DeleteTree(RegistryRoot::CurrentUser, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store.DeleteTree(RegistryRoot::ClassesRoot, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, HivesLiveInTheirFoldersPrivately)
{
    RegistryStore store;
    EXPECT_EQ(store.HivePath(RegistryRoot::LocalMachine), MachineHive());
    EXPECT_EQ(store.HivePath(RegistryRoot::CurrentUser), UserHive());
    ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, "Software\\Vessora", "m", 1), ERROR_SUCCESS);
    ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, "Software\\Vessora", "u", 2), ERROR_SUCCESS);
    ASSERT_EQ(store.SetString(RegistryRoot::ClassesRoot, "CLSID\\{1}\\LocalServer32", "", "/opt/helper"),
              ERROR_SUCCESS);

    for (const std::string& file : {MachineHive(), UserHive()}) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    for (const std::string& dir : {m_systemDir, m_userDir, m_base + "/config/vessora"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(ListDir(m_systemDir),
              (std::vector<std::string>{"HKEY_LOCAL_MACHINE.hive", "HKEY_LOCAL_MACHINE.hive.lock"}));

    // HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
    std::string s;
    EXPECT_EQ(store.GetString(RegistryRoot::LocalMachine, "Software\\Classes\\clsid\\{1}\\LocalServer32", "", &s),
              ERROR_SUCCESS);
    EXPECT_EQ(s, "/opt/helper");
    EXPECT_EQ(store.KeyExists(RegistryRoot::ClassesRoot, ""), ERROR_SUCCESS);
    uint32_t dw = 0;
    EXPECT_EQ(store.GetDword(RegistryRoot::CurrentUser, "Software\\Vessora", "m", &dw), ERROR_FILE_NOT_FOUND);

    // The folders follow the environment of the moment.
    setenv("XDG_CONFIG_HOME", (m_base + "/other").c_str(), 1);
    EXPECT_EQ(RegistryStore().HivePath(RegistryRoot::CurrentUser),
              m_base + "/other/vessora/registry/HKEY_CURRENT_USER.hive");
}

TEST_F(RegistryTest, ReadsNeverCreateFiles)
{
    RegistryStore store;
    std::string s;
    EXPECT_EQ(store.GetString(RegistryRoot::LocalMachine, "Software", "x", &s), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store.KeyExists(RegistryRoot::LocalMachine, ""), ERROR_SUCCESS);
    EXPECT_EQ(ListDir(m_base), std::vector<std::string>{});
    // A write that changes nothing leaves no hive behind either.
    EXPECT_EQ(store.DeleteValue(RegistryRoot::LocalMachine, "", "x"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile(MachineHive()), "<missing>");
}

// ---- against a model ----

// Random operations with random spellings, checked call by call against a
// plain model, and the whole tree compared with it from a fresh store.
TEST_F(RegistryTest, RandomOperationsAgreeWithAModel)
{
    struct ModelKey {
        std::string spelling;  // of the last component
        std::map<std::string, std::pair<std::string, uint32_t>> values;  // lower name -> spelling, data
    };
    std::map<std::string, ModelKey> model;  // lower path ("" is the root) -> key
    model[""] = ModelKey();
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    auto parentOf = [](const std::string& p) {
        size_t at = p.rfind('\\');
        return at == std::string::npos ? std::string() : p.substr(0, at);
    };
    auto hasChildren = [&](const std::string& p) {
        for (const auto& [path, key] : model) {
            if (!path.empty() && parentOf(path) == p)
                return true;
        }
        return false;
    };

    std::mt19937 rng(20090708);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto respell = [&](std::string s) {
        for (char& c : s)
            c = pick(2) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                        : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const char* const kNames[] = {"Alpha", "beta", "Gamma"};
    auto randomPath = [&] {
        std::vector<std::string> parts;
        size_t depth = 1 + pick(3);
        std::string path;
        for (size_t i = 0; i < depth; ++i)
            path += (i ? "\\" : "") + respell(kNames[pick(3)]);
        return path;
    };
    auto ensureKey = [&](const std::string& path) {
        std::string prefix;
        size_t start = 0;
        while (start < path.size()) {
            size_t sep = path.find('\\', start);
            if (sep == std::string::npos)
                sep = path.size();
            std::string lowerPrefix = lower(path.substr(0, sep));
            if (!model.count(lowerPrefix))
                model[lowerPrefix].spelling = path.substr(start, sep - start);
            start = sep + 1;
        }
    };

    auto compareWithStore = [&] {
        RegistryStore fresh;
        std::set<std::string> seen;
        std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                                 const std::string& lp) {
            seen.insert(lp);
            ASSERT_TRUE(model.count(lp)) << "extra key " << path;
            const ModelKey& mk = model[lp];
            std::vector<RegistryValue> values;
            ASSERT_EQ(fresh.EnumValues(RegistryRoot::CurrentUser, path, &values), ERROR_SUCCESS) << path;
            ASSERT_EQ(values.size(), mk.values.size()) << path;
            for (const RegistryValue& v : values) {
                auto it = mk.values.find(lower(v.name));
                ASSERT_NE(it, mk.values.end()) << path << " value " << v.name;
                EXPECT_EQ(v.name, it->second.first);
                uint32_t n = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
                EXPECT_EQ(n, it->second.second);
            }
            std::vector<std::string> subkeys;
            ASSERT_EQ(fresh.EnumSubkeys(RegistryRoot::CurrentUser, path, &subkeys), ERROR_SUCCESS);
            for (const std::string& sub : subkeys) {
                std::string child = path.empty() ? sub : path + "\\" + sub;
                std::string lchild = lower(child);
                ASSERT_TRUE(model.count(lchild)) << "extra key " << child;
                EXPECT_EQ(sub, model[lchild].spelling);
                walk(child, lchild);
            }
        };
        walk("", "");
        EXPECT_EQ(seen.size(), model.size());
    };

    for (int op = 0; op < 300; ++op) {
        RegistryStore store;
        std::string path = randomPath();
        std::string lp = lower(path);
        std::string name = respell(kNames[pick(3)]);
        switch (pick(5)) {
        case 0:
        case 1: {
            auto value = static_cast<uint32_t>(rng());
            ASSERT_EQ(store.SetDword(RegistryRoot::CurrentUser, path, name, value), ERROR_SUCCESS);
            ensureKey(path);
            auto& values = model[lp].values;
            auto it = values.find(lower(name));
            if (it == values.end())
                values[lower(name)] = {name, value};
            else
                it->second.second = value;
            break;
        }
        case 2: {
            uint32_t expected = ERROR_FILE_NOT_FOUND;
            if (model.count(lp) && model[lp].values.erase(lower(name)))
                expected = ERROR_SUCCESS;
            ASSERT_EQ(store.DeleteValue(RegistryRoot::CurrentUser, path, name), expected) << path << " " << name;
            break;
        }
        case 3: {
            bool created = false;
            ASSERT_EQ(store.CreateKey(RegistryRoot::CurrentUser, path, &created), ERROR_SUCCESS);
            EXPECT_EQ(created, !model.count(lp)) << path;
            ensureKey(path);
            break;
        }
        case 4: {
            uint32_t expected = !model.count(lp) ? ERROR_FILE_NOT_FOUND
                                : hasChildren(lp) ? ERROR_ACCESS_DENIED
                                                  : ERROR_SUCCESS;
            ASSERT_EQ(store.DeleteKey(RegistryRoot::CurrentUser, path), expected) << path;
            if (expected == ERROR_SUCCESS)
                model.erase(lp);
            break;
        }
        }
        if (op % 25 == 24)
            compareWithStore();
    }
    compareWithStore();
}

// ---- files, processes, failures ----

TEST_F(RegistryTest, AnotherProcessSeesWhatWasWritten)
{
    ASSERT_EQ(RegistryStore().SetString(RegistryRoot::CurrentUser, "Software\\Vessora", "FromParent", "hello"),
              ERROR_SUCCESS);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string s;
        RegistryStore store;
        if (store.GetString(RegistryRoot::CurrentUser, "software\\vessora", "fromparent", &s) != ERROR_SUCCESS ||
            s != "hello")
            _exit(1);
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Vessora", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) != ERROR_SUCCESS)
            _exit(2);
        uint32_t v = 77;
        uint32_t rc = RegSetValueEx(key, "FromChild", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&v), 4);
        RegCloseKey(key);
        _exit(rc == ERROR_SUCCESS ? 0 : 3);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    uint32_t dw = 0;
    EXPECT_EQ(RegistryStore().GetDword(RegistryRoot::CurrentUser, "Software\\Vessora", "FromChild", &dw),
              ERROR_SUCCESS);
    EXPECT_EQ(dw, 77u);
}

TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNothing)
{
    constexpr int kChildren = 4;
    constexpr int kValuesEach = 30;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char byte;
            if (read(gate[0], &byte, 1) != 0)  // returns 0 once the parent lets everyone go
                _exit(10);
            RegistryStore store;
            for (int i = 0; i < kValuesEach; ++i) {
                std::string name = "child" + std::to_string(c) + "-" + std::to_string(i);
                // Half into one shared key, half into keys of their own, all in one hive.
                std::string key = i % 2 ? "Shared" : "Own\\" + std::to_string(c);
                if (store.SetDword(RegistryRoot::LocalMachine, key, name, static_cast<uint32_t>(c * 1000 + i)) !=
                    ERROR_SUCCESS)
                    _exit(11);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children)
        EXPECT_EQ(WaitChild(pid), 0);

    RegistryStore store;
    for (int c = 0; c < kChildren; ++c) {
        for (int i = 0; i < kValuesEach; ++i) {
            std::string name = "child" + std::to_string(c) + "-" + std::to_string(i);
            std::string key = i % 2 ? "Shared" : "Own\\" + std::to_string(c);
            uint32_t dw = 0;
            ASSERT_EQ(store.GetDword(RegistryRoot::LocalMachine, key, name, &dw), ERROR_SUCCESS) << key << " " << name;
            EXPECT_EQ(dw, static_cast<uint32_t>(c * 1000 + i));
        }
    }
    EXPECT_EQ(TempFilesIn(m_systemDir), std::vector<std::string>{});
}

TEST_F(RegistryTest, AWriteCutShortLeavesTheOldHiveAndNoTempFile)
{
    RegistryStore store;
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "Software", "Keep", "old"), ERROR_SUCCESS);
    const std::string before = ReadFile(MachineHive());

    // The write runs out of room half-way: a child with a small file size limit.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {static_cast<rlim_t>(before.size() + 64), static_cast<rlim_t>(before.size() + 64)};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            _exit(20);
        std::string big(4096, 'x');
        uint32_t rc = RegistryStore().SetString(RegistryRoot::LocalMachine, "Software", "Big", big);
        _exit(rc == ERROR_FILE_TOO_LARGE && GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 21);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(ReadFile(MachineHive()), before);
    EXPECT_EQ(TempFilesIn(m_systemDir), std::vector<std::string>{});
}

// Writers killed at random moments, many of them while saving: no value a set
// acknowledged is lost, the hive always loads, and the next write leaves nothing
// but the hive and its lock file beside it.
TEST_F(RegistryTest, WritersKilledAtRandomMomentsLoseNothingAndLeaveNothingBehind)
{
    RegistryStore store;
    // Ballast, so that a save lasts long enough to be killed in.
    ASSERT_EQ(store.SetBinary(RegistryRoot::LocalMachine, "Ballast", "b", std::vector<uint8_t>(16 * 1024, 0x42)),
              ERROR_SUCCESS);
    ASSERT_EQ(store.CreateKey(RegistryRoot::LocalMachine, "Acked"), ERROR_SUCCESS);
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto name = [](int round, uint32_t i) { return std::to_string(round) + "-" + std::to_string(i); };

    std::map<std::string, uint32_t> acknowledged;
    for (int round = 0; round < 40; ++round) {
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(acks[0]);
            RegistryStore own;
            for (uint32_t i = 0;; ++i) {
                if (own.SetDword(RegistryRoot::LocalMachine, "Acked", name(round, i), i) != ERROR_SUCCESS)
                    _exit(1);
                if (write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i))
                    _exit(2);
            }
        }
        close(acks[1]);
        // Once the writer is under way, a moment anywhere in its next few saves.
        uint32_t i = 0;
        const bool started = read(acks[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i);
        if (started) {
            acknowledged[name(round, i)] = i;
            usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(rng));
        }
        kill(pid, SIGKILL);
        ASSERT_EQ(WaitChild(pid), 128 + SIGKILL) << "the writer failed before it was killed";
        ASSERT_TRUE(started);
        while (read(acks[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i))
            acknowledged[name(round, i)] = i;
        close(acks[0]);
        RegistryKey root;
        ASSERT_EQ(store.ReadKey(RegistryRoot::LocalMachine, "", &root), ERROR_SUCCESS) << "round " << round;
    }
    const size_t leftBehind = TempFilesIn(m_systemDir).size();
    ASSERT_EQ(store.SetDword(RegistryRoot::LocalMachine, "After", "x", 1), ERROR_SUCCESS);

    RegistryKey acked;
    ASSERT_EQ(store.ReadKey(RegistryRoot::LocalMachine, "Acked", &acked), ERROR_SUCCESS);
    for (const auto& [n, i] : acknowledged) {
        const RegistryValue* v = acked.FindValue(n);
        ASSERT_NE(v, nullptr) << n << " was acknowledged and is gone";
        EXPECT_EQ(v->data, std::vector<uint8_t>({uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)}));
    }
    EXPECT_EQ(ListDir(m_systemDir),
              (std::vector<std::string>{"HKEY_LOCAL_MACHINE.hive", "HKEY_LOCAL_MACHINE.hive.lock"}))
        << acknowledged.size() << " values acknowledged, " << leftBehind << " temporaries left by the killed";
}

// An update is given the tree itself; what it makes there and the format cannot
// hold is refused, and the hive stays as it was and readable.
TEST_F(RegistryTest, AnUpdateThatWouldNotReadBackIsRefusedAndChangesNothing)
{
    RegistryStore store;
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "Software", "Keep", "old"), ERROR_SUCCESS);
    const std::string before = ReadFile(MachineHive());
    const struct {
        const char* name;
        std::function<void(RegistryKey&)> change;
    } cases[] = {
        {"a key of no name", [](RegistryKey& k) { k.AddSubkey(""); }},
        {"a key name with a backslash", [](RegistryKey& k) { k.AddSubkey("a\\b"); }},
        {"a key name with a NUL", [](RegistryKey& k) { k.AddSubkey("a\0b"s); }},
        {"a key name of 256 characters", [](RegistryKey& k) { k.AddSubkey(std::string(256, 'n')); }},
        {"a key 513 levels deep",
         [](RegistryKey& k) {
             RegistryKey* at = &k;
             for (int i = 0; i < 512; ++i)
                 at = &at->AddSubkey("d");
         }},
        {"a value name with a NUL", [](RegistryKey& k) { k.SetValue("a\0b"s, REG_SZ, {}); }},
        {"a value twice",
         [](RegistryKey& k) {
             k.values.push_back({"Twice", REG_DWORD, {1, 0, 0, 0}});
             k.values.push_back({"TWICE", REG_DWORD, {2, 0, 0, 0}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(store.Update(RegistryRoot::LocalMachine, "Software", false,
                               [&](RegistryKey& k) {
                                   c.change(k);
                                   return ERROR_SUCCESS;
                               }),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ReadFile(MachineHive()), before);
        std::string text;
        EXPECT_EQ(store.GetString(RegistryRoot::LocalMachine, "Software", "Keep", &text), ERROR_SUCCESS);
        WriteFile(MachineHive(), before);
    }
}

double ProcessSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A hive of `groups` keys Wide\gNN, each holding `perGroup` values or `perGroup`
// subkeys, laid out as the writer does.
std::string WideHive(size_t groups, size_t perGroup, bool keys)
{
    std::string text = "VESSORA-REGISTRY 1\n[Wide]\n";
    for (size_t g = 0; g < groups; ++g) {
        char group[32];
        std::snprintf(group, sizeof group, "Wide\\g%02zu", g);
        if (!keys)
            text += "[" + std::string(group) + "]\n";
        for (size_t i = 0; i < perGroup; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "n%06zu", i);
            text += keys ? "[" + std::string(group) + "\\" + name + "]\n"
                         : "\"" + std::string(name) + "\" = dword 0x00000001\n";
        }
    }
    return text + "END\n";
}

// One read or set costs about linear time in the hive. Timing a hive of 10 000
// entries against one of 1 000 mostly times the memory caches: the small one fits,
// the large one is evicted by whatever else runs, and that alone came to 20 times
// on a busy machine. So the width of a key is measured at equal size: 10 000
// entries in one key against the same 10 000 spread over ten keys of 1 000. A scan
// per entry within its key costs eight to ten times more in the first; linear work
// costs about the same in both (up to twice on a busy machine: one key's list is
// one large block to grow and copy), and four times is the bound. The size of the
// hive is then held loosely, 10 000 entries against 1 000, at forty times: the
// caches took it to twenty, and work that grows with the square of the whole hive
// shows as fifty to a hundred. Each figure is the best of a few runs in processor
// time, interleaved, so a busy machine does not decide a ratio.
TEST_F(RegistryTest, ReadsAndSetsCostAboutLinearTimeInTheHive)
{
    RegistryStore store;
    ASSERT_EQ(store.CreateKey(RegistryRoot::LocalMachine, "Wide"), ERROR_SUCCESS);
    const struct {
        const char* name;
        bool keys;
        std::function<uint32_t()> op;
    } cases[] = {
        {"read beside many values", false,
         [&] {
             uint32_t dw = 0;
             return store.GetDword(RegistryRoot::LocalMachine, "Wide\\G00", "N000500", &dw);
         }},
        {"set beside many values", false,
         [&] { return store.SetDword(RegistryRoot::LocalMachine, "Wide\\g00", "n000500", 2); }},
        {"new value beside many values", false,
         [&] { return store.SetDword(RegistryRoot::LocalMachine, "Wide\\g00", "fresh", 2); }},
        {"read beside many keys", true,
         [&] { return store.KeyExists(RegistryRoot::LocalMachine, "wide\\G00\\N000500"); }},
        {"set beside many keys", true,
         [&] { return store.SetDword(RegistryRoot::LocalMachine, "Wide\\g00\\n000500", "v", 2); }},
        {"new key beside many keys", true,
         [&] { return store.CreateKey(RegistryRoot::LocalMachine, "Wide\\g00\\fresh"); }},
    };
    const struct {
        size_t groups, perGroup;
    } shapes[] = {{1, 1000}, {10, 1000}, {1, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double best[3] = {1e9, 1e9, 1e9};
        for (int run = 0; run < 7; ++run) {
            for (size_t s = 0; s < 3; ++s) {
                WriteFile(MachineHive(), WideHive(shapes[s].groups, shapes[s].perGroup, c.keys));
                const double start = ProcessSeconds();
                ASSERT_EQ(c.op(), ERROR_SUCCESS);
                best[s] = std::min(best[s], ProcessSeconds() - start);
            }
        }
        const std::string figures = "1 000: " + std::to_string(best[0] * 1000) + " ms, 10 x 1 000: "
                                    + std::to_string(best[1] * 1000) + " ms, 10 000: "
                                    + std::to_string(best[2] * 1000) + " ms";
        RecordProperty(c.name, figures);
        EXPECT_LE(best[2], 4 * best[1]) << "one key of 10 000 against ten of 1 000: " << figures;
        EXPECT_LE(best[1], 40 * best[0]) << "a hive of 10 000 against one of 1 000: " << figures;
    }
}

TEST_F(RegistryTest, AReadOnlyFolderLeavesTheOldHiveAndNoTempFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: a read-only folder does not stop the write";
    RegistryStore store;
    ASSERT_EQ(store.SetString(RegistryRoot::LocalMachine, "Software", "Keep", "old"), ERROR_SUCCESS);
    const std::string before = ReadFile(MachineHive());
    ASSERT_EQ(chmod(m_systemDir.c_str(), 0500), 0);
    EXPECT_EQ(store.SetString(RegistryRoot::LocalMachine, "Software", "Keep", "new"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    chmod(m_systemDir.c_str(), 0700);
    EXPECT_EQ(ReadFile(MachineHive()), before);
    EXPECT_EQ(TempFilesIn(m_systemDir), std::vector<std::string>{});
}

TEST_F(RegistryTest, ADamagedHiveIsReportedAndNeverOverwritten)
{
    const std::string good = "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 0x00000001\nEND\n";
    const std::string damaged[] = {
        "",                                                                  // empty file
        "garbage\n",                                                         // no header
        "VESSORA-REGISTRY 2\n[Software]\nEND\n",                             // unknown version
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 0x00000001\n",        // cut short: no END
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 0x00000001\nEND\n[More]\n",  // text after END
        "VESSORA-REGISTRY 1\n\"A\" = dword 0x00000001\nEND\n",               // value outside a key
        "VESSORA-REGISTRY 1\n[Software]\n\"A = sz \"x\"\nEND\n",             // unterminated name
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\nEND\n",             // unterminated text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"%4\"\nEND\n",          // broken escape
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 0x001\nEND\n",        // short number
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = binary hex:0g\nEND\n",      // bad hex
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = binary hex:00 \nEND\n",     // trailing space
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = bogus \"x\"\nEND\n",        // unknown type word
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 1\nEND\n",            // payload of no form
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\"\n\"a\" = sz \"y\"\nEND\n",  // value twice
        "VESSORA-REGISTRY 1\n[Software]\n[SOFTWARE]\nEND\n",                 // key twice
        "VESSORA-REGISTRY 1\n[Software\\\\Empty]\nEND\n",                    // empty key name
        "VESSORA-REGISTRY 1\n[Software\\Nul%00]\nEND\n",                     // NUL in a key name
        "VESSORA-REGISTRY 1\n[Software\nEND\n",                              // unclosed key line
        "VESSORA-REGISTRY 1\nstray words\nEND\n",                            // a line of no kind
        // Raw bytes the writer always escapes: control bytes, DEL, bytes outside UTF-8.
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\0y%00\"\nEND\n"s,            // NUL in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\x01y\"\nEND\n",               // 0x01 in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\ty\"\nEND\n",                 // tab in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\x1Fy\"\nEND\n",               // 0x1F in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\ry\"\nEND\n",                 // CR in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\x7Fy\"\nEND\n",               // DEL in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\xFFy\"\nEND\n",               // 0xFF in a text
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\x80y\"\nEND\n",               // stray continuation
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"x\xC3\"\nEND\n",                // sequence cut short
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"\xC0\xAF\"\nEND\n",             // overlong form
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = sz \"\xED\xA0\x80\"\nEND\n",         // a surrogate
        "VESSORA-REGISTRY 1\n[Software]\n\"A\" = multi_sz \"x\0y%00%00\"\nEND\n"s,    // NUL in a list
        "VESSORA-REGISTRY 1\n[Software]\n\"A\x01\" = dword 0x00000001\nEND\n",         // 0x01 in a name
        "VESSORA-REGISTRY 1\n[Software]\n\"A\xFF\" = dword 0x00000001\nEND\n",         // 0xFF in a name
        "VESSORA-REGISTRY 1\n[Soft\rware]\n\"A\" = dword 0x00000001\nEND\n",           // CR in a key name
        "VESSORA-REGISTRY 1\n[Software\\\xFF]\nEND\n",                        // 0xFF in a key name
        "VESSORA-REGISTRY 1\n[Soft\"ware]\nEND\n",                             // quote in a key name
    };
    ASSERT_TRUE(RegistryStore().CreateKey(RegistryRoot::LocalMachine, "x") == ERROR_SUCCESS);
    WriteFile(MachineHive(), good);
    uint32_t dw = 0;
    ASSERT_EQ(RegistryStore().GetDword(RegistryRoot::LocalMachine, "software", "a", &dw), ERROR_SUCCESS);

    for (const std::string& text : damaged) {
        WriteFile(MachineHive(), text);
        RegistryStore store;
        SetLastError(0);
        EXPECT_EQ(store.GetDword(RegistryRoot::LocalMachine, "Software", "A", &dw), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(store.SetDword(RegistryRoot::LocalMachine, "Software", "B", 2), ERROR_REGISTRY_CORRUPT) << text;
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_EQ(ReadFile(MachineHive()), text);
    }
    // Comments and blank lines are fine, as are CR LF line ends from an editor.
    WriteFile(MachineHive(), "VESSORA-REGISTRY 1\r\n# note\r\n\r\n[Software]\r\n\"A\" = dword 0x00000005\r\nEND\r\n");
    EXPECT_EQ(RegistryStore().GetDword(RegistryRoot::LocalMachine, "Software", "A", &dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 5u);
    // Well-formed UTF-8 stays raw in names and texts.
    WriteFile(MachineHive(), "VESSORA-REGISTRY 1\n[Caf\xC3\xA9]\n\"\xE2\x82\xAC\" = sz \"\xF0\x9F\x98\x80 \xC3\xBC%00\"\nEND\n");
    std::string text;
    EXPECT_EQ(RegistryStore().GetString(RegistryRoot::LocalMachine, "caf\xC3\x89", "\xE2\x82\xAC", &text),
              ERROR_SUCCESS);
    EXPECT_EQ(text, "\xF0\x9F\x98\x80 \xC3\xBC");
}

// A hive that is there but cannot be used is told, with the calls' answer and
// the store's reason, so that a program can name the file; a missing hive,
// a good one and a failed write are not.
struct Told {
    std::string file;
    uint32_t error;
    std::string reason;
};
std::vector<Told>* g_told = nullptr;
void Tell(const char* file, uint32_t error, const char* reason) { g_told->push_back({file, error, reason}); }

TEST_F(RegistryTest, AHiveThatCannotBeUsedIsToldWithItsReason)
{
    std::vector<Told> told;
    g_told = &told;
    SetHiveFailureObserver(&Tell);
    struct Reset {
        ~Reset() { SetHiveFailureObserver(nullptr); }
    } reset;
    const std::string good = "VESSORA-REGISTRY 1\n[Software]\n\"A\" = dword 0x00000001\nEND\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        uint32_t error;  // 0: nothing is told
        std::string reason;
    };
    const std::string hive = MachineHive();
    const Case cases[] = {
        {"missing", [] {}, 0, ""},
        {"good", [&] { WriteFile(hive, good); }, 0, ""},
        {"a raw TAB", [&] { WriteFile(hive, "VESSORA-REGISTRY 1\n# old\n[Software]\n\"A\" = sz \"a\tb\"\nEND\n"); },
         ERROR_REGISTRY_CORRUPT, "it is damaged: line 4 is not a value line the store writes"},
        {"no header", [&] { WriteFile(hive, "[Software]\nEND\n"); }, ERROR_REGISTRY_CORRUPT,
         "it is damaged: line 1 is not the header \"VESSORA-REGISTRY 1\""},
        {"key twice", [&] { WriteFile(hive, "VESSORA-REGISTRY 1\n[Software]\n[software]\nEND\n"); },
         ERROR_REGISTRY_CORRUPT, "it is damaged: line 3 names a key a second time"},
        {"cut short", [&] { WriteFile(hive, "VESSORA-REGISTRY 1\n[Software]\n"); }, ERROR_REGISTRY_CORRUPT,
         "it is damaged: it ends without its END line"},
        {"empty", [&] { WriteFile(hive, ""); }, ERROR_REGISTRY_CORRUPT, "it is damaged: it is empty"},
        {"a link", [&] {
             WriteFile(m_systemDir + "/other", good);
             ASSERT_EQ(symlink((m_systemDir + "/other").c_str(), hive.c_str()), 0);
         },
         ERROR_CANT_RESOLVE_FILENAME, "it is a symbolic link"},
        {"a folder", [&] { ASSERT_EQ(mkdir(hive.c_str(), 0700), 0); }, ERROR_BAD_FILE_TYPE,
         "it is not a regular file"},
        {"too large", [&] { WriteFile(hive, "VESSORA-REGISTRY 1\n" + std::string(16u << 20, '#')); },
         ERROR_FILE_TOO_LARGE, "it is larger than the store reads (16777216 bytes)"},
        {"writable by its group", [&] {
             WriteFile(hive, good);
             ASSERT_EQ(chmod(hive.c_str(), 0620), 0);
         },
         ERROR_ACCESS_DENIED, "others than its owner may write it (mode 0620)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = "rm -rf '" + m_systemDir + "' && mkdir -m 700 '" + m_systemDir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        c.make();
        told.clear();
        uint32_t dw = 0;
        const uint32_t read = RegistryStore().GetDword(RegistryRoot::LocalMachine, "Software", "A", &dw);
        if (c.error == 0) {
            EXPECT_TRUE(read == ERROR_SUCCESS || read == ERROR_FILE_NOT_FOUND) << read;
            EXPECT_TRUE(told.empty()) << told.front().reason;
            continue;
        }
        EXPECT_EQ(read, c.error);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].file, hive);
        EXPECT_EQ(told[0].error, c.error);
        EXPECT_EQ(told[0].reason, c.reason);
        // A write that finds it so tells the same; the file stays as it is.
        told.clear();
        EXPECT_EQ(RegistryStore().SetDword(RegistryRoot::LocalMachine, "Software", "B", 2), c.error);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].reason, c.reason);
    }
}

} // namespace
