// Libraries bound on first use: paths from the registry, the lookup, and the
// errors that name the library and the function.
#include "agent/core/DelayLoadController.h"
#include "agent/core/RegistryKey.h"
#include "agent/core/Settings.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <optional>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

namespace {

using namespace Windows;
using platform::HKEY_LOCAL_MACHINE;

// Both the settings stub and the direct registry writes use this path; if the two differed,
// registration would look under a key that the tests never filled.
const char16_t kKey[] = u"Software\\Corvath\\KestrionHome\\CommonComponents";

// Answers one setting name and returns false for the rest, leaving value untouched, so code that
// reads another setting sees it as absent.
bool testSettings(const char* name, Processor::String& value) {
  if (std::string(name) != "reg_common_components") return false;
  value = Processor::String(kKey);
  return true;
}

// A real shared library on this machine, by absolute path: the ICU one we link.
std::u16string icuLibraryPath() {
  // dladdr maps the address of a linked function back to the file it was loaded from, which avoids
  // a fixed path that differs between machines.
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&u_strlen), &info), 0);
  std::string path = info.dli_fname;
  // Widens byte by byte, which is right only for an ASCII path.
  return std::u16string(path.begin(), path.end());
}

class DelayLoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* v : {"VSO_REGISTRY_DIR", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      // An empty optional records that the variable was not set, which TearDown must tell apart
      // from one set to an empty string.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // Both variables point into the temporary directory, so registry writes stay within one test
    // and the next test starts without the key.
    setenv("VSO_REGISTRY_DIR", (dir_.Path() / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.Path() / "config").c_str(), 1);
    Processor::setSettingsSource(testSettings);
  }
  void TearDown() override {
    // The source is shared by the whole process, so it is taken out again before other tests run.
    Processor::setSettingsSource(nullptr);
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  RegistryKey machine_{HKEY_LOCAL_MACHINE};
  testsupport::TempDir dir_{"kn_delayload"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DelayLoadTest, RegistrationTakesEachListedLibraryThatHasAnEntry) {
  setenv("KN_DELAY_TEST_ROOT", "/opt/kn", 1);
  // The expandable type makes registration replace the variable: %KN_DELAY_TEST_ROOT%/icu.so is
  // stored and /opt/kn/icu.so comes back. The variable must therefore be set before
  // registerDelayLoadLibraries runs.
  ASSERT_TRUE(machine_.writeString(kKey, u"icu38.dll", Processor::String(u"%KN_DELAY_TEST_ROOT%/icu.so"),
                                   platform::REG_EXPAND_SZ));
  ASSERT_TRUE(machine_.writeString(kKey, u"tellport.dll", Processor::String(u"/opt/tp.so"), platform::REG_SZ));
  ASSERT_TRUE(machine_.writeString(kKey, u"libssl9.dll", Processor::String(), platform::REG_SZ));  // empty
  DelayLoadControllerImpl controller;
  registerDelayLoadLibraries(controller);
  ASSERT_NE(controller.libraryPath(u"icu38.dll"), nullptr);
  EXPECT_EQ(*controller.libraryPath(u"icu38.dll"), u"/opt/kn/icu.so");
  ASSERT_NE(controller.libraryPath(u"tellport.dll"), nullptr);
  EXPECT_EQ(*controller.libraryPath(u"tellport.dll"), u"/opt/tp.so");
  // An empty value counts as no entry, giving the same null as refkeeper.dll, which was never
  // written.
  EXPECT_EQ(controller.libraryPath(u"libssl9.dll"), nullptr);
  EXPECT_EQ(controller.libraryPath(u"refkeeper.dll"), nullptr);
  EXPECT_EQ(controller.libraryPath(u"ICU38.DLL"), nullptr);  // names compare exactly
  // saved_ covers only the two directory variables, so this one has to be cleared here.
  unsetenv("KN_DELAY_TEST_ROOT");
}

TEST_F(DelayLoadTest, WithoutTheKeyNothingIsRegistered) {
  DelayLoadControllerImpl controller;
  EXPECT_FALSE(controller.findLibraryDirectory(u"icu38.dll"));
  bool isNew = false;
  controller.setLibraryPath(u"a.dll", u"/x", &isNew);
  EXPECT_TRUE(isNew);
  // A second path for the same name replaces the first, and isNew only reports that the name was
  // already known.
  controller.setLibraryPath(u"a.dll", u"/y", &isNew);
  EXPECT_FALSE(isNew);
  EXPECT_EQ(*controller.libraryPath(u"a.dll"), u"/y");
}

TEST_F(DelayLoadTest, BindingLoadsTheRegisteredFileAndItsFunctions) {
  DelayLoadControllerImpl controller;
  // The path is set directly, so this test needs no registry entry; null is accepted when the
  // caller does not want the isNew answer.
  controller.setLibraryPath(u"icu38.dll", icuLibraryPath(), nullptr);
  HMODULE module = bindLibrary(controller, "icu38.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(bindLibrary(controller, "icu38.dll"), module);  // bound once
  // ICU normally adds its major version to exported names, and its headers hide that behind
  // macros. A lookup by string gets no such help, so with major version 70 the name must be
  // u_strlen_70.
  std::string versioned = "u_strlen_" + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  EXPECT_NE(bindFunction(controller, "icu38.dll", versioned.c_str()), nullptr);
  try {
    bindFunction(controller, "icu38.dll", "kn_no_such_function");
    // ADD_FAILURE does not leave the test, so unloadAll at the end still runs.
    ADD_FAILURE() << "missing function bound";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), kFunctionNameMissing);
    EXPECT_EQ(std::string(e.first()->narrowField("function")), "kn_no_such_function");
    EXPECT_EQ(std::u16string(e.first()->wideField("path")), icuLibraryPath());
    EXPECT_EQ(e.first()->fieldNames(), "path,function");
    EXPECT_EQ(e.chainLength(), 2u);  // the Windows error behind it
    EXPECT_EQ(e.cause().textUtf8(), "The specified procedure could not be found");
  }
  controller.unloadAll();
}

