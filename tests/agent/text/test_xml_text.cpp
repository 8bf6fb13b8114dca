#include "XmlTestSupport.h"
#include "agent/core/CoreTestSupport.h"
#include "agent/text/XmlText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace Processor;
using xmltest::dump;

namespace {

struct ReadCase {
  const char* name;
  std::string bytes;
  std::string tree;  // empty: the load fails at line:column
  int32_t line = 0, column = 0;
};

TEST(XmlReaderTest, FoldingReferencesAndMarkup) {
  const ReadCase cases[] = {
    {"runs of white space fold", "<a>  x   y  </a>", "a{}[x y]"},
    {"spaces between elements and text", "<a> <b/> t <c/> </a>", "a{}[]b{}[][ t ]c{}[][]"},
    {"references are not folded", "<a>&#32;x&#32;</a>", "a{}[ x ]"},
    {"cdata keeps spaces, drops CR", "<a><![CDATA[ p\r\n q ]]></a>", "a{}[ p\n q ]"},
    {"cdata: a CR alone is a line feed", "<a><![CDATA[line1\rline2\r\nline3\r\r\n\r]]></a>",
     "a{}[line1\nline2\nline3\n\n\n]"},
    {"space before cdata", "<a>x <![CDATA[y]]></a>", "a{}[x y]"},
    {"cdata brackets", "<a><![CDATA[a]b]]c]]></a>", "a{}[a]b]]c]"},
    {"entities", "<a>&amp;&lt;&gt;&quot;&apos;&#x41;&#X;</a>", ""},
    {"five entities", "<a>&amp;&lt;&gt;&quot;&apos;&#x41;&#x4a;</a>", "a{}[&<>\"'AJ]"},
    {"nul reference", "<a>&#0;</a>", std::string("a{}[\0]", 6)},
    {"attribute forms", "<a x = 'q\"' y=\"  1 \t 2 \" z=\"&lt;\"/>", "a{x=q\";y=1 2;z=<;}[]"},
    {"end tag with space", "<a></a  >", "a{}[]"},
    {"comment with hyphens", "<a><!-- a -- b --></a>", "a{}[]"},
    {"instruction in content", "<a>x<?pi data?>y</a>", "a{}[xy]"},
    {"replacement character", "<a>\xEF\xBF\xBD</a>", "a{}[\xEF\xBF\xBD]"},
    {"two and three bytes", "<a>\xC3\xA9\xE2\x82\xAC</a>", "a{}[\xC3\xA9\xE2\x82\xAC]"},
    {"outside the BMP", "<a>\xF0\x9F\x98\x80</a>", "a{}[\xF0\x9F\x98\x80]"},
    {"references outside the BMP", "<a x='&#x10FFFF;'>&#x1F600;&#128512;</a>",
     "a{x=\xF4\x8F\xBF\xBF;}[\xF0\x9F\x98\x80\xF0\x9F\x98\x80]"},
    {"reference to FFFD", "<a>&#xFFFD;</a>", "a{}[\xEF\xBF\xBD]"},
    {"attributes apart", "<a x=\"1\"\ty='2'\n z=\"3\"/>", "a{x=1;y=2;z=3;}[]"},
  };
  for (const auto& c : cases) {
    auto r = xmltest::load(c.bytes);
    if (c.tree.empty()) {
      EXPECT_FALSE(r.ok) << c.name;
      continue;
    }
    EXPECT_TRUE(r.ok) << c.name << " at " << r.line << ":" << r.column;
    EXPECT_EQ(r.tree, c.tree) << c.name;
  }
}

TEST(XmlReaderTest, FailuresReportLineAndColumn) {
  const ReadCase cases[] = {
    {"duplicate attribute", "<a x='1' x='2'/>", "", 1, 10},
    {"attribute without value", "<a x/>", "", 1, 5},
    {"other end tag", "<a></b>", "", 1, 4},
    {"attribute in end tag", "<a></a x='1'>", "", 1, 8},
    {"reference to FFFF", "<a>&#xffff;</a>", "", 1, 4},
    {"reference to D800", "<a>&#55296;</a>", "", 1, 4},
    {"reference to DFFF", "<a>&#xDFFF;</a>", "", 1, 4},
    {"reference to FFFE", "<a>&#65534;</a>", "", 1, 4},
    {"reference beyond U+10FFFF", "<a>&#x110000;</a>", "", 1, 4},
    {"reference that overflows", "<a>&#99999999999999999999;</a>", "", 1, 4},
    {"attributes not apart", "<a x=\"1\"y=\"2\"/>", "", 1, 9},
    {"attributes not apart, single quotes", "<a x='1'y='2'/>", "", 1, 9},
    {"unknown entity", "<a>&nbsp;</a>", "", 1, 4},
    {"upper-case X", "<a>&#X41;</a>", "", 1, 4},
    {"missing semicolon", "<a>&amp</a>", "", 1, 4},
    {"doctype", "<!DOCTYPE a><a/>", "", 1, 1},
    {"tab then bad byte", "<a>\n\t\x01</a>", "", 2, 9},
    {"third line", "<a>\n\n<1/></a>", "", 3, 1},
    {"third line, CR line ends", "<a>\r\r<1/></a>", "", 3, 1},
    {"third line, CR LF line ends", "<a>\r\n\r\n<1/></a>", "", 3, 1},
    {"third line, a CR and later an LF", "<a>\rb\n<1/></a>", "", 3, 1},
    {"third line, a CR and later an LF in cdata", "<a><![CDATA[\rb\n]]><1/></a>", "", 3, 4},
    {"CR ends a line in a comment and a value", "<a x='\r'><!--\r-->\r\n\t<1/></a>", "", 4, 9},
    {"after a byte-order mark", "\xEF\xBB\xBF<1/>", "", 1, 4},
    {"overlong nul", "<a>x\xC0\x80</a>", "", 1, 5},
    {"surrogate", "<a>\xED\xA0\x80</a>", "", 1, 4},
    {"FFFE", "<a>\xEF\xBF\xBE</a>", "", 1, 4},
    {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>", "", 1, 4},
    {"stray continuation", "<a>ab\x80</a>", "", 1, 6},
    {"control byte", "<a>\x07</a>", "", 1, 4},
    {"lt in value", "<a x='<'/>", "", 1, 7},
    {"end inside comment", "<a/><!-- x", "", 1, 11},
    {"end inside value", "<a x='1", "", 1, 8},
    {"end inside cdata", "<a><![CDATA[x", "", 1, 14},
    {"slash in tag", "<a / >", "", 1, 4},
    {"end tag first", "</a>", "", 1, 1},
  };
  for (const auto& c : cases) {
    auto r = xmltest::load(c.bytes);
    EXPECT_FALSE(r.ok) << c.name;
    if (c.line) {
      EXPECT_EQ(std::make_pair(r.line, r.column), std::make_pair(c.line, c.column)) << c.name;
    }
  }
}

TEST(XmlReaderTest, StreamingAcrossBlocksAndShortReads) {
  std::string text(5000, 'x');
  text[1500] = ' ';
  std::string doc = "<root attr=\"" + std::string(3000, 'v') + "\">" + text + "<!--" + std::string(2000, '-') + "- -->\xC3\xA9</root>";
  for (size_t step : {size_t(1), size_t(3), size_t(1000), size_t(1 << 20)}) {
    xmltest::TrickleFile in(doc, step);
    XmlDocument d;
    int32_t line = 0, column = 0;
    ASSERT_TRUE(d.load(in, line, column)) << step;
    EXPECT_EQ(d.root->attributes["attr"].length(), 3000);
    EXPECT_EQ(d.root->texts[0].length(), 5001);
    EXPECT_EQ(d.root->texts[0][5000], u'\u00e9');
  }
}

// Texts far longer than one read block, with blank runs and references all
// through them: each blank run is one space, wherever the blocks end.
TEST(XmlReaderTest, LongTextsFoldTheirBlanks) {
  const char* blanks[] = {" ", "  ", "\t", "\r\n", " \n\t "};
  std::string body, value;
  std::u16string expected, expectedValue;
  for (int i = 0; body.size() < (9u << 17); ++i) {
    if (i > 0) {
      body += blanks[i % 5];
      expected += u' ';
    }
    if (i % 7 == 0) {
      body += "&amp;x";
      expected += u"&x";
    } else {
      body += "w\xC3\xA9";
      expected += u"w\u00e9";
    }
    if (i < 100000) {
      value += i > 0 ? std::string(blanks[i % 5]) + "v" : "v";
      expectedValue += i > 0 ? u" v" : u"v";
    }
  }
  expected += u' ';
  std::string doc = "<root a=\" " + value + " \">\n " + body + " \n<c/>  </root>";
  for (size_t step : {size_t(4093), size_t(1 << 20)}) {
    xmltest::TrickleFile in(doc, step);
    XmlDocument d;
    int32_t line = 0, column = 0;
    ASSERT_TRUE(d.load(in, line, column)) << step;
    EXPECT_TRUE(d.root->texts[0] == String(expected.data(), static_cast<int32_t>(expected.size()))) << step;
    EXPECT_TRUE(d.root->attributes["a"] == String(expectedValue.data(), static_cast<int32_t>(expectedValue.size())));
    EXPECT_TRUE(d.root->texts[1].isEmpty());
  }
  // A bad byte after many lines of text is placed on its own line, with
  // LF, CR LF or a CR alone as the line end, wherever the reads end: a CR
  // LF split between two reads is one line end.
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(end[0] == '\n' ? "LF" : end[1] ? "CR LF" : "CR");
    std::string lines = "<root>";
    for (int i = 0; i < 50000; ++i) lines += std::string("ab cd") + end;
    for (size_t step : {size_t(1), size_t(7), size_t(1 << 20)}) {
      xmltest::TrickleFile in(lines + "  \xFF</root>", step);
      XmlDocument d;
      int32_t line = 0, column = 0;
      EXPECT_FALSE(d.load(in, line, column));
      EXPECT_EQ(line, 50001) << step;
      EXPECT_EQ(column, 3) << step;
    }
  }
}

// A run of text cut into pieces never ends a piece inside a character,
// wherever the run began: a 2-, 3- or 4-byte character that starts 1 to 3
// bytes before a piece's end, right after a blank or a reference, in
// content and in a value. Each document loads whole, saves back to the same
// bytes, and reads with replacements on without one.
TEST(XmlReaderTest, NoPieceEndsInsideACharacter) {
  const size_t kPiece = size_t(1) << 20;  // the reader's piece of a run
  struct Char {
    std::string bytes;
    std::u16string wide;
  } chars[] = {{"\xC3\xA9", u"\u00E9"}, {"\xE2\x82\xAC", u"\u20AC"}, {"\xF0\x9F\x98\x80", u"\U0001F600"}};
  struct After {
    std::string bytes, saved;
    char16_t read;
  } afters[] = {{" ", " ", u' '}, {"&amp;", "&amp;", u'&'}, {"&#65;", "A", u'A'}};
  for (const Char& ch : chars)
    for (size_t offset = 1; offset <= 3; ++offset)
      for (const After& after : afters)
        for (bool value : {false, true}) {
          SCOPED_TRACE(std::to_string(ch.bytes.size()) + "-byte character " + std::to_string(offset) +
                       " bytes before the edge, after \"" + after.bytes + "\"" + (value ? ", in a value" : ", in text"));
          // The run starts right behind the token's first byte, the
          // character `offset` bytes before the piece's end.
          const std::string lead(kPiece - offset - after.bytes.size(), 'x');
          const std::string text = lead + after.bytes + ch.bytes + "tail";
          const std::string xml = value ? "<a v=\"" + text + "\">t</a>" : "<a>" + text + "</a>";
          std::u16string expected(lead.begin(), lead.end());
          expected += after.read;
          expected += ch.wide + u"tail";
          MemoryFile in(xml);
          XmlDocument d;
          int32_t line = 0, column = 0;
          ASSERT_TRUE(d.load(in, line, column)) << line << ":" << column;
          const String& got = value ? d.root->attributes["v"] : d.root->texts[0];
          EXPECT_TRUE(got == String(expected.data(), int32_t(expected.size()))) << got.length() << " units";
          std::string saved = xml;
          saved.replace((value ? 6 : 3) + lead.size(), after.bytes.size(), after.saved);
          const std::string written = xmltest::save(d, kXmlNoDeclaration);
          saved += "\r\n";
          const size_t diff = size_t(std::mismatch(written.begin(), written.begin() + long(std::min(written.size(), saved.size())),
                                                   saved.begin()).first - written.begin());
          EXPECT_TRUE(written == saved) << "first difference at byte " << diff << " of " << written.size() << ": "
                                        << written.substr(diff > 8 ? diff - 8 : 0, 24);
          // As the task log reads it.
          MemoryFile again(xml);
          XmlLexer lexer(again);
          lexer.replaceBadUtf8(true);
          std::u16string read;
          bool inValue = false;
          for (XmlLexer::Token t = lexer.next(); t != XmlLexer::EndOfInput && t != XmlLexer::Error; t = lexer.next()) {
            if (t == XmlLexer::ValueStart) inValue = true;
            if (t == XmlLexer::TagEnd) inValue = false;
            if (t == XmlLexer::Text && inValue == value) read += lexer.tokenText();
          }
          EXPECT_EQ(lexer.token(), XmlLexer::EndOfInput);
          EXPECT_EQ(lexer.replaced(), 0u);
          EXPECT_TRUE(read == expected) << read.size() << " units";
        }
}

// A run without a stop byte is cut into pieces of 1 MiB, counted in bytes:
// on ASCII a piece is exactly that long, in content, values and CDATA.
TEST(XmlReaderTest, RunPiecesAreOneMebibyteOfBytes) {
  const size_t kPiece = size_t(1) << 20;
  const std::string word(3 * kPiece + 5, 'x');
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "with replacement" : "strict");
    MemoryFile in("<a v=\"" + word + "\">" + word + "<![CDATA[" + word + "]]></a>");
    XmlLexer lexer(in);
    lexer.replaceBadUtf8(replace);
    std::vector<size_t> pieces;
    for (XmlLexer::Token t = lexer.next(); t != XmlLexer::EndOfInput && t != XmlLexer::Error; t = lexer.next())
      if (t == XmlLexer::Text && !lexer.tokenText().empty()) pieces.push_back(lexer.tokenText().size());
    ASSERT_EQ(lexer.token(), XmlLexer::EndOfInput);
    const std::vector<size_t> one = {kPiece, kPiece, kPiece, 5};
    std::vector<size_t> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(pieces, expected);
  }
}

