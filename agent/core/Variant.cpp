/*
 * Implements a tagged value that converts between numbers, dates, text, identifiers, byte buffers,
 * interface objects and errors. A kind tag says which member of the value union is live, so the
 * conversions switch on it and end in a thrown error when no rule fits. Text and identifiers come
 * from a shared pool of reusable strings, while buffers, objects and errors are reference counted,
 * and copying, moving and clearing keep those counts balanced. Number and date text passes through
 * a replaceable formats object with a built-in default. Integer text is first tried by an exact
 * parser and reaches the floating-point path only if it has another shape.
 */
#include "agent/core/Variant.h"

#include "agent/core/Base64.h"
#include "agent/core/MessageCatalogue.h"
#include "agent/core/Trace.h"
#include "agent/core/VariantAllocator.h"
#include "agent/core/VariantFormats.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace Processor {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr Common::ErrorKind kConversionKind{0x511e870e, 0x2a7a70f8};
constexpr Common::ErrorKind kKindCheckKind{0x511e870e, 0x2a7a70ff};

// Truncation toward zero into an integer kind; false for NaN and for values
// outside the kind's range, which are conversion errors, never wrapped.
template <class I>
bool truncateInto(double d, I& out) {
  if (std::isnan(d)) return false;
  // Truncating before the range test lets fractions at the edges through: -0.5 becomes -0.0 and
  // converts to 0 even for an unsigned kind, and 2147483647.9 still fits int32_t.
  d = std::trunc(d);
  // The bounds are powers of two, exact as doubles.
  constexpr double upper = std::is_signed_v<I> ? -static_cast<double>(std::numeric_limits<I>::min())
                                               : 2.0 * (static_cast<double>(std::numeric_limits<I>::max() / 2) + 1.0);
  constexpr double lower = std::is_signed_v<I> ? static_cast<double>(std::numeric_limits<I>::min()) : 0.0;
  // The upper bound is one past the maximum, hence >= here. For int32_t it is 2147483648, for
  // uint32_t 2 * (2147483647 + 1) = 4294967296. The maximum itself would not do for 64 bits: it
  // has no exact double and would round up to the first value that does not fit.
  if (d < lower || d >= upper) return false;
  out = static_cast<I>(d);
  return true;
}

const VariantFormats& defaultFormats() {
  // Built on first use, so a conversion that runs during static initialisation still finds a
  // constructed object.
  static const VariantFormats formats;
  return formats;
}

// Null selects the built-in formats, both before setVariantFormats() runs and after it is given
// null. The pointer is stored as it is, without taking ownership. The acquire load in formats()
// pairs with the store, so a reader sees a fully built object.
std::atomic<const VariantFormats*> g_formats{nullptr};

// The installed formats live to process exit, so a conversion reads the
// pointer and takes no reference.
const VariantFormats& formats() {
  const VariantFormats* f = g_formats.load(std::memory_order_acquire);
  return f ? *f : defaultFormats();
}

String widen(const std::string& s) { return String(s.data(), static_cast<int>(s.size())); }

String trimmed(const String& s) {
  String t(s);
  t.trim();
  return t;
}

