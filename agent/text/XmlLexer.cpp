#include "agent/text/XmlText.h"

#include "agent/text/XmlBuilder.h"

#include <algorithm>
#include <cstring>

namespace Processor {

namespace {
bool isSpace(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool isCont(uint8_t c) { return c >= 0x80 && c <= 0xBF; }

// Name bytes by table: the scanner asks for every byte of every name.
struct NameBytes {
  uint8_t kind[256] = {};  // 1: may start a name, 2: may only follow
  constexpr NameBytes() {
    for (int c = 'A'; c <= 'Z'; ++c) kind[c] = kind[c + 32] = 1;
    kind[uint8_t(':')] = kind[uint8_t('_')] = 1;
    for (int c = '0'; c <= '9'; ++c) kind[c] = 2;
    kind[uint8_t('-')] = kind[uint8_t('.')] = 2;
  }
};
constexpr NameBytes kNameBytes;
inline bool nameStart(uint8_t c) { return kNameBytes.kind[c] == 1; }
inline bool nameChar(uint8_t c) { return kNameBytes.kind[c] != 0; }
} // namespace

bool isXmlNameStart(uint8_t c) { return nameStart(c); }
bool isXmlNameChar(uint8_t c) { return nameChar(c); }

XmlLexer::XmlLexer(i_file& stream) : stream_(stream) { next(); }

void XmlLexer::fill(size_t wanted) {
  while (buffer_.size() < wanted && !atEnd_) {
    if (tokenStart_ > 0) {
      count();
      counted_ -= tokenStart_;
      buffer_.erase(0, tokenStart_);
      cursor_ -= tokenStart_;
      wanted -= tokenStart_;
      tokenStart_ = 0;
    }
    if (buffer_.size() > kMaxTokenBytes) {
      failed_ = true;
      atEnd_ = true;
      buffer_.push_back('\0');
      return;
    }
    // Only the magic's 4 bytes are read at the start, so that a binary
    // reader goes on right behind them.
    size_t block = state_ == Start ? 4 - std::min<size_t>(buffer_.size(), 3) : std::max<size_t>(65536, wanted - buffer_.size());
    size_t old = buffer_.size();
    buffer_.resize(old + block);
    size_t count = 0;
    if (!stream_.read(buffer_.data() + old, block, count)) count = 0;
    buffer_.resize(old + count);
    if (count == 0) {
      atEnd_ = true;
      buffer_.push_back('\0');
    }
  }
}

uint8_t XmlLexer::atSlow(size_t offset) {
  fill(cursor_ + offset + 1);
  return cursor_ + offset < buffer_.size() ? static_cast<uint8_t>(buffer_[cursor_ + offset]) : 0;
}

bool XmlLexer::endAt(size_t offset) { return at(offset) == 0 && atEnd_ && cursor_ + offset + 1 >= buffer_.size(); }

void XmlLexer::count() const {
  size_t end = std::min(tokenStart_, buffer_.size());
  if (counted_ >= end) return;
  const char* b = buffer_.data();
  size_t i = counted_;
  // CR LF, LF and a CR alone each end a line. Line breaks are counted in
  // one pass; only the bytes after the last one are counted one by one,
  // for the TABs.
  size_t last = std::string::npos;
  for (size_t k = i; k < end; ++k) {
    const char c = b[k];
    if (c == '\n') {
      if (!afterCr_) ++line_;
      afterCr_ = false;
      last = k;
    } else if (c == '\r') {
      ++line_;
      afterCr_ = true;
      last = k;
    } else {
      afterCr_ = false;
    }
  }
  if (last != std::string::npos) {
    column_ = 0;
    i = last + 1;
  }
  for (; i < end; ++i) {
    if (b[i] == '\t') column_ = (column_ | 7) + 1;
    else ++column_;
  }
  counted_ = end;
}

void XmlLexer::beginText() {
  tokenText_.clear();
  if (spaceMode_ == Pending) tokenText_.push_back(u' ');
  spaceMode_ = None;
}

bool XmlLexer::scanName(size_t offset, size_t& end) {
  if (!nameStart(at(offset))) return false;
  end = offset + 1;
  while (nameChar(at(end))) ++end;
  return true;
}

bool XmlLexer::decodeRun(size_t from, size_t to, std::u16string& out, size_t& bad) {
  const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data() + cursor_);
  size_t i = from;
  size_t base = out.size();
  out.resize(base + (to - from));
  char16_t* o = out.data() + base;
  // Plain ASCII, the bulk of most texts, widens as it stands.
  while (i < to && b[i] < 0x80) *o++ = static_cast<char16_t>(b[i++]);
  while (i < to) {
    uint8_t c = b[i];
    size_t left = to - i;
    if (c < 0x80) {
      *o++ = static_cast<char16_t>(c);
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && left >= 2 && isCont(b[i + 1])) {
      *o++ = static_cast<char16_t>((c & 0x1F) << 6 | (b[i + 1] & 0x3F));
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && left >= 3 && isCont(b[i + 1]) && isCont(b[i + 2])) {
      uint32_t v = (c & 0x0Fu) << 12 | (b[i + 1] & 0x3Fu) << 6 | (b[i + 2] & 0x3Fu);
      if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF) || v >= 0xFFFE) {
        if (!replaceBad_) break;
        *o++ = badMark_;
        ++replaced_;
        i += 3;
        continue;
      }
      *o++ = static_cast<char16_t>(v);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && left >= 4 && isCont(b[i + 1]) && isCont(b[i + 2]) && isCont(b[i + 3])) {
      // Characters beyond the BMP, as the writer saves them.
      uint32_t v = (c & 0x07u) << 18 | (b[i + 1] & 0x3Fu) << 12 | (b[i + 2] & 0x3Fu) << 6 | (b[i + 3] & 0x3Fu);
      if (v < 0x10000 || v > 0x10FFFF) {
        if (!replaceBad_) break;
        *o++ = badMark_;
        ++replaced_;
        i += 4;
        continue;
      }
      *o++ = static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF));
      i += 4;
    } else if (replaceBad_) {
      // The lead byte and the continuation bytes it takes up to the first
      // that does not fit are one replaced sequence.
      size_t want = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
      ++i;
      while (want > 0 && i < to && isCont(b[i])) ++i, --want;
      *o++ = badMark_;
      ++replaced_;
    } else {
      break;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  if (i < to) {
    bad = i;
    return false;
  }
  return true;
}