// Lexes to the end (or an error): the texts of attribute values go to
// `values`, those of content and CDATA to `content`.
void lexTexts(XmlLexer& lexer, std::u16string& values, std::u16string& content) {
  bool inValue = false;
  for (XmlLexer::Token t = lexer.next(); t != XmlLexer::EndOfInput && t != XmlLexer::Error; t = lexer.next()) {
    if (t == XmlLexer::ValueStart) inValue = true;
    if (t == XmlLexer::AttributeName || t == XmlLexer::TagEnd) inValue = false;
    if (t == XmlLexer::Text) (inValue ? values : content) += lexer.tokenText();
  }
}

// TAB, LF and CR are white space, not control bytes: with replacements on
// they fold as ever in text and values and stay in CDATA, none replaced.
TEST(XmlReaderTest, BlanksAreNotReplaced) {
  const std::string blanks = "a\tb\nc\rd\r\ne \t\r\n f";
  MemoryFile in("<r v=\"" + blanks + "\" w='" + blanks + "'>" + blanks + "<![CDATA[" + blanks + "]]></r>");
  XmlLexer lexer(in);
  lexer.replaceBadUtf8(true);
  std::u16string values, content;
  lexTexts(lexer, values, content);
  EXPECT_EQ(lexer.token(), XmlLexer::EndOfInput);
  EXPECT_EQ(lexer.replaced(), 0u);
  EXPECT_EQ(values, u"a b c d e fa b c d e f");
  EXPECT_EQ(content, u"a b c d e f" u"a\tb\nc\nd\ne \t\n f");
}