bool isBlank(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An exact integer: optional sign, decimal digits or "0x" and hex digits,
// trailing white space allowed. Read straight from the text's units, so
// that integer texts convert without copies and read back exactly. A
// magnitude beyond 64 bits is reported through `overflow`.
template <class Unit>
bool parseExactInteger(const Unit* p, int32_t n, bool& negative, bool& hex, uint64_t& magnitude, bool& overflow) {
  while (n > 0 && isBlank(static_cast<uint32_t>(p[n - 1]))) --n;
  int32_t i = 0;
  negative = hex = overflow = false;
  if (n == 0) return false;
  // Leading white space is not skipped: a blank here fails the digit test below and the text is
  // reported as not an exact integer.
  if (p[0] == '-' || p[0] == '+') {
    negative = p[0] == '-';
    ++i;
  }
  uint64_t base = 10;
  if (i + 1 < n && p[i] == '0' && (p[i + 1] == 'x' || p[i + 1] == 'X')) {
    base = 16;
    hex = true;
    i += 2;
  }
  if (i >= n) return false;
  uint64_t v = 0;
  bool over = false;
  // Overflow is checked by the multiply and add themselves: a division per
  // digit would cost more than the rest of the conversion.
  if (base == 10) {
    for (; i < n; ++i) {
      // Unsigned subtraction folds both ends of the digit range into one test: a character below
      // '0' wraps to a huge number and fails d > 9 as well.
      const uint32_t d = static_cast<uint32_t>(p[i]) - '0';
      if (d > 9) return false;
      over |= __builtin_mul_overflow(v, uint64_t{10}, &v);
      over |= __builtin_add_overflow(v, uint64_t{d}, &v);
    }
  } else {
    for (; i < n; ++i) {
      const uint32_t c = static_cast<uint32_t>(p[i]);
      uint64_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      // Tested before the shift: if the top four bits are in use, the next digit would push them
      // out. Sixteen significant digits pass, a seventeenth sets the flag, and leading zeros do
      // not count.
      over |= (v >> 60) != 0;
      v = v << 4 | d;
    }
  }
  // Overflow still returns true: the text has the shape of an integer, only its size is wrong.
  // integerFrom() relies on this to fail at once instead of retrying through a double, which would
  // lose digits.
  overflow = over;
  magnitude = v;
  return true;
}

// The exact integer in the range of the kind I. Hexadecimal texts give the
// bits of the kind's width, as the radix format writes them.
template <class I>
bool exactInto(bool negative, bool hex, uint64_t m, I& out) {
  using U = std::make_unsigned_t<I>;
  // For int32_t, "0xFFFFFFFF" gives -1, while decimal "4294967295" is refused below. A hexadecimal
  // text with a minus sign skips this branch and is read as a magnitude, so "-0x10" gives -16.
  if (hex && !negative && m <= std::numeric_limits<U>::max()) {
    out = static_cast<I>(static_cast<U>(m));
    return true;
  }
  if (!negative) {
    if (m > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(m);
    return true;
  }
  // Minus zero is accepted for unsigned kinds too; any other negative text is refused for them.
  if (m == 0) {
    out = 0;
    return true;
  }
  if constexpr (std::is_unsigned_v<I>) {
    return false;
  } else {
    // The magnitude of the kind's minimum.
    uint64_t limit = static_cast<uint64_t>(-(std::numeric_limits<I>::min() + 1)) + 1;
    // For int32_t the limit is 2147483647 + 1 = 2147483648, so the minimum itself is accepted.
    if (m > limit) return false;
    // Subtracting one before negating and one after keeps each step in range. With m = 2^63, m - 1
    // fits int64_t and the result is its minimum, whereas converting m directly would not fit.
    out = static_cast<I>(-static_cast<int64_t>(m - 1) - 1);
    return true;
  }
}

// "0x" with nothing after it: the radix format would read it as 0.
bool hexPrefixOnly(const String& t) {
  int32_t i = t.charAt(0) == u'-' || t.charAt(0) == u'+' ? 1 : 0;
  return t.length() == i + 2 && t.charAt(i) == u'0' && (t.charAt(i + 1) == u'x' || t.charAt(i + 1) == u'X');
}

// Any decimal digit, of any script: locales with their own digits write them.
bool hasDigit(const String& t) {
  for (int32_t i = 0; i < t.length(); ++i)
    if (u_isdigit(t.charAt(i))) return true;
  return false;
}

} // namespace

// ---- formats ----------------------------------------------------------------

void setVariantFormats(const VariantFormats* f) { g_formats.store(f); }

const VariantFormats& FormatersHolder::formats() const {
  const VariantFormats* f = g_formats.load();
  return f ? *f : defaultFormats();
}

String VariantFormats::formatLocale(const Variant& value) const {
  char buf[64];
  std::to_chars_result r{};
  switch (value.type()) {
    case Variant::TLong: r = std::to_chars(buf, buf + sizeof buf, value.toLong()); break;
    case Variant::TULong: r = std::to_chars(buf, buf + sizeof buf, value.toULong()); break;
    default: {
      double d = value.toDouble();
      if (std::isnan(d)) return String("NaN");
      if (std::isinf(d)) return String(d < 0 ? "-Infinity" : "Infinity");
      r = std::to_chars(buf, buf + sizeof buf, d);
      break;
    }
  }
  return String(buf, static_cast<int>(r.ptr - buf));
}

String VariantFormats::formatDecimal(const Variant& value) const {
  char buf[32];
  std::to_chars_result r = value.type() == Variant::TLong64
                               ? std::to_chars(buf, buf + sizeof buf, value.toLong64())
                               : std::to_chars(buf, buf + sizeof buf, value.toULong64());
  return String(buf, static_cast<int>(r.ptr - buf));
}

// Reads a number from the start of the text and reports in stop where reading ended, leaving the
// caller to decide whether the rest matters. parseNumber() refuses the text unless stop reaches
// the end of the trimmed text.
bool VariantFormats::parseDecimal(const String& text, double& value, int32_t& stop) const {
  std::string s = text.narrow();
  const char* b = s.c_str();
  const char* p = b;
  bool negative = false;
  // The sign is taken by hand because std::from_chars accepts no leading plus, and no minus for an
  // unsigned type, which the hexadecimal branch uses.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    uint64_t v = 0;
    auto r = std::from_chars(p + 2, b + s.size(), v, 16);
    if (r.ec != std::errc()) return false;
    value = negative ? -static_cast<double>(v) : static_cast<double>(v);
    stop = static_cast<int32_t>(r.ptr - b);
    return true;
  }
  double d = 0;
  // The fixed format leaves an exponent unread: "1e5" gives 1 with stop at 1, which parseNumber()
  // then refuses because the text is 3 long.
  auto r = std::from_chars(p, b + s.size(), d, std::chars_format::fixed);
  if (r.ec != std::errc()) return false;
  value = negative ? -d : d;
  stop = static_cast<int32_t>(r.ptr - b);
  return true;
}

