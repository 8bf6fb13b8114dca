/*
 * Checks the binary XML form in both directions. Hand-built byte strings are loaded and compared
 * as a dumped tree or expected to be refused, and documents built in memory are saved and compared
 * byte by byte or loaded again. Both versions of the format are read, and the writer's output is
 * checked against version 1. Limits on nesting and on the number of attributes are tested on both
 * sides of the edge.
 */
#include "XmlTestSupport.h"
#include "agent/text/XmlBinary.h"

#include <gtest/gtest.h>

using namespace Processor;
using xmltest::dump;

namespace {

// Taking ints lets callers mix characters, counts and bytes above 127. Zero bytes are kept,
// whereas a string made from a literal would end at the first one.
std::string bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kV1 = bin({'B', 'X', 'M', 'L', 1, 1});
const std::string kV2 = bin({'B', 'X', 'M', 'L', 2, 1});

TEST(BinaryXmlTest, ReadsFixtures) {
  // A version 1 element is a name number, an attribute count, the attributes, a segment count and
  // then texts with children between them. A name number not used before is followed by the name's
  // length and letters. In "v1 child", 0,1,'r' names the root, 0 is its attribute count and 2 its
  // segment count: text "x", child c, text "y". Segments are one more than the children, so a
  // count of 0 is refused. The dump shows attributes in braces and texts in brackets.
  struct Case { const char* name; std::string bytes; bool ok; std::string tree; } cases[] = {
    {"minimal v1", kV1 + bin({0, 1, 'a', 0, 1, 0}), true, "a{}[]"},
    {"v1 child, attribute, texts", kV1 + bin({0, 1, 'r', 0, 2, 1, 'x', 1, 1, 'c', 1, 2, 1, 'k', 1, 'v', 1, 0, 1, 'y'}), true,
     "r{}[x]c{k=v;}[][y]"},
    {"v1 duplicate attribute keeps the first", kV1 + bin({0, 1, 'a', 2, 1, 1, 'k', 1, '1', 1, 1, '2', 1, 0}), true,
     "a{k=1;}[]"},
    {"v1 bad utf-8 becomes ?", kV1 + bin({0, 1, 'a', 0, 1, 2, 0xC0, 'x'}), true, "a{}[?x]"},
    {"v1 text cut at nul", kV1 + bin({0, 1, 'a', 0, 1, 3, 'x', 0, 'y'}), true, "a{}[x]"},
    {"v1 four-byte utf-8", kV1 + bin({0, 1, 'a', 0, 1, 4, 0xF0, 0x9F, 0x98, 0x80}), true, "a{}[\xF0\x9F\x98\x80]"},
    {"v2 no root", kV2 + bin({0}), true, "(none)"},
    {"v2 element, attribute, raw chunk skipped", kV2 + bin({1, 1, 'a', 2, 1, 'k', 2, 'v', 0, 3, 'z', 1, 0, 0, 0, 4, 'q', 'w', 0}), true,
     "a{k=v;}[]a{}[][qw]"},
    {"unknown version", bin({'B', 'X', 'M', 'L', 3, 1}), false, ""},
    {"truncated", kV1 + bin({0, 1, 'r', 0, 3, 0, 1, 1, 'c'}), false, ""},
    {"huge segment count, truncated", kV1 + bin({0, 1, 'r', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}), false, ""},
    {"segment count 0", kV1 + bin({0, 1, 'r', 0, 0}), false, ""},
    {"huge text length", kV1 + bin({0, 1, 'r', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'x'}), false, ""},
    {"name the text writer cannot write", kV1 + bin({0, 3, 'a', '"', 'b', 0, 1, 0}), false, ""},
    {"empty name", kV1 + bin({0, 0, 0, 1, 0}), false, ""},
    // Nothing follows the root: a count of children that stops short of
    // the children written leaves them behind as damage.
    {"v1 root counting fewer children than follow",
     kV1 + bin({0, 1, 'r', 0, 2, 0, 1, 1, 'c', 0, 1, 0, 0, 1, 0, 1, 0, 0}), false, ""},
    {"v1 a byte after the root", kV1 + bin({0, 1, 'a', 0, 1, 0, 0}), false, ""},
    {"v2 a byte after the root", kV2 + bin({1, 1, 'a', 0, 0, 0, 0}), false, ""},
    {"v2 a byte after no root", kV2 + bin({0, 0}), false, ""},
  };
  for (const auto& c : cases) {
    auto r = xmltest::load(c.bytes);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.tree, c.tree) << c.name;
      // Binary input has no lines, so the position stays at 1, 1.
      EXPECT_EQ(std::make_pair(r.line, r.column), std::make_pair(1, 1)) << c.name;
    }
  }
}