// In CDATA a CR alone is a line end as CR LF is: each reads as one LF,
// wherever the reads of the input end, also between a CR and its LF.
TEST(XmlReaderTest, CdataLineEndsReadAsLineFeedsAcrossReads) {
  const std::string cdata = "x\ry\r\nz\r\r\nw\r";
  const std::u16string expected = u"x\ny\nz\n\nw\n";
  for (size_t lead = 0; lead < 8; ++lead) {
    const std::string doc = "<a>" + std::string(lead, ' ') + "<![CDATA[" + cdata + "]]></a>";
    for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(1 << 20)}) {
      SCOPED_TRACE(std::to_string(lead) + " blanks, reads of " + std::to_string(step));
      xmltest::TrickleFile in(doc, step);
      XmlDocument d;
      int32_t line = 0, column = 0;
      ASSERT_TRUE(d.load(in, line, column)) << line << ":" << column;
      EXPECT_EQ(std::u16string(d.root->texts[0].getBuffer(), size_t(d.root->texts[0].length())), expected);
    }
  }
}

// Where the caller asks for it (the task log), character references to
// control characters that XML does not allow read as U+FFFD and are counted
// with the bytes so replaced; elsewhere they read as the characters.
TEST(XmlReaderTest, ControlReferencesCanReadAsReplacementCharacters) {
  const std::string refs = "&#0;&#1;&#x1b;&#27;&#x1F;&#9;&#10;&#13;&#32;&#x7f;";
  const std::u16string kept(u"\0\x01\x1b\x1b\x1f\t\n\r \x7f", 10);
  const std::u16string replaced = u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\t\n\r \x7f";
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "with replacements" : "as they are");
    MemoryFile in("<a v=\"" + refs + "\" w='" + refs + "'>" + refs + "</a>");
    XmlLexer lexer(in);
    lexer.replaceBadUtf8(replace);
    lexer.markReplaced(u'\uFFFE', u'\uFFFD');
    std::u16string values, content;
    lexTexts(lexer, values, content);
    ASSERT_EQ(lexer.token(), XmlLexer::EndOfInput);
    const std::u16string& each = replace ? replaced : kept;
    EXPECT_EQ(values, each + each);
    EXPECT_EQ(content, each);
    EXPECT_EQ(lexer.replaced(), replace ? 15u : 0u);
  }
}