// The built-in formats know no size notation; an installed formats object can override this, and
// parseNumber() asks it after parseDecimal() has failed.
bool VariantFormats::parseSize(const String&, double&, int32_t&) const { return false; }

String VariantFormats::formatDate(double ms) const {
  int64_t whole = 0;
  // Rounds down rather than toward zero, so times before 1970 land in the right second: -500 ms
  // gives -1, shown as 23:59:59 of the day before. A value that does not fit, NaN included, gives
  // an empty text instead of an error.
  if (!truncateInto(std::floor(ms / 1000.0), whole)) return String();
  time_t secs = static_cast<time_t>(whole);
  struct tm tm{};
  if (!gmtime_r(&secs, &tm)) return String();
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return String(buf, static_cast<int>(n));
}

// Accepts a date with a time or a date alone, which then means midnight. Both are read as UTC,
// matching gmtime_r() in formatDate(), and text left over after the pattern makes the attempt
// fail.
bool VariantFormats::parseDate(const String& text, double& ms) const {
  std::string s = trimmed(text).narrow();
  struct tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end) {
    // The failed first attempt may have filled some fields already, so they are reset before the
    // second pattern is tried.
    tm = {};
    end = strptime(s.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end) return false;
  }
  ms = static_cast<double>(timegm(&tm)) * 1000.0;
  return true;
}

// ---- allocator ----------------------------------------------------------------

Variant::Allocator::~Allocator() {
  for (int i = 0; i < strings_.load(); ++i) delete stringPool_[i];
  for (int i = 0; i < identifiers_.load(); ++i) delete identifierPool_[i];
}

// Takes the last pooled string, or makes a new one if the pool is empty. The count is read once
// without the lock so that an empty pool costs no locking, then again under it, since another
// thread may have taken the last string in between.
String* Variant::Allocator::acquireString(const String& text) {
  String* s = nullptr;
  if (strings_.load() != 0) {
    Common::CriticalSection::Guard g(lock_);
    int n = strings_.load();
    if (n != 0) {
      s = stringPool_[n - 1];
      strings_.store(n - 1);
    }
  }
  if (s) {
    *s = text;
    // The text is assigned after the lock is released: the string has left the pool, so no other
    // thread can reach it through there.
    return s;
  }
  return new String(text);
}

// Takes ownership of the string, which the caller must not use afterwards. It is emptied before
// locking to keep the locked part short, and the count is checked again under the lock; if the
// pool has filled up meanwhile, the string is deleted.
void Variant::Allocator::releaseString(String* s) {
  if (!s) return;
  if (strings_.load() < kPoolSize) {
    if (s->isBogus()) s->setToBogus(), s->remove();
    s->truncate(0);
    Common::CriticalSection::Guard g(lock_);
    int n = strings_.load();
    if (n < kPoolSize) {
      stringPool_[n] = s;
      strings_.store(n + 1);
      return;
    }
  }
  delete s;
}

std::string* Variant::Allocator::acquireIdentifier(const std::string& text) {
  std::string* s = nullptr;
  if (identifiers_.load() != 0) {
    Common::CriticalSection::Guard g(lock_);
    int n = identifiers_.load();
    if (n != 0) {
      s = identifierPool_[n - 1];
      identifiers_.store(n - 1);
    }
  }
  if (s) {
    *s = text;
    return s;
  }
  return new std::string(text);
}

// Works as releaseString() does, with a separate pool and count but the same lock.
void Variant::Allocator::releaseIdentifier(std::string* s) {
  if (!s) return;
  if (identifiers_.load() < kPoolSize) {
    s->clear();
    Common::CriticalSection::Guard g(lock_);
    int n = identifiers_.load();
    if (n < kPoolSize) {
      identifierPool_[n] = s;
      identifiers_.store(n + 1);
      return;
    }
  }
  delete s;
}

