// The resource library binding, against the real library reading this test
// program's own appended archive, and against a scripted fake library.
#include "CoreTestSupport.h"

#include "agent/core/RegistryKey.h"
#include "agent/core/ResourceLibrary.h"
#include "agent/core/SystemServices.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace Processor;

// Points the binding at a library through a registry value, then looks up settings and reads
// archive members, checking both the data and the errors left behind. Each fixture test has its
// own registry directory and releases the loaded resource objects before and after, so no library
// carries over to the next test. Failure cases either write copies of a program with a damaged
// archive at the end, or switch to fake libraries with fixed answers. Failing to load the library
// throws, while a failing file keeps its error for lastError().
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads four bytes, lowest first, by shifting in the highest one before the others: 10 02 00 00
// gives 0x210, or 528. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended
// into the bits above it.
uint32_t getU32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + size_t(i)]);
  return v;
}
// The inverse of getU32, overwriting in place, so the length of the archive and the offsets stored
// in it stay valid.
void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = static_cast<char>(v >> (8 * i));
}

// How a member of the archive is damaged: its declared size grown (its data
// then ends first, as when a copy stopped), or its CRC changed.
enum class Damage { Cut, Crc };

// The archive with one member damaged in its local header and in the central directory alike.
std::string damagedMember(std::string zip, const std::string& name, Damage damage) {
  auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
  // Cut grows the uncompressed size and leaves the compressed data as it is, so the data runs out
  // 100 bytes early. Crc flips one bit, which is sure to give a different value.
  auto change = [&](size_t crcAt, size_t sizeAt) {
    if (damage == Damage::Cut) putU32(zip, sizeAt, getU32(zip, sizeAt) + 100);
    else putU32(zip, crcAt, getU32(zip, crcAt) ^ 0x00010000u);
  };
  int changed = 0;
  // Tries every offset instead of following the headers from one to the next. 46 is the fixed
  // length of a central directory entry, so the fixed fields read below stay inside the string; a
  // local header has 30 such bytes. Name and name length must match as well, because the four
  // signature bytes alone could also turn up inside compressed data.
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, u16(at + 26), name) == 0 && u16(at + 26) == name.size()) {
      change(at + 14, at + 22);
      ++changed;
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && u16(at + 28) == name.size() && zip.compare(at + 46, name.size(), name) == 0) {
      change(at + 16, at + 24);
      ++changed;
    }
  }
  // One local header and one central entry. Any other number means the two places disagree or
  // something else was changed as well.
  EXPECT_EQ(changed, 2) << name;
  return zip;
}

// The limit is 1 << 24 bytes, 16 MiB. A failed read is reported but does not stop the test, and
// whatever was read is returned.
std::string readAll(SIFileWrapper& file) {
  std::string bytes;
  Common::Error why;
  EXPECT_TRUE(readWholeArchiveFile(file, bytes, 1u << 24, &why)) << why.textUtf8();
  return bytes;
}

class ResourceLibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("VSO_REGISTRY_DIR");
    // Copied, because the setenv() below may invalidate the pointer from getenv(). The optional
    // keeps an unset variable apart from one set to an empty string, so that TearDown can restore
    // either state.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("VSO_REGISTRY_DIR", (dir_.Path() / "registry").c_str(), 1);
    // Drops what an earlier test loaded, so that the next lookup goes by this test's registry.
    releaseResourceObjects();
  }
  void TearDown() override {
    releaseResourceObjects();
    if (saved_)
      setenv("VSO_REGISTRY_DIR", saved_->c_str(), 1);
    else
      unsetenv("VSO_REGISTRY_DIR");
  }
  // Call it before the first lookup or after one that failed; no test here changes the path once a
  // library has loaded. A failed ASSERT leaves only this function, and the calling test goes on.
  void useLibrary(const std::string& path) {
    Windows::RegistryKey machine(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(machine.writeString(kResourceLibraryKey, kResourceLibraryValue, String::fromUtf8(path)));
  }
  // A copy of the archive with a byte inside the catalogue's compressed data flipped.
  std::string damagedArchive() {
    std::string zip = readFile(KN_ARCHIVE_ZIP);
    EXPECT_GT(zip.size(), 400u);
    EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
    auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
    EXPECT_EQ(zip.substr(30, u16(26)), "kn_notify.msg") << "the catalogue is the first member";
    // The data follows the 30 fixed bytes, the name and the extra field. With the 13 characters of
    // kn_notify.msg and no extra field it starts at 43, so the byte changed below is at 243. The
    // headers stay intact, and the member can still be found and opened.
    size_t data = 30 + u16(26) + u16(28);
    zip[data + 200] = static_cast<char>(zip[data + 200] ^ 0x5A);
    std::string path = (dir_.Path() / "damaged.bin").string();
    // The bytes in front move the archive away from offset 0, as in a real program. The stream is
    // a temporary, so the file is closed before its path is returned.
    std::ofstream(path, std::ios::binary) << "some program bytes before the archive" << zip;
    return path;
  }

  // A copy of the program `exe` (which ends with the archive) with `zip` in place of its archive.
  std::string withArchive(const std::string& exe, const std::string& zip, const std::string& name) {
    const std::string program = readFile(exe);
    const std::string archive = readFile(KN_ARCHIVE_ZIP);
    EXPECT_GT(program.size(), archive.size());
    // The cut below goes by length alone, so it is right only if the program really ends with
    // these bytes.
    EXPECT_EQ(program.compare(program.size() - archive.size(), archive.size(), archive), 0) << exe << " ends with the archive";
    std::string path = (dir_.Path() / name).string();
    // The temporary stream closes the file at the end of this statement. It must be closed before
    // the copy is run, since a file still open for writing cannot be executed, and chmod then adds
    // the execute permission.
    std::ofstream(path, std::ios::binary) << program.substr(0, program.size() - archive.size()) << zip;
    ::chmod(path.c_str(), 0700);
    return path;
  }

  testsupport::TempDir dir_{"kn_resource"};
  std::optional<std::string> saved_;
};

TEST_F(ResourceLibraryTest, ReadsSettingsAndFilesFromTheProgramsOwnArchive) {
  useLibrary(KN_RESOURCE_LIBRARY);
  EXPECT_EQ(resourceLibraryPath(), KN_RESOURCE_LIBRARY);
  const char16_t* dir = loadResourceString("storage_dir_name");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::u16string(dir), u"KestrionHome");
  EXPECT_EQ(std::u16string(loadResourceString("notify_registry_settings")), u"Software\\Corvath\\KestrionNotifications");
  EXPECT_EQ(loadResourceString("no_such_setting"), nullptr);
  EXPECT_NE(getResourceDataFile(), 0u);

  const std::string catalogue = readFile(kntest::catalogueFile());
  std::unique_ptr<SIFileWrapper> file = openModuleArchiveFile("kn_notify.msg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), catalogue.size());
  EXPECT_EQ(readAll(*file), catalogue);
  // Read to the end, then again from the start.
  file->rewind();
  EXPECT_FALSE(file->failed());
  char head[8] = {};
  size_t count = 0;
  ASSERT_TRUE(file->read(head, sizeof head, count));
  EXPECT_EQ(std::string(head, count), catalogue.substr(0, 8));
  // Comes last because it leaves an error on the file.
  EXPECT_FALSE(file->control());
  EXPECT_EQ(file->lastError().code(), kFileNotSupported);
}

