/*
 * Parses enum declarations into a list of names and values and searches it from the front in both
 * directions. All parsing happens in the constructor and no method changes the entries later, so
 * the name pointers handed out stay good while the table lives unchanged. find reports a miss with
 * false, while nameOf and valueOf throw an error that carries the failing value and the type name.
 */
#include "agent/core/EnumTable.h"

#include "agent/core/Error.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Trace.h"
#include "agent/core/Variant.h"

#include <cstring>
#include <string>

namespace Processor {

namespace {
constexpr Common::ErrorKind kNoNameKind{0xd864380e, 0xe514f17a};
constexpr Common::ErrorKind kNoValueKind{0xd864380e, 0xe514f191};
} // namespace

EnumTable::EnumTable(const char* typeName, std::initializer_list<const char*> declarations)
    : typeName_(typeName ? typeName : "") {
  // Counts like a C enum: "A", "B = 5", "C" become 0, 5 and 6.
  int32_t running = 0;
  for (const char* d : declarations) {
    std::string text = d ? d : "";
    size_t end = text.find_first_of(" \t=");
    std::string name = text.substr(0, end);
    if (end != std::string::npos) {
      size_t digit = text.find_first_of("0123456789", end);
      if (digit != std::string::npos) {
        // The minus sign counts only directly before the first digit: "X = -3" gives -3, and the
        // entry after it -2.
        bool negative = digit > 0 && text[digit - 1] == '-';
        int64_t v = 0;
        for (size_t i = digit; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
          v = v * 10 + (text[i] - '0');
        running = static_cast<int32_t>(negative ? -v : v);
      }
    }
    entries_.emplace_back(std::move(name), running);
    ++running;
  }
}

bool EnumTable::find(int32_t value, const char*& name) const {
  // When two names share a value, the one declared first is found. On a miss the caller's name is
  // left untouched.
  for (const auto& e : entries_)
    if (e.second == value) {
      name = e.first.c_str();
      return true;
    }
  return false;
}

const char* EnumTable::nameOf(int32_t value) const {
  const char* name = nullptr;
  if (find(value, name)) return name;
  std::string number = std::to_string(value);
  Variant args[2] = {Variant(String(number.c_str())), Variant(String(typeName_.c_str()))};
  String text = formatMessage(catalogueText(kTextEnumValueWithoutName), args, 2);
  throw Common::Error(kNoNameKind, kEnumValueWithoutName, text.terminatedBuffer(),
                      {Common::ErrorField::text("ErrorValue", number.c_str()),
                       Common::ErrorField::text("EnumTypeName", typeName_.c_str())});
}

int32_t EnumTable::valueOf(const char* name) const {
  // A null name matches no entry, so it ends in the throw below.
  for (const auto& e : entries_)
    if (name && e.first == name) return e.second;
  Variant args[2] = {Variant(String(name)), Variant(String(typeName_.c_str()))};
  String text = formatMessage(catalogueText(kTextEnumNameWithoutValue), args, 2);
  throw Common::Error(kNoValueKind, kEnumNameWithoutValue, text.terminatedBuffer(),
                      {Common::ErrorField::text("ErrorValue", name ? name : ""),
                       Common::ErrorField::text("EnumTypeName", typeName_.c_str())});
}

} // namespace Processor