namespace {
// The returned reference keeps the allocator alive for the whole pool operation. A missing
// instance raises a null reference error instead of being dereferenced.
RefPtr<Variant::Allocator> allocator() {
  RefPtr<Variant::Allocator> a = VariantAllocator::instance();
  if (!a) throwNullReference();
  return a;
}
} // namespace

String* Variant::allocateString(const String& text) { return allocator()->acquireString(text); }
std::string* Variant::allocateIdentifier(const std::string& text) { return allocator()->acquireIdentifier(text); }
void Variant::freeString(String* s) { allocator()->releaseString(s); }
void Variant::freeIdentifier(std::string* s) { allocator()->releaseIdentifier(s); }

// ---- life cycle ----------------------------------------------------------------

Variant::Variant(const String& text) {
  v_.s = allocateString(text);
  kind_ = TString;
}

Variant::Variant(const char16_t* text) : Variant(String(text)) {}

Variant::Variant(RefPtr<Binary>&& binary) {
  // Takes over the caller's reference without adding one. A null pointer leaves the variant empty,
  // so a TBinary value has a buffer behind it, which copyFrom() and clear() rely on when they use
  // it without a test.
  if (binary) {
    v_.bin = binary.detach();
    kind_ = TBinary;
  }
}

Variant::Variant(RefPtr<Interface>&& object) {
  if (object) {
    v_.iface.object = object.detach();
    v_.iface.meta = InterfaceMetaClass<Interface>::instance();
    kind_ = TInterface;
  }
}

Variant::Variant(const InterfaceRef& ref) {
  // Adds its own reference, leaving the caller's untouched. Unlike the constructor taking a
  // RefPtr, a null object still gives the kind TInterface, so users of this kind must test the
  // object pointer.
  v_.iface.object = ref.object;
  v_.iface.meta = ref.meta ? ref.meta : InterfaceMetaClass<Interface>::instance();
  if (ref.object) v_.iface.meta->addReference(ref.object);
  kind_ = TInterface;
}

Variant::Variant(const Common::Error& error) {
  Common::ErrorRecord* r = const_cast<Common::ErrorRecord*>(error.first());
  if (r) r->addReference();
  v_.err = r;
  kind_ = TError;
}

Variant Variant::date(double ms) {
  Variant v;
  v.v_.d = ms;
  v.kind_ = TDate;
  return v;
}

Variant Variant::identifier(const std::string& text) {
  Variant v;
  v.v_.id = allocateIdentifier(text);
  v.kind_ = TIdentifier;
  return v;
}

// Overwrites the union without releasing what it held, so it must be called on a variant that owns
// nothing. Strings and identifiers are duplicated; objects, buffers and errors are shared through
// one more reference.
void Variant::copyFrom(const Variant& o) {
  switch (o.kind_) {
    case TString: v_.s = allocateString(*o.v_.s); break;
    case TIdentifier: v_.id = allocateIdentifier(*o.v_.id); break;
    case TInterface:
      v_.iface = o.v_.iface;
      if (v_.iface.object) v_.iface.meta->addReference(v_.iface.object);
      break;
    case TBinary:
      v_.bin = o.v_.bin;
      v_.bin->addReference();
      break;
    case TError:
      v_.err = o.v_.err;
      if (v_.err) v_.err->addReference();
      break;
    default: v_ = o.v_; break;
  }
  // Set last: if allocating a string throws above, the kind does not yet claim a value that was
  // never stored.
  kind_ = o.kind_;
}

Variant::Variant(Variant&& o) noexcept : v_(o.v_), kind_(o.kind_) {
  // The source gives up its kind as well as its bits; otherwise both variants would release the
  // same string or reference.
  o.kind_ = TEmpty;
  o.v_ = {};
}

void Variant::swap(Variant& o) noexcept {
  std::swap(v_, o.v_);
  std::swap(kind_, o.kind_);
}

Variant& Variant::operator=(const Variant& o) {
  // Copying first means a failed allocation leaves this variant unchanged and self-assignment
  // works. The old value leaves with tmp.
  Variant tmp(o);
  swap(tmp);
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  Variant tmp(std::move(o));
  swap(tmp);
  return *this;
}

void Variant::clear() {
  // The variant is made empty before the old value is released. Releasing the last reference can
  // run an object's destructor, and code there that reaches this variant finds it empty instead of
  // half released; a second clear() does nothing.
  Type k = kind_;
  Value v = v_;
  kind_ = TEmpty;
  v_ = {};
  switch (k) {
    case TString: freeString(v.s); break;
    case TIdentifier: freeIdentifier(v.id); break;
    case TInterface:
      if (v.iface.object) v.iface.meta->release(v.iface.object);
      break;
    case TBinary: v.bin->releaseReference(); break;
    case TError: Common::ErrorRecord::releaseChain(v.err); break;
    default: break;
  }
}