namespace {
// Bytes that end a run of plain text: up to 0x20, "<" and "&"; in values
// also the quotes (a quote only ends the value it opened).
struct RunStops {
  bool content[256] = {}, quote[256] = {}, apos[256] = {};
  constexpr RunStops() {
    for (int c = 0; c <= 0x20; ++c) content[c] = quote[c] = apos[c] = true;
    for (bool* t : {content, quote, apos}) t[uint8_t('<')] = t[uint8_t('&')] = true;
    quote[uint8_t('"')] = apos[uint8_t('\'')] = true;
  }
};
constexpr RunStops kStops;
// A run grows no further than this in one token, so that long texts never
// meet the limit on one token.
constexpr size_t kRunChunk = 1u << 20;
} // namespace

size_t XmlLexer::sequenceStart(size_t from, size_t to) {
  size_t k = to;
  while (k > from && to - k < 3 && isCont(at(k))) --k;
  // A lead byte at `from` itself ends the piece there: the run then gives
  // what came before it, and the character opens the next piece.
  return k < to && at(k) >= 0xC0 ? k : to;
}

// content: text with its references, a blank run inside it as one space;
// a value: the same up to its quote; CDATA (quote ']'): up to "]" and
// control bytes only.
XmlLexer::Token XmlLexer::scanRun(bool content, uint8_t quote) {
  size_t i = 0;
  if (quote == ']') {
    for (; i < kRunChunk; ++i) {
      uint8_t c = at(i);
      if (c == ']' || c < 0x20) break;
    }
    if (i >= kRunChunk) i = sequenceStart(0, i);
    beginText();
    size_t bad = 0;
    if (!decodeRun(0, i, tokenText_, bad)) {
      cursor_ += bad;
      mark();
      return fail();
    }
    cursor_ += i;
    return Text;
  }
  const bool* stop = content ? kStops.content : quote == '"' ? kStops.quote : kStops.apos;
  beginText();
  for (;;) {
    size_t start = i;
    // A word without a stop byte is cut into chunks too.
    while (i < kRunChunk && !stop[at(i)]) ++i;
    const bool full = i >= kRunChunk;
    if (full) i = sequenceStart(start, i);
    size_t bad = 0;
    if (!decodeRun(start, i, tokenText_, bad)) {
      cursor_ += bad;
      mark();
      return fail();
    }
    if (full) break;
    if (replaceableControl(i)) {
      tokenText_.push_back(controlMark_);
      ++replaced_;
      ++i;
      continue;
    }
    uint8_t c = at(i);
    if (c == '&') {
      size_t after = decodeReference(i, tokenText_);
      if (after == 0) {
        cursor_ += i;
        mark();
        return fail();
      }
      i = after;
      continue;
    }
    if (!isSpace(c)) break;
    // Blanks between two pieces of text are one space; blanks before
    // anything else are left to the scanner, which folds or drops them.
    size_t j = i + 1;
    while (isSpace(at(j)) && j - i < kRunChunk) ++j;
    // A long blank run is left to the scanner, which folds it as it goes.
    if (j - i >= kRunChunk) break;
    uint8_t d = at(j);
    if (stop[d] && d != '&') break;
    tokenText_.push_back(u' ');
    i = j;
  }
  cursor_ += i;
  return Text;
}

