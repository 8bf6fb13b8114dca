// The message catalogue and the settings table: the files the build makes,
// and damaged files refused before anything in them is used.
#include "CoreTestSupport.h"

#include "agent/core/MessageCatalogue.h"
#include "agent/core/Settings.h"
#include "agent/core/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using namespace Processor;

namespace {

// A file that cannot be opened gives an empty vector and no error, so callers must check the size.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the lowest byte first and does not grow the buffer: four bytes must already exist from
// `at`.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A small catalogue: texts written in the reverse order of their indices,
// one single-byte text at an odd offset.
std::vector<uint8_t> smallCatalogue() {
  const std::u16string texts[] = {u"zero", u"one", u"two {0}"};
  std::vector<uint8_t> block;
  uint32_t offsets[4];
  // Each text takes two bytes per character plus a two-byte NUL, so "two {0}" lands at offset 0,
  // "one" at 16 and "zero" at 24, which ends at 34.
  for (int i = 2; i >= 0; --i) {
    offsets[i] = static_cast<uint32_t>(block.size());
    for (char16_t c : texts[i]) {
      block.push_back(static_cast<uint8_t>(c));
      block.push_back(static_cast<uint8_t>(c >> 8));
    }
    block.push_back(0);
    block.push_back(0);
  }
  block.push_back('x');  // pushes the narrow text to an odd offset
  // With the filler byte at 34 this offset is 35. The 12 characters and their NUL then bring the
  // block to 48 bytes.
  offsets[3] = static_cast<uint32_t>(block.size());
  for (char c : std::string("windows-1252")) block.push_back(static_cast<uint8_t>(c));
  block.push_back(0);
  // The header is the count, the block size and four offsets, 24 bytes in all, so the whole file
  // is 72 bytes long.
  std::vector<uint8_t> file(8 + 16);
  put32(file, 0, 4);
  put32(file, 4, static_cast<uint32_t>(block.size()));
  for (int i = 0; i < 4; ++i) put32(file, 8 + 4 * i, offsets[i]);
  file.insert(file.end(), block.begin(), block.end());
  return file;
}

} // namespace

TEST(MessageCatalogueTest, BuiltFileHoldsTheQuotedTextsAtTheirIndices) {
  MessageCatalogue c;
  Common::Error why;
  ASSERT_TRUE(c.loadFile(kntest::catalogueFile(), kCatalogueCount, &why)) << why.textUtf8();
  // The count is fixed here, so adding or removing a message in the catalogue means changing this
  // number and the past-the-end index below.
  EXPECT_EQ(c.count(), 2258u);
  struct Case { uint32_t index; const char16_t* text; };
  for (Case k : {Case{214, u"Corvath"}, Case{682, u"Failed to create directory '{0}' in '{1}' with error code: {2}."},
                 Case{786, u"Cannot open folder '{0}' for output."},
                 Case{865, u"Failed to convert from {0}('{1}') to {2}."}, Case{1581, u"KestrionHome"},
                 Case{1559, u"End of file has been encountered."}, Case{300, u"O\u2382K"}, Case{0, u""},
                 Case{2257, u""}})
    EXPECT_EQ(c.text(k.index), String(k.text)) << k.index;
  // The last valid index, 2257, also holds an empty text, so an empty answer alone does not show
  // that an index is out of range.
  EXPECT_EQ(c.text(2258), String()) << "past the end";
}

TEST(MessageCatalogueTest, TextsAreFoundByIndexWhateverTheOffsetOrder) {
  MessageCatalogue c;
  ASSERT_TRUE(c.load(smallCatalogue(), 4));
  EXPECT_EQ(c.text(0), String(u"zero"));
  EXPECT_EQ(c.text(2), String(u"two {0}"));
  // Index 3 is the text at the odd offset 35; the wide texts all start at even offsets.
  EXPECT_TRUE(c.isNarrow(3));
  EXPECT_EQ(c.narrow(3), "windows-1252");
}

