#pragma once
// Common::Error: a handle to a reference-counted chain of error records. The
// first record says what failed, its next record is the cause, and so on.
// Shared records are never changed: append() copies a shared first record.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace Processor { class String; }

namespace Common {

constexpr uint32_t makeErrorCode(uint32_t facility, uint32_t number) {
  return (facility << 16) | (number & 0xFFFF);
}
constexpr uint32_t errorFacility(uint32_t code) { return code >> 16; }
constexpr uint32_t errorNumber(uint32_t code) { return code & 0xFFFF; }

// The 64-bit kind of the site that raised an error (high, low).
struct ErrorKind {
  uint32_t high = 0;
  uint32_t low = 0;
};

// A named field of an error record: 'N' number, 'A' narrow text, 'W' wide text.
struct ErrorField {
  const char* name;
  char type;
  int64_t number = 0;
  const char* narrow = nullptr;
  const char16_t* wide = nullptr;
  static ErrorField num(const char* n, int64_t v) { return {n, 'N', v, nullptr, nullptr}; }
  static ErrorField text(const char* n, const char* v) { return {n, 'A', 0, v, nullptr}; }
  static ErrorField wtext(const char* n, const char16_t* v) { return {n, 'W', 0, nullptr, v}; }
};

class ErrorRecord {
public:
  virtual ~ErrorRecord() = default;
  // A copy with count 1 and no cause; null when memory runs out.
  virtual ErrorRecord* clone() const = 0;
  virtual void text(Processor::String& out) const;
  virtual int64_t numberField(const char* name) const;
  virtual const char* narrowField(const char* name) const;
  virtual const char16_t* wideField(const char* name) const;
  virtual std::string fieldNames() const;

  uint32_t code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  const ErrorRecord* next() const { return next_; }
  int32_t references() const { return refs_.load(); }

  void addReference() { refs_.fetch_add(1); }
  // Drops one reference of each record down the chain while counts reach 0.
  static void releaseChain(ErrorRecord* first);
  // The one static record used when a record cannot be allocated; never freed.
  static ErrorRecord* outOfMemory();

protected:
  ErrorRecord(uint32_t code, ErrorKind kind) : code_(code), kind_(kind) {}
  ErrorRecord(const ErrorRecord& other) : refs_(1), code_(other.code_), next_(nullptr), kind_(other.kind_) {}

private:
  friend class Error;
  std::atomic<int32_t> refs_{1};
  uint32_t code_;
  ErrorRecord* next_ = nullptr;
  ErrorKind kind_;
};

class Error {
public:
  Error() = default;
  Error(ErrorKind kind, uint32_t code);
  Error(ErrorKind kind, uint32_t code, const char* text);
  Error(ErrorKind kind, uint32_t code, const char16_t* text);
  Error(ErrorKind kind, uint32_t code, const char16_t* text, std::initializer_list<ErrorField> fields);
  Error(const Error& other);
  Error(Error&& other) noexcept : first_(other.first_) { other.first_ = nullptr; }
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // Takes over one reference of the record (null allowed).
  static Error adopt(ErrorRecord* first);
  // A system error record (code 0xFFF0) for a Win32, HRESULT or NTSTATUS value.
  static Error system(uint32_t value, ErrorKind kind);
  // The chain that an error blob describes; stops at the first malformed place.
  static Error fromBlob(const uint8_t* bytes, size_t length);

  uint32_t code() const;
  bool empty() const { return first_ == nullptr; }
  void getText(Processor::String& out) const;
  std::string textUtf8() const;
  const ErrorRecord* first() const { return first_; }
  // The cause as an error of its own.
  Error cause() const;
  size_t chainLength() const;

  Error& append(const Error& other);
  Error& appendWin32(int32_t code);
  Error& appendHResult(uint32_t hr);
  Error& appendNtStatus(uint32_t status);

  // The process-wide empty error.
  static const Error& none();

private:
  explicit Error(ErrorRecord* first) : first_(first) {}
  ErrorRecord* first_ = nullptr;
};

// Where the text of a system record comes from (the system's message table).
// The default knows no messages; its text is then empty.
using SystemMessageSource = bool (*)(uint32_t value, std::u16string& out);
void setSystemMessageSource(SystemMessageSource source);
// Cuts CRs, the final LF and, for a one-line text, the final full stop.
std::u16string trimSystemMessage(std::u16string text);

} // namespace Common

namespace Processor {

// Faults of the framework itself (null references).
class Error : public Common::Error {
public:
  using Common::Error::Error;
  explicit Error(const Common::Error& e) : Common::Error(e) {}
};

constexpr uint32_t kNullReference = 0x10001;
constexpr uint32_t kEnumValueWithoutName = 0x10073;
constexpr uint32_t kEnumNameWithoutValue = 0x10074;
constexpr uint32_t kShortRead = 0x40002;
constexpr uint32_t kLibraryNotLoaded = 0x00000001;
constexpr uint32_t kSystemError = 0xFFF0;
constexpr uint32_t kOutOfMemory = 0xFFF2;

[[noreturn]] void throwNullReference();

// UTF-16 to UTF-8; pairs of surrogates become one 4-byte sequence.
bool toUtf8(std::string& out, const char16_t* text, size_t maximumUnits);
// UTF-8 to UTF-16. Invalid sequences become "?" and make the result false;
// nothing beyond `maximumBytes` is read.
bool fromUtf8(std::u16string& out, const uint8_t* bytes, size_t maximumBytes);

} // namespace Processor