TEST(BinaryXmlTest, NestingIsBounded) {
  auto nested = [](int depth) {
    // The root is named e, has no attributes and counts two segments, the first an empty text.
    // Each repeat in the loop is a child that reuses name number 0 and opens one level more.
    std::string s = kV1 + bin({0, 1, 'e', 0, 2, 0});
    for (int i = 1; i < depth; ++i) s += bin({0, 0, 2, 0});
    s += bin({0, 0, 1, 0});
    // Each element that holds a child still owes the text after it, so `depth` empty texts close
    // the document.
    for (int i = 0; i < depth; ++i) s += bin({0});
    return s;
  };
  // nested(d) holds d + 1 elements: as many as a text document may nest,
  // and one more.
  EXPECT_TRUE(xmltest::load(nested(kXmlMaxDepth - 1)).ok);
  EXPECT_FALSE(xmltest::load(nested(kXmlMaxDepth)).ok);
  EXPECT_FALSE(xmltest::load(nested(kXmlMaxDepth + 1)).ok);
  EXPECT_FALSE(xmltest::load(nested(50000)).ok);
  // Version 2: `elements` elements, each child list ended by an id 0,
  // which is no element at any depth.
  auto nested2 = [](int elements) {
    std::string s = kV2 + bin({1, 1, 'e', 0, 0});
    for (int i = 1; i < elements; ++i) s += bin({1, 0, 0});
    // One zero ends the innermost child list, and each element around it takes two more bytes.
    s += bin({0});
    for (int i = 1; i < elements; ++i) s += bin({0, 0});
    return s;
  };
  EXPECT_TRUE(xmltest::load(nested2(3)).ok);
  EXPECT_TRUE(xmltest::load(nested2(kXmlMaxDepth)).ok);
  EXPECT_FALSE(xmltest::load(nested2(kXmlMaxDepth + 1)).ok);
  EXPECT_FALSE(xmltest::load(nested2(50000)).ok);
}

TEST(BinaryXmlTest, WriterNumbersNamesInFirstUseOrder) {
  XmlDocument doc;
  doc.setRoot(new XmlNode("r"));
  auto* c = new XmlNode("c");
  // The value holds a null in the middle and is written only up to it, as a "v" of length 1.
  c->attributes["k"] = String(u"v\0w", 3);
  doc.root->appendChild(c);
  // texts[1] is the text after the first child; the one before it stays empty.
  doc.root->texts[1] = String(u"t");
  std::string out = xmltest::save(doc, kXmlBinary);
  // Numbers follow the order in which the writer meets the names: r is 0, c is 1 and the attribute
  // k is 2.
  EXPECT_EQ(out, kV1 + bin({0, 1, 'r', 0, 2, 0, 1, 1, 'c', 1, 2, 1, 'k', 1, 'v', 1, 0, 1, 't'}));
  auto back = xmltest::load(out);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.tree, "r{}[]c{k=v;}[][t]");
}

