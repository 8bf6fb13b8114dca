// Variant: conversions between kinds, their errors, Base64, the text pool.
// Number and date texts run through the formats the agent installs at start.
#include "CoreTestSupport.h"
#include "agent/text/FormatTestSupport.h"

#include "agent/core/Base64.h"
#include "agent/core/Variant.h"
#include "agent/core/VariantAllocator.h"
#include "agent/text/NumberFormat.h"
#include "agent/text/TextFormats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace Processor;
using V = Variant;

namespace {

// The agent's own set-up: its catalogue, then its text formats (as its
// main does after the start-up sequence), in a fixed locale and zone.
class VariantTest : public ::testing::Test {
protected:
  // The locale member is constructed before this runs, so the formats are installed with en_US and
  // UTC already in force.
  void SetUp() override {
    kntest::loadCatalogue();
    Processor::initTextFormats();
  }
  fmttest::LocaleScope locale_{"en_US.UTF-8", "UTC"};
};

// The code of the error a conversion throws, 0 when it succeeds.
uint32_t errorOf(const std::function<void()>& f) {
  // Only the agent's own error type is caught; any other exception leaves this helper and fails
  // the test. An error whose code were 0 could not be told from success.
  try {
    f();
  } catch (const Common::Error& e) {
    return e.code();
  }
  return 0;
}

std::string text(const V& v) { return v.toString().toUtf8(); }

class Source : public ValueSource {
public:
  // Answers differ by the requested kind, so a test can tell which kind a conversion asked for: 41
  // for a TLong, a text for a TString. Every other request gets a boolean, which lets the caller's
  // check of the answered kind be tested.
  Variant& getValue(Variant& result, int32_t kind) override {
    if (kind == V::TLong) result = V(int32_t(41));
    else if (kind == V::TString) result = V(String(u"from source"));
    else result = V(true);  // the wrong kind for anything else
    return result;
  }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ValueSource>(this, id); }
};

// Offers no ValueSource, so a Variant holding one has an object but no way to get a value out of
// it.
class Opaque : public Interface {};

} // namespace