// ---- kind names and errors ------------------------------------------------------

const EnumTable& Variant::typeNameTable() {
  static const EnumTable table("Type", {"TDate", "TDouble", "TLong", "TULong", "TString", "TLong64", "TULong64",
                                        "TInterface", "TBinary", "TIdentifier", "TBool", "TVariant", "TError",
                                        "TEmpty"});
  return table;
}

const char* Variant::typeName(int32_t code) { return typeNameTable().nameOf(code); }

namespace {
thread_local int t_errorDepth = 0;

// The value as it appears in an error text; a value whose text would itself
// fail to convert appears empty.
Variant messageValue(const Variant& v) {
  // Ends recursion in error building. The first error on a thread runs at depth 1 and carries the
  // value. If the formatter needs that value's text and this fails too, as for a TError value, the
  // nested error runs at depth 2 and gets an empty variant, whose text always converts.
  if (t_errorDepth > 1) return Variant();
  return v;
}

// Counts through a scope object because conversionError() and kindError() leave by throwing: the
// destructor restores the count during unwinding.
struct ErrorDepth {
  ErrorDepth() { ++t_errorDepth; }
  ~ErrorDepth() { --t_errorDepth; }
};
} // namespace

// Does not return; conversions such as toDate() end on this call without a return value of their
// own. The arguments are, in order, the present kind, the value and the requested kind, and the
// catalogue text refers to them by position.
void Variant::conversionError(int32_t requested) const {
  ErrorDepth depth;
  const char* to = typeName(requested);
  Variant args[3] = {identifier(typeName(kind_)), messageValue(*this), identifier(to)};
  String text = formatMessage(catalogueText(kTextConversionFailed), args, 3);
  throw Error(Common::Error(kConversionKind, kConversionFailed, text.terminatedBuffer()));
}

void Variant::kindError(int32_t expected) const {
  ErrorDepth depth;
  // The order differs from conversionError(): expected kind, present kind, then the value.
  Variant args[3] = {identifier(typeName(expected)), identifier(typeName(kind_)), messageValue(*this)};
  String text = formatMessage(catalogueText(kTextKindCheckFailed), args, 3);
  throw Error(Common::Error(kKindCheckKind, kKindCheckFailed, text.terminatedBuffer()));
}

void Variant::checkType(Type expected) const {
  if (kind_ != expected) kindError(expected);
}

// Demands the exact kind and converts nothing, unlike toString(); a number here is a kind error.
String Variant::getString() const {
  checkType(TString);
  return *v_.s;
}

std::string Variant::getIdentifier() const {
  checkType(TIdentifier);
  return *v_.id;
}

Common::Error Variant::getError() const {
  checkType(TError);
  // The returned Error adopts a reference, so one is added for it first; without that, its release
  // would take away the one this variant holds.
  if (v_.err) v_.err->addReference();
  return Common::Error::adopt(v_.err);
}

InterfaceRef Variant::toInterface() const {
  if (kind_ == TEmpty) return kNullInterface;
  checkType(TInterface);
  if (!v_.iface.object) return kNullInterface;
  v_.iface.meta->addReference(v_.iface.object);
  return {v_.iface.object, InterfaceMetaClass<Interface>::instance()};
}

// ---- value interface --------------------------------------------------------------

Variant Variant::viaSource(int32_t requested) const {
  Interface* object = v_.iface.object;
  if (!object) conversionError(requested);
  InterfaceRef source;
  if (v_.iface.meta->interfaceId() == ValueSource::kInterfaceId) {
    // The object is already held as a ValueSource, so no query is needed. The added reference
    // balances the one the holder below gives back.
    v_.iface.meta->addReference(object);
    source = {object, v_.iface.meta};
  } else {
    source = object->queryInterface(ValueSource::kInterfaceId);
  }
  if (!source.object) conversionError(requested);
  InterfaceHolder hold(source);
  Variant result;
  static_cast<ValueSource*>(source.object)->getValue(result, requested);
  // Callers read the union member directly, as in viaSource(TLong).v_.l, so a source that answers
  // with another kind must be stopped here or they would read the wrong member.
  result.checkType(static_cast<Type>(requested));
  return result;
}

// ---- text -------------------------------------------------------------------------

String Variant::textOf() const {
  // Only for TString and TIdentifier: any other kind would have its bits taken for an identifier
  // pointer.
  return kind_ == TString ? *v_.s : widen(*v_.id);
}