TEST_F(ResourceLibraryTest, FileNamesMatchWithoutCaseOnlyByExtension) {
  useLibrary(KN_RESOURCE_LIBRARY);
  String exe;
  modulePath(exe);
  ResourceHandle data = getResourceDataFile();
  // byExtension set makes the name match without regard to case; cleared, the case must agree. The
  // empty name and icudt38l.dat are absent from the archive and fail in the same way as a name
  // with the wrong case.
  struct Case {
    const char* name;
    bool byExtension;
    bool opens;
  } cases[] = {
      {"kn_notify.msg", true, true},  {"KN_NOTIFY.MSG", true, true}, {"kn_notify.msg", false, true},
      {"KN_NOTIFY.MSG", false, false}, {"icudt38l.dat", true, false}, {"", true, false},
  };
  for (const Case& c : cases) {
    SIFileWrapper file(c.name, c.byExtension, data, exe);
    EXPECT_EQ(!file.failed(), c.opens) << c.name << " " << c.byExtension;
    if (!c.opens) {
      EXPECT_EQ(file.lastError().code(), kFileDoesNotExist) << c.name;
      EXPECT_EQ(file.size(), 0u) << "nothing is asked of a file that did not open";
    }
  }
  EXPECT_FALSE(openModuleArchiveFile("missing.txt"));
  // A program without an archive has no files.
  SIFileWrapper none("kn_notify.msg", true, data, String::fromUtf8(kntest::catalogueFile()));
  // The catalogue is a plain file with no archive at its end, and the error is the same as for a
  // missing member, so the code alone does not tell the two apart.
  EXPECT_EQ(none.lastError().code(), kFileDoesNotExist);
}

TEST_F(ResourceLibraryTest, DamagedArchiveDataLeavesTheLibrarysDescribedError) {
  useLibrary(KN_RESOURCE_LIBRARY);
  SIFileWrapper file("kn_notify.msg", true, getResourceDataFile(), String::fromUtf8(damagedArchive()));
  ASSERT_FALSE(file.failed()) << "the member is found; its data is bad";
  std::string bytes;
  Common::Error why;
  EXPECT_FALSE(readWholeArchiveFile(file, bytes, 1u << 24, &why));
  ASSERT_TRUE(file.failed());
  EXPECT_EQ(file.lastError().code(), 0x4000Du);
  EXPECT_STREQ(file.lastError().first()->narrowField("file"), "kn_notify.msg");
  EXPECT_FALSE(fileErrorText(file.lastError()).isEmpty());
  // Once failed, reads leave the caller's count alone.
  char buffer[4];
  // Starts at 3 rather than 0, so that a failed read which reset the count would be noticed.
  size_t count = 3;
  EXPECT_FALSE(file.read(buffer, sizeof buffer, count));
  EXPECT_EQ(count, 3u);
}

