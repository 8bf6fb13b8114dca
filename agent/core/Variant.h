#pragma once
// Processor::Variant: the agent's tagged value (date, numbers, text,
// identifier, Boolean, bytes, interface reference, error) with the
// conversions between kinds. A failed conversion throws Variant::Error.
#include "agent/core/Binary.h"
#include "agent/core/EnumTable.h"
#include "agent/core/Error.h"
#include "agent/core/Interface.h"
#include "agent/core/String.h"

#include <cstdint>
#include <string>

namespace Processor {

// Stands in for a scalar: a TInterface Variant converts through it.
class ValueSource : public Interface {
  KN_INTERFACE(ValueSource, 0xA8C08C89u, Interface)
  virtual class Variant& getValue(class Variant& result, int32_t kind) = 0;
};

class Variant {
public:
  enum Type : int32_t {
    TDate = 0, TDouble = 1, TLong = 2, TULong = 3, TString = 4, TLong64 = 5, TULong64 = 6,
    TInterface = 7, TBinary = 8, TIdentifier = 9, TBool = 10, TVariant = 11, TError = 12, TEmpty = 13,
  };

  // Every failed conversion (0xF0001) or kind check (0xF0002).
  class Error : public Common::Error {
  public:
    explicit Error(const Common::Error& e) : Common::Error(e) {}
  };
  static constexpr uint32_t kConversionFailed = 0xF0001;
  static constexpr uint32_t kKindCheckFailed = 0xF0002;

  Variant() = default;
  Variant(const Variant& other) {
    if (isPlain(other.kind_)) {
      v_ = other.v_;
      kind_ = other.kind_;
    } else {
      copyFrom(other);
    }
  }
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() {
    if (!isPlain(kind_)) clear();
  }

  Variant(const String& text);
  Variant(const char16_t* text);
  Variant(int32_t value) { kind_ = TLong; v_.l = value; }
  Variant(uint32_t value) { kind_ = TULong; v_.ul = value; }
  Variant(int64_t value) { kind_ = TLong64; v_.ll = value; }
  Variant(uint64_t value) { kind_ = TULong64; v_.ull = value; }
  Variant(double value) { kind_ = TDouble; v_.d = value; }
  Variant(bool value) { kind_ = TBool; v_.b = value ? 1 : 0; }
  // Takes over the holder (emptied); TEmpty for a null holder.
  explicit Variant(RefPtr<Binary>&& binary);
  // Takes over the bare interface holder; TEmpty for a null holder.
  explicit Variant(RefPtr<Interface>&& object);
  // Copies the interface reference (one reference added).
  explicit Variant(const InterfaceRef& ref);
  explicit Variant(const Common::Error& error);

  static Variant date(double milliseconds);
  static Variant identifier(const std::string& text);

  Type type() const { return kind_; }
  void clear();
  void swap(Variant& other) noexcept;

  static const EnumTable& typeNameTable();
  // Throws the table's unknown-value error for a code without a name.
  static const char* typeName(int32_t code);

  void checkType(Type expected) const;
  String getString() const;
  std::string getIdentifier() const;
  Common::Error getError() const;
  // TEmpty: null; otherwise checked for TInterface; one reference added.
  InterfaceRef toInterface() const;

  double toDate() const;
  // A value of the requested kind is read in place; the number formats
  // call these for every value they write.
  double toDouble() const { return kind_ == TDouble ? v_.d : doubleOf(); }
  int32_t toLong() const { return kind_ == TLong ? v_.l : longOf(); }
  uint32_t toULong() const { return kind_ == TULong ? v_.ul : ulongOf(); }
  int64_t toLong64() const { return kind_ == TLong64 ? v_.ll : long64Of(); }
  uint64_t toULong64() const { return kind_ == TULong64 ? v_.ull : ulong64Of(); }
  bool toBool() const;
  String toString() const;
  std::string toIdentifier() const;
  RefPtr<Binary> toBinary() const;
  InterfaceRef convertToInterface() const;
  void checkEmpty() const;
  Variant convert(int32_t kind) const;

  // Parses a text into a Variant of the requested kind.
  static Variant parse(const String& text, int32_t kind);

  // Recycles the text objects of text Variants (order 1 singleton).
  class Allocator;
  static String* allocateString(const String& text);
  static std::string* allocateIdentifier(const std::string& text);
  static void freeString(String* s);
  static void freeIdentifier(std::string* s);

private:
  // Kinds copied bitwise and cleared by doing nothing.
  static constexpr bool isPlain(Type k) {
    return k != TString && k != TIdentifier && k != TInterface && k != TBinary && k != TError;
  }
  void copyFrom(const Variant& other);
  double doubleOf() const;
  int32_t longOf() const;
  uint32_t ulongOf() const;
  int64_t long64Of() const;
  uint64_t ulong64Of() const;
  String otherText() const;  // toString() of the kinds other than numbers
  String binaryText() const;
  [[noreturn]] void conversionError(int32_t requested) const;
  [[noreturn]] void kindError(int32_t expected) const;
  String textOf() const;  // TString text, or TIdentifier widened
  double parseNumber(int32_t requested) const;
  template <class I> I integerFrom(int32_t requested) const;
  template <class I> I integerOf(double value, int32_t requested) const;
  double viaSourceDouble(int32_t requested) const;
  Variant viaSource(int32_t requested) const;

  union Value {
    double d;
    int32_t l;
    uint32_t ul;
    int64_t ll;
    uint64_t ull;
    String* s;
    std::string* id;
    Binary* bin;
    Common::ErrorRecord* err;
    uint8_t b;
    struct { Interface* object; MetaClass* meta; } iface;
  } v_{};
  Type kind_ = TEmpty;
};

} // namespace Processor