double Variant::parseNumber(int32_t requested) const {
  String text = textOf();
  String t = trimmed(text);
  // Signs are read as well (negative numbers written by toString() convert
  // back), and so are the digits of locales that have their own.
  if (t.isEmpty() || !hasDigit(t) || hexPrefixOnly(t)) Variant(text).conversionError(requested);
  const VariantFormats& f = formats();
  double value = 0;
  int32_t stop = -1;
  // The original text is parsed, but stop is compared with the trimmed length. Trailing blanks are
  // therefore accepted: for "12 " the stop is 2 and so is the trimmed length.
  if (f.parseDecimal(text, value, stop) && stop == t.length()) return value;
  stop = -1;
  if (f.parseSize(text, value, stop) && stop == t.length()) return value;
  Variant(text).conversionError(requested);
}

template <class I>
I Variant::integerFrom(int32_t requested) const {
  bool negative = false, hex = false, overflow = false;
  uint64_t magnitude = 0;
  // Text that is a plain integer avoids doubles altogether: "9007199254740993" is 2^53 + 1 and a
  // double would turn it into ...992. Text of another shape, such as "12.7", goes on to
  // parseNumber() and is truncated to 12.
  bool exact = kind_ == TString
                   ? parseExactInteger(v_.s->getBuffer(), v_.s->length(), negative, hex, magnitude, overflow)
                   : parseExactInteger(v_.id->data(), static_cast<int32_t>(v_.id->size()), negative, hex, magnitude,
                                       overflow);
  I out{};
  if (exact) {
    if (!overflow && exactInto(negative, hex, magnitude, out)) return out;
    // An integer that does not fit fails here; the path through double is not tried for it.
    Variant(textOf()).conversionError(requested);
  }
  if (!truncateInto(parseNumber(requested), out)) Variant(textOf()).conversionError(requested);
  return out;
}

// A floating-point value (a date in whole seconds) into an integer kind.
template <class I>
I Variant::integerOf(double value, int32_t requested) const {
  I out{};
  if (!truncateInto(value, out)) conversionError(requested);
  return out;
}

// ---- conversions -----------------------------------------------------------------

double Variant::toDate() const {
  switch (kind_) {
    case TDate: case TDouble: return v_.d;
    case TLong: return static_cast<double>(v_.l) * 1000.0;
    case TULong: return static_cast<double>(v_.ul) * 1000.0;
    case TLong64: return static_cast<double>(v_.ll) * 1000.0;
    case TULong64: return static_cast<double>(static_cast<int64_t>(v_.ull)) * 1000.0;
    case TString: case TIdentifier: {
      double ms = 0;
      if (!formats().parseDate(textOf(), ms)) Variant(textOf()).conversionError(TDate);
      return ms;
    }
    case TInterface: return viaSource(TDate).v_.d;
    default: conversionError(TDate);
  }
}

double Variant::doubleOf() const {
  switch (kind_) {
    case TDate: case TDouble: return v_.d;
    case TLong: return v_.l;
    case TULong: return v_.ul;
    case TLong64: return static_cast<double>(v_.ll);
    case TULong64: return static_cast<double>(v_.ull);
    case TString: case TIdentifier: return parseNumber(TDouble);
    case TInterface: return viaSource(TDouble).v_.d;
    case TBool: return v_.b ? 1.0 : 0.0;
    default: conversionError(TDouble);
  }
}

// Integer kinds and floating-point kinds treat excess size differently. A wider integer keeps its
// low 32 bits, so a TLong64 of 4294967298 gives 2, while a double of that size is a conversion
// error. Dates are reduced to whole seconds first: 1500 ms gives 1.
int32_t Variant::longOf() const {
  switch (kind_) {
    case TDate: return integerOf<int32_t>(v_.d / 1000.0, TLong);
    case TDouble: return integerOf<int32_t>(v_.d, TLong);
    case TLong: case TULong: return static_cast<int32_t>(v_.ul);
    case TLong64: case TULong64: return static_cast<int32_t>(static_cast<uint32_t>(v_.ull));
    case TString: case TIdentifier: return integerFrom<int32_t>(TLong);
    case TInterface: return viaSource(TLong).v_.l;
    case TBool: return v_.b ? 1 : 0;
    default: conversionError(TLong);
  }
}

uint32_t Variant::ulongOf() const {
  switch (kind_) {
    case TDate: return integerOf<uint32_t>(v_.d / 1000.0, TULong);
    case TDouble: return integerOf<uint32_t>(v_.d, TULong);
    case TLong: case TULong: return v_.ul;
    case TLong64: case TULong64: return static_cast<uint32_t>(v_.ull);
    case TString: case TIdentifier: return integerFrom<uint32_t>(TULong);
    case TInterface: return viaSource(TULong).v_.ul;
    case TBool: return v_.b ? 1u : 0u;
    default: conversionError(TULong);
  }
}