TEST_F(VariantTest, NumbersConvertBetweenKinds) {
  // Signed values are sign-extended when widened, so -1 fills all 64 bits. The unsigned 0xFFFFFFFB
  // further down is zero-extended and stays positive.
  EXPECT_EQ(V(int32_t(-1)).toULong64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(V(uint32_t(0xFFFFFFFF)).toDouble(), 4294967295.0);
  // Dates hold milliseconds while integers count whole seconds: 1500.0 becomes 1, and 2 becomes
  // 2000.0 on the way back.
  EXPECT_EQ(V::date(1500.0).toLong(), 1);
  EXPECT_EQ(V(int32_t(2)).toDate(), 2000.0);
  EXPECT_EQ(V(int64_t(-2)).toDate(), -2000.0);
  EXPECT_EQ(V(uint64_t(0xFFFFFFFFFFFFFFFFull)).toDate(), -1000.0) << "taken as signed";
  EXPECT_EQ(V(-7.9).toLong(), -7);
  EXPECT_EQ(V(int64_t(0x100000005)).toLong(), 5) << "low 32 bits";
  EXPECT_EQ(V(int32_t(-5)).toLong64(), -5);
  EXPECT_EQ(V(uint32_t(0xFFFFFFFB)).toLong64(), 0xFFFFFFFBll) << "zero-extended";
  EXPECT_EQ(V(true).toLong(), 1);
  EXPECT_EQ(V(false).toDouble(), 0.0);
  // The fraction is cut off before the range is judged, so 4294967295.9 still fits an unsigned
  // 32-bit integer, and -2147483648.5 still gives the smallest signed one.
  EXPECT_EQ(V(4294967295.9).toULong(), 4294967295u);
  EXPECT_EQ(V(-2147483648.5).toLong(), std::numeric_limits<int32_t>::min());
}

// A floating-point value outside the requested integer kind is an error,
// never a wrapped or clipped number.
TEST_F(VariantTest, FloatingPointOutsideTheIntegerKindIsAnError) {
  struct Case { V value; int32_t kind; };
  // The limits are tested at the first value that no longer fits: 2^32 for TULong, 2^63 for
  // TLong64 and 2^64 for TULong64. Dates are judged after the change to seconds, so 3e12
  // milliseconds is 3e9 seconds, above the TLong maximum of 2147483647. A floating-point -1.0 is
  // refused by unsigned kinds, whereas an integer -1 wraps.
  const Case cases[] = {
      {V(1e300), V::TLong64},         {V(-1e300), V::TLong},      {V(std::nan("")), V::TLong},
      {V(3e9), V::TLong},             {V(-1.0), V::TULong},       {V(4294967296.0), V::TULong},
      {V(9223372036854775808.0), V::TLong64}, {V(-1.0), V::TULong64}, {V(1.8446744073709552e19), V::TULong64},
      {V(INFINITY), V::TULong64},     {V::date(3e12), V::TLong},  {V::date(-1000.0), V::TULong},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf([&] { c.value.convert(c.kind); }), V::kConversionFailed)
        << c.value.toDouble() << " to " << V::typeName(c.kind);
}

// Texts convert with the agent's formats: integers exactly, other numbers by
// the decimal, size and locale readings, and a value outside the requested
// kind is the conversion error.
TEST_F(VariantTest, TextsParseToNumbers) {
  struct Case { const char* locale; const char16_t* text; int32_t kind; double value; };
  // A trailing blank is accepted, a leading one is not (see the bad texts below). Size suffixes
  // count in steps of 1024: 10 KB is 10240 and 1.5 MB is 1.5 * 1048576 = 1572864. The same "1.234"
  // is a grouped 1234 in German, where the comma marks the decimals. Arabic and Persian texts may
  // use their own digits and separators.
  const Case cases[] = {
      {"en_US.UTF-8", u"0x1F", V::TLong, 31},
      {"en_US.UTF-8", u"12 ", V::TLong, 12},
      {"en_US.UTF-8", u"-5", V::TLong, -5},
      {"en_US.UTF-8", u"+8", V::TLong64, 8},
      {"en_US.UTF-8", u"0xFFFFFFFF", V::TLong, -1},  // the bits, as the radix format writes them
      {"en_US.UTF-8", u"2147483647", V::TLong, 2147483647},
      {"en_US.UTF-8", u"-2147483648", V::TLong, -2147483648.0},
      {"en_US.UTF-8", u"4294967295", V::TULong, 4294967295.0},
      {"en_US.UTF-8", u"2.5", V::TDouble, 2.5},
      {"en_US.UTF-8", u"2.5", V::TLong, 2},
      {"en_US.UTF-8", u"0.50", V::TDouble, 0.5},
      {"en_US.UTF-8", u"1,234", V::TLong, 1234},
      {"en_US.UTF-8", u"-1,234.50", V::TDouble, -1234.5},
      {"en_US.UTF-8", u"3,000,000,000.25", V::TDouble, 3000000000.25},
      {"en_US.UTF-8", u"10 KB", V::TDouble, 10240},
      {"en_US.UTF-8", u"1.5 MB", V::TULong, 1572864},
      {"de_DE.UTF-8", u"1.234", V::TLong, 1234},
      {"de_DE.UTF-8", u"1.234,5", V::TDouble, 1234.5},
      {"ar_EG.UTF-8", u"1\u066C234\u066B5", V::TDouble, 1234.5},
      {"ar_EG.UTF-8", u"\u0661\u066C\u0662\u0663\u0664", V::TLong, 1234},
      {"fa_IR.UTF-8", u"\u06F1\u066C\u06F2\u06F3\u06F4\u066B\u06F5", V::TDouble, 1234.5},
  };
  for (const Case& c : cases) {
    // Replaces the fixture's locale for this one case; the parser has to follow the change.
    fmttest::LocaleScope scope(c.locale, "UTC");
    SCOPED_TRACE(std::string(c.locale) + " " + String(c.text).toUtf8());
    try {
      // Exact comparison is fine here because each expected value, fractions such as .25 and .5
      // included, is exactly representable as a double.
      EXPECT_EQ(V(String(c.text)).convert(c.kind).toDouble(), c.value);
      // Identifiers are narrow: only ASCII texts can be one.
      std::string narrow = String(c.text).toUtf8();
      // The UTF-16 length equals the UTF-8 byte count only when every character is ASCII, so this
      // skips the Arabic and Persian texts.
      if (String(c.text).length() == static_cast<int32_t>(narrow.size())) {
        EXPECT_EQ(V::identifier(narrow).convert(c.kind).toDouble(), c.value) << "as an identifier";
      }
    } catch (const Common::Error& e) {
      ADD_FAILURE() << e.textUtf8();
    }
  }
  // These limits are checked apart from the table because its double column cannot hold them: 2^64
  // - 1 would round to 2^64.
  EXPECT_EQ(V(String(u"18446744073709551615")).toULong64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(V(String(u"-9223372036854775808")).toLong64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(V(String(u"9223372036854775807")).toLong64(), std::numeric_limits<int64_t>::max());

  struct Bad { const char16_t* text; int32_t kind; };
  // Apart from malformed texts, this holds values one step beyond their kind. 4194304 KB is
  // 4194304 * 1024 = 2^32, one more than a TULong can hold, and the grouped 3,000,000,000 reads
  // well but exceeds a TLong.
  const Bad bad[] = {
      {u"", V::TLong},           {u" 12", V::TLong},   {u"abc", V::TLong},     {u"1 2", V::TLong},
      {u"- 5", V::TLong},        {u"0x", V::TLong},    {u"12a", V::TLong},     {u"-", V::TDouble},
      {u"3000000000", V::TLong}, {u"-2147483649", V::TLong}, {u"4294967296", V::TULong}, {u"-1", V::TULong},
      {u"-1", V::TULong64},      {u"99999999999999999999", V::TULong64}, {u"9223372036854775808", V::TLong64},
      {u"0x100000000", V::TULong}, {u"4194304 KB", V::TULong}, {u"3,000,000,000", V::TLong},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(errorOf([&] { V(String(b.text)).convert(b.kind); }), V::kConversionFailed)
        << String(b.text).toUtf8() << " to " << V::typeName(b.kind);
}

// Every number a Variant prints reads back as the same number, in locales
// with their own separators, grouping, signs and digits.
TEST_F(VariantTest, NegativeNumbersReadBackAndPrintNegative) {
  for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "hi_IN.UTF-8", "ar_EG.UTF-8", "fa_IR.UTF-8",
                             "C"}) {
    fmttest::LocaleScope scope(locale, "UTC");
    SCOPED_TRACE(locale);
    // The locale's own minus sign starts a negative number.
    String minus = V(int32_t(-5)).toString();
    // The digit must be the last unit, so the whole sign, however many units it takes, stands in
    // front of it.
    EXPECT_EQ(minus.indexOf(u'5'), minus.length() - 1) << minus.toUtf8();
    // Without this, a bare "5" with its sign lost would pass the check above, since its index 0
    // equals length - 1.
    EXPECT_GT(minus.length(), 1);
    // 64-bit integers print with a plain minus and no grouping whatever the locale is, unlike the
    // 32-bit value above.
    EXPECT_EQ(text(V(int64_t(-5))), "-5") << "the decimal format";
    EXPECT_EQ(text(V(uint64_t(18446744073709551611ull))), "18446744073709551611");
    // The fixed seed is set anew for each locale, so all of them see the same values and a failure
    // can be repeated.
    std::mt19937_64 rng(7);
    auto check = [&](const V& value) {
      String printed = value.toString();
      try {
        // Parsing asks for the kind the value started with, so a printed number that overflows or
        // is misread there throws and is reported.
        V back = V(printed).convert(value.type());
        if (value.type() == V::TDouble) {
          // The locale prints two decimals: what it printed is what reads back.
          EXPECT_NEAR(back.toDouble(), value.toDouble(), 0.005 + std::fabs(value.toDouble()) * 1e-15) << printed.toUtf8();
        } else {
          // Comparing as 64-bit patterns works for signed kinds too: sign extension maps different
          // values to different patterns.
          EXPECT_EQ(back.toULong64(), value.toULong64()) << printed.toUtf8();
        }
      } catch (const Common::Error& e) {
        ADD_FAILURE() << printed.toUtf8() << ": " << e.textUtf8();
      }
    };
    // The smallest and largest integers catch a sign or range slip at the edges. -0.004 rounds
    // away when two decimals are printed, yet still lies within the 0.005 tolerance.
    for (V v : {V(int32_t(0)), V(std::numeric_limits<int32_t>::min()), V(std::numeric_limits<int32_t>::max()),
                V(std::numeric_limits<uint32_t>::max()), V(std::numeric_limits<int64_t>::min()),
                V(std::numeric_limits<uint64_t>::max()), V(-0.004), V(1e300), V(-1234567.895), V(0.5)})
      check(v);
    for (int i = 0; i < 100; ++i) {
      check(V(static_cast<int64_t>(rng())));
      check(V(static_cast<int32_t>(rng())));
      check(V(static_cast<uint32_t>(rng())));
      // The shift by 11 leaves 53 significant bits, which a double holds exactly. Dividing by 1000
      // gives three decimals, one more than is printed, so rounding is exercised.
      check(V(static_cast<double>(static_cast<int64_t>(rng()) >> 11) / 1000.0));
    }
  }
}

// Whole numbers take a short road that writes their text straight from a
// per-thread copy of the settings; it must give what the general road (the
// settings record through the Windows layer's number call) gives, in every
// locale above, Indian 3;2 grouping and multi-unit signs included.
TEST_F(VariantTest, WholeNumbersPrintAsTheGeneralRoadPrintsThem) {
  using L32 = std::numeric_limits<int32_t>;
  using L64 = std::numeric_limits<int64_t>;
  std::vector<V> values;
  for (int64_t n : {int64_t(0), int64_t(1), int64_t(-1), int64_t(7), int64_t(12), int64_t(999), int64_t(1000),
                    int64_t(-1000), int64_t(-4711), int64_t(99999), int64_t(100000), int64_t(1234567),
                    int64_t(-1234567), int64_t(L32::max()), int64_t(L32::min()), int64_t(4294967295)}) {
    // Each number is added once for every kind that can hold it. 4294967295, for example, is too
    // large for a TLong and goes in as a TULong, as both 64-bit kinds and as a double.
    if (n >= L32::min() && n <= L32::max()) values.push_back(V(static_cast<int32_t>(n)));
    if (n >= 0 && n <= 4294967295) values.push_back(V(static_cast<uint32_t>(n)));
    values.push_back(V(n));
    if (n >= 0) values.push_back(V(static_cast<uint64_t>(n)));
    values.push_back(V(static_cast<double>(n)));
  }
  // Values around the point where a double stops fitting a 64-bit integer: 18446744073709549568 is
  // the last double below 2^64, and 18446744073709551616 is 2^64 itself. Negative zero, fractions,
  // NaN and infinity are not plain whole numbers, and both roads must still agree on them.
  for (V v : {V(L64::max()), V(L64::min()), V(std::numeric_limits<uint64_t>::max()), V(uint64_t(1) << 63),
              V(-0.0), V(0.5), V(-1234.5), V(1e15), V(-9007199254740993.0), V(18446744073709549568.0),
              V(18446744073709551616.0), V(-18446744073709551616.0), V(1e300), V(std::nan("")),
              V(std::numeric_limits<double>::infinity())})
    values.push_back(v);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    values.push_back(V(static_cast<int32_t>(rng())));
    // Shifting by a random 0 to 63 bits spreads the lengths from one digit to nineteen; unshifted
    // random values would nearly all be very long.
    values.push_back(V(static_cast<int64_t>(rng()) >> (rng() % 64)));
    values.push_back(V(static_cast<uint64_t>(rng()) >> (rng() % 64)));
  }

  for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "hi_IN.UTF-8", "en_IN.UTF-8", "ar_EG.UTF-8",
                             "fa_IR.UTF-8", "de_CH.UTF-8", "C"}) {
    fmttest::LocaleScope scope(locale, "UTC");
    // Created inside the loop, after the locale switch, so each locale is compared through a fresh
    // formatter.
    NumberFormatWin general;
    for (const V& v : values) {
      const std::string what = std::string(locale) + " " + V::typeName(v.type()) + " " + std::to_string(v.toDouble());
      if (v.type() == V::TLong64 || v.type() == V::TULong64) {
        // The decimal format: digits and a plain minus, no groups.
        const std::string digits = v.type() == V::TLong64 ? std::to_string(v.toLong64()) : std::to_string(v.toULong64());
        EXPECT_EQ(text(v), digits) << what;
      } else {
        String expected;
        general.formatGeneral(expected, v, 0);
        EXPECT_EQ(v.toString(), expected) << what;
      }
      // The locale format itself, every kind, with and without a minimum digit count.
      for (int32_t minimum : {0, 30}) {
        // Both outputs start with the same leftover text, so a road that appends to its output or
        // leaves it untouched differs from one that replaces it.
        String expected(u"stale"), written(u"stale");
        general.formatGeneral(expected, v, minimum);
        general.format(written, v, minimum);
        EXPECT_EQ(written, expected) << what << " minimum " << minimum;
      }
    }
  }
}