size_t XmlLexer::decodeReference(size_t start, std::u16string& out) {
  uint32_t value = 0;
  size_t i = start + 1;
  if (at(i) == '#') {
    bool hex = at(i + 1) == 'x';
    i += hex ? 2 : 1;
    size_t first = i;
    uint64_t v = 0;
    for (;; ++i) {
      uint8_t c = at(i);
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0xFFFFFFFFull);
    }
    if (i == first || at(i) != ';') return 0;
    value = static_cast<uint32_t>(v);
    // Any character that a text may hold literally, those beyond the BMP
    // included; U+FFFE, U+FFFF and the surrogates are none.
    if (value == 0xFFFE || value == 0xFFFF || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    // Read with replacements, a control character that XML does not allow
    // is replaced as the byte itself would be.
    if (replaceBad_ && value < 0x20 && !isBlank(static_cast<uint8_t>(value))) {
      out.push_back(controlMark_);
      ++replaced_;
      return i + 1;
    }
    if (value >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
      return i + 1;
    }
  } else {
    static const struct { const char* name; char16_t ch; } kEntities[] = {
      {"amp", u'&'}, {"lt", u'<'}, {"gt", u'>'}, {"quot", u'"'}, {"apos", u'\''}};
    char name[8] = {};
    for (size_t k = 0; k < 6 && at(i) >= 'a' && at(i) <= 'z'; ++i, ++k) name[k] = static_cast<char>(at(i));
    if (at(i) != ';') return 0;
    bool found = false;
    for (const auto& e : kEntities)
      if (std::strcmp(e.name, name) == 0) { value = e.ch; found = true; }
    if (!found) return 0;
  }
  out.push_back(static_cast<char16_t>(value));
  return i + 1;
}

XmlLexer::Token XmlLexer::scanReference() {
  beginText();
  size_t after = decodeReference(0, tokenText_);
  if (after == 0) return fail();
  cursor_ += after;
  return Text;
}