int64_t Variant::long64Of() const {
  switch (kind_) {
    case TDate: return integerOf<int64_t>(v_.d / 1000.0, TLong64);
    case TDouble: return integerOf<int64_t>(v_.d, TLong64);
    case TLong: return v_.l;
    case TULong: return v_.ul;
    case TLong64: case TULong64: return v_.ll;
    case TString: case TIdentifier: return integerFrom<int64_t>(TLong64);
    case TInterface: return viaSource(TLong64).v_.ll;
    case TBool: return v_.b ? 1 : 0;
    default: conversionError(TLong64);
  }
}

uint64_t Variant::ulong64Of() const {
  switch (kind_) {
    case TDate: return integerOf<uint64_t>(v_.d / 1000.0, TULong64);
    case TDouble: return integerOf<uint64_t>(v_.d, TULong64);
    // Widened as signed first, so the sign is extended: -1 gives 18446744073709551615, not
    // 4294967295.
    case TLong: return static_cast<uint64_t>(static_cast<int64_t>(v_.l));
    case TULong: return v_.ul;
    case TLong64: case TULong64: return v_.ull;
    case TString: case TIdentifier: return integerFrom<uint64_t>(TULong64);
    case TInterface: return viaSource(TULong64).v_.ull;
    case TBool: return v_.b ? 1u : 0u;
    default: conversionError(TULong64);
  }
}

bool Variant::toBool() const {
  switch (kind_) {
    // A date counts as true whatever its value, zero included.
    case TDate: return true;
    case TDouble: return !std::isnan(v_.d) && std::fabs(v_.d) > kEpsilon;
    case TLong: case TULong: return v_.ul != 0;
    case TLong64: case TULong64: return v_.ull != 0;
    case TString: case TIdentifier: {
      String t = textOf();
      static const char16_t* const words[] = {u"true", u"false", u"1", u"0", u"on", u"off"};
      for (int i = 0; i < 6; ++i)
        if (t.caseCompare(String(words[i]), U_FOLD_CASE_DEFAULT) == 0) return i % 2 == 0;
      double d = parseNumber(TBool);
      return std::fabs(d) > kEpsilon;
    }
    case TInterface: return v_.iface.object != nullptr;
    case TBool: return v_.b != 0;
    case TEmpty: return false;
    default: conversionError(TBool);
  }
}

String Variant::toString() const {
  // Numbers first, with no frame of their own: they are the common texts.
  if (kind_ == TLong || kind_ == TULong || kind_ == TDouble) return formats().formatLocale(*this);
  if (kind_ == TLong64 || kind_ == TULong64) return formats().formatDecimal(*this);
  return otherText();
}

String Variant::otherText() const {
  switch (kind_) {
    // Zero stands for no date and gives an empty text, not the first second of 1970.
    case TDate: return v_.d == 0 ? String() : formats().formatDate(v_.d);
    case TDouble: case TLong: case TULong: return formats().formatLocale(*this);
    case TLong64: case TULong64: return formats().formatDecimal(*this);
    case TString: return *v_.s;
    case TIdentifier: return widen(*v_.id);
    case TInterface: return viaSource(TString).getString();
    case TBool: return String(v_.b ? "true" : "false");
    case TBinary: return binaryText();
    case TEmpty: return String();
    default: conversionError(TString);
  }
}

// Encoded straight into the result's own buffer. Kept out of toString(),
// whose number cases are hot.
[[gnu::noinline]] String Variant::binaryText() const {
  String out;
  int32_t room = static_cast<int32_t>(base64EncodedLength(static_cast<size_t>(v_.bin->length())));
  // Asks for at least one unit, so an empty binary still gets a buffer to write into. The string's
  // length is undefined until releaseBuffer() sets it from the end the encoder returned.
  char16_t* buffer = out.getBuffer(room > 0 ? room : 1);
  if (!buffer) throw std::bad_alloc();
  char16_t* end = base64Encode(v_.bin->data(), v_.bin->data() + v_.bin->length(), buffer);
  out.releaseBuffer(static_cast<int32_t>(end - buffer));
  return out;
}

std::string Variant::toIdentifier() const {
  switch (kind_) {
    case TString: return v_.s->narrow();
    case TIdentifier: return *v_.id;
    case TInterface: return viaSource(TIdentifier).getIdentifier();
    case TBool: return v_.b ? "true" : "false";
    // The bytes are taken over unchanged, whereas toString() writes a binary as Base64. toBinary()
    // mirrors this: identifiers give their raw bytes and strings are decoded.
    case TBinary: return std::string(reinterpret_cast<const char*>(v_.bin->data()), static_cast<size_t>(v_.bin->length()));
    case TEmpty: return {};
    case TDate: case TDouble: case TLong: case TULong: case TLong64: case TULong64: return toString().narrow();
    default: conversionError(TIdentifier);
  }
}

