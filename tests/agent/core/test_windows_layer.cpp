// The Windows layer over the Linux facilities, and registry keys through it.
#include "agent/core/Error.h"
#include "agent/core/RegistryKey.h"
#include "agent/core/WindowsLayer.h"

#include "platform/lasterror/LastError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/wait.h>

namespace {

using namespace platform;
using Windows::layer;

// Copies by length, so the result owns its units and stays valid after the temporary String is
// gone.
std::u16string toU16(const std::string& utf8) {
  Processor::String s = Processor::String::fromUtf8(utf8);
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// Registry roots in a temporary folder, restored afterwards.
class RegistryFixture : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : {"VSO_REGISTRY_DIR", "XDG_CONFIG_HOME"}) {
      // The old value is copied into a std::string at once, because the pointer from getenv may go
      // stale when setenv replaces the variable. An unset variable is kept as nullopt, apart from
      // an empty one.
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("VSO_REGISTRY_DIR", (dir_.Path() / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.Path() / "config").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was not set before is removed again instead of being left empty.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // Opens or creates a key below the current user's root and returns the handle, which the caller
  // must close. A failure is recorded without ending the test, and the handle may then be null.
  HKEY create(const char16_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(layer().RegCreateKeyEx(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  // Must exist before SetUp runs, which points both registry variables into it.
  testsupport::TempDir dir_{"kn_winlayer"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using WindowsRegistryTest = RegistryFixture;

TEST_F(WindowsRegistryTest, ValuesOfEachTypeComeBackWithTheirWideSizes) {
  HKEY key = create(u"Software\\Test");
  const uint32_t dword = 0x11223344;
  const uint8_t binary[] = {0, 1, 0xFF, 0};
  const char16_t text[] = u"gr\u00fc\u00dfe";                 // 5 units + NUL
  const char16_t multi[] = u"a\0bc\0";                          // a, bc, end of list
  struct Case {
    const char16_t* name;
    uint32_t type;
    const void* data;
    uint32_t size;
  } cases[] = {
      {u"dw", REG_DWORD, &dword, 4},
      {u"bin", REG_BINARY, binary, sizeof binary},
      {u"sz", REG_SZ, text, sizeof text},
      {u"exp", REG_EXPAND_SZ, u"%HOME%", 14},
      {u"multi", REG_MULTI_SZ, multi, sizeof multi},
      {u"empty", REG_SZ, u"", 0},
  };
  for (const auto& c : cases)
    ASSERT_EQ(layer().RegSetValueEx(key, c.name, 0, c.type, static_cast<const uint8_t*>(c.data), c.size), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(c.name), 2));
    uint32_t type = 0, size = 0;
    // A null buffer asks for type and size alone, which is how a caller learns how much room to
    // provide.
    ASSERT_EQ(layer().RegQueryValueEx(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    // The buffer is larger than the value, so the size that comes back must be the value's and not
    // merely the room passed in.
    std::vector<uint8_t> buffer(size + 8, 0xAA);
    uint32_t room = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(layer().RegQueryValueEx(key, c.name, nullptr, &type, buffer.data(), &room), ERROR_SUCCESS);
    EXPECT_EQ(room, c.size);
    EXPECT_EQ(std::memcmp(buffer.data(), c.data, c.size), 0);
    // An empty value is left out, since 0 - 1 would wrap to a huge size.
    if (c.size > 0) {
      uint32_t small = c.size - 1;
      // One byte too little is refused with ERROR_MORE_DATA, and the size argument then tells what
      // is needed.
      EXPECT_EQ(layer().RegQueryValueEx(key, c.name, nullptr, &type, buffer.data(), &small), ERROR_MORE_DATA);
      EXPECT_EQ(small, c.size);
    }
  }
  EXPECT_EQ(layer().RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(WindowsRegistryTest, NamesCompareWithoutCaseAndMissingOnesAreNotFound) {
  HKEY key = create(u"Software\\\u00c4pfel");
  const uint32_t one = 1;
  ASSERT_EQ(layer().RegSetValueEx(key, u"Value", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&one), 4),
            ERROR_SUCCESS);
  layer().RegCloseKey(key);
  HKEY again = nullptr;
  // Case is ignored beyond ASCII too: the key was created with a capital A umlaut and is opened
  // with the small one.
  ASSERT_EQ(layer().RegOpenKeyEx(HKEY_CURRENT_USER, u"SOFTWARE\\\u00e4PFEL", 0, KEY_READ, &again), ERROR_SUCCESS);
  uint32_t size = 4, value = 0;
  EXPECT_EQ(layer().RegQueryValueEx(again, u"vALUE", nullptr, nullptr, reinterpret_cast<uint8_t*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(layer().RegQueryValueEx(again, u"other", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  char16_t name[8];
  uint32_t count = 8;
  HKEY software = nullptr;
  ASSERT_EQ(layer().RegOpenKeyEx(HKEY_CURRENT_USER, u"software", 0, KEY_READ, &software), ERROR_SUCCESS);
  ASSERT_EQ(layer().RegEnumKeyEx(software, 0, name, &count), ERROR_SUCCESS);
  // Enumeration returns the spelling used at creation, not the one used to open it, and the count
  // excludes the terminator.
  EXPECT_EQ(std::u16string(name, count), u"\u00c4pfel");
  // The last call overwrote the count with the name's length, so the room has to be set again.
  count = 8;
  // Index 1 is past the only subkey; this code is how a caller's loop knows it has reached the
  // end.
  EXPECT_EQ(layer().RegEnumKeyEx(software, 1, name, &count), ERROR_NO_MORE_ITEMS);
  layer().RegCloseKey(software);
  layer().RegCloseKey(again);
  EXPECT_EQ(layer().RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(layer().RegDeleteKeyEx(HKEY_CURRENT_USER, u"software\\\u00e4pfel", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(layer().RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\\u00c4pfel", 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);
}

using RegistryKeyTest = RegistryFixture;

TEST_F(RegistryKeyTest, StringsDwordsAndTheirDefaults) {
  Windows::RegistryKey key(HKEY_CURRENT_USER);
  // Writing creates the subkey if it is not there, so no separate create call is needed.
  ASSERT_TRUE(key.writeString(u"Software\\K", u"s", Processor::String(u"abc")));
  uint32_t size = 0, type = 0;
  ASSERT_TRUE(key.queryValue(u"Software\\K", u"s", &size, &type));
  EXPECT_EQ(size, 6u);  // no terminator stored
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(key.readString(u"Software\\K", u"s", u"def"), Processor::String(u"abc"));

  // A value stored with its terminator keeps it in readString, not in readExpandedString.
  ASSERT_TRUE(key.writeValue(u"Software\\K", u"t", reinterpret_cast<const uint8_t*>(u"xy"), 6, REG_SZ));
  // Six bytes are three units, x, y and the stored NUL, hence the explicit length 3; a comparison
  // with plain "xy" would fail.
  EXPECT_EQ(key.readString(u"Software\\K", u"t", u""), Processor::String(u"xy\0", 3));
  EXPECT_EQ(key.readExpandedString(u"Software\\K", u"t", u""), Processor::String(u"xy"));

  ASSERT_TRUE(key.writeString(u"Software\\K", u"empty", Processor::String()));
  // An empty value gives the default, just like a missing value or a missing key, so readString
  // alone cannot tell these apart.
  EXPECT_EQ(key.readString(u"Software\\K", u"empty", u"def"), Processor::String(u"def"));
  EXPECT_EQ(key.readString(u"Software\\K", u"missing", u"def"), Processor::String(u"def"));
  EXPECT_EQ(key.readString(u"Software\\Nope", u"s", u"def"), Processor::String(u"def"));

  ASSERT_TRUE(key.writeDword(u"Software\\K", u"d", 77));
  EXPECT_EQ(key.readDword(u"Software\\K", u"d", 5), 77u);
  // A binary value of exactly four bytes reads as a little-endian number, here 1. Eight bytes are
  // not cut down to four; the default 5 comes back.
  const uint8_t four[] = {1, 0, 0, 0}, eight[] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(key.writeValue(u"Software\\K", u"b4", four, 4, REG_BINARY));
  ASSERT_TRUE(key.writeValue(u"Software\\K", u"b8", eight, 8, REG_BINARY));
  EXPECT_EQ(key.readDword(u"Software\\K", u"b4", 5), 1u);
  EXPECT_EQ(key.readDword(u"Software\\K", u"b8", 5), 5u);

  EXPECT_TRUE(key.exists(u"Software\\K", 0, true));
  EXPECT_FALSE(key.exists(u"Software\\Nope", 0, true));
}

TEST_F(RegistryKeyTest, ExpandableValuesAreExpandedPlainOnesAreNot) {
  setenv("KN_LAYER_TEST_DIR", "/opt/kn", 1);
  Windows::RegistryKey key(HKEY_CURRENT_USER);
  ASSERT_TRUE(key.writeString(u"K", u"e", Processor::String(u"%KN_LAYER_TEST_DIR%\\lib.so"), REG_EXPAND_SZ));
  ASSERT_TRUE(key.writeString(u"K", u"p", Processor::String(u"%KN_LAYER_TEST_DIR%\\lib.so"), REG_SZ));
  // Only the variable is replaced. The backslash after it stays, as no path conversion takes place
  // here.
  EXPECT_EQ(key.readExpandedString(u"K", u"e", u""), Processor::String(u"/opt/kn\\lib.so"));
  // The stored type decides: the same text saved as REG_SZ keeps its percent signs even in the
  // expanding read.
  EXPECT_EQ(key.readExpandedString(u"K", u"p", u""), Processor::String(u"%KN_LAYER_TEST_DIR%\\lib.so"));
  unsetenv("KN_LAYER_TEST_DIR");
}

TEST(WindowsLayerTest, ExpandEnvironmentStringsSizesAndUnknownNames) {
  setenv("KN_LAYER_A", "xyz", 1);
  unsetenv("KN_LAYER_NONE");
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%KN_LAYER_A%", u"xyz"},
      {u"a%KN_LAYER_A%b%KN_LAYER_A%", u"axyzbxyz"},
      {u"%KN_LAYER_NONE%", u"%KN_LAYER_NONE%"},
      {u"%KN_LAYER_NONE%KN_LAYER_A%", u"%KN_LAYER_NONExyz"},
      {u"50%", u"50%"},
      {u"%%", u"%%"},
  };
  for (const auto& c : cases) {
    std::u16string expected = c.out;
    // Without a buffer the call returns the units needed, terminator included: 4 for "xyz". The
    // second call returns the same number once it has written the text.
    uint32_t needed = layer().ExpandEnvironmentStrings(c.in, nullptr, 0);
    EXPECT_EQ(needed, expected.size() + 1);
    std::u16string buffer(needed, u'?');
    EXPECT_EQ(layer().ExpandEnvironmentStrings(c.in, buffer.data(), needed), needed);
    // Going through c_str drops the terminator, which the buffer holds as its last counted unit.
    EXPECT_EQ(std::u16string(buffer.c_str()), expected);
  }
  unsetenv("KN_LAYER_A");
}

// A failure of the process's own layer leaves a code behind that the
// agent's errors turn into the system's words; nothing fails without one.
TEST(WindowsLayerTest, FailuresLeaveACodeWithTheSystemsText) {
  testsupport::TempDir dir("kn_layer_fail");
  // The folder itself is missing as well, so the open must fail.
  std::u16string missing = toU16((dir.Path() / "missing" / "f.txt").string());
  struct Case { const char* what; std::function<bool()> call; const char* text; };
  const Case cases[] = {
      {"SendMessage", [] { return layer().SendMessage(nullptr, 0x10, 0, 0) == 0; }, "Function not implemented"},
      {"LoadLibraryEx", [] { return layer().LoadLibraryEx(u"libc.so.6", nullptr, 0) == nullptr; },
       "The specified module could not be found"},
      {"CreateFile", [&] {
         return layer().CreateFile(missing.c_str(), Windows::GENERIC_READ, 0, nullptr, Windows::OPEN_EXISTING, 0, nullptr) ==
                Windows::INVALID_HANDLE_VALUE;
       }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    // Cleared first, so that a code left by an earlier call cannot pass for this one's.
    SetLastError(0);
    EXPECT_TRUE(c.call()) << c.what;
    // Read straight after the call, before anything else can overwrite the thread's last error.
    uint32_t code = GetLastError();
    EXPECT_NE(code, 0u) << c.what;
    Common::Error why;
    why.appendWin32(static_cast<int32_t>(code));
    EXPECT_EQ(why.textUtf8(), c.text) << c.what << " " << code;
  }
}

TEST(WindowsLayerTest, LibrariesLoadByAbsolutePathOnly) {
  SetLastError(0);
  // The system loader would find this bare name on its search path. The layer refuses it as a
  // missing module, even when the altered search path is requested.
  EXPECT_EQ(layer().LoadLibraryEx(u"libc.so.6", nullptr, Windows::LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(layer().LoadLibraryEx(u"/nonexistent/lib.so", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  testsupport::TempDir dir("kn_lib");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load is tried.
  std::ofstream((dir.Path() / "bad.so").string()) << "not a library";
  std::u16string bad = toU16((dir.Path() / "bad.so").string());
  EXPECT_EQ(layer().LoadLibraryEx(bad.c_str(), nullptr, 0), nullptr);
  // A file that exists but is no library gets its own code, which tells a damaged module from a
  // missing one.
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST(WindowsLayerTest, ModuleFileNameIsTheRunningExecutable) {
  char16_t buffer[4096];
  uint32_t n = layer().GetModuleFileName(nullptr, buffer, 4096);
  ASSERT_GT(n, 0u);
  // Compares only the last path component, so the test does not depend on the build folder but
  // does depend on the executable's name.
  EXPECT_EQ(std::u16string(buffer, n).substr(std::u16string(buffer, n).rfind(u'/')), u"/test_windows_layer");
  char16_t tiny[4];
  // When the path does not fit, the call returns the buffer size itself, cuts the text and still
  // ends it with a NUL in the last unit. The error code marks the result as incomplete.
  EXPECT_EQ(layer().GetModuleFileName(nullptr, tiny, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(tiny[3], u'\0');
  EXPECT_LT(Windows::GetVersion(), 0x80000000u);  // the NT line
}

TEST(CommandLineTest, WindowsArgumentRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"a b  c", {u"a", u"b", u"c"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\\\\b", {u"a\\\\b"}},                       // backslashes not before a quote stay
      {u"a\\\"b", {u"a\"b"}},                          // \" is a quote
      {u"a\\\\\"b c\"", {u"a\\b c"}},                  // \\" is a backslash and a group
      {u"\"a\"\"b\"", {u"a\"b"}},                      // "" inside quotes
      {u"\"\"", {u""}},                                // an empty argument
      {u"x;y|z $HOME `id` > f", {u"x;y|z", u"$HOME", u"`id`", u">", u"f"}},
      {u"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Windows::splitCommandLine(c.line), c.args) << Processor::String(c.line).toUtf8();
}

TEST(CommandLineTest, CreateProcessPassesShellCharactersLiterally) {
  testsupport::TempDir dir("kn_spawn");
  std::string out = (dir.Path() / "out").string();
  // The shell below only prints its positional arguments; none of them is parsed again.
  std::u16string line = u"/bin/sh -c \"printf '%s\\n' \\\"$@\\\" > " + toU16(out) +
                        u"\" sh \"a;b\" $HOME \"`id`\" \"x\\\"y\" |z";
  Windows::ProcessInformation info;
  // No program is named, so it comes from the first argument of the line. The test stops on
  // failure because the wait below needs a valid process id.
  ASSERT_TRUE(layer().CreateProcess(nullptr, line.c_str(), nullptr, &info));
  int status = 0;
  // The output file is complete only once the child has ended, so it is waited for before the file
  // is read.
  ASSERT_EQ(waitpid(info.processId, &status, 0), info.processId);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // One line for each argument shows that none was split, joined or expanded: $HOME and `id`
  // arrive as typed, and the escaped quote arrives as a plain one.
  EXPECT_EQ(text.str(), "a;b\n$HOME\n`id`\nx\"y\n|z\n");

  SetLastError(0);
  // A bare program name is not looked up in PATH, so "sh" fails with the same code as the absolute
  // path to a missing program below.
  EXPECT_FALSE(layer().CreateProcess(nullptr, u"sh -c true", nullptr, &info));  // no search path
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(layer().CreateProcess(u"/nonexistent/prog", u"prog", nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
