// Variant: conversions between kinds, their errors, Base64, the text pool.
#include "CoreTestSupport.h"

#include "agent/core/Base64.h"
#include "agent/core/Variant.h"
#include "agent/core/VariantAllocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

using namespace Processor;
using V = Variant;

namespace {

class VariantTest : public ::testing::Test {
protected:
  void SetUp() override { kntest::loadCatalogue(); }
};

// The code of the error a conversion throws, 0 when it succeeds.
uint32_t errorOf(const std::function<void()>& f) {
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
  Variant& getValue(Variant& result, int32_t kind) override {
    if (kind == V::TLong) result = V(int32_t(41));
    else if (kind == V::TString) result = V(String(u"from source"));
    else result = V(true);  // the wrong kind for anything else
    return result;
  }
  InterfaceRef queryInterface(uint32_t id) override { return queryInterfaces<ValueSource>(this, id); }
};

class Opaque : public Interface {};

} // namespace

TEST_F(VariantTest, NumbersConvertBetweenKinds) {
  EXPECT_EQ(V(int32_t(-1)).toULong64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(V(uint32_t(0xFFFFFFFF)).toDouble(), 4294967295.0);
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
  // Out of range and NaN saturate rather than fault.
  EXPECT_EQ(V(1e300).toLong64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(V(-1e300).toLong(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(V(std::nan("")).toLong(), 0);
}

TEST_F(VariantTest, TextsParseToNumbers) {
  struct Case { const char16_t* text; int64_t value; };
  for (Case c : {Case{u"0x1F", 31}, Case{u"12 ", 12}, Case{u"42", 42}, Case{u"-5", -5}, Case{u"+8", 8},
                 Case{u"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                 Case{u"9223372036854775807", std::numeric_limits<int64_t>::max()}})
    EXPECT_EQ(V(String(c.text)).toLong64(), c.value) << String(c.text).toUtf8();
  EXPECT_EQ(V(String(u"18446744073709551615")).toULong64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(V(String(u"-5")).toLong(), -5);
  EXPECT_EQ(V(String(u"2.5")).toDouble(), 2.5);
  EXPECT_EQ(V::identifier("17").toULong(), 17u);
  for (const char16_t* bad : {u"", u" 12", u"abc", u"1 2", u"- 5", u"0x", u"12a"})
    EXPECT_EQ(errorOf([&] { V(String(bad)).toLong(); }), V::kConversionFailed) << String(bad).toUtf8();
}

// Every number a Variant prints reads back as the same number.
TEST_F(VariantTest, NegativeNumbersReadBackAndPrintNegative) {
  EXPECT_EQ(text(V(int64_t(-5))), "-5");
  EXPECT_EQ(text(V(int32_t(-5))), "-5");
  EXPECT_EQ(text(V(uint64_t(18446744073709551611ull))), "18446744073709551611");
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    int64_t n = static_cast<int64_t>(rng());
    EXPECT_EQ(V(V(n).toString()).toLong64(), n) << n;
    int32_t m = static_cast<int32_t>(rng());
    EXPECT_EQ(V(V(m).toString()).toLong(), m) << m;
    double d = static_cast<double>(static_cast<int32_t>(rng())) / 7.0;
    EXPECT_EQ(V(V(d).toString()).toDouble(), d) << d;
  }
}

TEST_F(VariantTest, BooleansFromWordsAndNumbers) {
  struct Case { const char16_t* text; bool value; };
  for (Case c : {Case{u"On", true}, Case{u"OFF", false}, Case{u"1", true}, Case{u"0", false}, Case{u"TRUE", true},
                 Case{u"false", false}, Case{u"2", true}})
    EXPECT_EQ(V(String(c.text)).toBool(), c.value) << String(c.text).toUtf8();
  for (const char16_t* bad : {u"true ", u"yes", u""})
    EXPECT_EQ(errorOf([&] { V(String(bad)).toBool(); }), V::kConversionFailed);
  EXPECT_FALSE(V(1e-20).toBool());
  EXPECT_FALSE(V(std::nan("")).toBool());
  EXPECT_TRUE(V(-3.0).toBool());
  EXPECT_TRUE(V::date(0).toBool());
  EXPECT_FALSE(V().toBool());
}

TEST_F(VariantTest, TextsOfEachKind) {
  EXPECT_EQ(text(V::date(0)), "");
  EXPECT_EQ(text(V::date(86400000.0)), "1970-01-02 00:00:00");
  EXPECT_EQ(text(V(true)), "true");
  EXPECT_EQ(text(V()), "");
  EXPECT_EQ(text(V::identifier("id")), "id");
  EXPECT_EQ(V(String(u"\u20ac")).toIdentifier(), std::string(1, '\xAC')) << "narrowing keeps the low byte";
  EXPECT_EQ(V(int32_t(12)).toIdentifier(), "12");
  EXPECT_EQ(V::parse(String(u"1970-01-02 00:00:00"), V::TDate).toDate(), 86400000.0);
  EXPECT_EQ(errorOf([] { V(Common::Error(Common::ErrorKind{}, 5)).toString(); }), V::kConversionFailed);
}

TEST_F(VariantTest, ConversionErrorsNameTheKindsAndTheValue) {
  try {
    V(String(u"-x5")).toLong();
    FAIL();
  } catch (const V::Error& e) {
    EXPECT_EQ(e.code(), 0xF0001u);
    EXPECT_EQ(e.first()->kind().high, 0x511e870eu);
    EXPECT_EQ(e.first()->kind().low, 0x2a7a70f8u);
    EXPECT_EQ(e.textUtf8(), "Failed to convert from TString('-x5') to TLong.");
  }
  try {
    V(int32_t(3)).getString();
    FAIL();
  } catch (const V::Error& e) {
    EXPECT_EQ(e.code(), 0xF0002u);
    EXPECT_EQ(e.textUtf8(), "Failed to get value of type 'TString' from value TLong('3').");
  }
}

TEST_F(VariantTest, InterfacesAndEmptiness) {
  EXPECT_TRUE(V(1e-20).convertToInterface().null());
  EXPECT_TRUE(V(-3.0).convertToInterface().null());
  EXPECT_EQ(errorOf([] { V(int32_t(-3)).convertToInterface(); }), V::kConversionFailed);
  EXPECT_TRUE(V(int32_t(0)).convertToInterface().null());
  EXPECT_TRUE(V().convertToInterface().null());

  RefPtr<Interface> opaque = RefPtr<Interface>::adopt(new Opaque);
  Interface* raw = opaque.get();
  V holder{std::move(opaque)};
  EXPECT_EQ(holder.type(), V::TInterface);
  EXPECT_TRUE(holder.toBool());
  for (auto f : std::vector<std::function<void()>>{[&] { holder.toLong(); }, [&] { holder.toDouble(); },
                                                   [&] { holder.toString(); }, [&] { holder.toDate(); }})
    EXPECT_EQ(errorOf(f), V::kConversionFailed);
  {
    InterfaceHolder h(holder.toInterface());
    EXPECT_EQ(h.get().object, raw);
    EXPECT_EQ(raw->referenceCount(), 2);
  }
  EXPECT_EQ(raw->referenceCount(), 1);

  RefPtr<Interface> src = RefPtr<Interface>::adopt(static_cast<ValueSource*>(new Source));
  V viaSource{std::move(src)};
  EXPECT_EQ(viaSource.toLong(), 41);
  EXPECT_EQ(viaSource.toString(), String(u"from source"));
  EXPECT_EQ(errorOf([&] { viaSource.toDouble(); }), V::kKindCheckFailed) << "the source answered another kind";

  for (V empty : {V(), V(String()), V::identifier(""), V(RefPtr<Binary>(Binary::create(0)))})
    EXPECT_EQ(errorOf([&] { empty.checkEmpty(); }), 0u);
  EXPECT_EQ(errorOf([] { V(int32_t(0)).checkEmpty(); }), V::kConversionFailed);
}

TEST_F(VariantTest, ConvertByRequestedKind) {
  V l(int32_t(7));
  EXPECT_EQ(l.convert(V::TVariant).type(), V::TLong);
  EXPECT_EQ(l.convert(V::TString).getString(), String(u"7"));
  EXPECT_EQ(l.convert(V::TLong).toLong(), 7);
  EXPECT_EQ(errorOf([&] { l.convert(V::TError); }), V::kConversionFailed);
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
  for (int len = 0; len < 40; ++len) {
    RefPtr<Binary> b = Binary::create(len);
    for (int i = 0; i < len; ++i) b->data()[i] = static_cast<uint8_t>(rng());
    V v{RefPtr<Binary>(b)};
    V back{v.toString()};
    RefPtr<Binary> r = back.toBinary();
    ASSERT_EQ(r->length(), len);
    EXPECT_TRUE(std::equal(b->data(), b->data() + len, r->data()));
  }
  EXPECT_EQ(V::identifier("ab").toBinary()->length(), 2);
  EXPECT_EQ(text(V(V::identifier("Hi").toBinary())), "SGk=");
}

TEST_F(VariantTest, TextPoolRecyclesUpToTen) {
  RefPtr<Variant::Allocator> pool = VariantAllocator::instance();
  std::vector<String*> taken;
  while (pool->pooledStrings() > 0) taken.push_back(pool->acquireString(String(u"drain")));
  for (String* s : taken) pool->releaseString(s);
  taken.clear();
  const int before = pool->pooledStrings();
  String* fresh = pool->acquireString(String(u"x"));
  EXPECT_EQ(*fresh, String(u"x"));
  for (int i = 0; i < 11; ++i) taken.push_back(pool->acquireString(String(u"y")));
  for (String* s : taken) pool->releaseString(s);
  EXPECT_EQ(pool->pooledStrings(), 10) << "the eleventh was deleted";
  String* reused = pool->acquireString(String(u"z"));
  EXPECT_EQ(*reused, String(u"z"));
  pool->releaseString(reused);
  pool->releaseString(fresh);
  (void)before;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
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
