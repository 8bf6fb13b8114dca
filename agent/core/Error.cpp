/*
 * Keeps an error as a chain of reference-counted records, where the first is the error itself and
 * next_ leads to its cause. Copies of an Error share records, so append clones a shared first
 * record before changing it. When a record cannot be allocated, one permanent out-of-memory record
 * takes its place. System records fetch their text only when asked, and fromBlob rebuilds a whole
 * chain from bytes. The UTF-8 and UTF-16 conversions at the end serve fromBlob and other callers.
 */
#include "agent/core/Error.h"

#include "agent/core/String.h"
#include "agent/core/SystemMessages.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Common {

namespace {

// The type letter tells which member holds the value: 'N' number, 'A' narrow, 'W' wide. Lookups
// compare the type as well as the name, so asking for a text field as a number gives 0.
struct Field {
  std::string name;
  char type;
  int64_t number = 0;
  std::string narrow;
  std::u16string wide;
};

// Records with an optional text and named fields: the text-only, enum,
// token and blob records.
class TextRecord final : public ErrorRecord {
public:
  TextRecord(uint32_t code, ErrorKind kind) : ErrorRecord(code, kind) {}
  TextRecord(const TextRecord& o) : ErrorRecord(o), text_(o.text_), hasText_(o.hasText_), fields_(o.fields_) {}

