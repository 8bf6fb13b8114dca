/*
 * Checks the text form of byte counts, the way back from such text to bytes, and the hours,
 * minutes and seconds written for a count of milliseconds. Units are numbered from 0 for bytes and
 * 1 for KB upwards. As arguments to format, unit 5 means that the unit is chosen by size and -1
 * that the decimals are chosen too.
 */
#include "agent/text/SizeFormat.h"

#include "FormatTestSupport.h"

#include <cmath>

using Processor::String;
using fmttest::LocaleScope;

namespace {

class SizeFormatTest : public ::testing::Test {
protected:
  void SetUp() override { fmttest::loadCatalogue(); }
  // As a member, the scope is built before SetUp runs, so the locale is already set when the
  // catalogue loads.
  LocaleScope scope_{"en_US.UTF-8", "UTC"};
};

TEST_F(SizeFormatTest, AutomaticUnitAndDecimals) {
  // The unit changes at 1000, not 1024: 1000 bytes are 1000/1024 = 0.977 KB. 1022976 is exactly
  // 999 KB, and one byte more becomes 0.976 MB. Whole results get no decimals, and TB is the last
  // unit, so 2^50 stays 1,024 TB.
  struct Case {
    double bytes;
    const char16_t* expected;
  } const cases[] = {
      {0, u"0 bytes"},           {999, u"999 bytes"},        {1000, u"0.977 KB"},
      {1023, u"0.999 KB"},       {1024, u"1 KB"},            {1536, u"1.500 KB"},
      {10240, u"10 KB"},         {1022976, u"999 KB"},       {1022977, u"0.976 MB"},
      {1048576, u"1 MB"},        {std::ldexp(1.0, 40), u"1 TB"}, {std::ldexp(1.0, 50), u"1,024 TB"},
      {1500000000.0, u"1.397 GB"},
  };
  auto f = Processor::createSizeFormat();
  for (const Case& c : cases) {
    String out;
    int32_t n = f->format(out, c.bytes, 5, -1);
    EXPECT_EQ(out, String(c.expected)) << c.bytes;
    EXPECT_EQ(n, out.length());
  }
}

TEST_F(SizeFormatTest, FixedUnitsAndDecimals) {
  auto f = Processor::createSizeFormat();
  String out;
  f->format(out, 100, 1, -1);
  EXPECT_EQ(out, String(u"0.098 KB"));
  f->format(out, 2048, 0, -1);
  EXPECT_EQ(out, String(u"2,048 bytes"));
  f->format(out, 1536, 1, 1);
  EXPECT_EQ(out, String(u"1.5 KB"));
  EXPECT_EQ(f->decimalsFor(5000, 5, 1), 1);
  EXPECT_EQ(f->decimalsFor(5000, 1, 3), 3);
  EXPECT_EQ(f->decimalsFor(-5, 0, 3), 3);
  EXPECT_EQ(f->unitFor(999, 0), 0);
  EXPECT_EQ(f->unitFor(1000, 0), 1);
  EXPECT_EQ(f->unitFor(10, 2), 2);
  char16_t buffer[6];
  // The count leaves out the terminating null.
  EXPECT_EQ(f->formatToBuffer(buffer, 6, 1024, 5, -1), 4);
  EXPECT_EQ(String(buffer), String(u"1 KB"));
}

TEST_F(SizeFormatTest, Parses) {
  // A number without a unit takes the default unit, but with default 5 it is refused and the stop
  // stays untouched. "3 MBX" matches MB and stops before the X, and a zero ends before its unit is
  // read.
  struct Case {
    const char16_t* text;
    int32_t defaultUnit;
    double bytes;
    int32_t stop;  // -1: left alone
  } const cases[] = {
      {u"10 kb", 0, 10240, 5},      {u"1.5GB", 0, 1610612736.0, 5}, {u"7 bytes", 0, 7, 7},
      {u"12", 0, 12, 2},            {u"12", 5, 0, -1},              {u"abc", 0, 0, 0},
      {u"2 TB!", 0, 2199023255552.0, 4}, {u"3 MBX", 0, 3145728, 4},  {u"0 KB", 0, 0, 1},
  };
  auto f = Processor::createSizeFormat();
  for (const Case& c : cases) {
    int32_t stop = -1;
    EXPECT_EQ(f->parse(String(c.text), &stop, c.defaultUnit), c.bytes) << String(c.text).toUtf8();
    EXPECT_EQ(stop, c.stop) << String(c.text).toUtf8();
  }
}

TEST(TimeSpanFormat, HoursMinutesSeconds) {
  // Hours run past 24, and milliseconds that are not shown are dropped, not rounded: 59999 still
  // gives 59 seconds.
  struct Case {
    uint32_t ms;
    bool withMs;
    const char16_t* expected;
  } const cases[] = {
      {0, false, u"00:00:00"},         {59999, false, u"00:00:59"}, {3600000, false, u"01:00:00"},
      {90061001, false, u"25:01:01"},  {4294967295u, false, u"1193:02:47"}, {1234, true, u"00:00:01.234"},
      {5, true, u"00:00:00.005"},
  };
  auto f = Processor::createTimeSpanFormat();
  for (const Case& c : cases) {
    String out(u"old");
    int32_t n = f->format(out, c.ms, c.withMs);
    EXPECT_EQ(n, out.length());
    EXPECT_EQ(out, String(c.expected)) << c.ms;
  }
}

} // namespace