TEST_F(DelayLoadTest, UnregisteredOrBrokenLibrariesFailWithTheirPath) {
  DelayLoadControllerImpl controller;
  try {
    bindLibrary(controller, "refkeeper.dll");  // never by its bare name
    ADD_FAILURE() << "unregistered library bound";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), kCannotLoadLibrary);
    EXPECT_EQ(e.cause().textUtf8(), "The specified module could not be found");
  }
  // Here a path is registered but no such file exists, so the error can carry the path as its
  // text, and the loader's reason follows as the cause.
  controller.setLibraryPath(u"tellport.dll", u"/nonexistent/tellport.so", nullptr);
  try {
    bindLibrary(controller, "tellport.dll");
    ADD_FAILURE() << "missing file bound";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), kCannotLoadLibrary);
    EXPECT_EQ(e.textUtf8(), "/nonexistent/tellport.so");
    EXPECT_EQ(e.first()->fieldNames(), "path");
    EXPECT_EQ(e.chainLength(), 2u);
    // The loader's own reason, in the system's words.
    EXPECT_FALSE(e.cause().textUtf8().empty());
  }
}

TEST_F(DelayLoadTest, FailureHookByOrdinalAndOtherCodes) {
  DelayLoadControllerImpl controller;
  controller.setLibraryPath(u"libcrypto9.dll", u"/opt/c.so", nullptr);
  DelayLoadInfo info;
  info.libraryName = "libcrypto9.dll";
  // With importByName false the hook reports the ordinal: the code becomes kFunctionOrdinalMissing
  // and the function field holds the number 12 instead of a string.
  info.importByName = false;
  info.ordinal = 12;
  try {
    delayLoadFailureHook(controller, kFailGetProc, &info);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), kFunctionOrdinalMissing);
    EXPECT_EQ(e.chainLength(), 1u);  // no Windows error recorded: nothing chained
    EXPECT_EQ(e.first()->numberField("function"), 12);
    EXPECT_EQ(e.textUtf8(), "/opt/c.so");
  }
  // The failure hook throws for kFailGetProc above, but for the code 2 both hooks just return
  // null.
  EXPECT_EQ(delayLoadFailureHook(controller, 2, &info), nullptr);
  EXPECT_EQ(delayLoadNotifyHook(controller, 2, &info), nullptr);
  // Only the lower-case name was registered, so the notify hook finds no path and returns null
  // without trying to load anything.
  info.libraryName = "LIBCRYPTO9.DLL";
  EXPECT_EQ(delayLoadNotifyHook(controller, kNotePreLoadLibrary, &info), nullptr);  // unregistered spelling
}

} // namespace