TEST_F(VariantTest, BooleansFromWordsAndNumbers) {
  // Words match in any case, and a number counts as true when it is not zero, so "2" is true. A
  // trailing blank is refused after a word, although the number "12 " accepts one.
  struct Case { const char16_t* text; bool value; };
  for (Case c : {Case{u"On", true}, Case{u"OFF", false}, Case{u"1", true}, Case{u"0", false}, Case{u"TRUE", true},
                 Case{u"false", false}, Case{u"2", true}})
    EXPECT_EQ(V(String(c.text)).toBool(), c.value) << String(c.text).toUtf8();
  for (const char16_t* bad : {u"true ", u"yes", u""})
    EXPECT_EQ(errorOf([&] { V(String(bad)).toBool(); }), V::kConversionFailed);
  // A double this close to zero counts as zero, and NaN is false too. A date is different: even
  // date 0 is true, though it prints as an empty text.
  EXPECT_FALSE(V(1e-20).toBool());
  EXPECT_FALSE(V(std::nan("")).toBool());
  EXPECT_TRUE(V(-3.0).toBool());
  EXPECT_TRUE(V::date(0).toBool());
  EXPECT_FALSE(V().toBool());
}

TEST_F(VariantTest, TextsOfEachKind) {
  EXPECT_EQ(text(V::date(0)), "");
  EXPECT_EQ(text(V(true)), "true");
  EXPECT_EQ(text(V()), "");
  EXPECT_EQ(text(V::identifier("id")), "id");
  EXPECT_EQ(V(String(u"\u20ac")).toIdentifier(), std::string(1, '\xAC')) << "narrowing keeps the low byte";
  EXPECT_EQ(V(int32_t(12)).toIdentifier(), "12");
  // An identifier is made from the printed text, so a 32-bit number carries its locale's grouping
  // comma into it.
  EXPECT_EQ(V(int32_t(1234)).toIdentifier(), "1,234");
  EXPECT_EQ(errorOf([] { V(Common::Error(Common::ErrorKind{}, 5)).toString(); }), V::kConversionFailed);
  // A date prints in the user's form and zone and reads back to the second.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8"}) {
      fmttest::LocaleScope scope(locale, zone);
      // All three are whole seconds, since the printed form keeps no milliseconds and the
      // comparison below is exact. 86400000 is midnight UTC on 2 January 1970 but still the
      // evening of 1 January in New York, and 951782400000 falls on the leap day 29 February 2000.
      for (double ms : {86400000.0, 1700000000000.0, 951782400000.0}) {
        String printed = V::date(ms).toString();
        EXPECT_FALSE(printed.isEmpty());
        try {
          EXPECT_EQ(V::parse(printed, V::TDate).toDate(), ms) << locale << " " << zone << " " << printed.toUtf8();
        } catch (const Common::Error& e) {
          ADD_FAILURE() << locale << " " << zone << " " << printed.toUtf8() << ": " << e.textUtf8();
        }
      }
    }
  }
  EXPECT_EQ(errorOf([] { V::parse(String(u"the day after"), V::TDate); }), V::kConversionFailed);
}

