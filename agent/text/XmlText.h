#pragma once
// Text XML: the scanner and element reader, and the writer whose output the
// reader takes back to the same texts.
#include "agent/text/Xml.h"

namespace Processor {

class XmlLexer {
public:
  enum Token { EndOfInput = 0, Error = 1, StartTag, TagEnd, EmptyTagEnd, EndTag, AttributeName, ValueStart, Text, BinaryMagic };
  enum State { Start, Content, Tag, QuotedValue, AposValue, Comment, Instruction, CData };
  // One token (a text run, a name) may not grow beyond this.
  static constexpr size_t kMaxTokenBytes = 16u << 20;

  explicit XmlLexer(i_file& stream);
  Token next();
  Token token() const { return token_; }
  const std::string& tokenName() const { return tokenName_; }
  const std::u16string& tokenText() const { return tokenText_; }
  // Room for the reader to gather the tokens of one value, and its name.
  std::u16string& gathered() { return gathered_; }
  std::string& gatheredName() { return gatheredName_; }
  // Byte sequences that are not UTF-8 read as U+FFFD instead of failing;
  // `replaced` counts them.
  // Control bytes that XML does not allow, and character references to
  // them, are replaced the same way.
  void replaceBadUtf8(bool on) { replaceBad_ = on; }
  size_t replaced() const { return replaced_; }
  // The characters that stand for a replaced sequence and a replaced
  // control byte, so that a caller can count those it shows.
  void markReplaced(char16_t badUtf8, char16_t control) { badMark_ = badUtf8, controlMark_ = control; }
  // An element deeper than kXmlMaxDepth is read past with its content left
  // out, instead of failing the read; `deepSkipped` counts those elements,
  // `deepLine` is the line of the first one's start tag since the reset.
  void skipTooDeep(bool on) { skipDeep_ = on; }
  bool skipsTooDeep() const { return skipDeep_; }
  size_t deepSkipped() const { return deepSkipped_; }
  int32_t deepLine() const { return deepLine_; }
  void noteDeepElement(int32_t line) {
    ++deepSkipped_;
    if (deepLine_ == 0) deepLine_ = line;
  }
  void resetDeepLine() { deepLine_ = 0; }
  // Right behind a tag's ">": reads past NUL bytes and white space, as a
  // file system leaves after a power loss. The bytes from the first NUL
  // on, 0 when there is none.
  size_t skipPadding();
  // What came before the first token: a UTF-16 or UTF-32 byte-order mark,
  // and whether a comment or instruction was read before it.
  bool utf16Mark() const { return utf16Mark_; }
  bool utf32Mark() const { return utf32Mark_; }
  bool markupSeen() const { return markupSeen_; }
  // After an Error token: the input ran out where the scan failed, as when
  // the file was cut while it was written.
  bool endedInside() const { return failedAtEnd_; }
  int32_t line() const { count(); return line_; }
  int32_t column() const { count(); return column_; }

private:
  enum SpaceMode { None = 0, Pending = 1, Drop = 2 };
  uint8_t at(size_t offset) {
    size_t p = cursor_ + offset;
    return p < buffer_.size() ? static_cast<uint8_t>(buffer_[p]) : atSlow(offset);
  }
  uint8_t atSlow(size_t offset);
  bool endAt(size_t offset);
  void fill(size_t wanted);
  // The token starts at the cursor; lines and columns are counted up to it
  // only when they are asked for or the bytes before it are dropped.
  void mark() { tokenStart_ = cursor_; }
  void count() const;
  Token scan();
  Token fail() {
    // The longest look-ahead of a token that the end can cut.
    failedAtEnd_ = atEnd_ && cursor_ + 12 >= buffer_.size();
    state_ = Content;
    failed_ = true;
    return Error;
  }
  // Starts a text token, with the blank that a pending space stands for.
  void beginText();
  bool scanName(size_t offset, size_t& end);
  Token scanReference();
  Token scanRun(bool content, uint8_t quote);
  // Decodes the bytes [from, to) behind the cursor; false with `bad` the
  // offset of the first byte that is no character.
  bool decodeRun(size_t from, size_t to, std::u16string& out, size_t& bad);
  // Where a run cut at `to` may end without splitting a UTF-8 sequence.
  size_t sequenceStart(size_t from, size_t to);
  // A control byte XML does not allow at offset i, in a text that is
  // read with replacements.
  bool replaceableControl(size_t i) {
    uint8_t c = at(i);
    return replaceBad_ && c < 0x20 && !isBlank(c) && !(c == 0 && endAt(i));
  }
  static bool isBlank(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
  // A reference at offset i behind the cursor, appended to out; the offset
  // behind it, or 0 when it is none.
  size_t decodeReference(size_t i, std::u16string& out);

  State state_ = Start;
  int spaceMode_ = Drop;
  i_file& stream_;
  bool atEnd_ = false;
  bool failed_ = false;
  bool failedAtEnd_ = false;
  bool replaceBad_ = false;
  size_t replaced_ = 0;
  char16_t badMark_ = u'\uFFFD', controlMark_ = u'\uFFFD';
  bool skipDeep_ = false;
  size_t deepSkipped_ = 0;
  int32_t deepLine_ = 0;
  bool utf16Mark_ = false;
  bool utf32Mark_ = false;
  bool markupSeen_ = false;
  // In a tag right behind a value's closing quote, no white space since.
  bool afterValue_ = false;
  mutable int32_t line_ = 1;
  mutable int32_t column_ = 0;
  mutable size_t counted_ = 0;
  mutable bool afterCr_ = false;  // the last byte counted was a CR
  std::string buffer_;
  size_t tokenStart_ = 0;
  size_t cursor_ = 0;
  Token token_ = EndOfInput;
  std::string tokenName_;
  std::u16string tokenText_;
  std::u16string gathered_;
  std::string gatheredName_;
};

class XmlTreeBuilder;

// Reads the attributes and content of the element whose start tag the lexer
// has just passed and that `tree` has open; `depth` counts the open elements
// above it.
bool readXmlElement(XmlTreeBuilder& tree, XmlLexer& lexer, int depth = 0);
// Reads past the element whose start tag the lexer has just passed, its
// name `name`, checking only that its tags pair up.
bool skipXmlElement(XmlLexer& lexer, const std::string& name);

class XmlTextWriter {
public:
  // Level -1: no indentation; level n >= 0 indents the content by n + 1 TABs.
  static void writeNode(const XmlNode& element, o_file& stream, int32_t level);
  // The same text appended to out; with a sink, out is written to it
  // whenever it has grown to a block.
  static void appendNode(std::string& out, const XmlNode& element, int32_t level);
  // `replaced` counts the characters written as U+FFFD.
  static void appendNode(std::string& out, const XmlNode& element, int32_t level, o_file* sink, size_t& replaced);
  // Characters that XML 1.0 cannot hold (control characters other than
  // TAB, LF and CR, U+FFFE, U+FFFF, lone surrogates) are written as U+FFFD,
  // so that every reader takes the text back; "]]>" in a text as "]]&gt;".
  static void writeEscaped(std::string& out, const String& text, bool attribute);
  static void writeEscaped(std::string& out, const String& text, bool attribute, size_t& replaced);
  // Pairs of surrogates become one 4-byte sequence so that the reader takes
  // them back; a lone half, which no reader can take, becomes U+FFFD.
  static void appendUtf8(std::string& out, const String& text, int32_t& index);
  // One warning trace for a save that replaced characters.
  static void warnReplaced(size_t replaced);
};

// A text whose storage is just as large as it: a string built by appending
// keeps room for more, which in a large tree doubles its size.
inline String xmlExactText(const char16_t* units, size_t length) {
  if (length == 0) return String();
  icu::UnicodeString s(static_cast<int32_t>(length), 0, 0);
  s.append(units, static_cast<int32_t>(length));
  return String(s);
}

bool isXmlNameStart(uint8_t c);
bool isXmlNameChar(uint8_t c);

} // namespace Processor