XmlLexer::Token XmlLexer::scan() {
  for (;;) {
    mark();
    uint8_t c = at(0);
    switch (state_) {
    case Start:
      if (c == 'B' && at(1) == 'X' && at(2) == 'M' && at(3) == 'L') {
        cursor_ += 4;
        state_ = Content;
        failed_ = true;  // nothing textual follows the magic
        return BinaryMagic;
      }
      if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) cursor_ += 3;
      // FF FE 00 00 and 00 00 FE FF are UTF-32, not UTF-16 that starts
      // with a NUL.
      utf32Mark_ = (c == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) ||
                   (c == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF);
      utf16Mark_ = !utf32Mark_ && ((c == 0xFF && at(1) == 0xFE) || (c == 0xFE && at(1) == 0xFF));
      state_ = Content;
      continue;
    case Content:
      if (c == 0 && endAt(0)) return EndOfInput;
      if (isSpace(c)) {
        ++cursor_;
        if (spaceMode_ == None) spaceMode_ = Pending;
        continue;
      }
      if (c < 0x20 && !replaceableControl(0)) return fail();
      if (c == '&') return scanReference();
      if (c == '<') {
        uint8_t d = at(1);
        size_t end = 0;
        if (d == '!') {
          if (at(2) == '-' && at(3) == '-') {
            cursor_ += 4;
            state_ = Comment;
            markupSeen_ = true;
            continue;
          }
          static const char kCData[] = "[CDATA[";
          for (size_t k = 0; k < 7; ++k)
            if (at(2 + k) != static_cast<uint8_t>(kCData[k])) return fail();
          if (spaceMode_ == Pending) {
            beginText();
            return Text;
          }
          cursor_ += 9;
          state_ = CData;
          spaceMode_ = None;
          continue;
        }
        if (d == '/') {
          if (!scanName(2, end)) return fail();
          tokenName_.assign(buffer_, cursor_ + 2, end - 2);
          cursor_ += end;
          spaceMode_ = None;
          state_ = Tag;
          return EndTag;
        }
        if (d == '?') {
          cursor_ += 2;
          state_ = Instruction;
          markupSeen_ = true;
          continue;
        }
        if (!scanName(1, end)) return fail();
        if (spaceMode_ == Pending) {
          beginText();
          return Text;
        }
        tokenName_.assign(buffer_, cursor_ + 1, end - 1);
        cursor_ += end;
        spaceMode_ = Drop;
        state_ = Tag;
        afterValue_ = false;
        return StartTag;
      }
      return scanRun(true, 0);
    case Tag: {
      if (c == 0 && endAt(0)) return fail();
      if (isSpace(c)) {
        ++cursor_;
        afterValue_ = false;
        continue;
      }
      size_t end = 0;
      if (c == '/') {
        if (at(1) != '>') return fail();
        cursor_ += 2;
        state_ = Content;
        spaceMode_ = None;
        return EmptyTagEnd;
      }
      if (scanName(0, end)) {
        // Attributes are apart: a name right after a closing quote is refused.
        if (afterValue_) return fail();
        tokenName_.assign(buffer_, cursor_, end);
        cursor_ += end;
        return AttributeName;
      }
      if (c == '=') {
        size_t i = 1;
        while (isSpace(at(i))) ++i;
        uint8_t q = at(i);
        if (q != '"' && q != '\'') return fail();
        cursor_ += i + 1;
        state_ = q == '"' ? QuotedValue : AposValue;
        spaceMode_ = Drop;
        return ValueStart;
      }
      if (c == '>') {
        ++cursor_;
        state_ = Content;
        return TagEnd;
      }
      return fail();
    }
    case QuotedValue:
    case AposValue: {
      uint8_t quote = state_ == QuotedValue ? '"' : '\'';
      if (c == 0 && endAt(0)) return fail();
      if (isSpace(c)) {
        ++cursor_;
        if (spaceMode_ == None) spaceMode_ = Pending;
        continue;
      }
      if (c == quote) {
        ++cursor_;
        state_ = Tag;
        spaceMode_ = Drop;
        afterValue_ = true;
        continue;
      }
      if (c == '&') return scanReference();
      if (c == '<' || (c < 0x20 && !replaceableControl(0))) return fail();
      return scanRun(false, quote);
    }
    case Comment:
    case Instruction:
      if (state_ == Comment ? (c == '-' && at(1) == '-' && at(2) == '>') : (c == '?' && at(1) == '>')) {
        cursor_ += state_ == Comment ? 3 : 2;
        state_ = Content;
        continue;
      }
      // Not shown, so not counted when replaced.
      if (c < 0x20 && !isSpace(c) && !replaceableControl(0)) return fail();
      ++cursor_;
      continue;
    case CData:
      if (c == 0 && endAt(0)) return fail();
      if (c == '\t' || c == '\n') {
        ++cursor_;
        tokenText_.assign(1, static_cast<char16_t>(c));
        return Text;
      }
      if (c == '\r') {
        // CR LF is one line end, read at its LF; a CR alone, as old tools
        // end lines, is one too. The look-ahead reads on when the CR ends
        // what was read so far.
        ++cursor_;
        if (at(0) == '\n') continue;
        tokenText_.assign(1, u'\n');
        return Text;
      }
      if (c == ']') {
        if (at(1) == ']' && at(2) == '>') {
          cursor_ += 3;
          state_ = Content;
          tokenText_.clear();
          return Text;
        }
        ++cursor_;
        tokenText_.assign(1, u']');
        return Text;
      }
      if (c < 0x20) {
        if (!replaceableControl(0)) return fail();
        ++cursor_;
        ++replaced_;
        tokenText_.assign(1, controlMark_);
        return Text;
      }
      return scanRun(false, ']');
    }
  }
}