TEST_F(VariantTest, ConversionErrorsNameTheKindsAndTheValue) {
  try {
    // The minus sign makes this look like a number at first; the message must still quote the
    // entire text.
    V(String(u"-x5")).toLong();
    FAIL();
  } catch (const V::Error& e) {
    EXPECT_EQ(e.code(), 0xF0001u);
    EXPECT_EQ(e.first()->kind().high, 0x511e870eu);
    EXPECT_EQ(e.first()->kind().low, 0x2a7a70f8u);
    EXPECT_EQ(e.textUtf8(), "Failed to convert from TString('-x5') to TLong.");
  }
  try {
    // getString checks the kind and never converts, so even a number that toString could print is
    // an error, with a code of its own.
    V(int32_t(3)).getString();
    FAIL();
  } catch (const V::Error& e) {
    EXPECT_EQ(e.code(), 0xF0002u);
    EXPECT_EQ(e.textUtf8(), "Failed to get value of type 'TString' from value TLong('3').");
  }
}

TEST_F(VariantTest, InterfacesAndEmptiness) {
  // A double gives a null interface even for -3.0. A 32-bit integer does so only for 0; -3 is a
  // conversion error.
  EXPECT_TRUE(V(1e-20).convertToInterface().null());
  EXPECT_TRUE(V(-3.0).convertToInterface().null());
  EXPECT_EQ(errorOf([] { V(int32_t(-3)).convertToInterface(); }), V::kConversionFailed);
  EXPECT_TRUE(V(int32_t(0)).convertToInterface().null());
  EXPECT_TRUE(V().convertToInterface().null());

  RefPtr<Interface> opaque = RefPtr<Interface>::adopt(new Opaque);
  // The raw pointer is taken before the move, which hands the only reference to the holder and
  // leaves the RefPtr without the object.
  Interface* raw = opaque.get();
  V holder{std::move(opaque)};
  EXPECT_EQ(holder.type(), V::TInterface);
  EXPECT_TRUE(holder.toBool());
  for (auto f : std::vector<std::function<void()>>{[&] { holder.toLong(); }, [&] { holder.toDouble(); },
                                                   [&] { holder.toString(); }, [&] { holder.toDate(); }})
    EXPECT_EQ(errorOf(f), V::kConversionFailed);
  {
    // The holder keeps a second reference while it lives. The block ends its life, and the count
    // must then be back at 1.
    InterfaceHolder h(holder.toInterface());
    EXPECT_EQ(h.get().object, raw);
    EXPECT_EQ(raw->referenceCount(), 2);
  }
  EXPECT_EQ(raw->referenceCount(), 1);

  RefPtr<Interface> src = RefPtr<Interface>::adopt(static_cast<ValueSource*>(new Source));
  V viaSource{std::move(src)};
  EXPECT_EQ(viaSource.toLong(), 41);
  EXPECT_EQ(viaSource.toString(), String(u"from source"));
  // Source answers a TDouble request with a boolean. The result must be refused by its kind, not
  // quietly converted to 1.0.
  EXPECT_EQ(errorOf([&] { viaSource.toDouble(); }), V::kKindCheckFailed) << "the source answered another kind";

  for (V empty : {V(), V(String()), V::identifier(""), V(RefPtr<Binary>(Binary::create(0)))})
    EXPECT_EQ(errorOf([&] { empty.checkEmpty(); }), 0u);
  // Zero is a value, not emptiness; only the empty Variant, empty texts and an empty binary passed
  // above.
  EXPECT_EQ(errorOf([] { V(int32_t(0)).checkEmpty(); }), V::kConversionFailed);
}

