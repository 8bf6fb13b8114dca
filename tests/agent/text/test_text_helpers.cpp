/*
 * Checks two text helpers: iterators that find boundaries in a text, and the functions that write
 * hexadecimal and debug text for traces. The iterator kinds differ in where they break: 0 at line
 * breaks, 1 at words and 2 at path separators. Debug text goes character by character to an
 * installed function, which shares two globals with its test.
 */
#include "agent/text/BreakIterator.h"
#include "agent/text/TraceText.h"

#include "FormatTestSupport.h"

#include <unicode/locid.h>

#include <cstring>

#include <string>
#include <vector>

using Processor::String;

namespace {

std::vector<int32_t> boundaries(int32_t kind, const char16_t* text) {
  auto it = Processor::createBreakIterator(kind);
  std::vector<int32_t> out;
  if (!it) return out;
  it->setText(String(text));
  // The guard ends the loop after 100 steps, so an iterator that never becomes invalid fails the
  // comparison instead of hanging the run.
  for (int guard = 0; it->isValid() && guard < 100; ++guard, it->next()) out.push_back(it->current());
  return out;
}

TEST(BreakIterators, BoundariesByKind) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  // A path breaks before each separator, giving the pieces "C:", "\a" and "/b".
  EXPECT_EQ(boundaries(2, u"C:\\a/b"), (std::vector<int32_t>{0, 2, 4, 6}));
  EXPECT_EQ(boundaries(2, u""), std::vector<int32_t>{});
  EXPECT_EQ(boundaries(2, u"abc"), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(boundaries(2, u"/a//"), (std::vector<int32_t>{0, 2, 3, 4}));
  EXPECT_EQ(boundaries(1, u"Hello world"), (std::vector<int32_t>{0, 5, 6, 11}));
  // Unlike the word kind, this one keeps the space with the word before it.
  EXPECT_EQ(boundaries(0, u"Hello world"), (std::vector<int32_t>{0, 6, 11}));
  EXPECT_EQ(Processor::createBreakIterator(3), nullptr);
  EXPECT_EQ(Processor::createBreakIterator(-1), nullptr);
}

TEST(BreakIterators, SteppingBack) {
  auto path = Processor::createBreakIterator(2);
  path->setText(String(u"a/b/c"));
  path->next();
  path->previous();
  EXPECT_EQ(path->current(), 1);
  auto words = Processor::createBreakIterator(1);
  words->setText(String(u"one two"));
  words->next();
  words->next();
  words->previous();
  EXPECT_EQ(words->current(), 3);
  // The iterator keeps its own copy of the text.
  {
    String temporary(u"alpha beta");
    words->setText(temporary);
  }
  // New text also restarts the position, so one step leads to 5, the end of "alpha".
  words->next();
  EXPECT_EQ(words->current(), 5);
}

TEST(TraceText, Hex32Flags) {
  // Flag 0x04 adds the terminator, 0x20 the prefix and 0x40 the suffix, which also brings an extra
  // leading zero. 0x10 makes the letter of either one a capital.
  struct Case {
    uint32_t value, flags;
    const char* expected;
  } const cases[] = {
      {0x1A2B, 0x04, "00001A2B"},   {0x1A2B, 0x24, "0x00001A2B"}, {0x1A2B, 0x54, "000001A2BH"},
      {0x1A2B, 0x44, "000001A2Bh"}, {0x1A2B, 0x34, "0X00001A2B"}, {0xFFFFFFFF, 0x04, "FFFFFFFF"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    char* end = Processor::formatHex32(buffer, c.value, c.flags);
    EXPECT_EQ(std::string(buffer), c.expected);
    // The returned pointer stands on the terminator, so the difference is the text length.
    EXPECT_EQ(end - buffer, static_cast<ptrdiff_t>(std::strlen(c.expected)));
  }
  char raw[12];
  std::memset(raw, '#', sizeof raw);
  char* end = Processor::formatHex32(raw, 0xAB, 0);
  EXPECT_EQ(std::string(raw, end), "000000AB");
  EXPECT_EQ(*end, '#');  // no terminator without flag 0x04
}

std::string g_seen;
// A negative limit means that collect takes everything.
int32_t g_limit = -1;
int32_t collect(int32_t c) {
  // Returning -1 refuses the character, and formatDebugText then reports only those taken before
  // it, 3 of "abcdef" below.
  if (g_limit >= 0 && static_cast<int32_t>(g_seen.size()) >= g_limit) return -1;
  g_seen.push_back(static_cast<char>(c));
  return c;
}

TEST(TraceText, DebugTextGoesToTheSink) {
  EXPECT_EQ(Processor::formatDebugText("%s", "nothing installed"), 0);
  Processor::setDebugCharSink(&collect);
  g_seen.clear();
  g_limit = -1;
  EXPECT_EQ(Processor::formatDebugText("%s=%d", "x", 42), 4);
  EXPECT_EQ(g_seen, "x=42");
  std::string longText(500, 'a');
  g_seen.clear();
  EXPECT_EQ(Processor::formatDebugText("%s!", longText.c_str()), 501);
  EXPECT_EQ(g_seen, longText + "!");
  g_seen.clear();
  g_limit = 3;
  EXPECT_EQ(Processor::formatDebugText("abcdef"), 3);
  // Removing the function restores the state that the first check of this test relies on.
  Processor::setDebugCharSink(nullptr);
  EXPECT_EQ(Processor::formatDebugText("abc"), 0);
}

} // namespace
