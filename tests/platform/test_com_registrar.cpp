// Registration scripts applied to the registry store.
#include "platform/com/Registrar.h"
#include "platform/registry/RegistryStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace platform;
using namespace platform::com;

// Applies registration scripts to a RegistryStore kept in a temporary directory and reads the keys
// and values back. The same script text serves both ways: the flag passed to
// ApplyRegistrationScript is true to register and false to remove. The tests cover a full round
// trip among keys of others, malformed scripts that must leave no trace, and a store that cannot
// be written.
class RegistrarTest : public ::testing::Test {
protected:
    // An empty value name asks for the key's default value, the one a script sets with "Key = s
    // '...'". Any failure to read gives "<missing>", which keeps it apart from a value that is
    // present but empty.
    std::string Text(RegistryRoot root, const std::string& key, const std::string& value = "")
    {
        std::string text;
        return m_store.GetString(root, key, value, &text) == ERROR_SUCCESS ? text : "<missing>";
    }
    bool Exists(const std::string& key) { return m_store.KeyExists(RegistryRoot::ClassesRoot, key) == 0; }

    // The directory must be declared before the store, whose initializer takes its paths from it.
    testsupport::TempDir m_dir{"registrar"};
    RegistryStore m_store{(m_dir.Path() / "system").string(), (m_dir.Path() / "user").string()};
};

// Covers the grammar in one go: %NAME% is replaced from the variables, '' inside quotes gives one
// quote, %% gives one percent sign, d takes decimal or 0x numbers, and b takes two hex digits a
// byte.
const char* kScript = R"(
HKCR
{
	NoRemove Shared
	{
		ForceRemove {00000000-0000-0000-0000-00000000000A} = s 'Class %NAME%'
		{
			LocalServer32 = s '%MODULE%'
			val Quote = s 'it''s'
			Flags { val Enabled = d '1' val Mask = d '0x8000000F' val Blob = b '00FF10' }
		}
		Plain = s 'plain'
		{
			Leaf
		}
		val Marker = s 'm'
	}
}
HKCU
{
	'Software with space' { val Where = s '%%user%%' }
}
)";

// The module path has double quotes and a space, which must reach the store unchanged.
const RegistrarVariables kVars = {{"NAME", "One"}, {"MODULE", "\"/opt/x y/bin\""}};

