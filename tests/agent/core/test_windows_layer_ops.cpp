// The rest of the Windows layer: missing functions, bound entry points and
// their fallbacks, files and finds, processes with handles and environment,
// locale formats, and the 9x line through the ANSI code page.
#include "agent/core/Error.h"
#include "agent/core/WindowsLayer.h"

#include "agent/core/String.h"
#include "platform/lasterror/LastError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace platform;
using namespace Windows;
namespace fs = std::filesystem;

// The result is copied out by explicit length and owns its units. Callers can therefore pass
// path("a").c_str() straight into a layer call, because the temporary lives until the end of that
// full expression.
std::u16string u16(const std::string& utf8) {
  Processor::String s = Processor::String::fromUtf8(utf8);
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// Taking a std::u16string lets fixed arrays such as data.fileName convert implicitly; that
// conversion stops at the first null, so stale units after the terminator never reach a
// comparison.
std::string u8(const std::u16string& text) { return Processor::String(text.c_str(), static_cast<int32_t>(text.size())).toUtf8(); }

// Binary mode keeps the bytes exactly as the layer wrote them. A file that cannot be opened yields
// an empty string, the same as an empty file, so the checks compare against non-empty text.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// 0x0A06 leaves bit 31 clear and gives the NT line. The unique_ptr takes ownership of the raw
// pointer from createLayer, so each call hands out a separate layer.
std::unique_ptr<LayerNT> ntLayer() { return std::unique_ptr<LayerNT>(createLayer(0x0A06)); }
// 0x80000A04 has bit 31 set. The return type is the same as ntLayer's, which is what lets tests
// loop over the addresses of both functions.
std::unique_ptr<LayerNT> layer9x() { return std::unique_ptr<LayerNT>(createLayer(0x80000A04)); }

// Layer9x derives from LayerNT, so only a cast to the derived type can tell the lines apart;
// testing for LayerNT would succeed for both. Each temporary layer lives until its own check ends.
TEST(LayerChoiceTest, TheVersionsHighBitPicksThe9xLine) {
  EXPECT_EQ(dynamic_cast<Layer9x*>(ntLayer().get()), nullptr);
  EXPECT_NE(dynamic_cast<Layer9x*>(layer9x().get()), nullptr);
}

TEST(MissingFunctionTest, WindowsMenusClipboardFontsDialogsAndShellFailOnBothLines) {
  // Two lambdas below capture this record by reference, so it has to be declared before the table
  // and outlive it.
  Message msg;
  // Failure values differ from call to call: 0 for most, nullptr for handles, -1 for the key scans
  // and 32 or less for ShellExecute. Each lambda folds its own rule into one bool, true meaning
  // "failed as expected", so a single loop can check all rows.
  std::vector<std::pair<const char*, std::function<bool(LayerNT&)>>> calls = {
      {"RegisterClassEx", [](LayerNT& l) { WindowClass c; return l.RegisterClassEx(&c) == 0; }},
      {"DefWindowProc", [](LayerNT& l) { return l.DefWindowProc(nullptr, 1, 0, 0) == 0; }},
      {"GetWindowLong", [](LayerNT& l) { return l.GetWindowLong(nullptr, 0) == 0; }},
      {"SetWindowLong", [](LayerNT& l) { return l.SetWindowLong(nullptr, 0, 1) == 0; }},
      {"SendMessage", [](LayerNT& l) { return l.SendMessage(nullptr, 1, 0, 0) == 0; }},
      {"SendNotifyMessage", [](LayerNT& l) { return l.SendNotifyMessage(nullptr, 1, 0, 0) == 0; }},
      {"PostMessage", [](LayerNT& l) { return l.PostMessage(nullptr, 1, 0, 0) == 0; }},
      {"CreateDialogIndirectParam", [](LayerNT& l) { return l.CreateDialogIndirectParam(nullptr, nullptr, nullptr, nullptr, 0) == nullptr; }},
      {"PeekMessage", [&msg](LayerNT& l) { return l.PeekMessage(&msg, nullptr, 0, 0, 0) == 0; }},
      {"DispatchMessage", [&msg](LayerNT& l) { return l.DispatchMessage(&msg) == 0; }},
      {"RegisterClipboardFormat", [](LayerNT& l) { return l.RegisterClipboardFormat(u"f") == 0; }},
      {"GetClipboardFormatName", [](LayerNT& l) { char16_t b[8]; return l.GetClipboardFormatName(0xC000, b, 8) == 0; }},
      {"AppendMenu", [](LayerNT& l) { return l.AppendMenu(nullptr, 0, 1, u"x") == 0; }},
      {"ModifyMenu", [](LayerNT& l) { return l.ModifyMenu(nullptr, 0, 0, 1, u"x") == 0; }},
      {"FormatMessage", [](LayerNT& l) { char16_t b[8]; return l.FormatMessage(0x1000, nullptr, 2, 0, b, 8, nullptr) == 0; }},
      {"SetWindowText", [](LayerNT& l) { return l.SetWindowText(nullptr, u"t") == 0; }},
      {"SystemParametersInfo", [](LayerNT& l) { return l.SystemParametersInfo(SPI_GETNONCLIENTMETRICS, 0, nullptr, 0) == 0; }},
      {"CreateFontIndirect", [](LayerNT& l) { return l.CreateFontIndirect(nullptr) == nullptr; }},
      {"GetTextMetrics", [](LayerNT& l) { return l.GetTextMetrics(nullptr, nullptr) == 0; }},
      {"EnumFontFamiliesEx", [](LayerNT& l) { return l.EnumFontFamiliesEx(nullptr, nullptr, nullptr, 0, 0) == 0; }},
      {"GetOpenFileName", [](LayerNT& l) { return l.GetOpenFileName(nullptr) == 0; }},
      {"GetSaveFileName", [](LayerNT& l) { return l.GetSaveFileName(nullptr) == 0; }},
      {"VkKeyScan", [](LayerNT& l) { return l.VkKeyScan(u'a') == -1; }},
      {"VkKeyScanEx", [](LayerNT& l) { return l.VkKeyScanEx(u'a', nullptr) == -1; }},
      {"WinHelp", [](LayerNT& l) { return l.WinHelp(nullptr, u"h.hlp", 0, 0) == 0; }},
      {"ShellExecute", [](LayerNT& l) { return reinterpret_cast<uintptr_t>(l.ShellExecute(nullptr, u"open", u"/x", nullptr, nullptr, 1)) <= 32; }},
      {"ShellExecuteEx", [](LayerNT& l) { return l.ShellExecuteEx(nullptr) == 0; }},
  };
  // Every row runs against both lines, so a 9x override that reports differently from its NT
  // counterpart shows up here.
  for (auto make : {&ntLayer, &layer9x}) {
    auto l = make();
    for (auto& [name, call] : calls) {
      // The last error persists between calls. Without the reset, a row that failed without
      // setting a code would pass on the code left by the row before it.
      SetLastError(0);
      // The call has to run before GetLastError is read on the next statement; swapping the two
      // would only see the zero just stored.
      EXPECT_TRUE(call(*l)) << name;
      EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << name;
      // The caller's error explains itself in the system's words.
      Common::Error why;
      why.appendWin32(static_cast<int32_t>(GetLastError()));
      EXPECT_EQ(why.textUtf8(), "Function not implemented") << name;
    }
  }
  // Shell_NotifyIconA is declared on Layer9x and not reachable through LayerNT&, so it cannot be a
  // row of the table. The downcast is valid because layer9x() builds a Layer9x. Its error also
  // differs from that of Shell_NotifyIcon on the NT line, which goes through the entry-point table
  // and reports ERROR_PROC_NOT_FOUND.
  auto nine = layer9x();
  SetLastError(0);
  EXPECT_EQ(static_cast<Layer9x&>(*nine).Shell_NotifyIconA(0, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

// The entry-point table, restored after each test.
class EntryPointTest : public ::testing::Test {
protected:
  // Binding comes before saving, so saved_ holds a freshly bound table and not whatever an earlier
  // test left behind.
  void SetUp() override {
    bindEntryPoints();
    saved_ = entryPoints();
    // Both old values must be read before the setenv calls below overwrite them.
    for (const char* v : {"VSO_REGISTRY_DIR", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      // The text is copied because a later setenv may invalidate the pointer from getenv. The
      // optional keeps unset apart from set-but-empty: a variable that was "" comes back as "",
      // one that was absent is removed again.
      env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // Both variables point into this test's own temporary directory, so keys made by one test are
    // neither seen by the next nor written to the user's settings.
    setenv("VSO_REGISTRY_DIR", (dir_.Path() / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.Path() / "config").c_str(), 1);
  }
  // This runs before the members are destroyed, so the environment no longer names dir_ by the
  // time that object goes away.
  void TearDown() override {
    entryPoints() = saved_;
    for (auto& [name, value] : env_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // A whole copy of the table, not a reference. Tests may overwrite any single slot and one
  // assignment in TearDown undoes them all.
  EntryPoints saved_;
  testsupport::TempDir dir_{"kn_entry"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

// The table holds plain function pointers, which cannot carry captured state, so the fake counts
// its calls in a global. A test using it must reset the count first.
int g_calls = 0;
// Answers by name alone and deletes nothing. That makes it distinguishable from a real delete: it
// reports success for Software\Gone while the key stays openable.
uint32_t recordingDelete(HKEY, const char16_t* subKey, REGSAM, uint32_t) {
  ++g_calls;
  return std::u16string(subKey) == u"Software\\Gone" ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}
// Writes just the one field, with a count the test machine is not expected to have, so seeing 77
// shows that this function ran.
void fixedSystemInfo(SystemInfo* info) { info->numberOfProcessors = 77; }
// Storing 1 through the out parameter lets the test check that the caller's own pointer is passed
// on, not only that the return value comes back.
BOOL trueWow(void** old) {
  *old = reinterpret_cast<void*>(1);
  return 1;
}

// The table as start-up binds it: what has no Linux library behind it fails
// with a code whose text names the missing procedure.
TEST_F(EntryPointTest, UnboundEntryPointsReturnZeroAndSayWhy) {
  bindEntryPoints();
  // The layer is built once and used both before and after a slot is replaced further down, which
  // shows that slots are read at call time and not copied at construction.
  auto l = ntLayer();
  char16_t path[MAX_PATH];
  uint32_t handle = 0;
  void* old = nullptr;
  // The lambdas capture the locals by reference, including the layer. The out buffers are real
  // where a row names one, while most other arguments are null, since a row must fail before it
  // would need them.
  std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"SHGetFileInfo", [&] { return l->SHGetFileInfo(u"/", 0, nullptr, 0, 0) == 0; }},
      {"SHGetPathFromIDList", [&] { return l->SHGetPathFromIDList(nullptr, path) == 0; }},
      {"Shell_NotifyIcon", [&] { return l->Shell_NotifyIcon(0, nullptr) == 0; }},
      {"Process32First", [&] { return l->Process32First(nullptr, nullptr) == 0; }},
      {"Process32Next", [&] { return l->Process32Next(nullptr, nullptr) == 0; }},
      {"Module32First", [&] { return l->Module32First(nullptr, nullptr) == 0; }},
      {"GetFileVersionInfoSize", [&] { return l->GetFileVersionInfoSize(u"/bin/sh", &handle) == 0; }},
      {"GetFileVersionInfo", [&] { return l->GetFileVersionInfo(u"/bin/sh", 0, 0, nullptr) == 0; }},
      {"VerQueryValue", [&] { return l->VerQueryValue(nullptr, u"\\", nullptr, nullptr) == 0; }},
      {"CredWrite", [&] { return l->CredWrite(nullptr, 0) == 0; }},
      {"CredRead", [&] { return l->CredRead(u"t", 1, 0, nullptr) == 0; }},
      {"CredDelete", [&] { return l->CredDelete(u"t", 1, 0) == 0; }},
      {"CredEnumerate", [&] { return l->CredEnumerate(nullptr, 0, nullptr, nullptr) == 0; }},
      {"CredMarshalCredential", [&] { return l->CredMarshalCredential(1, nullptr, nullptr) == 0; }},
      {"CredUnmarshalCredential", [&] { return l->CredUnmarshalCredential(u"x", nullptr, nullptr) == 0; }},
      {"Wow64DisableWow64FsRedirection", [&] { return l->Wow64DisableWow64FsRedirection(&old) == 0; }},
      {"Wow64RevertWow64FsRedirection", [&] { return l->Wow64RevertWow64FsRedirection(old) == 0; }},
  };
  for (auto& [name, call] : calls) {
    // Cleared for each row so that ERROR_PROC_NOT_FOUND has to come from this call. That code,
    // unlike ERROR_CALL_NOT_IMPLEMENTED, marks a function looked up in the table and found empty.
    SetLastError(0);
    EXPECT_TRUE(call()) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << name;
    Common::Error why;
    why.appendWin32(static_cast<int32_t>(GetLastError()));
    EXPECT_EQ(why.textUtf8(), "The specified procedure could not be found") << name;
  }
  // The one entry point Linux has is bound, and reaches the registry store.
  EXPECT_NE(entryPoints().RegDeleteKeyExW, nullptr);
  SetLastError(0);
  // Registry calls return their error code directly. ERROR_FILE_NOT_FOUND for a key that was never
  // made shows the call got as far as a lookup, where an empty slot without a fallback would have
  // given a different code.
  EXPECT_EQ(l->RegDeleteKeyEx(HKEY_CURRENT_USER, u"Software\\NeverMade", 0, 0), ERROR_FILE_NOT_FOUND);
  // Filling a single slot is enough to turn the same call on the same layer from failure into
  // success.
  entryPoints().Wow64DisableWow64FsRedirection = &trueWow;
  EXPECT_EQ(l->Wow64DisableWow64FsRedirection(&old), 1);
  EXPECT_EQ(old, reinterpret_cast<void*>(1));
}

TEST_F(EntryPointTest, RegDeleteKeyExFallsBackToRegDeleteKey) {
  auto l = ntLayer();
  HKEY key = nullptr;
  // The key is really created first, because the two deletes below are told apart by whether it
  // still exists afterwards.
  ASSERT_EQ(l->RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  // Closed before any delete, so no open handle of this test can influence whether the key goes
  // away.
  l->RegCloseKey(key);
  g_calls = 0;
  entryPoints().RegDeleteKeyExW = &recordingDelete;
  // With the slot filled the fake takes the call: the count goes from 0 to 1 and the success comes
  // from its name check.
  EXPECT_EQ(l->RegDeleteKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(l->RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", 0, KEY_READ, &key), ERROR_SUCCESS);  // the fake kept it
  l->RegCloseKey(key);
  // An empty slot forces the other path. The same arguments now remove the key for real, and the
  // count staying at 1 proves the fake was not involved.
  entryPoints().RegDeleteKeyExW = nullptr;
  EXPECT_EQ(l->RegDeleteKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(l->RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(EntryPointTest, NativeSystemInfoFallsBackToSystemInfo) {
  auto l = ntLayer();
  SystemInfo info;
  // The slot is used as binding left it. The real numbers depend on the machine, so only lower
  // limits are checked: one processor, a page of 4096 bytes and a mask with at least one bit.
  l->GetNativeSystemInfo(&info);
  EXPECT_GE(info.numberOfProcessors, 1u);
  EXPECT_GE(info.pageSize, 4096u);
  EXPECT_NE(info.activeProcessorMask, 0u);
  // Once a function is in the slot it wins over the fallback, which the exact count of 77
  // confirms.
  entryPoints().GetNativeSystemInfo = &fixedSystemInfo;
  l->GetNativeSystemInfo(&info);
  EXPECT_EQ(info.numberOfProcessors, 77u);
}

class LayerFilesTest : public ::testing::Test {
protected:
  // Joins the name as the last path component, so a pattern such as "*.txt" becomes the final part
  // of an absolute path, which is the form FindFirstFile is given.
  std::u16string path(const std::string& name) const { return u16((dir_.Path() / name).string()); }
  // Opening truncates, so writing the same name again replaces its content. The temporary stream
  // closes at the end of the statement, so the file is complete before the next layer call looks
  // at it.
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  testsupport::TempDir dir_{"kn_layerfiles"};
};

TEST_F(LayerFilesTest, FindsMatchThePatternsLastName) {
  // Each file holds five bytes, which is where the size of 5 checked below comes from.
  for (const char* n : {"a.txt", "b.txt", "c.log", ".hidden.txt"}) put(dir_.Path() / n, "12345");
  // A directory carrying a file-like name shows that matching goes by name only: "*.txt" has to
  // return it along with the files.
  fs::create_directory(dir_.Path() / "sub.txt");
  for (auto make : {&ntLayer, &layer9x}) {
    auto l = make();
    // The names are compared as a sequence, so their order matters too: results must arrive sorted
    // by byte value, which puts ".hidden.txt" before "a.txt". "?.log" accepts exactly one
    // character before the dot and so finds c.log.
    struct Case {
      const char* pattern;
      std::vector<std::string> names;
    } cases[] = {
        {"*.txt", {".hidden.txt", "a.txt", "b.txt", "sub.txt"}},
        {"?.log", {"c.log"}},
        {"*.*", {".hidden.txt", "a.txt", "b.txt", "c.log", "sub.txt"}},
        {"a.txt", {"a.txt"}},
    };
    for (const auto& c : cases) {
      FindData data;
      HANDLE h = l->FindFirstFile(path(c.pattern).c_str(), &data);
      // This must stop the test on failure, because the loop below reads data before it asks for
      // another entry.
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.pattern;
      std::vector<std::string> seen;
      // FindFirstFile has already filled data with the first match. A loop that began with
      // FindNextFile would lose that entry.
      do {
        seen.push_back(u8(data.fileName));
        if (seen.back() == "a.txt") {
          EXPECT_EQ(data.fileSizeLow, 5u);
          EXPECT_EQ(data.fileAttributes, FILE_ATTRIBUTE_NORMAL);
        }
        if (seen.back() == "sub.txt") {
          EXPECT_TRUE(data.fileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        }
        if (seen.back() == ".hidden.txt") {
          EXPECT_TRUE(data.fileAttributes & FILE_ATTRIBUTE_HIDDEN);
        }
      } while (l->FindNextFile(h, &data));
      // Read straight after the loop and before FindClose, which could change the code. It
      // separates a normal end of the listing from a real failure, since FindNextFile returns
      // false for both.
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
      EXPECT_TRUE(l->FindClose(h));
      EXPECT_EQ(seen, c.names) << c.pattern;
    }
    FindData data;
    // An existing directory without a match and a missing directory both return
    // INVALID_HANDLE_VALUE. Only the code differs: ERROR_FILE_NOT_FOUND for the first,
    // ERROR_PATH_NOT_FOUND for the second.
    EXPECT_EQ(l->FindFirstFile(path("*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(l->FindFirstFile(path("missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(l->FindClose(INVALID_HANDLE_VALUE));
  }
}

// The steps build on each other: which files exist and what they contain at one check is the
// outcome of the calls before it.
TEST_F(LayerFilesTest, CopiesAndMovesNeverReplaceUnlessAsked) {
  auto l = ntLayer();
  put(dir_.Path() / "a", "first");
  put(dir_.Path() / "b", "second");
  // The last argument of 1 means fail if the target exists. Reading b back afterwards shows the
  // refusal came before anything was written.
  EXPECT_FALSE(l->CopyFile(path("a").c_str(), path("b").c_str(), 1));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(readAll(dir_.Path() / "b"), "second");
  // The same flag is no obstacle when c does not exist yet. The next copy passes 0, so c goes from
  // "first" to "second".
  EXPECT_TRUE(l->CopyFile(path("a").c_str(), path("c").c_str(), 1));
  EXPECT_TRUE(l->CopyFile(path("b").c_str(), path("c").c_str(), 0));
  EXPECT_EQ(readAll(dir_.Path() / "c"), "second");
  EXPECT_FALSE(l->CopyFile(path("missing").c_str(), path("d").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  for (auto make : {&ntLayer, &layer9x}) {
    auto m = make();
    // Both files are written anew on every pass, because the pass before ended with x gone and y
    // holding "x".
    put(dir_.Path() / "x", "x");
    put(dir_.Path() / "y", "y");
    // A refused move reports ERROR_ALREADY_EXISTS, while a refused copy above reports
    // ERROR_FILE_EXISTS. Callers that test for a collision have to know which operation they made.
    EXPECT_FALSE(m->MoveFile(path("x").c_str(), path("y").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // With flags of 0, MoveFileEx behaves like MoveFile. The content of y is checked after both
    // refusals, so either one overwriting it would be caught.
    EXPECT_FALSE(m->MoveFileEx(path("x").c_str(), path("y").c_str(), 0));
    EXPECT_EQ(readAll(dir_.Path() / "y"), "y");
    // On both lines a reported move has happened.
    EXPECT_TRUE(m->MoveFileEx(path("x").c_str(), path("y").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(readAll(dir_.Path() / "y"), "x");
    EXPECT_FALSE(fs::exists(dir_.Path() / "x"));
    // The successful move has just removed x, so this fails on its source. Permission to replace a
    // target does not hide a missing source.
    EXPECT_FALSE(m->MoveFileEx(path("x").c_str(), path("z").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(LayerFilesTest, AttributesTempNamesAndHandles) {
  auto l = ntLayer();
  put(dir_.Path() / "f", "data");
  EXPECT_EQ(l->GetFileAttributes(path("f").c_str()), FILE_ATTRIBUTE_NORMAL);
  // Read-only is set and then cleared again. The NORMAL result after each change shows that the
  // attribute is derived from the file's present state and that nothing sticks.
  EXPECT_TRUE(l->SetFileAttributes(path("f").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(l->GetFileAttributes(path("f").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(l->SetFileAttributes(path("f").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(l->GetFileAttributes(path("f").c_str()), FILE_ATTRIBUTE_NORMAL);
  // Zero is not the failure value here: a missing file returns INVALID_FILE_ATTRIBUTES, and the
  // last error gives the reason.
  EXPECT_EQ(l->GetFileAttributes(path("none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  char16_t name[MAX_PATH];
  // A number of 0 asks the layer to choose one, and the file is then created to reserve the name.
  // Only the first three characters of the prefix are used, so "knXYZ" gives a name starting with
  // "knX".
  uint32_t unique = l->GetTempFileName(u16(dir_.Path().string()).c_str(), u"knXYZ", 0, name);
  ASSERT_NE(unique, 0u);
  std::string made = u8(name);
  EXPECT_TRUE(fs::exists(made)) << made;
  EXPECT_EQ(fs::path(made).filename().string().substr(0, 3), "knX");
  // A non-zero number is used as given: "ab" and 0x1F make ab1F.TMP in upper-case hex, and the
  // same number is returned. No file is created in this case, so the name is not reserved.
  EXPECT_EQ(l->GetTempFileName(u16(dir_.Path().string()).c_str(), u"ab", 0x1F, name), 0x1Fu);
  EXPECT_EQ(u8(name), (dir_.Path() / "ab1F.TMP").string());
  EXPECT_FALSE(fs::exists(dir_.Path() / "ab1F.TMP"));

  HANDLE h = l->CreateFile(path("g").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint32_t written = 0;
  // The count is in UTF-16 units, not in bytes written. The four units g, r, ü and ß become six
  // bytes of UTF-8 in the file, yet written is 4.
  EXPECT_TRUE(l->WriteConsole(h, u"gr\u00fc\u00df", 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  // Closed before the file is read back, so the check does not depend on when the handle's data
  // reaches the file.
  EXPECT_TRUE(l->CloseHandle(h));
  EXPECT_EQ(readAll(dir_.Path() / "g"), "gr\u00fc\u00df");
  // CREATE_NEW succeeds only for a name that does not exist, so the identical call that worked
  // above is now refused.
  EXPECT_EQ(l->CreateFile(path("g").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(l->CloseHandle(nullptr));
  EXPECT_FALSE(l->WriteConsole(INVALID_HANDLE_VALUE, u"x", 1, &written, nullptr));
}

TEST(LayerPathTest, FullPathNamesAndTheirFilePart) {
  auto l = ntLayer();
  char16_t cwd[4096];
  // The relative case depends on the directory the test is started from, so its expected result is
  // built from what the layer itself reports.
  ASSERT_GT(l->GetCurrentDirectory(4096, cwd), 0u);
  std::u16string here(cwd);
  // "/../x" shows that the parent of the root is the root. "//a//b/" collapses doubled slashes but
  // keeps the last one, which leaves no file part. The relative row drops a root directory's own
  // slash, as "/" plus "/rel/f" would otherwise start with two.
  struct Case {
    std::u16string in, out, file;
  } cases[] = {
      {u"/a/b/../c/./d.txt", u"/a/c/d.txt", u"d.txt"},
      {u"/../x", u"/x", u"x"},
      {u"//a//b/", u"/a/b/", u""},
      {u"rel/f", (here == u"/" ? u"" : here) + u"/rel/f", u"f"},
  };
  for (const auto& c : cases) {
    char16_t buffer[4096];
    char16_t* part = nullptr;
    uint32_t n = l->GetFullPathName(c.in.c_str(), 4096, buffer, &part);
    // On success the returned length leaves out the terminator, so it can be used directly to
    // build the string.
    EXPECT_EQ(std::u16string(buffer, n), c.out) << u8(c.in);
    // An absent file part may be reported as null or as an empty string; both are read as empty
    // here.
    EXPECT_EQ(part != nullptr ? std::u16string(part) : u"", c.file) << u8(c.in);
    char16_t tiny[2];
    // On a short buffer the result is the size needed, this time with the terminator. "/x" is the
    // tight case: two units of text do not fit a buffer of two, and 3 is returned.
    EXPECT_EQ(l->GetFullPathName(c.in.c_str(), 2, tiny, nullptr), c.out.size() + 1);
  }
  char16_t drives[8];
  // The list is "/", its terminator and one more null that ends the list. Success returns 2, which
  // leaves out the final null, while a buffer of 2 is too small and returns the full 3.
  EXPECT_EQ(l->GetLogicalDriveStrings(8, drives), 2u);
  // An explicit length of 3 on both sides makes the comparison cover the two nulls, which an
  // ordinary conversion would cut off.
  EXPECT_EQ(std::u16string(drives, 3), std::u16string(u"/\0\0", 3));
  EXPECT_EQ(l->GetLogicalDriveStrings(2, drives), 3u);
  EXPECT_EQ(l->GetDriveType(u"/nonexistent-root"), DRIVE_NO_ROOT_DIR);
  EXPECT_NE(l->GetDriveType(u"/"), DRIVE_NO_ROOT_DIR);
}

TEST(LayerProcessTest, StandardHandlesAndAnEnvironmentBlockReachTheChild) {
  testsupport::TempDir dir("kn_layerproc");
  auto l = ntLayer();
  std::u16string out = u16((dir.Path() / "out").string());
  HANDLE h = l->CreateFile(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  StartupInfo si;
  si.flags = 0x100;
  si.stdOutput = h;
  // Entries are separated by nulls, and the literal's own terminator after the written \0 supplies
  // the second null that ends the block. The values hold a space, a dollar sign and a semicolon to
  // show that they arrive unchanged.
  const char16_t env[] = u"KN_ONE=1 2\0KN_TWO=$x;y\0";
  ProcessInformation info;
  // After both levels of unescaping, the shell sees one double-quoted argument to echo, so the
  // bars are text and not pipes. HOME is missing from the block, so printing "unset" proves that
  // the block replaces the parent's environment instead of adding to it.
  ASSERT_TRUE(l->CreateProcess(nullptr, u"/bin/sh -c \"echo \\\"$KN_ONE|$KN_TWO|${HOME:-unset}\\\"\"", nullptr,
                               nullptr, 0, CREATE_UNICODE_ENVIRONMENT, env, nullptr, &si, &info));
  // The parent's copy is no longer needed once the child has been started with its own standard
  // output.
  l->CloseHandle(h);
  int status = 0;
  // The process id is a real pid of a direct child. Waiting both reaps it and guarantees that the
  // output is complete before it is read.
  ASSERT_EQ(waitpid(info.processId, &status, 0), info.processId);
  EXPECT_EQ(readAll(dir.Path() / "out"), "1 2|$x;y|unset\n");
}

TEST(LayerProcessTest, UserComputerAndStartupRecords) {
  auto l = ntLayer();
  char16_t name[256];
  uint32_t count = 256;
  ASSERT_TRUE(l->GetUserName(name, &count));
  // GetUserName counts the terminator in what it returns, GetComputerName below does not. A
  // four-letter name gives 5 from the first and 4 from the second.
  EXPECT_EQ(count, std::char_traits<char16_t>::length(name) + 1);
  // Room for one unit holds only the terminator, so the call fails and replaces the count with the
  // size needed, which must equal what the successful call reported.
  uint32_t small = 1;
  EXPECT_FALSE(l->GetUserName(name, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, count);
  count = 256;
  ASSERT_TRUE(l->GetComputerName(name, &count));
  EXPECT_EQ(count, std::char_traits<char16_t>::length(name));
  // Only names that must be rejected are tried, since a valid one could rename the machine running
  // the test. They cover empty text, a leading hyphen, a space, a dot and a character outside
  // ASCII.
  for (const char16_t* bad : {u"", u"-x", u"has space", u"a.b", u"x\u00e9"}) {
    EXPECT_FALSE(l->SetComputerName(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  StartupInfo si;
  // A non-zero preset makes sure that the zero checked below was written by the call.
  si.flags = 7;
  l->GetStartupInfo(&si);
  EXPECT_EQ(si.size, sizeof(StartupInfo));
  EXPECT_EQ(si.flags, 0u);
}

TEST(LayerLocaleTest, NumbersInTheLocalesOwnSeparators) {
  auto l = ntLayer();
  // The grouping of 32 means a group of three next to the decimal point and groups of two beyond
  // it: 12345678.5 becomes 1,23,45,678.50. The final 0 selects parentheses for negative values.
  NumberFormat indian{2, 1, 32, const_cast<char16_t*>(u"."), const_cast<char16_t*>(u","), 0};
  // No decimals, no leading zero, no grouping and a trailing minus. "-0.7" rounds to "1-", while
  // "0.2" rounds to zero and, without a leading zero, leaves an empty text.
  NumberFormat bare{0, 0, 0, const_cast<char16_t*>(u"."), const_cast<char16_t*>(u" "), 3};
  // Rounding goes half away from zero, so "-0.005" gives "-0.01". "-0.004" rounds to zero and
  // loses its sign, and "9.999" carries into a new digit as "10.00". A null format means the
  // locale's own settings.
  struct Case {
    LCID lcid;
    const char16_t* value;
    const NumberFormat* format;
    const char16_t* out;
  } cases[] = {
      {0x0409, u"1234567.891", nullptr, u"1,234,567.89"},
      {0x0407, u"1234567.891", nullptr, u"1.234.567,89"},
      {0x0409, u"-0.005", nullptr, u"-0.01"},
      {0x0409, u"-0.004", nullptr, u"0.00"},
      {0x0409, u"9.999", nullptr, u"10.00"},
      {0x0409, u".5", nullptr, u"0.50"},
      {0x0409, u"-12345678.5", &indian, u"(1,23,45,678.50)"},
      {0x0409, u"-0.7", &bare, u"1-"},
      {0x0409, u"0.2", &bare, u""},
  };
  for (const auto& c : cases) {
    char16_t out[64];
    int32_t n = l->GetNumberFormat(c.lcid, 0, c.value, c.format, out, 64);
    // The count includes the terminator, so even the empty result of "0.2" returns 1 and zero is
    // left to mean failure.
    ASSERT_GT(n, 0) << u8(c.value);
    EXPECT_EQ(std::u16string(out), c.out) << u8(c.value);
    EXPECT_EQ(n, static_cast<int32_t>(std::char_traits<char16_t>::length(c.out) + 1));
    // A null buffer with size 0 asks for the size, which must match what was needed to write the
    // same text.
    EXPECT_EQ(l->GetNumberFormat(c.lcid, 0, c.value, c.format, nullptr, 0), n);
  }
  char16_t out[4];
  // Exponents, trailing letters, doubled signs, empty text and a point without digits are all
  // refused. ".5" above is accepted, so the rule is at least one digit, not a digit before the
  // point.
  for (const char16_t* bad : {u"", u"1e5", u"12a", u"--1", u"."}) {
    EXPECT_EQ(l->GetNumberFormat(0x0409, 0, bad, nullptr, out, 4), 0) << u8(bad);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // "1,234.00" needs nine units with its terminator and the buffer has four. The input is valid,
  // so the error differs from the one for malformed text.
  EXPECT_EQ(l->GetNumberFormat(0x0409, 0, u"1234", nullptr, out, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(LayerLocaleTest, TimesAndDatesFromPictures) {
  auto l = ntLayer();
  SystemTime t;
  t.year = 2024;
  t.month = 2;
  t.day = 29;
  t.dayOfWeek = 1;  // wrong on purpose: the date decides
  t.hour = 13;
  t.minute = 5;
  t.second = 9;
  // Flags edit the picture: TIME_NOSECONDS drops ":ss" with its separator yet keeps the marker,
  // and TIME_FORCE24HOURFORMAT turns "hh" into 13 and removes "tt". Quoted parts are copied
  // literally, so the 'h' between HH and mm stays a letter.
  struct Case {
    bool date;
    LCID lcid;
    uint32_t flags;
    const char16_t* picture;
    const char16_t* out;
  } cases[] = {
      {false, 0x0409, 0, u"hh:mm:ss tt", u"01:05:09 PM"},
      {false, 0x0409, 0, u"H:m:s t", u"13:5:9 P"},
      {false, 0x0409, TIME_NOSECONDS, u"hh:mm:ss tt", u"01:05 PM"},
      {false, 0x0409, TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER, u"hh:mm:ss tt", u"01"},
      {false, 0x0409, TIME_FORCE24HOURFORMAT, u"hh:mm tt", u"13:05"},
      {false, 0x0409, 0, u"'at' HH'h'mm", u"at 13h05"},
      {true, 0x0409, 0, u"dddd, MMMM d, yyyy", u"Thursday, February 29, 2024"},
      {true, 0x0409, 0, u"ddd dd.MM.yy", u"Thu 29.02.24"},
      {true, 0x0407, 0, u"dddd, d. MMMM yyyy", u"Donnerstag, 29. Februar 2024"},
      {true, 0x0409, 0, u"'Day' d 'of' M", u"Day 29 of 2"},
  };
  for (const auto& c : cases) {
    char16_t out[128];
    int32_t n = c.date ? l->GetDateFormat(c.lcid, c.flags, &t, c.picture, out, 128)
                       : l->GetTimeFormat(c.lcid, c.flags, &t, c.picture, out, 128);
    ASSERT_GT(n, 0) << u8(c.picture);
    EXPECT_EQ(std::u16string(out), c.out) << u8(c.picture);
  }
  SystemTime bad = t;
  // The day is checked against the month and year, not just against 31: 29 February 2024 is
  // accepted and the 30th is refused.
  bad.day = 30;
  char16_t out[64];
  EXPECT_EQ(l->GetDateFormat(0x0409, 0, &bad, u"d", out, 64), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Restored from the good value first, so that the hour is the only fault in the next call.
  bad = t;
  bad.hour = 24;
  EXPECT_EQ(l->GetTimeFormat(0x0409, 0, &bad, u"H", out, 64), 0);
  EXPECT_EQ(l->GetDateFormat(0x0409, DATE_SHORTDATE, &t, u"d", out, 64), 0);  // a picture and a style
  EXPECT_EQ(GetLastError(), 1004u);
  // The locale's own pictures when none is given.
  EXPECT_GT(l->GetDateFormat(0x0409, DATE_SHORTDATE, &t, nullptr, out, 64), 0);
  // Only the day is searched for, which keeps the check independent of how the locale's short date
  // orders and separates its parts.
  EXPECT_NE(std::u16string(out).find(u"29"), std::u16string::npos);
  EXPECT_GT(l->GetTimeFormat(0x0407, 0, &t, nullptr, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"13:05:09");
}

TEST(LayerLocaleTest, LocaleInformation) {
  auto l = ntLayer();
  struct Case {
    LCID lcid;
    uint32_t type;
    const char16_t* out;
  } cases[] = {
      {0x0409, LOCALE_SDECIMAL, u"."},   {0x0407, LOCALE_SDECIMAL, u","},
      {0x0407, LOCALE_STHOUSAND, u"."},  {0x0409, LOCALE_SGROUPING, u"3;0"},
      {0x0407, LOCALE_SISO639LANGNAME, u"de"}, {0x0407, LOCALE_SISO3166CTRYNAME, u"DE"},
      {0x0407, LOCALE_SENGLANGUAGE, u"German"}, {0x0409, LOCALE_S2359, u"PM"},
      {0x0407, LOCALE_STIMEFORMAT, u"HH:mm:ss"}, {0x0409, LOCALE_SSHORTDATE, u"M/d/yy"},
      {0x0407, LOCALE_SDATE, u"."}, {0x0409, LOCALE_IDIGITS, u"2"},
  };
  for (const auto& c : cases) {
    char16_t out[64];
    int32_t n = l->GetLocaleInfo(c.lcid, c.type, out, 64);
    ASSERT_GT(n, 0) << std::hex << c.type;
    EXPECT_EQ(std::u16string(out), c.out) << std::hex << c.type;
    // As with numbers, the size query and the real call have to agree, so callers can allocate
    // exactly what was reported.
    EXPECT_EQ(l->GetLocaleInfo(c.lcid, c.type, nullptr, 0), n);
  }
  uint32_t digits = 0;
  // With LOCALE_RETURN_NUMBER the buffer receives a binary 32-bit value and no text. Its size is
  // still counted in 16-bit units, so a uint32_t is passed as 2 and 2 comes back, without a
  // terminator.
  EXPECT_EQ(l->GetLocaleInfo(0x0409, LOCALE_IDIGITS | LOCALE_RETURN_NUMBER, reinterpret_cast<char16_t*>(&digits), 2), 2);
  EXPECT_EQ(digits, 2u);
  char16_t out[2];
  // An unknown type and a short buffer both return 0, so the last error is needed to tell a wrong
  // request from one worth repeating with more room.
  EXPECT_EQ(l->GetLocaleInfo(0x0409, 0xFFFF, out, 2), 0);
  EXPECT_EQ(GetLastError(), 1004u);
  EXPECT_EQ(l->GetLocaleInfo(0x0409, LOCALE_SENGLANGUAGE, out, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The 9x line: texts through windows-1252.
class Layer9xTest : public EntryPointTest {};

TEST_F(Layer9xTest, RegistryTextsThroughTheAnsiCodePage) {
  auto l = layer9x();
  HKEY key = nullptr;
  ASSERT_EQ(l->RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Gr\u00fc\u00dfe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  const char16_t text[] = u"\u00e9t\u00e9 \u0416";  // the last is not in the code page
  // Five characters and a terminator make 12 bytes of UTF-16. The unit outside the code page is
  // replaced by a question mark during conversion.
  ASSERT_EQ(l->RegSetValueEx(key, u"v", 0, REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text), ERROR_SUCCESS);
  // Stored as ANSI in the same byte count: 12 bytes, the text and zeros.
  uint32_t type = REG_SZ, size = sizeof text;
  char16_t back[16] = {};
  // The preset REG_SZ makes the layer read the count as wide bytes and halve it: 12 bytes leave
  // room for 6 ANSI bytes while 12 are stored. The size reported back is the wide one, 24.
  EXPECT_EQ(l->RegQueryValueEx(key, u"v", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 24u);
  // Preset to REG_SZ, a wide buffer of 2n bytes: the text widened, twice the ANSI length.
  size = 24;
  ASSERT_EQ(l->RegQueryValueEx(key, u"v", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(std::u16string(back, 12), std::u16string(u"\u00e9t\u00e9 ?\0\0\0\0\0\0\0", 12));
  // A value stored through the NT line with its terminator: n = 6 ANSI bytes.
  auto nt = ntLayer();
  // Same text as "v" but without the padding. Comparing the two values separates the effect of
  // writing through the 9x line from that of reading through it.
  ASSERT_EQ(nt->RegSetValueEx(key, u"w", 0, REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text), ERROR_SUCCESS);
  size = 12;
  // Filling with a marker shows which units a read has touched; zeros left from the previous read
  // would pass for a terminator.
  std::fill(std::begin(back), std::end(back), u'#');
  ASSERT_EQ(l->RegQueryValueEx(key, u"w", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::u16string(back), u"\u00e9t\u00e9 ?");
  // Not preset: the count is not halved, and the result still stays in the caller's buffer.
  type = 0;
  // Taken as 4 ANSI bytes, this is less than the 6 needed. The size reported is still the doubled
  // 12.
  size = 4;
  EXPECT_EQ(l->RegQueryValueEx(key, u"w", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  type = 0;
  // Eight unhalved bytes are enough for the 6 ANSI bytes, so the call succeeds. The caller's
  // buffer still holds only four wide units, so the text is cut there without a terminator, and
  // the reported 12 is the only sign that more exists.
  size = 8;
  std::fill(std::begin(back), std::end(back), u'#');
  ASSERT_EQ(l->RegQueryValueEx(key, u"w", nullptr, &type, reinterpret_cast<uint8_t*>(back), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::u16string(back, 5), u"\u00e9t\u00e9 #");  // four units widened, no more
  // With a null buffer the call only reports the size, already doubled for the wide text.
  size = 0;
  EXPECT_EQ(l->RegQueryValueEx(key, u"w", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
  // A number is not text: its bytes pass through unconverted and its size of 4 is not doubled.
  uint32_t dword = 5, dsize = 4, dtype = 0;
  ASSERT_EQ(l->RegSetValueEx(key, u"d", 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&dword), 4), ERROR_SUCCESS);
  dword = 0;
  EXPECT_EQ(l->RegQueryValueEx(key, u"d", nullptr, &dtype, reinterpret_cast<uint8_t*>(&dword), &dsize), ERROR_SUCCESS);
  EXPECT_EQ(dword, 5u);
  EXPECT_EQ(dsize, 4u);
  l->RegCloseKey(key);

  // Key names: the caller's counts are bytes.
  HKEY software = nullptr;
  ASSERT_EQ(l->RegOpenKeyEx(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &software), ERROR_SUCCESS);
  char16_t name[16];
  uint32_t count = 10;  // room for 5 ANSI bytes: not the name and its terminator
  EXPECT_EQ(l->RegEnumKeyEx(software, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The name takes 5 ANSI bytes plus a terminator, and doubling those 6 gives the smallest count
  // that works.
  count = 12;
  ASSERT_EQ(l->RegEnumKeyEx(software, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(count, 10u);  // twice the ANSI length
  EXPECT_EQ(std::u16string(name), u"Gr\u00fc\u00dfe");
  l->RegCloseKey(software);
}

TEST_F(Layer9xTest, FormatsAndEnvironmentSizes) {
  auto l = layer9x();
  SystemTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 1;
  t.hour = 9;
  char16_t out[32];
  // A marker in the first unit shows whether the size query wrote to the buffer, which is a valid
  // pointer here and not null.
  out[0] = u'#';
  EXPECT_EQ(l->GetTimeFormat(0x0409, 0, &t, u"HH:mm", out, 0), 6);  // the size; nothing written
  EXPECT_EQ(out[0], u'#');
  EXPECT_EQ(l->GetTimeFormat(0x0409, 0, &t, u"HH:mm", out, 32), 6);
  EXPECT_EQ(std::u16string(out), u"09:00");
  // In the code page each of the four letters is a single byte, so the count is 4 plus the
  // terminator. Counted in UTF-8 it would have been 6.
  EXPECT_EQ(l->GetDateFormat(0x0407, 0, &t, u"MMMM", out, 32), 5);  // "März"
  EXPECT_EQ(std::u16string(out), u"M\u00e4rz");
  // The no-break space as separator is outside ASCII but inside the code page, so it has to
  // survive the conversion both ways. 12345.67 rounds to one decimal and gives eight characters
  // plus the terminator.
  NumberFormat f{1, 1, 3, const_cast<char16_t*>(u","), const_cast<char16_t*>(u"\u00a0"), 1};
  EXPECT_EQ(l->GetNumberFormat(0x0409, 0, u"12345.67", &f, out, 32), 9);
  EXPECT_EQ(std::u16string(out), u"12\u00a0345,7");

  // Set as UTF-8 through the C library, so the value goes from UTF-8 through the code page to
  // UTF-16 before it is compared.
  setenv("KN_9X_VALUE", "caf\xc3\xa9", 1);
  EXPECT_EQ(l->ExpandEnvironmentStrings(u"[%KN_9X_VALUE%]", nullptr, 0), 7u);  // bytes with the terminator
  EXPECT_EQ(l->ExpandEnvironmentStrings(u"[%KN_9X_VALUE%]", out, 32), 7u);
  EXPECT_EQ(std::u16string(out), u"[caf\u00e9]");
  // A successful read returns the length without the terminator, 4. With room for only two units
  // the call returns the size needed, 5, which is why a result larger than the buffer means
  // failure.
  EXPECT_EQ(l->GetEnvironmentVariable(u"KN_9X_VALUE", out, 32), 4u);
  EXPECT_EQ(std::u16string(out), u"caf\u00e9");
  EXPECT_EQ(l->GetEnvironmentVariable(u"KN_9X_VALUE", out, 2), 5u);
  EXPECT_TRUE(l->SetEnvironmentVariable(u"KN_9X_OTHER", u"\u0416"));
  EXPECT_STREQ(std::getenv("KN_9X_OTHER"), "?");
  // The fixture restores only its own two variables, so these have to be removed here or later
  // tests in the process would inherit them.
  unsetenv("KN_9X_VALUE");
  unsetenv("KN_9X_OTHER");
}

TEST_F(Layer9xTest, CreateProcessGetsTheConvertedCommandLine) {
  testsupport::TempDir dir("kn_9xproc");
  auto l = layer9x();
  std::u16string out = u16((dir.Path() / "out").string());
  HANDLE h = l->CreateFile(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  StartupInfo si;
  si.flags = 0x100;
  si.stdOutput = h;
  // The title lies outside ASCII so that the startup record carries text in need of conversion;
  // nothing below reads it back.
  si.title = const_cast<char16_t*>(u"T\u00eftle");
  ProcessInformation info;
  // The accented letter is in the code page and survives, the Cyrillic one becomes a question
  // mark. The quotes keep "a b" together as one argument and are gone from the output.
  ASSERT_TRUE(l->CreateProcess(nullptr, u"/bin/echo caf\u00e9 \u0416 \"a b\"", nullptr, nullptr, 0, 0, nullptr,
                               nullptr, &si, &info));
  l->CloseHandle(h);
  int status = 0;
  // The child must have ended before its output file is read, otherwise the comparison could see a
  // partial line.
  ASSERT_EQ(waitpid(info.processId, &status, 0), info.processId);
  EXPECT_EQ(readAll(dir.Path() / "out"), "caf\u00e9 ? a b\n");

  char16_t full[64];
  char16_t* part = nullptr;
  // The first directory is removed by the parent step, leaving a slash and eight characters, 9
  // without the terminator.
  EXPECT_EQ(l->GetFullPathName(u"/x/../d\u00e9j\u00e0.txt", 64, full, &part), 9u);
  EXPECT_EQ(std::u16string(full), u"/d\u00e9j\u00e0.txt");
  // Stops the test on null, since building a string from a null pointer on the next statement
  // would be undefined behaviour.
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"d\u00e9j\u00e0.txt");
}

} // namespace