TEST_F(VariantTest, ConvertByRequestedKind) {
  V l(int32_t(7));
  // Asking for TVariant means any kind will do, so the value keeps its own.
  EXPECT_EQ(l.convert(V::TVariant).type(), V::TLong);
  EXPECT_EQ(l.convert(V::TString).getString(), String(u"7"));
  EXPECT_EQ(l.convert(V::TLong).toLong(), 7);
  EXPECT_EQ(errorOf([&] { l.convert(V::TError); }), V::kConversionFailed);
  // 14 names no kind, so building the usual message fails first and its error surfaces instead of
  // the conversion error.
  EXPECT_EQ(errorOf([&] { l.convert(14); }), 0x10073u) << "the kind cannot even be named";
  V err{Common::Error(Common::ErrorKind{}, 9)};
  EXPECT_EQ(err.convert(V::TError).getError().code(), 9u);
  EXPECT_EQ(V(String(u"")).convert(V::TEmpty).type(), V::TEmpty);
  V copy = l;
  copy = copy;  // self-assignment is harmless
  EXPECT_EQ(copy.toLong(), 7);
}

TEST_F(VariantTest, Base64Decoding) {
  struct Case { const char16_t* in; bool ok; const char* bytes; };
  // Blanks, tabs and line breaks are skipped anywhere, even between two padding signs. What
  // remains must come in full groups of four with nothing after the padding. "Q===" is refused
  // because one symbol carries 6 bits, less than a byte.
  const Case cases[] = {
      {u"", true, ""},
      {u"QQ==", true, "A"},
      {u"QUI=", true, "AB"},
      {u"QUJD", true, "ABC"},
      {u" Q\tU\nJ\rD ", true, "ABC"},
      {u"QQ= =", true, "A"},
      {u"QQ", false, nullptr},
      {u"QQ=", false, nullptr},
      {u"QUJD=", false, nullptr},
      {u"QQ==x", false, nullptr},
      {u"Q===", false, nullptr},
      {u"QU\u00e9D", false, nullptr},
      {u"QU!D", false, nullptr},
  };
  for (const Case& c : cases) {
    V v{String(c.in)};
    if (!c.ok) {
      EXPECT_EQ(errorOf([&] { v.toBinary(); }), V::kConversionFailed) << String(c.in).toUtf8();
      continue;
    }
    RefPtr<Binary> b = v.toBinary();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data()), static_cast<size_t>(b->length())), c.bytes);
  }
}