RefPtr<Binary> Variant::toBinary() const {
  switch (kind_) {
    case TString: {
      const String& s = *v_.s;
      // Every full group of four characters gives room for three bytes, so 8 characters give 6.
      // Fewer than four characters give a length of 0 and are handled just below. The buffer is
      // cut to the decoded length afterwards.
      RefPtr<Binary> b = Binary::create(s.length() / 4 * 3);
      if (b && b->length() == 0) {
        // Nothing to decode into: only white space is valid.
        for (int32_t i = 0; i < s.length(); ++i) {
          char16_t c = s.charAt(i);
          if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r') conversionError(TBinary);
        }
        return b;
      }
      if (!b) throw std::bad_alloc();
      const char16_t* first = s.getBuffer();
      uint8_t* end = base64Decode(b->data(), first, first + s.length());
      if (!end) conversionError(TBinary);
      b->shorten(static_cast<int32_t>(end - b->data()));
      return b;
    }
    case TIdentifier: {
      RefPtr<Binary> b = Binary::create(static_cast<int32_t>(v_.id->size()));
      if (!b) throw std::bad_alloc();
      // An empty identifier gets a binary for which no buffer was allocated, so nothing is copied.
      if (!v_.id->empty()) std::memcpy(b->data(), v_.id->data(), v_.id->size());
      return b;
    }
    // Returns the same buffer, not a copy: changes made through the result show in this variant
    // too.
    case TBinary: return RefPtr<Binary>(v_.bin);
    case TEmpty: {
      RefPtr<Binary> b = Binary::create(0);
      if (!b) throw std::bad_alloc();
      return b;
    }
    default: conversionError(TBinary);
  }
}

InterfaceRef Variant::convertToInterface() const {
  switch (kind_) {
    case TDouble:
      if (v_.d < kEpsilon) return kNullInterface;
      break;
    case TLong: case TULong:
      if (v_.ul == 0) return kNullInterface;
      break;
    case TLong64: case TULong64:
      if (v_.ull == 0) return kNullInterface;
      break;
    case TInterface: return toInterface();
    case TEmpty: return kNullInterface;
    default: break;
  }
  // Reached by a nonzero integer, for instance, since a number cannot name an object; zero became
  // a null interface above.
  conversionError(TInterface);
}

// Passes when the value has no content: empty text, an empty buffer or a null object. Numbers and
// booleans are refused even when they are zero or false.
void Variant::checkEmpty() const {
  switch (kind_) {
    case TEmpty: return;
    case TString: if (v_.s->isEmpty()) return; break;
    case TIdentifier: if (v_.id->empty()) return; break;
    case TInterface: if (!v_.iface.object) return; break;
    case TBinary: if (v_.bin->length() == 0) return; break;
    default: break;
  }
  conversionError(TEmpty);
}

Variant Variant::convert(int32_t kind) const {
  if (kind == kind_) return *this;
  switch (kind) {
    case TDate: return date(toDate());
    case TDouble: return Variant(toDouble());
    case TLong: return Variant(toLong());
    case TULong: return Variant(toULong());
    case TString: return Variant(toString());
    case TLong64: return Variant(toLong64());
    case TULong64: return Variant(toULong64());
    case TInterface: {
      InterfaceRef r = convertToInterface();
      Variant v;
      // The reference that came with r passes to v without being counted again. The result keeps
      // the kind TInterface even when the object is null, so it does not become TEmpty.
      v.v_.iface.object = r.object;
      v.v_.iface.meta = InterfaceMetaClass<Interface>::instance();
      v.kind_ = TInterface;
      return v;
    }
    case TBinary: return Variant(toBinary());
    case TIdentifier: return identifier(toIdentifier());
    case TBool: return Variant(toBool());
    // TVariant as a target means that any kind will do, so the value is returned as it is.
    case TVariant: return *this;
    case TEmpty: checkEmpty(); return Variant();
    default: conversionError(kind);
  }
}

// Starts from a TString value, so the rules for text apply: parse("0x10", TLong) gives 16, and
// TString returns the text unchanged.
Variant Variant::parse(const String& text, int32_t kind) { return Variant(text).convert(kind); }

// ---- binary ------------------------------------------------------------------------

RefPtr<Binary> Binary::create(int32_t length) {
  if (length < 0) return {};
  RefPtr<Binary> b = RefPtr<Binary>::adopt(new Binary);
  if (!b) return {};
  if (length > 0) {
    b->data_ = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
    if (!b->data_) return {};
  }
  b->length_ = length;
  return b;
}

Binary::~Binary() { delete[] data_; }

} // namespace Processor
