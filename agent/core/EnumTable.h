#pragma once
// A table of enum names and values built from declaration texts such as
// "TBool" or "Name = 9": the name runs up to the first blank, tab or "=";
// a number after it sets the running value, which then goes up by one.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace Processor {

class EnumTable {
public:
  EnumTable(const char* typeName, std::initializer_list<const char*> declarations);
  const std::string& typeName() const { return typeName_; }
  // Throws Common::Error 0x10073 when no entry has the value.
  const char* nameOf(int32_t value) const;
  // Throws Common::Error 0x10074 when no entry has the name (case-sensitive).
  int32_t valueOf(const char* name) const;
  bool find(int32_t value, const char*& name) const;
  size_t size() const { return entries_.size(); }

private:
  std::string typeName_;
  std::vector<std::pair<std::string, int32_t>> entries_;
};

} // namespace Processor