  ErrorRecord* clone() const override {
    try {
      // Copying the strings and fields can run out of memory too; null then tells append to leave
      // the error as it was.
      return new TextRecord(*this);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  void text(Processor::String& out) const override {
    out.setTo(text_.data(), static_cast<int32_t>(text_.size()));
  }
  const Field* find(const char* name, char type) const {
    if (!name) return nullptr;
    for (const auto& f : fields_)
      if (f.type == type && f.name == name) return &f;
    return nullptr;
  }
  int64_t numberField(const char* name) const override {
    const Field* f = find(name, 'N');
    return f ? f->number : 0;
  }
  const char* narrowField(const char* name) const override {
    const Field* f = find(name, 'A');
    return f ? f->narrow.c_str() : nullptr;
  }
  const char16_t* wideField(const char* name) const override {
    const Field* f = find(name, 'W');
    return f ? f->wide.c_str() : nullptr;
  }
  std::string fieldNames() const override {
    std::string names;
    for (const auto& f : fields_) {
      if (!names.empty()) names += ',';
      names += f.name;
    }
    return names;
  }

  std::u16string text_;
  bool hasText_ = false;
  std::vector<Field> fields_;
};

class SystemRecord final : public ErrorRecord {
public:
  // Each system record has the code 0xFFF0; the actual system value is found in its "code" field.
  SystemRecord(uint32_t value, ErrorKind kind) : ErrorRecord(0xFFF0, kind), value_(value) {}
  SystemRecord(const SystemRecord& o) : ErrorRecord(o), value_(o.value_) {}
  ErrorRecord* clone() const override { return new (std::nothrow) SystemRecord(*this); }
  void text(Processor::String& out) const override;
  int64_t numberField(const char* name) const override {
    // The value is widened from unsigned, so 0x80070005 comes out as 2147942405 and not as a
    // negative number.
    return name && std::strcmp(name, "code") == 0 ? static_cast<int64_t>(value_) : 0;
  }
  std::string fieldNames() const override { return "code"; }

private:
  uint32_t value_;
};

class OutOfMemoryRecord final : public ErrorRecord {
public:
  OutOfMemoryRecord() : ErrorRecord(0xFFF2, ErrorKind{0, 0}) {}
  ErrorRecord* clone() const override { return nullptr; }
};

std::atomic<SystemMessageSource> g_messageSource{nullptr};

constexpr ErrorKind kWin32Kind{0xbd28fdbd, 0x64edb8b9};
constexpr ErrorKind kHResultKind{0xbd28fdbd, 0x64edb8be};
constexpr ErrorKind kNtStatusKind{0xbd28fdbd, 0x64edb8c3};

// Callers own one reference to whatever record they get, so one is added here as well.
// releaseChain recognises this record by address, so its count does not decide its life.
ErrorRecord* oom() {
  ErrorRecord* r = ErrorRecord::outOfMemory();
  r->addReference();
  return r;
}

ErrorRecord* makeText(uint32_t code, ErrorKind kind, const char16_t* text,
                      std::initializer_list<ErrorField> fields) {
  try {
    auto* r = new TextRecord(code, kind);
    if (text) {
      r->text_ = text;
      r->hasText_ = true;
    }
    for (const auto& f : fields) {
      Field x{f.name ? f.name : "", f.type, f.number, {}, {}};
      if (f.narrow) x.narrow = f.narrow;
      if (f.wide) x.wide = f.wide;
      r->fields_.push_back(std::move(x));
    }
    return r;
  } catch (const std::bad_alloc&) {
    return oom();
  }
}

} // namespace

void ErrorRecord::text(Processor::String& out) const { out.remove(); }
int64_t ErrorRecord::numberField(const char*) const { return 0; }
const char* ErrorRecord::narrowField(const char*) const { return nullptr; }
const char16_t* ErrorRecord::wideField(const char*) const { return nullptr; }
std::string ErrorRecord::fieldNames() const { return {}; }

// The record is never deleted, so errors destroyed while the program exits can still be compared
// with it.
ErrorRecord* ErrorRecord::outOfMemory() {
  static OutOfMemoryRecord* record = new OutOfMemoryRecord;
  return record;
}

// Gives up one reference to r and frees records until it meets one that somebody else still holds;
// that holder keeps the rest of the chain alive. With A leading to a shared B, A is deleted and B
// only loses one reference. The loop, unlike a recursion, uses no more stack for a long chain.
void ErrorRecord::releaseChain(ErrorRecord* r) {
  while (r && r != outOfMemory()) {
    if (r->refs_.fetch_sub(1) != 1) return;
    // Must be read before the delete, which takes the link with it.
    ErrorRecord* next = r->next_;
    delete r;
    r = next;
  }
}

void setSystemMessageSource(SystemMessageSource source) { g_messageSource.store(source); }

// Removes what system texts end with: "Access is denied.\r\n" becomes "Access is denied". A text
// that still has a line break inside keeps its final full stop.
std::u16string trimSystemMessage(std::u16string text) {
  std::u16string out;
  for (char16_t c : text)
    if (c != u'\r') out.push_back(c);
  if (!out.empty() && out.back() == u'\n') out.pop_back();
  if (!out.empty() && out.back() == u'.' && out.find(u'\n') == std::u16string::npos) out.pop_back();
  return out;
}

void SystemRecord::text(Processor::String& out) const {
  // Cleared first, so a value without a known message gives an empty text and not the caller's old
  // one.
  out.remove();
  std::u16string message;
  // Without a source of its own, the platform's texts answer.
  SystemMessageSource source = g_messageSource.load();
  if (!(source ? source(value_, message) : Processor::systemMessage(value_, message))) return;
  message = trimSystemMessage(std::move(message));
  out.setTo(message.data(), static_cast<int32_t>(message.size()));
}

// Code 0 means no error, so no record is made for it; the other constructors keep to this too.
Error::Error(ErrorKind kind, uint32_t code) {
  if (code) first_ = makeText(code, kind, nullptr, {});
}

Error::Error(ErrorKind kind, uint32_t code, const char* text) {
  if (!code) return;
  if (!text) {
    first_ = makeText(code, kind, nullptr, {});
    return;
  }
  std::u16string wide;
  try {
    // Each byte becomes one unit of the same value; the text is not decoded as UTF-8.
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
  } catch (const std::bad_alloc&) {
    first_ = oom();
    return;
  }
  first_ = makeText(code, kind, wide.c_str(), {});
}

Error::Error(ErrorKind kind, uint32_t code, const char16_t* text) {
  if (code) first_ = makeText(code, kind, text, {});
}

Error::Error(ErrorKind kind, uint32_t code, const char16_t* text, std::initializer_list<ErrorField> fields) {
  if (code) first_ = makeText(code, kind, text, fields);
}

Error::Error(const Error& other) : first_(other.first_) {
  if (first_) first_->addReference();
}

Error& Error::operator=(const Error& other) {
  // The new reference is taken before the old one is released; in a self-assignment the release
  // could otherwise free the very record being assigned.
  if (other.first_) other.first_->addReference();
  ErrorRecord::releaseChain(first_);
  first_ = other.first_;
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test, moving an error onto itself would release its record and leave it empty.
  if (this != &other) {
    ErrorRecord::releaseChain(first_);
    first_ = other.first_;
    other.first_ = nullptr;
  }
  return *this;
}

Error::~Error() { ErrorRecord::releaseChain(first_); }

// Takes over the caller's reference without adding one, so the caller must not release the record
// afterwards.
Error Error::adopt(ErrorRecord* first) { return Error(first); }

const Error& Error::none() {
  static const Error empty;
  return empty;
}

uint32_t Error::code() const { return first_ ? first_->code() : 0; }

void Error::getText(Processor::String& out) const {
  if (!first_) {
    out.remove();
    return;
  }
  first_->text(out);
}

std::string Error::textUtf8() const {
  Processor::String s;
  getText(s);
  return s.toUtf8();
}

Error Error::cause() const {
  if (!first_ || !first_->next_) return Error();
  // The constructor used below takes over a reference, so one is added for it. The result shares
  // its records with this chain and may outlive it.
  first_->next_->addReference();
  return Error(first_->next_);
}

size_t Error::chainLength() const {
  size_t n = 0;
  for (const ErrorRecord* r = first_; r; r = r->next_) ++n;
  return n;
}

// Makes the other error the cause of this one, in place of any cause it had: A with cause B, after
// append(C), is A with cause C. A longer chain is therefore built from the inside out. An empty
// error simply becomes the other one.
Error& Error::append(const Error& other) {
  if (!first_) {
    *this = other;
    return *this;
  }
  if (first_ == ErrorRecord::outOfMemory()) return *this;  // the shared record is never changed
  // A count above 1 means other Error objects or chains hold this record and would see the new
  // cause, so the change goes to a clone.
  if (first_->refs_.load() != 1) {
    ErrorRecord* copy = first_->clone();
    if (!copy) return *this;  // the cause is dropped, the error stays as it was
    ErrorRecord* old = first_;
    first_ = copy;
    ErrorRecord::releaseChain(old);
  }
  // The cause is shared, not copied; its own reference lets either error be destroyed first.
  if (other.first_) other.first_->addReference();
  ErrorRecord* oldCause = first_->next_;
  first_->next_ = other.first_;
  ErrorRecord::releaseChain(oldCause);
  return *this;
}

Error Error::system(uint32_t value, ErrorKind kind) {
  auto* r = new (std::nothrow) SystemRecord(value, kind);
  return Error(r ? static_cast<ErrorRecord*>(r) : oom());
}

Error& Error::appendWin32(int32_t code) {
  // A positive Win32 code is wrapped as an HRESULT: 5 becomes 0x80070005. A negative code is taken
  // to be an HRESULT already and, like 0, passes unchanged.
  uint32_t value = code > 0 ? (0x80070000u | (static_cast<uint32_t>(code) & 0xFFFF)) : static_cast<uint32_t>(code);
  return append(system(value, kWin32Kind));
}

Error& Error::appendHResult(uint32_t hr) { return append(system(hr, kHResultKind)); }

// Sets the bit that marks an NTSTATUS inside an HRESULT: 0xC0000005 becomes 0xD0000005.
Error& Error::appendNtStatus(uint32_t status) { return append(system(status | 0x10000000u, kNtStatusKind)); }

// ---- Error blob ----------------------------------------------------------

namespace {

// Joins the bytes lowest first whatever the host's byte order or alignment: 05 00 07 80 reads as
// 0x80070005.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The length of a NUL-terminated run inside [p, end), or -1 without a NUL.
ptrdiff_t terminated(const uint8_t* p, const uint8_t* end) {
  const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
  return nul ? static_cast<const uint8_t*>(nul) - p : -1;
}

} // namespace

// Reads a leading byte 1, then records from the outermost error to its last cause, until a code of
// 0. A record is a code, two kind words, a NUL-terminated UTF-8 text, and fields closed by a zero
// byte. When the data breaks off or is malformed, the complete records before that point are kept
// and the broken one is dropped; if there are none, the error is empty.
Error Error::fromBlob(const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0 || bytes[0] != 1) return Error();
  const uint8_t* p = bytes + 1;
  const uint8_t* end = bytes + length;
  ErrorRecord* head = nullptr;
  ErrorRecord* tail = nullptr;
  try {
    for (;;) {
      if (end - p < 4) break;
      uint32_t code = readU32(p);
      if (code == 0) break;
      if (end - p < 12) break;
      // The two kind words are stored in the opposite order to ErrorKind's members.
      ErrorKind kind{readU32(p + 8), readU32(p + 4)};
      p += 12;
      ptrdiff_t textLength = terminated(p, end);
      if (textLength < 0) break;
      std::u16string text;
      if (!Processor::fromUtf8(text, p, static_cast<size_t>(textLength))) break;
      p += textLength + 1;
      // The unique_ptr frees a half-read record on any break or exception; it lets go only once
      // all fields are read.
      auto record = std::make_unique<TextRecord>(code, kind);
      record->text_ = std::move(text);
      record->hasText_ = true;
      bool ok = true;
      for (;;) {
        if (p >= end) { ok = false; break; }
        if (*p == 0) { ++p; break; }
        ptrdiff_t nameLength = terminated(p, end);
        // Only a missing NUL can fail here, since a zero byte at this place has already ended the
        // fields.
        if (nameLength <= 0) { ok = false; break; }
        Field f{std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(nameLength)), 0, 0, {}, {}};
        p += nameLength + 1;
        if (p >= end) { ok = false; break; }
        // The type byte tells how far the value reaches: 8 bytes for 'N', up to a NUL for 'A' and
        // 'W'. After an unknown type the next field could not be located, so the record is given
        // up.
        f.type = static_cast<char>(*p++);
        if (f.type == 'N') {
          if (end - p < 8) { ok = false; break; }
          uint64_t v = static_cast<uint64_t>(readU32(p)) | static_cast<uint64_t>(readU32(p + 4)) << 32;
          f.number = static_cast<int64_t>(v);
          p += 8;
        } else if (f.type == 'A' || f.type == 'W') {
          ptrdiff_t valueLength = terminated(p, end);
          if (valueLength < 0) { ok = false; break; }
          if (f.type == 'A') {
            f.narrow.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(valueLength));
          } else if (!Processor::fromUtf8(f.wide, p, static_cast<size_t>(valueLength))) {
            ok = false;
            break;
          }
          p += valueLength + 1;
        } else {
          ok = false;
          break;
        }
        record->fields_.push_back(std::move(f));
      }
      if (!ok) break;
      ErrorRecord* r = record.release();
      if (!head) head = r;
      else tail->next_ = r;
      tail = r;
    }
  } catch (const std::bad_alloc&) {
    // memory exhausted: the chain built so far
  }
  return Error(head);
}

} // namespace Common