TEST_F(RegistrarTest, RegisterWritesEverythingAndUnregisterRemovesOnlyWhatIsOurs)
{
    // Things of others: a sibling under the shared key, and a foreign subkey under a plain key.
    ASSERT_EQ(m_store.SetString(RegistryRoot::ClassesRoot, "Shared\\Other", "", "theirs"), 0u);
    // Planted under the ForceRemove key before registering, so that its absence afterwards shows
    // the key was emptied first.
    ASSERT_EQ(m_store.SetString(RegistryRoot::ClassesRoot, "Shared\\{00000000-0000-0000-0000-00000000000A}\\Stale",
                                "", "old"),
              0u);

    std::string error;
    ASSERT_EQ(ApplyRegistrationScript(m_store, kScript, true, kVars, &error), S_OK) << error;
    const std::string cls = "Shared\\{00000000-0000-0000-0000-00000000000A}";
    EXPECT_EQ(Text(RegistryRoot::ClassesRoot, cls), "Class One");
    EXPECT_EQ(Text(RegistryRoot::ClassesRoot, cls + "\\LocalServer32"), "\"/opt/x y/bin\"");
    EXPECT_EQ(Text(RegistryRoot::ClassesRoot, cls, "Quote"), "it's");
    EXPECT_FALSE(Exists(cls + "\\Stale"));  // ForceRemove rewrote the key
    uint32_t d = 0;
    EXPECT_EQ(m_store.GetDword(RegistryRoot::ClassesRoot, cls + "\\Flags", "Enabled", &d), 0u);
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(m_store.GetDword(RegistryRoot::ClassesRoot, cls + "\\Flags", "Mask", &d), 0u);
    // This number is above the largest signed 32-bit value, so it shows that the full unsigned
    // range is kept.
    EXPECT_EQ(d, 0x8000000Fu);
    std::vector<uint8_t> blob;
    EXPECT_EQ(m_store.GetBinary(RegistryRoot::ClassesRoot, cls + "\\Flags", "Blob", &blob), 0u);
    EXPECT_EQ(blob, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
    EXPECT_EQ(Text(RegistryRoot::ClassesRoot, "Shared", "Marker"), "m");
    EXPECT_TRUE(Exists("Shared\\Plain\\Leaf"));
    EXPECT_EQ(Text(RegistryRoot::CurrentUser, "Software with space", "Where"), "%user%");

    // A foreign subkey keeps a plain key alive on removal.
    ASSERT_EQ(m_store.CreateKey(RegistryRoot::ClassesRoot, "Shared\\Plain\\TheirChild"), 0u);
    // On removal NoRemove keeps Shared itself, but its Marker value still goes. Plain loses Leaf
    // and stays only as the parent of TheirChild.
    ASSERT_EQ(ApplyRegistrationScript(m_store, kScript, false, kVars, &error), S_OK) << error;
    EXPECT_FALSE(Exists(cls));
    EXPECT_TRUE(Exists("Shared"));
    EXPECT_EQ(Text(RegistryRoot::ClassesRoot, "Shared", "Marker"), "<missing>");
    EXPECT_EQ(Text(RegistryRoot::ClassesRoot, "Shared\\Other"), "theirs");
    EXPECT_FALSE(Exists("Shared\\Plain\\Leaf"));
    EXPECT_TRUE(Exists("Shared\\Plain\\TheirChild"));
    EXPECT_EQ(m_store.KeyExists(RegistryRoot::CurrentUser, "Software with space"), ERROR_FILE_NOT_FOUND);

    // Removing what is not there is no failure.
    EXPECT_EQ(ApplyRegistrationScript(m_store, kScript, false, kVars, &error), S_OK) << error;
}

TEST_F(RegistrarTest, BadScriptsChangeNothing)
{
    // 4294967296 is 2^32, one more than a DWORD holds.
    struct Case {
        const char* what;
        const char* script;
    } cases[] = {
        {"unknown variable", "HKCR { A = s '%NOPE%' }"},
        {"unterminated quote", "HKCR { A = s 'x }"},
        {"value outside a key", "HKCR { val A = s 'x' }"},
        {"number too big", "HKCR { A { val N = d '4294967296' } }"},
        {"negative number", "HKCR { A { val N = d '-1' } }"},
        {"unknown type", "HKCR { A = q 'x' }"},
        {"odd hex", "HKCR { A { val B = b '0' } }"},
        {"unknown root", "HKXX { A }"},
        {"missing brace", "HKCR { A { B }"},
        {"unquoted value", "HKCR { A = s x }"},
        {"backslash in key", "HKCR { 'A\\B' }"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Each bad script follows a valid block, so a missing Good key shows that nothing was
        // written before the error was found.
        EXPECT_EQ(ApplyRegistrationScript(m_store, std::string("HKCR { Good }\n") + c.script, true, kVars, &error),
                  E_INVALIDARG)
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_FALSE(Exists("Good")) << c.what;
        EXPECT_FALSE(Exists("A")) << c.what;
    }
}

TEST_F(RegistrarTest, AStoreThatCannotBeWrittenIsReported)
{
    std::filesystem::create_directories(m_dir.Path() / "ro");
    // A regular file stands where the store's system path points. Unlike removed permissions, this
    // also stops a process running as root.
    std::filesystem::path file = m_dir.Path() / "ro" / "system";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    RegistryStore blocked(file.string(), (m_dir.Path() / "user").string());
    HRESULT hr = ApplyRegistrationScript(blocked, "HKCR { A }", true, {});
    EXPECT_TRUE(FAILED(hr));
    // The upper half 0x8007 marks a failure that carries a Win32 error code; the code itself, in
    // the low 16 bits, is left open.
    EXPECT_EQ(uint32_t(hr) & 0xFFFF0000u, 0x80070000u);
}

} // namespace