// Where the caller asks for it (the task log), bytes that are not UTF-8 read
// as U+FFFD, counted; elsewhere they fail the load.
TEST(XmlReaderTest, BadUtf8CanReadAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
    size_t replaced;
  } cases[] = {
      {"a Latin-1 byte", "Caf\xE9.doc", u"Caf\uFFFD.doc", 1},
      {"a stray continuation byte", "a\x80z", u"a\uFFFDz", 1},
      {"a sequence cut short", "\xE2\x82x", u"\uFFFDx", 1},
      {"an overlong form", "\xC0\x80", u"\uFFFD\uFFFD", 2},
      {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD", 1},
      {"U+FFFE", "\xEF\xBF\xBE", u"\uFFFD", 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", 1},
      {"a byte at the end of a value", "ok\xC3", u"ok\uFFFD", 1},
      {"valid text", "\xC3\xA9 \xF0\x9F\x98\x80", u"\u00E9 \U0001F600", 0},
      {"an ESC", "red \x1B[31m", u"red \uFFFD[31m", 1},
      {"a NUL inside", std::string("a\0b", 3), u"a\uFFFDb", 1},
      {"a control byte first", "\x01x\x1F", u"\uFFFDx\uFFFD", 2},
      {"a control byte beside a Latin-1 byte", "\x08\xE9", u"\uFFFD\uFFFD", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = "<a v=\"" + c.bytes + "\">" + c.bytes + "<![CDATA[" + c.bytes + "]]></a>";
    MemoryFile in(xml);
    XmlLexer lexer(in);
    lexer.replaceBadUtf8(true);
    std::u16string value, content;
    bool inValue = false;
    for (XmlLexer::Token t = lexer.next(); t != XmlLexer::EndOfInput && t != XmlLexer::Error; t = lexer.next()) {
      if (t == XmlLexer::ValueStart) inValue = true;
      if (t == XmlLexer::TagEnd) inValue = false;
      if (t == XmlLexer::Text) (inValue ? value : content) += lexer.tokenText();
    }
    EXPECT_EQ(lexer.token(), XmlLexer::EndOfInput);
    EXPECT_EQ(value, c.text);
    EXPECT_EQ(content, c.text + c.text);
    EXPECT_EQ(lexer.replaced(), 3 * c.replaced);
    EXPECT_EQ(xmltest::load(xml).ok, c.replaced == 0);
  }
}

// A word longer than any bound, without a blank or markup, comes back whole
// in tokens that stay small; a character split at a token's edge would show
// as U+FFFD.
TEST(XmlReaderTest, LongWordsAreReadInBoundedTokens) {
  // 11 bytes: the tokens' edges fall on every offset of each character.
  const std::string unit = "ab\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9";
  const std::u16string wide = u"ab\u20AC\U0001F600\u00E9";
  const size_t units = (20u << 20) / unit.size();  // past the 16 MiB a token may hold
  std::string word;
  word.reserve(units * unit.size());
  std::u16string expected;
  expected.reserve(units * wide.size());
  for (size_t i = 0; i < units; ++i) word += unit, expected += wide;
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "with replacement" : "strict");
    const std::string xml = "<a v=\"" + word + "\">" + word + "<![CDATA[" + word + "]]></a>";
    MemoryFile in(xml);
    XmlLexer lexer(in);
    lexer.replaceBadUtf8(replace);
    std::u16string value, content;
    size_t longest = 0;
    bool inValue = false;
    for (XmlLexer::Token t = lexer.next(); t != XmlLexer::EndOfInput && t != XmlLexer::Error; t = lexer.next()) {
      if (t == XmlLexer::ValueStart) inValue = true;
      if (t == XmlLexer::TagEnd) inValue = false;
      if (t != XmlLexer::Text) continue;
      (inValue ? value : content) += lexer.tokenText();
      longest = std::max(longest, lexer.tokenText().size());
    }
    ASSERT_EQ(lexer.token(), XmlLexer::EndOfInput) << lexer.line() << ":" << lexer.column();
    EXPECT_EQ(lexer.replaced(), 0u);
    // A token's text is at most 1 Mi units, 2 MiB: the word is never held
    // whole as a token.
    EXPECT_LE(longest, size_t(1) << 20);
    // Compared whole: a failure names the first unit that differs.
    auto firstDiff = [](const std::u16string& a, const std::u16string& b) {
      return size_t(std::mismatch(a.begin(), a.begin() + long(std::min(a.size(), b.size())), b.begin()).first - a.begin());
    };
    EXPECT_TRUE(value == expected) << value.size() << " units, first difference at " << firstDiff(value, expected);
    EXPECT_TRUE(content == expected + expected) << content.size() << " units, first difference at "
                                                << firstDiff(content, expected + expected);
  }
}