namespace Processor {

[[noreturn]] void throwNullReference() {
  throw Processor::Error(Common::ErrorKind{0xa05c4c82, 0x7fd2d90b}, kNullReference,
                         u"Attempt to use null reference.");
}

// Stops at the first NUL or after maximumUnits units, whichever comes first, so the text needs no
// NUL if the limit fits it.
bool toUtf8(std::string& out, const char16_t* text, size_t maximumUnits) {
  out.clear();
  if (!text) return true;
  for (size_t i = 0; i < maximumUnits && text[i]; ++i) {
    uint32_t u = text[i];
    // The limit is tested before the next unit is read. D83D DE00 joins to U+1F600 and is written
    // as F0 9F 98 80.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < maximumUnits && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | u >> 6));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | u >> 12));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return true;
}

// Malformed input does not stop the conversion: one "?" replaces one byte, reading resumes at the
// next, and the result is false. A caller may still use the text, while fromBlob treats false as
// damaged data.
bool fromUtf8(std::u16string& out, const uint8_t* b, size_t n) {
  out.clear();
  bool ok = true;
  size_t i = 0;
  // Also checks the bounds, so it has to come before any direct read of b[i + k] in the conditions
  // below.
  auto cont = [&](size_t k) { return i + k < n && (b[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      out.push_back(static_cast<char16_t>((c & 0x1F) << 6 | (b[i + 1] & 0x3F)));
      i += 2;
    } else if (c == 0xED && cont(1) && cont(2) && b[i + 1] >= 0xA0) {
      // An encoded surrogate: a high one followed by an encoded low one is the
      // older 3+3-byte form of a pair and is kept; a lone half is invalid, so a
      // text never holds half a character.
      const bool pair = b[i + 1] <= 0xAF && i + 5 < n && b[i + 3] == 0xED && (b[i + 4] & 0xF0) == 0xB0 &&
                        (b[i + 5] & 0xC0) == 0x80;
      if (!pair) {
        out.push_back(u'?');
        ok = false;
        i += 1;
        continue;
      }
      // ED A0 BD ED B8 80 gives D83D DE00.
      out.push_back(static_cast<char16_t>(0xD000 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F)));
      out.push_back(static_cast<char16_t>(0xD000 | (b[i + 4] & 0x3F) << 6 | (b[i + 5] & 0x3F)));
      i += 6;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && b[i + 1] < 0xA0)) {
      out.push_back(static_cast<char16_t>((c & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F)));
      // The second-byte limits keep the result between U+10000 and U+10FFFF: F0 with less than 90
      // is overlong, F4 with more than 8F too large.
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b[i + 1] < 0x90) &&
               !(c == 0xF4 && b[i + 1] > 0x8F)) {
      uint32_t cp = (c & 0x07u) << 18 | (b[i + 1] & 0x3Fu) << 12 | (b[i + 2] & 0x3Fu) << 6 | (b[i + 3] & 0x3Fu);
      // Leaves 20 bits, ten for each half: U+1F600 becomes F600, which splits into 3D and 200,
      // giving D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      i += 4;
    } else {
      out.push_back(u'?');
      ok = false;
      i += 1;
    }
  }
  return ok;
}

} // namespace Processor