// A member whose data ends before its declared size, or whose CRC is wrong, is
// refused at its end with a text that names the member and the archive; the
// shipped program then ends at its start as for a missing catalogue.
TEST_F(ResourceLibraryTest, MembersCutShortOrWithAWrongCrcAreRefusedAndTheProgramDoesNotStart) {
  useLibrary(KN_RESOURCE_LIBRARY);
  const std::string zip = readFile(KN_ARCHIVE_ZIP);
  const std::string catalogue = readFile(kntest::catalogueFile());
  struct Case {
    const char* member;
    Damage damage;
    std::string what;   // the end of the member's text
    std::string owner;  // the start-up step that reads it
  } cases[] = {
      {"kn_notify.msg", Damage::Cut,
       "ends before its declared size (" + std::to_string(catalogue.size()) + " of " +
           std::to_string(catalogue.size() + 100) + " bytes)",
       "The message catalogue cannot be read"},
      {"kn_notify.msg", Damage::Crc, "is damaged (its CRC is wrong)", "The message catalogue cannot be read"},
      {"kn_notify.xml", Damage::Cut, "ends before its declared size (", "The settings table cannot be read"},
      {"kn_notify.xml", Damage::Crc, "is damaged (its CRC is wrong)", "The settings table cannot be read"},
  };
  String selfPath;
  modulePath(selfPath);
  // Numbers the copies so that no case overwrites another's files. It is raised only at the second
  // use, which gives self-0 and KestrionNotify-0 the same number.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.what);
    const std::string damaged = damagedMember(zip, c.member, c.damage);
    // Through the binding, on a copy of this program.
    const std::string self = withArchive(selfPath.toUtf8(), damaged, "self-" + std::to_string(n));
    SIFileWrapper file(c.member, true, getResourceDataFile(), String::fromUtf8(self));
    ASSERT_FALSE(file.failed());
    std::string bytes;
    Common::Error why;
    EXPECT_FALSE(readWholeArchiveFile(file, bytes, 1u << 24, &why)) << "read " << bytes.size() << " bytes as whole";
    EXPECT_EQ(why.code(), 0x4000Du);
    const std::string text = why.textUtf8();
    // rfind() from position 0 is a test for a prefix. It is enough because some expected texts
    // stop early, such as the one ending in "size (".
    EXPECT_EQ(text.rfind("The archive member " + std::string(c.member) + " of " + self + " " + c.what, 0), 0u) << text;

    // The shipped program with that archive.
    const std::string exe = withArchive(KN_NOTIFY_EXE, damaged, "KestrionNotify-" + std::to_string(n++));
    const std::string out = exe + ".out";
    // The quotes protect the paths from the shell, and both output streams go to one file. The
    // child inherits VSO_REGISTRY_DIR from SetUp, and /dev/null as input keeps it from waiting for
    // the terminal.
    const int status = std::system(("'" + exe + "' >'" + out + "' 2>&1 </dev/null").c_str());
    const std::string output = readFile(out);
    // WEXITSTATUS has a meaning only after a normal exit, so that is settled first.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 70) << output;
    const std::string line = "KestrionNotify: cannot start: " + c.owner + ": The archive member " + c.member + " of " +
                             exe + " " + c.what;
    EXPECT_NE(output.find(line), std::string::npos) << output;
  }
  // The same copy with the archive whole reads every member.
  const std::string whole = withArchive(selfPath.toUtf8(), zip, "self-whole");
  // The counterpart to the cases above: the copy is made in the same way with an undamaged
  // archive, which shows that the refusals come from the damage and not from the copying.
  for (const char* member : {"kn_notify.msg", "kn_notify.xml"}) {
    SIFileWrapper file(member, true, getResourceDataFile(), String::fromUtf8(whole));
    EXPECT_FALSE(readAll(file).empty()) << member;
  }
}

TEST_F(ResourceLibraryTest, LoadFailuresThrowAndTheNextLookupTriesAgain) {
  // No registry value: the bare name, which the system does not know.
  EXPECT_EQ(resourceLibraryPath(), "resource.dll");
  try {
    loadResourceString("storage_dir_name");
    FAIL() << "no library, no settings";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.code(), kLibraryNotLoaded);
    // Only the start is compared, so further text may follow it. The name that was tried is read
    // from the token field instead.
    EXPECT_EQ(e.textUtf8().rfind("Cannot load dynamic library.", 0), 0u) << e.textUtf8();
    EXPECT_EQ(std::u16string(e.first()->wideField("token")), u"resource.dll");
  }
  EXPECT_THROW(getResourceDataFile(), Common::Error);
  EXPECT_THROW(openModuleArchiveFile("kn_notify.msg"), Common::Error);
  useLibrary((dir_.Path() / "missing.so").string());
  EXPECT_THROW(loadResourceString("storage_dir_name"), Common::Error);

  // Neither failure is remembered: with a good path in the registry, the same process loads the
  // library and finds the setting.
  useLibrary(KN_RESOURCE_LIBRARY);
  ASSERT_NE(loadResourceString("storage_dir_name"), nullptr);
}

