/*
 * Checks the choice, concord, ellipsis and path_ellipsis elements by formatting whole patterns
 * through the public message format and comparing the resulting text. Tests list their inputs as
 * rows of pattern, argument and expected text, and run() gives a row its own format object and an
 * empty output. The message catalogue is shared state: concord takes its plural rule from it, and
 * one test swaps in a catalogue built in memory. The fixture therefore loads the ordinary
 * catalogue before and after each test.
 */
#include "agent/text/SubformatChoice.h"

#include "FormatTestSupport.h"

#include <unicode/locid.h>

#include <cstring>
#include <vector>

using Processor::String;
using Processor::Variant;
using fmttest::LocaleScope;

namespace {

String run(const String& pattern, const Variant& arg) {
  auto f = Processor::createMessageFormat();
  String out;
  f->format(out, pattern, &arg, 1);
  return out;
}

// A catalogue whose plural-rule entry holds the given selector.
std::vector<uint8_t> catalogueWithSelector(const char* selector) {
  // Builds the layout by hand: the entry count, the byte size of the text block, one offset per
  // entry, then the block. Numbers are written low byte first, so a block size of 16 becomes the
  // bytes 10 00 00 00 in hex.
  const uint32_t count = Processor::kCatalogueCount;
  std::vector<uint8_t> block = {0, 0};  // one empty UTF-16 text shared by all
  uint32_t narrowAt = static_cast<uint32_t>(block.size());
  // The selector is stored one byte per character with its terminating zero, and starts at offset
  // 2, right after the empty text.
  block.insert(block.end(), selector, selector + std::strlen(selector) + 1);
  std::vector<uint8_t> file;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(count);
  put(static_cast<uint32_t>(block.size()));
  // Offsets count from the start of the block. Entry 1069 gets the selector's offset, and the
  // others point at the empty text at 0.
  for (uint32_t i = 0; i < count; ++i) put(i == 1069 ? narrowAt : 0);
  file.insert(file.end(), block.begin(), block.end());
  return file;
}

class ChoiceTest : public ::testing::Test {
protected:
  void SetUp() override { fmttest::loadCatalogue(); }
  // Undoes a catalogue swap, so a later test does not run with the three-form plural rule.
  void TearDown() override { fmttest::loadCatalogue(); }
  LocaleScope scope_{"en_US", "UTC"};
};

struct Case {
  const char16_t* pattern;
  Variant arg;
  const char16_t* expected;
};

TEST_F(ChoiceTest, ChoiceByLimits) {
  // The sign after a limit sets the comparison: 0# takes exactly 0, 1< takes values above 1, and
  // 0> takes values below 0. A limit is cut to a whole number, so 1.9 matches 1. When no clause
  // matches, as with -3, the element writes nothing.
  const Case cases[] = {
      {u"{0,choice,0#none|1#one|1<many}", Variant(int32_t{0}), u"none"},
      {u"{0,choice,0#none|1#one|1<many}", Variant(int32_t{1}), u"one"},
      {u"{0,choice,0#none|1#one|1<many}", Variant(int32_t{5}), u"many"},
      {u"{0,choice,0#none|1#one|1<many}", Variant(u""), u"none"},
      {u"{0,choice,0#none|1#one|1<many}", Variant(u"ab"), u"many"},
      {u"{0,choice,0#none|1#one|1<many}", Variant(true), u"one"},
      {u"{0,choice,1<big|0#zero}", Variant(int32_t{-3}), u""},
      {u"{0,choice,0>neg|0#zero|0<pos}", Variant(-2.5), u"neg"},
      {u"{0,choice,0>neg|0#zero|0<pos}", Variant(0.0), u"zero"},
      {u"{0,choice,0>neg|0#zero|0<pos}", Variant(0.5), u"pos"},
      {u"{0,choice,-1#minus one|0#zero}", Variant(int32_t{-1}), u"minus one"},
      {u"{0,choice,1.9#trunc}", Variant(int32_t{1}), u"trunc"},
      {u"{0,choice,3\u2264three}", Variant(uint32_t{3}), u"three"},
      {u"{0,choice,0#|0<some}", Variant(int32_t{0}), u""},
      {u"{0,choice,0#a\uF800|#<\uF800b|1#c}", Variant(int32_t{0}), u"a|#<b"},
      {u"{0,choice,0# padded |1#x}", Variant(int32_t{0}), u" padded "},
      {u"{0,choice,5000<big|0#small}", Variant(uint64_t{5001}), u"big"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(String(c.pattern), c.arg), String(c.expected)) << String(c.pattern).toUtf8();
  // An empty clause text with nothing written goes on to the next clause.
  EXPECT_EQ(run(String(u"{0,choice,0#|0#later}"), Variant(int32_t{0})), String(u"later"));
  // The x is already in the output here, so the empty clause counts as the answer and the second
  // clause is not reached.
  EXPECT_EQ(run(String(u"x{0,choice,0#|0#later}"), Variant(int32_t{0})), String(u"x"));
}

TEST_F(ChoiceTest, ConcordWithTheShippedRule) {
  const char16_t* p = u"{0,concord,0#A|1#B|2#C}";
  EXPECT_EQ(Processor::pluralRule(), 1);
  // The value 21 tells the two rules apart: this one gives B, the three-form rule below gives A.
  for (auto [value, expected] : std::vector<std::pair<int32_t, const char16_t*>>{{1, u"A"}, {0, u"B"}, {2, u"B"}, {21, u"B"}})
    EXPECT_EQ(run(String(p), Variant(value)), String(expected)) << value;
}

TEST_F(ChoiceTest, ConcordWithTheThreeFormRule) {
  // The load must succeed before anything else is checked, or the rows would run against the rule
  // of the ordinary catalogue.
  ASSERT_TRUE(Processor::messageCatalogue().load(catalogueWithSelector("0 three forms")));
  EXPECT_EQ(Processor::pluralRule(), 0);
  const char16_t* p = u"{0,concord,0#A|1#B|2#C}";
  const Case cases[] = {
      {p, Variant(int32_t{21}), u"A"}, {p, Variant(int32_t{1}), u"A"},   {p, Variant(int32_t{101}), u"A"},
      {p, Variant(int32_t{3}), u"B"},  {p, Variant(int32_t{22}), u"B"},  {p, Variant(int32_t{11}), u"C"},
      {p, Variant(int32_t{0}), u"C"},  {p, Variant(int32_t{111}), u"C"}, {p, Variant(int32_t{-25}), u"C"},
      {p, Variant(1.5), u"B"},         {p, Variant(5e10), u"B"},
      {u"{0,concord,0#A|1#B}", Variant(int32_t{5}), u"B"},  // no clause for 2: the last one
  };
  for (const Case& c : cases) EXPECT_EQ(run(String(c.pattern), c.arg), String(c.expected)) << String(c.pattern).toUtf8();
}

TEST_F(ChoiceTest, Ellipsis) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  // The limit includes the three dots. With 10, seven characters remain, "Hello w", and the cut
  // moves back to the word boundary, giving "Hello ...". A single long word is cut inside: 8
  // leaves "12345". A limit of 3 has no room for text beside the dots, so the text stays whole.
  // The x before the element does not count.
  const Case cases[] = {
      {u"{0,ellipsis,10}", Variant(u"Hello world foo"), u"Hello ..."},
      {u"{0,ellipsis,6}", Variant(u"abcdefghijkl"), u"abc..."},
      {u"{0,ellipsis,15}", Variant(u"Hello world foo"), u"Hello world foo"},
      {u"{0,ellipsis,3}", Variant(u"Hello world foo"), u"Hello world foo"},
      {u"x{0,ellipsis,10}", Variant(u"Hello world foo"), u"xHello ..."},
      {u"{0,ellipsis,8}", Variant(u"1234567890"), u"12345..."},
  };
  for (const Case& c : cases) EXPECT_EQ(run(String(c.pattern), c.arg), String(c.expected)) << String(c.pattern).toUtf8();
}

TEST_F(ChoiceTest, PathEllipsis) {
  // The full path has 19 characters. At 18, keeping \d gives 17 characters, while keeping \c as
  // well would need 19. The root and the file name stay even when they exceed the limit, as with
  // 0.
  const Case cases[] = {
      {u"{0,path_ellipsis,19}", Variant(u"C:\\a\\b\\c\\d\\file.txt"), u"C:\\a\\b\\c\\d\\file.txt"},
      {u"{0,path_ellipsis,18}", Variant(u"C:\\a\\b\\c\\d\\file.txt"), u"C:\\...\\d\\file.txt"},
      {u"{0,path_ellipsis,0}", Variant(u"C:\\a\\b\\c\\d\\file.txt"), u"C:\\...\\file.txt"},
      // A path that fits stays whole.
      {u"{0,path_ellipsis,21}", Variant(u"C:\\a\\b\\c\\d\\file.txt"), u"C:\\a\\b\\c\\d\\file.txt"},
      {u"{0,path_ellipsis,0}", Variant(u"C:\\a\\b"), u"C:\\a\\b"},
      {u"{0,path_ellipsis,11}", Variant(u"/x/y/zz/file"), u"/x/.../file"},
      {u"{0,path_ellipsis,14}", Variant(u"/1/2/3/4/5/6/7/8/9/10/11/12"), u"/.../10/11/12"},  // later separators are not counted
  };
  for (const Case& c : cases) EXPECT_EQ(run(String(c.pattern), c.arg), String(c.expected)) << String(c.pattern).toUtf8();
}

} // namespace