TEST(XmlReaderTest, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  EXPECT_TRUE(xmltest::load(nested(kXmlMaxDepth)).ok);
  EXPECT_FALSE(xmltest::load(nested(kXmlMaxDepth + 1)).ok);
  EXPECT_FALSE(xmltest::load(nested(100000)).ok);
}

TEST(XmlWriterTest, Escaping) {
  struct Case { const char16_t* text; bool attribute; const char* expected; } cases[] = {
    {u"a  b", false, "a &#32;b"},
    {u" a", false, "&#32;a"},
    {u"a ", false, "a&#32;"},
    {u"\n", false, "<![CDATA[\r\n]]>"},
    {u"x\ty\nz", false, "<![CDATA[x\ty\r\nz]]>"},
    {u"x\n]]>", false, "x&#10;]]&gt;"},
    {u"]]>]>]]]>", false, "]]&gt;]>]]]&gt;"},
    {u"]]>", true, "]]>"},
    {u"a\x01" u"b\x1F", false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    {u"\x7f\x0B", true, "\x7F\xEF\xBF\xBD"},
    {u"\xFFFE\xFFFF\n", false, "<![CDATA[\xEF\xBF\xBD\xEF\xBF\xBD\r\n]]>"},
    {u"x\xDC00\xD800", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
    {u"x\ny\r", false, "x&#10;y&#13;"},
    {u"a\nb", true, "a&#10;b"},
    {u"\"'>", false, "\"'>"},
    {u"\"'>", true, "&quot;'>"},
    {u"<&", true, "&lt;&amp;"},
    {u"\u00e9\u20ac\U0001F600", false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {u"\xD800x", false, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    std::string out;
    XmlTextWriter::writeEscaped(out, String(c.text), c.attribute);
    EXPECT_EQ(out, c.expected) << String(c.text).toUtf8();
  }
}

// Texts that XML 1.0 cannot hold as they are: what the agent saves, its
// own reader and a conforming reader both take, with each such character as
// U+FFFD and one warning that counts them.
TEST(XmlWriterTest, WhatIsSavedEveryReaderTakesBack) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string read;  // as the text form gives it back
    size_t replaced;
  } cases[] = {
    {"control characters", u"a\x01\x08\x0B\x0C\x1F b", u"a\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD b", 5},
    {"NUL", std::u16string(u"x\0y", 3), u"x\xFFFDy", 1},
    {"non-characters", u"\xFFFE-\xFFFF", u"\xFFFD-\xFFFD", 2},
    {"lone surrogates", u"\xD800" u"a\xDFFF", u"\xFFFD" u"a\xFFFD", 2},
    {"end of a CDATA section", u"x]]>y", u"x]]>y", 0},
    {"in lines", u"one\n]]>\x02\ntwo", u"one\n]]>\xFFFD\ntwo", 1},
    {"in lines, no markup", u"one\n\xFFFF\ttwo", u"one\n\xFFFD\ttwo", 1},
    {"pairs stay", u"\U0001F600\U0010FFFF", u"\U0001F600\U0010FFFF", 0},
    {"TAB, CR and LF stay", u"a\tb\rc\nd", u"a\tb\rc\nd", 0},
  };
  auto str = [](const std::u16string& t) { return String(t.data(), static_cast<int32_t>(t.size())); };
  for (const auto& c : cases) {
    XmlDocument doc;
    doc.setRoot(new XmlNode("log"));
    auto* event = new XmlNode("event");
    event->attributes["message"] = str(c.text);
    event->texts[0] = str(c.text);
    doc.root->appendChild(event);
    doc.root->texts[1] = str(c.text);
    for (uint32_t flags : {0u, static_cast<uint32_t>(kXmlIndent | kXmlByteOrderMark)}) {
      kntest::TraceCapture traces;
      std::string bytes = xmltest::save(doc, flags);
      EXPECT_EQ(xmltest::xmllintComplaint(bytes), "") << c.name << "\n" << bytes;
      auto lines = traces.take();
      if (c.replaced == 0) {
        EXPECT_TRUE(lines.empty()) << c.name;
      } else {
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find(" " + std::to_string(3 * c.replaced) + " characters"), std::string::npos)
            << c.name << ": " << lines[0];
        EXPECT_EQ(lines[0].rfind("W", 0), 0u) << lines[0];
      }
      MemoryFile in(bytes);
      XmlDocument back;
      int32_t line = 0, column = 0;
      ASSERT_TRUE(back.load(in, line, column)) << c.name << " at " << line << ":" << column << "\n" << bytes;
      const XmlNode* e = back.root->findChild("event");
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->texts[0] == str(c.read)) << c.name << ": " << e->texts[0].toUtf8();
      // Blanks in values are written as references, which are not folded.
      EXPECT_TRUE(e->getAttribute("message", String()) == str(c.read)) << c.name;
    }
    // The binary form keeps what its reader takes; what it reads back saves
    // as text that every reader takes.
    std::string binary = xmltest::save(doc, kXmlBinary);
    MemoryFile in(binary);
    XmlDocument back;
    int32_t line = 0, column = 0;
    ASSERT_TRUE(back.load(in, line, column)) << c.name;
    std::string again = xmltest::save(back, kXmlIndent);
    EXPECT_EQ(xmltest::xmllintComplaint(again), "") << c.name << "\n" << again;
    EXPECT_TRUE(xmltest::load(again).ok) << c.name;
  }
}