size_t XmlLexer::skipPadding() {
  size_t padding = 0;
  for (;;) {
    mark();
    uint8_t c = at(0);
    if (c == 0 && endAt(0)) break;
    if (c != 0 && !isSpace(c)) break;
    if (c == 0 || padding > 0) ++padding;
    ++cursor_;
  }
  return padding;
}

XmlLexer::Token XmlLexer::next() {
  if (failed_) return token_ = (token_ == BinaryMagic ? EndOfInput : Error);
  token_ = scan();
  if (failed_ && token_ != BinaryMagic) token_ = Error;
  return token_;
}

bool skipXmlElement(XmlLexer& lexer, const std::string& name) {
  // The names of the elements open inside, each followed by a NUL.
  std::string open = name + '\0';
  auto top = [&] {
    const size_t sep = open.size() < 2 ? std::string::npos : open.rfind('\0', open.size() - 2);
    return sep == std::string::npos ? 0 : sep + 1;
  };
  bool inTag = true;
  for (;;) {
    XmlLexer::Token t = lexer.token();
    if (inTag) {
      if (t == XmlLexer::EmptyTagEnd) open.resize(top());
      else if (t != XmlLexer::TagEnd && t != XmlLexer::AttributeName && t != XmlLexer::ValueStart && t != XmlLexer::Text)
        return false;
      inTag = t == XmlLexer::AttributeName || t == XmlLexer::ValueStart || t == XmlLexer::Text;
    } else if (t == XmlLexer::StartTag) {
      open += lexer.tokenName();
      open += '\0';
      inTag = true;
    } else if (t == XmlLexer::EndTag) {
      const size_t begin = top();
      if (open.compare(begin, open.size() - 1 - begin, lexer.tokenName()) != 0) return false;
      if (lexer.next() != XmlLexer::TagEnd) return false;
      open.resize(begin);
    } else if (t != XmlLexer::Text) {
      return false;
    }
    lexer.next();
    if (open.empty()) return true;
  }
}

bool readXmlElement(XmlTreeBuilder& tree, XmlLexer& lexer, int depth) {
  if (depth >= kXmlMaxDepth) {
    if (!lexer.skipsTooDeep() || !skipXmlElement(lexer, tree.openName())) return false;
    tree.endElement();
    return true;
  }
  for (;;) {
    XmlLexer::Token t = lexer.token();
    if (t == XmlLexer::AttributeName) {
      if (tree.hasAttribute(lexer.tokenName())) return false;
      std::string& name = lexer.gatheredName();
      name = lexer.tokenName();
      if (lexer.next() != XmlLexer::ValueStart) return false;
      std::u16string& value = lexer.gathered();
      value.clear();
      while (lexer.next() == XmlLexer::Text) value += lexer.tokenText();
      tree.attribute(name, value.data(), value.size());
      continue;
    }
    if (t == XmlLexer::EmptyTagEnd) {
      tree.endElement();
      lexer.next();
      return true;
    }
    if (t == XmlLexer::TagEnd) break;
    return false;
  }
  lexer.next();
  for (;;) {
    XmlLexer::Token t = lexer.token();
    if (t == XmlLexer::StartTag) {
      tree.startElement(lexer.tokenName());
      if (depth + 1 >= kXmlMaxDepth && lexer.skipsTooDeep()) lexer.noteDeepElement(lexer.line());
      lexer.next();
      if (!readXmlElement(tree, lexer, depth + 1)) return false;
    } else if (t == XmlLexer::Text) {
      tree.appendText(lexer.tokenText().data(), lexer.tokenText().size());
      lexer.next();
    } else if (t == XmlLexer::EndTag) {
      break;
    } else {
      return false;
    }
  }
  if (lexer.tokenName() != tree.openName()) return false;
  if (lexer.next() != XmlLexer::TagEnd) return false;
  tree.endElement();
  lexer.next();
  return true;
}

} // namespace Processor