TEST_F(ResourceLibraryTest, ScriptedLibraryReadFailures) {
  useLibrary(FAKE_RESOURCE);
  EXPECT_EQ(std::u16string(loadResourceString("known")), u"fake value");
  EXPECT_EQ(loadResourceString("unknown"), nullptr);
  String exe;
  modulePath(exe);
  ResourceHandle data = getResourceDataFile();
  EXPECT_EQ(data, 0x5150u);

  SIFileWrapper good("good.bin", true, data, exe);
  EXPECT_EQ(readAll(good), "0123456789abcdef");

  SIFileWrapper blob("blob.bin", true, data, exe);
  char buffer[8];
  size_t count = 0;
  EXPECT_FALSE(blob.read(buffer, sizeof buffer, count));
  EXPECT_EQ(blob.lastError().code(), 0x4000Du);
  EXPECT_EQ(blob.lastError().textUtf8(), "bad");
  // The eight bytes of the two halves all differ, so a swapped half or a wrong byte order would
  // show.
  EXPECT_EQ(blob.lastError().first()->kind().low, 0x04030201u);
  EXPECT_EQ(blob.lastError().first()->kind().high, 0x08070605u);

  // The lambdas capture nothing, so they convert to plain function pointers. read and size report
  // the same code, and with it text 1571; rewind has its own code and text 1575.
  struct Case {
    const char* what;
    void (*run)(SIFileWrapper&);
    uint32_t code;
  } cases[] = {
      {"read", [](SIFileWrapper& f) { char b[4]; size_t n = 0; f.read(b, 4, n); }, kFileReadFailure},
      {"size", [](SIFileWrapper& f) { EXPECT_EQ(f.size(), 0u); }, kFileReadFailure},
      {"rewind", [](SIFileWrapper& f) { f.rewind(); }, kFileSeekFailure},
  };
  for (const Case& c : cases) {
    // A new file for each case, because an error stays on the file and would hide the next one.
    SIFileWrapper plain("plain.bin", true, data, exe);
    c.run(plain);
    EXPECT_EQ(plain.lastError().code(), c.code) << c.what;
    EXPECT_EQ(fileErrorText(plain.lastError()), catalogueText(c.code == kFileReadFailure ? 1571 : 1575)) << c.what;
  }
}

TEST_F(ResourceLibraryTest, ValidityIsTestedOnTheLowByte) {
  // This library loads, so nothing is thrown; the lookup gives null, just as for an unknown
  // setting.
  useLibrary(FAKE_RESOURCE_INVALID);
  EXPECT_EQ(loadResourceString("known"), nullptr);
}

TEST_F(ResourceLibraryTest, MissingExportsGiveNullAndZero) {
  useLibrary(FAKE_RESOURCE_PARTIAL);
  EXPECT_EQ(loadResourceString("known"), nullptr);
  EXPECT_EQ(getResourceDataFile(), 0u);
  String exe;
  modulePath(exe);
  // Passes 0, the handle getResourceDataFile() has just given, and the file still opens.
  SIFileWrapper good("good.bin", true, 0, exe);
  EXPECT_FALSE(good.failed()) << "the file functions are there";
}

TEST(FileErrorTextTest, OwnTextFirstThenTheCataloguesTextForTheCode) {
  kntest::loadCatalogue();
  // Code 0x40011 appears with and without a text of its own, which shows that the error's text
  // wins over the catalogue's. Codes without a catalogue text, and the default error, give an
  // empty string.
  struct Case {
    Common::Error error;
    const char* text;
  } cases[] = {
      {Common::Error({}, 0x40011), "Specified file does not exist."},
      {Common::Error({}, 0x40001), "Error occurred while reading the file."},
      {Common::Error({}, 0x4001A), "Failed to restore the file (folder)."},
      {Common::Error({}, 0x40018), ""},
      {Common::Error({}, 0x4001B), ""},
      {Common::Error({}, 0x40011, "The archive has no such file."), "The archive has no such file."},
      {Common::Error(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fileErrorText(c.error).toUtf8(), c.text) << std::hex << c.error.code();
}

} // namespace