TEST(MessageCatalogueTest, DamagedFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each case breaks one rule of the 72-byte file. The offset at the block end is 72 - 24 = 48,
  // the first byte past the block. The huge values catch sums done in 32 bits: 0xFFFFFFF0 + 24
  // would wrap to 8 and seem to fit.
  const Case cases[] = {
      {"empty", [](auto& f) { f.clear(); }},
      {"header only half there", [](auto& f) { f.resize(6); }},
      {"count one short", [](auto& f) { put32(f, 0, 3); }},
      {"count huge", [](auto& f) { put32(f, 0, 0xFFFFFFFF); }},
      {"offset table cut", [](auto& f) { f.resize(8 + 10); }},
      {"block size beyond the file", [](auto& f) { put32(f, 4, static_cast<uint32_t>(f.size())); }},
      {"block size huge", [](auto& f) { put32(f, 4, 0xFFFFFFF0u); }},
      {"block size zero", [](auto& f) { put32(f, 4, 0); }},
      {"offset at the block end", [](auto& f) { put32(f, 8 + 4, static_cast<uint32_t>(f.size() - 24)); }},
      {"offset far outside", [](auto& f) { put32(f, 8, 0x7FFFFFFF); }},
      {"block not terminated", [](auto& f) { f.back() = 'z'; }},
  };
  for (const Case& c : cases) {
    // Every case damages a fresh copy, so no damage carries over to the next one.
    std::vector<uint8_t> file = smallCatalogue();
    c.damage(file);
    MessageCatalogue cat;
    Common::Error why;
    EXPECT_FALSE(cat.load(file, 4, &why)) << c.what;
    // A refused load must also leave the catalogue unloaded, not half filled.
    EXPECT_FALSE(cat.loaded()) << c.what;
    EXPECT_EQ(why.code(), kCatalogueBadFile) << c.what;
  }
  MessageCatalogue missing;
  EXPECT_FALSE(missing.loadFile("/nonexistent/kn_notify.msg"));
}

TEST(SettingsTableTest, BuiltTableAnswersTheFrameworkSettings) {
  SettingsTable t;
  Common::Error why;
  ASSERT_TRUE(t.loadFile(kntest::settingsFile(), &why)) << why.textUtf8();
  struct Case { const char* name; const char16_t* value; };
  for (Case c : {Case{"storage_dir_name", u"KestrionHome"}, Case{"demon_exe_name", u"KestrionHomeService.exe"},
                 Case{"common-config-file", u"common.config"},
                 Case{"notify_registry_settings", u"Software\\Corvath\\KestrionNotifications"},
                 Case{"demon_server_name", u"KestrionHomeService"}}) {
    // This must be an ASSERT: it ends the test on a missing name, before the next line
    // dereferences the pointer.
    ASSERT_NE(t.find(c.name), nullptr) << c.name;
    EXPECT_EQ(*t.find(c.name), String(c.value)) << c.name;
  }
  EXPECT_EQ(t.find("no_such_setting"), nullptr);
}

TEST(SettingsTableTest, DamagedTablesAreRefused) {
  std::vector<uint8_t> good = readFile(kntest::settingsFile());
  // Stops the test if the file is missing or tiny, because the cases below write up to byte 19
  // without checking.
  ASSERT_GT(good.size(), 20u);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // The cases aim at the magic at byte 0, the count at 4, the block size at 8 and the offsets from
  // 12 on.
  const Case cases[] = {
      {"bad magic", [](auto& f) { f[0] = 'X'; }},
      {"cut header", [](auto& f) { f.resize(10); }},
      {"count beyond the file", [](auto& f) { put32(f, 4, 0x10000000); }},
      {"block beyond the file", [](auto& f) { put32(f, 8, 0xFFFFFF00u); }},
      {"odd offset", [](auto& f) { put32(f, 12, 1); }},
      {"offset outside", [](auto& f) { put32(f, 16, 0x00FFFFFF); }},
      {"text without its NUL", [](auto& f) { f.resize(f.size() - 2); put32(f, 8, static_cast<uint32_t>(f.size() - 12 - 8 * 4)); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    c.damage(file);
    SettingsTable t;
    EXPECT_FALSE(t.load(file)) << c.what;
    // A refused table must hold no entries, so nothing from a damaged file can be looked up.
    EXPECT_EQ(t.size(), 0u) << c.what;
  }
}

TEST(SettingsTest, ConfigValueIsNullForUnknownNamesAndFollowsTheInstalledSource) {
  // This fills the table shared by the whole process, which configValue reads while no other
  // source is installed.
  ASSERT_TRUE(settingsTable().loadFile(kntest::settingsFile()));
  EXPECT_EQ(configValue("demon_exe_name"), String(u"KestrionHomeService.exe"));
  // An unknown name gives a bogus string, which callers can tell from a setting whose value is
  // empty.
  EXPECT_TRUE(configValue("no_such_setting").isBogus());
  // The source answers one name and returns false for the rest.
  setSettingsSource([](const char* name, String& value) {
    if (std::strcmp(name, "demon_server_name") != 0) return false;
    value = String(u"server");
    return true;
  });
  EXPECT_EQ(configValue("demon_server_name"), String(u"server"));
  // The table still holds this name, so the check shows that an installed source replaces the
  // table and does not fall back to it.
  EXPECT_FALSE(hasConfigValue("demon_exe_name"));
  // The source is shared by the process, so it is removed for later tests. The checks above are
  // EXPECTs, which let a failing test still get here.
  setSettingsSource(nullptr);
}