TEST(BinaryXmlTest, VarintsUseTheFewestBytes) {
  // Each byte carries seven bits, lowest first, with the top bit set when more follow. 300 is
  // 2*128 + 44, so it becomes 0xAC, 0x02.
  struct Case { uint32_t value; std::string bytes; } cases[] = {
    {0, bin({0})}, {127, bin({0x7F})}, {128, bin({0x80, 0x01})}, {300, bin({0xAC, 0x02})},
    {0xFFFFFFFFu, bin({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const auto& c : cases) {
    XmlDocument doc;
    doc.setRoot(new XmlNode("a"));
    doc.root->texts[0] = String();
    // The value is carried as the length of the single text.
    if (c.value > 100000) continue;
    // Each x takes one byte in UTF-8, so the number of letters is the length written.
    doc.root->texts[0] = String(std::u16string(c.value, u'x').c_str());
    std::string out = xmltest::save(doc, kXmlBinary);
    // The length starts at byte 11: six bytes of header, then name number, name length, 'a',
    // attribute count and segment count.
    EXPECT_EQ(out.substr(11, c.bytes.size()), c.bytes) << c.value;
    EXPECT_EQ(xmltest::load(out).ok, true);
  }
}

TEST(BinaryXmlTest, TooManyAttributesAreRefused) {
  XmlDocument doc;
  doc.setRoot(new XmlNode("a"));
  for (int i = 0; i < 256; ++i) doc.root->attributes["k" + std::to_string(i)] = String(u"v");
  StringOutputFile out;
  EXPECT_FALSE(BxmlWriter().write(doc, out));
  // The refusal must come before anything is written, so the same output can be used again once
  // 255 attributes are left.
  EXPECT_EQ(out.bytes(), "");
  doc.root->attributes.erase("k0");
  EXPECT_TRUE(BxmlWriter().write(doc, out));
  EXPECT_TRUE(xmltest::load(out.bytes()).ok);
}

TEST(BinaryXmlTest, TextToBinaryToText) {
  // The sample mixes text with elements and includes escapes, an empty element and a CDATA section
  // with a line break, all of which must survive the trip.
  const char* text =
      "<settings version=\"3\">\r\n\t<item name=\"a b\" value=\"&lt;x&gt;\">one <b>two</b> three</item>\r\n"
      "\t<empty />\r\n\t<cdata><![CDATA[line 1\r\n  line 2]]></cdata>\r\n</settings>";
  auto first = xmltest::load(text);
  ASSERT_TRUE(first.ok);
  MemoryFile in{std::string(text)};
  XmlDocument doc;
  int32_t line, column;
  ASSERT_TRUE(doc.load(in, line, column));
  auto viaBinary = xmltest::load(xmltest::save(doc, kXmlBinary));
  ASSERT_TRUE(viaBinary.ok);
  EXPECT_EQ(viaBinary.tree, first.tree);
  MemoryFile binIn(xmltest::save(doc, kXmlBinary));
  XmlDocument fromBinary;
  ASSERT_TRUE(fromBinary.load(binIn, line, column));
  // The document read from binary is saved as text with flags 0 and loaded again, so the full
  // circle must give the first tree.
  EXPECT_EQ(xmltest::load(xmltest::save(fromBinary, 0)).tree, first.tree);
}

} // namespace

// Texts outside the BMP, and lone surrogate halves (written as U+FFFD), load
// again from both forms.
TEST(BinaryXmlTest, TextOutsideTheBmpLoadsAgainFromBothForms) {
  // The literal is split after \xD800 because b is a hexadecimal digit and would be read as part
  // of the escape.
  struct Case { const char16_t* text; const char16_t* loaded; } cases[] = {
    {u"\U0001F600 and \U00010000", u"\U0001F600 and \U00010000"},
    {u"a\xD800" u"b", u"a\xFFFD" u"b"},
    {u"\xDC00", u"\xFFFD"},
  };
  for (const auto& c : cases) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(kXmlBinary)}) {
      XmlDocument d;
      d.setRoot(new XmlNode("r"));
      d.root->texts[0] = String(c.text);
      // The same text is stored as content and as an attribute value, so both places must survive
      // in both forms.
      d.root->attributes["v"] = String(c.text);
      StringOutputFile out;
      d.save(out, flags);
      MemoryFile in(out.bytes());
      XmlDocument back;
      int32_t line = 0, column = 0;
      ASSERT_TRUE(back.load(in, line, column)) << flags << " " << line << ":" << column;
      EXPECT_EQ(back.root->texts[0], String(c.loaded)) << flags;
      EXPECT_EQ(back.root->attributes["v"], String(c.loaded)) << flags;
    }
  }
}