TEST(XmlWriterTest, Indentation) {
  XmlNode r("r");
  r.appendChild(new XmlNode("c"));
  r.appendChild(new XmlNode("c"));
  StringOutputFile flat, indented;
  XmlTextWriter::writeNode(r, flat, -1);
  XmlTextWriter::writeNode(r, indented, 0);
  EXPECT_EQ(flat.bytes(), "<r><c /><c /></r>");
  EXPECT_EQ(indented.bytes(), "<r>\r\n\t<c />\r\n\t<c />\r\n</r>");

  XmlNode t("t");
  t.appendChild(new XmlNode("b"));
  t.texts[0] = String(u"x ");
  t.texts[1] = String(u" y");
  t.children[0]->appendChild(new XmlNode("i"));
  StringOutputFile nested;
  XmlTextWriter::writeNode(t, nested, 0);
  EXPECT_EQ(nested.bytes(), "<t>\r\n\tx\r\n\t<b>\r\n\t\t<i />\r\n\t</b>\r\n\ty\r\n</t>");
}

// Random trees read back unchanged, written flat as text and as binary.
String randomText(std::mt19937& rng) {
  static const char16_t alphabet[] = u"ab <&>\"'\t\n\u00e9\u20ac]";
  String s;
  int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s.append(alphabet[rng() % (sizeof alphabet / 2 - 1)]);
  if (rng() % 5 == 0) s.append(String(u"\U0001F600"));
  return s;
}