TEST_F(VariantTest, BinaryRoundTripsThroughBase64Text) {
  std::mt19937 rng(3);
  // Lengths 0 to 39 cover each remainder modulo 3 many times, and with it no padding, one sign and
  // two signs.
  for (int len = 0; len < 40; ++len) {
    RefPtr<Binary> b = Binary::create(len);
    for (int i = 0; i < len; ++i) b->data()[i] = static_cast<uint8_t>(rng());
    V v{RefPtr<Binary>(b)};
    V back{v.toString()};
    RefPtr<Binary> r = back.toBinary();
    // The lengths must match before the comparison below, which reads len bytes from the decoded
    // buffer.
    ASSERT_EQ(r->length(), len);
    EXPECT_TRUE(std::equal(b->data(), b->data() + len, r->data()));
  }
  // An identifier gives its own bytes and is not decoded as Base64: "ab" is two bytes, while the
  // same characters as a text would lack their padding.
  EXPECT_EQ(V::identifier("ab").toBinary()->length(), 2);
  EXPECT_EQ(text(V(V::identifier("Hi").toBinary())), "SGk=");
}

TEST_F(VariantTest, TextPoolRecyclesUpToTen) {
  RefPtr<Variant::Allocator> pool = VariantAllocator::instance();
  std::vector<String*> taken;
  while (pool->pooledStrings() > 0) taken.push_back(pool->acquireString(String(u"drain")));
  // The drained texts go back at once; the list is then cleared so that the later loop does not
  // release them a second time.
  for (String* s : taken) pool->releaseString(s);
  taken.clear();
  const int before = pool->pooledStrings();
  String* fresh = pool->acquireString(String(u"x"));
  EXPECT_EQ(*fresh, String(u"x"));
  // With the fresh one, twelve texts are now out, more than the pool keeps, so it is empty when
  // the releases start. Of the eleven given back, ten fill it and the last has no room.
  for (int i = 0; i < 11; ++i) taken.push_back(pool->acquireString(String(u"y")));
  for (String* s : taken) pool->releaseString(s);
  EXPECT_EQ(pool->pooledStrings(), 10) << "the eleventh was deleted";
  String* reused = pool->acquireString(String(u"z"));
  // A recycled text must carry the new content, not the "y" it held before.
  EXPECT_EQ(*reused, String(u"z"));
  pool->releaseString(reused);
  pool->releaseString(fresh);
  (void)before;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      // Four threads build, copy and drop texts and identifiers at the same time. The pool limits
      // are checked only after all have joined, when the counts stand still.
      for (int i = 0; i < 2000; ++i) {
        V a{String(u"text")};
        V b = V::identifier("id");
        V c = a;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(pool->pooledStrings(), 10);
  EXPECT_LE(pool->pooledIdentifiers(), 10);
}
