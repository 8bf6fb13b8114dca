#pragma once
// The message format: plain text with elements in braces, "{0}" or
// "{0,type,style}", where the index picks an argument and the type a
// sub-format by keyword. Elements nest; U+F800 toggles a literal mode in
// which braces, commas and sub-format characters stand for themselves.
#include "agent/core/Interface.h"
#include "agent/core/String.h"
#include "agent/core/Variant.h"
#include "agent/text/DateFormat.h"
#include "agent/text/NumberFormat.h"
#include "agent/text/SizeFormat.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace Processor {

inline constexpr char16_t kLiteralToggle = 0xF800;
// Elements nested deeper than this are taken as literal text.
inline constexpr int32_t kMaxElementNesting = 32;

// An element split at its commas: 0 the text before it, 1 the index, 2 the
// type, 3 the style, 4 a further argument of the style.
struct Segments {
  String part[5];
  int32_t count = 0;  // segments the element reached
  const String& operator[](int i) const { return part[i]; }
  String& operator[](int i) { return part[i]; }
};

class SubformatBase {
public:
  virtual ~SubformatBase() = default;
  // Appends the element's text to out; the length of out, or 0 when it
  // appended nothing because formatting failed.
  virtual int32_t format(const Variant& argument, String& out, const Segments& segments) = 0;
};

class MessageFormat {
public:
  virtual ~MessageFormat() = default;
  // Appends to out (not cleared); returns the length of out.
  virtual int32_t format(String& out, const String& pattern, const Variant* arguments, int32_t count) = 0;
};

class MessageFormatImpl : public MessageFormat {
public:
  MessageFormatImpl();
  ~MessageFormatImpl() override;
  int32_t format(String& out, const String& pattern, const Variant* arguments, int32_t count) override;
  // The full length always; the text is copied (with a NUL when shorter than
  // the capacity) only when it fits. patternLength -1: up to the NUL.
  int32_t formatToBuffer(char16_t* destination, int32_t capacity, const char16_t* pattern, int32_t patternLength,
                         const Variant* arguments, int32_t count);
  int32_t formatOne(String& out, const String& pattern, const Variant& argument);
  int32_t formatTwo(String& out, const String& pattern, const Variant& first, const Variant& second);

  struct Program;

private:
  struct PatternHash {
    size_t operator()(const String& s) const {
      return std::hash<std::u16string_view>()(std::u16string_view(s.getBuffer(), static_cast<size_t>(s.length())));
    }
  };
  void run(const Program& program, const Variant* arguments, int32_t count, String& out);
  // keyword: an index into the keyword table, -1 the simple sub-format, -2 none.
  void formatElement(const Variant* arguments, int32_t count, String& out, const Segments& segments, int32_t index,
                     int32_t keyword);
  // Patterns seen by this object, split once; a kept format formats the
  // same catalogue texts again and again.
  std::unordered_map<String, std::unique_ptr<Program>, PatternHash> programs_;
  // The sub-formats in the order of the keyword table.
  std::unique_ptr<SubformatBase> subformats_[11];
  std::unique_ptr<SubformatBase> simple_;
};

using MessageFormatPtr = std::unique_ptr<MessageFormatImpl>;
MessageFormatPtr createMessageFormat();

String formatMessage1(const String& pattern, const Variant& argument);
// The message format's entry point for the core's formatMessage.
String formatMessageArray(const String& pattern, const Variant* arguments, int32_t count);

// Objects that describe themselves to the simple sub-format.
class MemberValue : public Interface {
  KN_INTERFACE(MemberValue, 0x9b0849e6u, Interface)
public:
  virtual void value(Variant& out) = 0;
};

class ObjectDescription : public Interface {
  KN_INTERFACE(ObjectDescription, 0x9cf3bde6u, Interface)
public:
  // The member of that name; a null reference when there is none.
  virtual InterfaceRef member(const char* name, int32_t flags) = 0;
  virtual const char* typeName() = 0;
};

class SubformatSimple : public SubformatBase {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;

private:
  NumberFormatPtr number_;
  DateFormatPtr date_;
};

class SubformatNumber : public SubformatBase {
public:
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;
};

class SubformatDate : public SubformatBase {
public:
  enum Kind { Date = 0, Time = 1, DateTime = 2 };
  explicit SubformatDate(Kind kind) : kind_(kind) {}
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;

private:
  Kind kind_;
  int32_t style_ = 0;
  DateFormatPtr date_;
};

class SubformatSize : public SubformatBase {
public:
  SubformatSize() : size_(createSizeFormat()) {}
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;

private:
  std::unique_ptr<SizeFormatImpl> size_;
};

class SubformatTimeSpan : public SubformatBase {
public:
  SubformatTimeSpan() : span_(createTimeSpanFormat()) {}
  int32_t format(const Variant& argument, String& out, const Segments& segments) override;

private:
  std::unique_ptr<TimeSpanFormatImpl> span_;
};

// A segment read as atoi reads: blanks, a sign, digits.
int32_t segmentToInt(const String& segment);

} // namespace Processor