XmlNode* randomTree(std::mt19937& rng, int depth) {
  static const char* names[] = {"a", "b:c", "_d", "e-f.1"};
  auto* n = new XmlNode(names[rng() % 4]);
  int attrs = static_cast<int>(rng() % 3);
  for (int i = 0; i < attrs; ++i) n->attributes[names[rng() % 4]] = randomText(rng);
  int kids = depth > 3 ? 0 : static_cast<int>(rng() % 4);
  for (int i = 0; i < kids; ++i) n->appendChild(randomTree(rng, depth + 1));
  for (auto& t : n->texts) t = randomText(rng);
  return n;
}

TEST(XmlRoundTripTest, FlatTextAndBinaryGiveTheSameTree) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    XmlDocument doc;
    doc.setRoot(randomTree(rng, 0));
    for (uint32_t flags : {0u, 6u, static_cast<uint32_t>(kXmlBinary)}) {
      std::string bytes = xmltest::save(doc, flags);
      MemoryFile in(bytes);
      XmlDocument back;
      int32_t line = 0, column = 0;
      ASSERT_TRUE(back.load(in, line, column)) << "flags " << flags << " at " << line << ":" << column << "\n" << bytes;
      ASSERT_EQ(dump(back.root), dump(doc.root)) << "flags " << flags << "\n" << bytes;
    }
  }
}

} // namespace
